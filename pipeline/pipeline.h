// SPDX-License-Identifier: BSD-2-Clause
// A chain of child processes (stages), each reading what the one before it
// wrote, joined by pipes or by temporary files.
//
// The core touches no descriptor, process or pipe itself: every such
// operation goes through the PipelineOps table the Pipeline was made with.
// Failures come back as a static message, with an error number stored
// through an out-parameter (0 when the message says it all).
//
// Threads: distinct Pipelines may start and wait for stages from distinct
// threads at once; the start writes no memory another thread reads (a
// stage's environment goes to exec, never into environ).  One Pipeline is
// one thread's at a time.  What stays process-wide: the temporary folder
// chosen once for the process, error_text's fallback buffer, and the claim
// of the one relayed stage (PEX_RELAY_SIGNALS), whose signals reach the
// relay only where the caller's other threads block them.  A stage started
// with PEX_END_WITH_CALLER follows the thread that added it on Linux.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "support/temp_file.h"

// Pipeline flags, fixed at creation.
constexpr int PEX_KEEP_TIMES = 0x1;  // record each stage's CPU times
constexpr int PEX_PIPED = 0x2;       // join stages by pipes, not files
constexpr int PEX_KEEP_TEMPS = 0x4;  // leave the files between stages on disk

// Stage flags; the whole word also goes to the backend's spawn.
constexpr int PEX_FINAL_STAGE = 0x1;
constexpr int PEX_PATH_LOOKUP = 0x2;
constexpr int PEX_NAME_SUFFIX = 0x4;
constexpr int PEX_ERR_INTO_OUT = 0x8;
constexpr int PEX_IN_BINARY = 0x10;
constexpr int PEX_OUT_BINARY = 0x20;
constexpr int PEX_STDERR_TO_PIPE = 0x40;
constexpr int PEX_ERR_BINARY = 0x80;
constexpr int PEX_OUT_APPEND = 0x100;
constexpr int PEX_ERR_APPEND = 0x200;
// The stage is sent SIGKILL when the caller ends before it; a stage whose
// caller ended while it was being started exits at once.  On Linux the
// request follows the calling thread: the stage is signalled when the
// thread that added it ends.
constexpr int PEX_END_WITH_CALLER = 0x400;
// The stage starts with SIGCHLD ignored: for a caller that found it
// ignored and set it to the default so that it can wait for its stages.
constexpr int PEX_IGNORE_SIGCHLD = 0x800;
// The caller has no signal handlers installed.  Without this flag every
// signal is blocked while the stage starts and the stage resets each
// caught one to its default before it runs the program, so that no handler
// runs in the child, which shares the caller's memory.
constexpr int PEX_NO_SIGNAL_HANDLERS = 0x1000;
// While the stage runs, SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGTSTP that a
// process sends the caller are passed on to the stage, and the caller stops
// and goes on with it (pipeline/signal_relay.h).  For pex_run_once alone,
// whose caller waits for this one stage; at most one such stage runs at a
// time in a process.
constexpr int PEX_RELAY_SIGNALS = 0x2000;
// With PEX_PATH_LOOKUP, a file that exec refuses as no executable format is
// an exec failure (ENOEXEC) rather than a script for /bin/sh.  Without it,
// the shell's vector for such a script is built in the starting child, on
// the calling thread's stack: argc + 2 pointers of room there.
constexpr int PEX_NO_SHELL_FALLBACK = 0x4000;

struct StageTimes {
    int64_t user_sec;
    int64_t user_usec;
    int64_t sys_sec;
    int64_t sys_usec;
};

struct Pipeline;

// How the Pipeline opens a file it made itself (see open_own_file).
enum class OwnFileOpen {
    create,  // make the file anew; it must not exist
    write,   // empty the file made before and write it
    read,    // read the file made before
};

// spawn fails in one of two ways.  PEX_SPAWN_FAILED: no child runs and the
// three descriptors it was handed are still the caller's.  PEX_SPAWN_CLOSED:
// a close in the calling process failed after the child had started; the
// backend has then closed every descriptor it was handed and disposed of
// the child, so the caller must not close them again.
constexpr int PEX_SPAWN_FAILED = -1;
constexpr int PEX_SPAWN_CLOSED = -2;

// The backend.  Descriptor and stream operations return a negative number
// or null and leave errno set; spawn and reap write the error pair.
struct PipelineOps {
    int (*open_input)(Pipeline *pipeline, const char *name, int binary);
    int (*open_output)(Pipeline *pipeline, const char *name, int binary, int append);
    int (*spawn)(Pipeline *pipeline, int flags, const char *executable, const char *const *argv,
                 const char *const *env, int in_fd, int out_fd, int err_fd, int close_in_child,
                 const char **err_msg, int *err);
    int (*close_fd)(Pipeline *pipeline, int fd);
    int (*reap)(Pipeline *pipeline, int pid, int *status, StageTimes *times, int kill_first,
                const char **err_msg, int *err);
    int (*make_pipe)(Pipeline *pipeline, int fds[2], int binary);
    FILE *(*stream_from_read_end)(Pipeline *pipeline, int fd, int binary);
    FILE *(*stream_from_write_end)(Pipeline *pipeline, int fd, int binary);
    void (*teardown)(Pipeline *pipeline);  // may be null
    // A pipe with both ends close-on-exec, for the pipes whose ends the
    // Pipeline keeps: an end handed to a stage becomes inheritable only as
    // the stage's 0, 1 or 2.  May be null: make_pipe is used instead.
    int (*make_pipe_cloexec)(Pipeline *pipeline, int fds[2], int binary);
    // Opens by name a file that the Pipeline made itself, never through a
    // symbolic link and close-on-exec.  create fills *identity with the
    // file it made; write and read open the file only while the name still
    // stands for the one *identity names, else -1 with errno EEXIST, so that
    // a file swapped in by someone else is neither written nor read.  May be
    // null: open_output and open_input are used instead, unchecked.
    int (*open_own_file)(Pipeline *pipeline, const char *name, OwnFileOpen how, FileIdentity *identity);
};

struct Pipeline {
    int flags;
    const char *program_name;   // borrowed
    const char *temp_base;      // borrowed, may be null
    int next_input_fd;          // 0, a pipe's read end, or -1 once complete
    const char *next_input_path;  // takes precedence over next_input_fd
    int next_input_path_owned;
    int next_input_reader;      // the file opened for reading when made, or -1
    int error_pipe_fd;
    int stage_count;
    int *child_pids;
    int *wait_statuses;
    StageTimes *stage_times;
    // The first stage's entries: a pipeline of one stage keeps its pid and
    // status here, and its arrays move to the heap with the second stage.
    int first_child_pid;
    int first_wait_status;
    int waited_count;
    FILE *input_stream;
    FILE *output_stream;
    FILE *error_stream;
    int removal_count;
    char **removal_list;
    const PipelineOps *ops;     // borrowed
    void *backend_data;
};

// The pipes the Pipeline makes for itself, through make_pipe_cloexec where
// the backend has it.
inline int pex_make_own_pipe(Pipeline *pipeline, int fds[2], int binary)
{
    const PipelineOps *ops = pipeline->ops;
    return ops->make_pipe_cloexec != nullptr ? ops->make_pipe_cloexec(pipeline, fds, binary)
                                             : ops->make_pipe(pipeline, fds, binary);
}

// Never null: the record comes from malloc_or_die.
Pipeline *pex_create_with_ops(int flags, const char *program_name, const char *temp_base,
                              const PipelineOps *ops);

// The same Pipeline in the caller's own record, which pex_finish takes
// down again (pex_destroy without the free): a caller that runs one stage
// and waits for it needs no heap.  The record must stay where it is while
// the Pipeline is in use.
void pex_init_with_ops(Pipeline *pipeline, int flags, const char *program_name, const char *temp_base,
                       const PipelineOps *ops);
void pex_finish(Pipeline *pipeline);

// Starts the next stage.  env null inherits the caller's environment.
// Returns null when the stage was started, else a static message with *err set.
const char *pex_add_stage_env(Pipeline *pipeline, int flags, const char *executable,
                              const char *const *argv, const char *const *env, const char *outname,
                              const char *errname, int *err);
const char *pex_add_stage(Pipeline *pipeline, int flags, const char *executable,
                          const char *const *argv, const char *outname, const char *errname, int *err);

// Fills statuses with count raw wait statuses (0 past the last stage),
// waiting for the stages first.  Returns 1, or 0 when a wait failed.
int pex_get_status(Pipeline *pipeline, int count, int *statuses);
// The same for the stages' CPU times.  Returns 1, or 0 when a wait failed
// or the Pipeline keeps no times.
int pex_get_timings(Pipeline *pipeline, int count, StageTimes *timings);

// Closes what is still open, waits for the stages nothing has waited for,
// removes the files on the removal list and frees the Pipeline.
void pex_destroy(Pipeline *pipeline);

// Waits for every stage not yet waited for.  Returns 1, or 0 with the error
// pair of the last failed wait.
int pex_collect(Pipeline *pipeline, int kill_first, const char **err_msg, int *err);

// The name of the file that carries a stage's output: name itself, or a new
// string the caller owns; null when mkstemps failed (errno set).
const char *pex_stage_temp_name(Pipeline *pipeline, int flags, const char *name);
