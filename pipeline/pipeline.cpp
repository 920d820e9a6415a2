// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/pipeline.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "pipeline/next_input.h"
#include "support/alloc.h"
#include "support/fd.h"
#include "support/join.h"
#include "support/temp_file.h"

namespace {

// What one pex_add_stage_env call holds while it sets a stage up.
struct StageSetup {
    int in_fd;
    int out_fd;
    int err_fd;
    char *joined_name;  // a final stage's output name made with temp_base
};

int bit(int flags, int mask)
{
    return (flags & mask) != 0 ? 1 : 0;
}

// Undoes a stage that failed once its input was taken: closes what was
// opened for it.  spawn_result is what spawn returned, or 0 when the stage
// failed before spawn.
void fail_stage(Pipeline *pipeline, StageSetup *setup, int spawn_result)
{
    int saved_errno = errno;
    // A backend that reports PEX_SPAWN_CLOSED has already closed all three
    // descriptors, so closing them here would close them twice.
    if (spawn_result != PEX_SPAWN_CLOSED) {
        if (setup->in_fd != 0)
            pipeline->ops->close_fd(pipeline, setup->in_fd);
        if (setup->out_fd >= 0 && setup->out_fd != 1)
            pipeline->ops->close_fd(pipeline, setup->out_fd);
        if (setup->err_fd >= 0 && setup->err_fd != 2)
            pipeline->ops->close_fd(pipeline, setup->err_fd);
    }
    // The input is gone now.  When it is still recorded as the next input
    // (the stage's own output pipe could not be made), forget it: a later
    // add then finds the Pipeline complete, and pex_destroy does not close
    // the descriptor again.
    if (setup->in_fd != 0 && next_input_pipe(pipeline) == setup->in_fd)
        set_next_input_complete(pipeline);
    free(setup->joined_name);
    setup->joined_name = nullptr;
    errno = saved_errno;
}

// The file the next stage reads: the descriptor opened as the Pipeline
// made it, else the file opened by its name.
int open_next_input_file(Pipeline *pipeline, int binary)
{
    int reader = take_next_input_reader(pipeline);
    if (reader >= 0)
        return reader;
    return pipeline->ops->open_input(pipeline, pipeline->next_input_path, binary);
}

// The stage's input: the previous stage's file (or the caller's input
// file), once every earlier stage has ended, else the recorded descriptor.
const char *take_stage_input(Pipeline *pipeline, int flags, int *in_fd, int *err)
{
    if (pipeline->input_stream != nullptr) {
        int result = fclose(pipeline->input_stream);
        pipeline->input_stream = nullptr;
        if (result != 0) {
            *err = errno;
            return "closing pipeline input file";
        }
    }
    if (next_input_is_file(pipeline)) {
        const char *err_msg = nullptr;
        if (pex_collect(pipeline, 0, &err_msg, err) == 0)
            return err_msg;
        *in_fd = open_next_input_file(pipeline, bit(flags, PEX_IN_BINARY));
        if (*in_fd < 0) {
            *err = errno;
            return "open temporary file";
        }
        release_next_input_file(pipeline);
        return nullptr;
    }
    *in_fd = next_input_pipe(pipeline);
    if (*in_fd < 0) {
        *err = 0;
        return "pipeline already complete";
    }
    return nullptr;
}

// Records a non-final stage's output file as the next stage's input.
void record_next_input_file(Pipeline *pipeline, const char *name, const char *outname)
{
    bool new_string = name != outname;
    if ((pipeline->flags & PEX_KEEP_TEMPS) != 0) {
        set_next_input_file(pipeline, name, new_string);
        return;
    }
    // The removal list owns the name from here on.
    pipeline->removal_list = static_cast<char **>(realloc_or_die(
        pipeline->removal_list, (pipeline->removal_count + 1) * sizeof(char *)));
    pipeline->removal_list[pipeline->removal_count] =
        new_string ? const_cast<char *>(name) : strdup_or_die(name);
    pipeline->removal_count++;
    set_next_input_file(pipeline, name, false);
}

// A non-final stage of a piped Pipeline writes into a pipe that the next
// stage reads.
const char *open_output_pipe(Pipeline *pipeline, int flags, StageSetup *setup, int *err)
{
    int fds[2];
    if (pex_make_own_pipe(pipeline, fds, bit(flags, PEX_OUT_BINARY)) < 0) {
        *err = errno;
        return "pipe";
    }
    set_next_input_pipe(pipeline, fds[0]);
    setup->out_fd = fds[1];
    return nullptr;
}

// The final stage writes to standard output, or to the file the caller
// names, opened as a shell redirection opens it.
const char *open_final_output(Pipeline *pipeline, int flags, const char *outname, StageSetup *setup, int *err)
{
    set_next_input_complete(pipeline);
    if (outname == nullptr) {
        setup->out_fd = 1;
        return nullptr;
    }
    // A null temp_base ends the list at once and gives "".
    if ((flags & PEX_NAME_SUFFIX) != 0)
        setup->joined_name = join_strings(pipeline->temp_base, outname);
    const char *name = setup->joined_name != nullptr ? setup->joined_name : outname;
    setup->out_fd = pipeline->ops->open_output(pipeline, name, bit(flags, PEX_OUT_BINARY),
                                               bit(flags, PEX_OUT_APPEND));
    if (setup->out_fd < 0) {
        *err = errno;
        return "open temporary output file";
    }
    free(setup->joined_name);
    setup->joined_name = nullptr;
    return nullptr;
}

// A non-final stage of a Pipeline joined by files writes into a file that
// the next stage reads.
const char *open_output_file(Pipeline *pipeline, int flags, const char *outname, StageSetup *setup, int *err)
{
    StageFile file = pex_stage_file(pipeline, flags, outname);
    if (file.name == nullptr) {
        *err = 0;
        return "could not create temporary file";
    }
    int reader = -1;
    setup->out_fd =
        pex_open_stage_file(pipeline, &file, bit(flags, PEX_OUT_BINARY), bit(flags, PEX_OUT_APPEND), &reader);
    if (setup->out_fd < 0) {
        *err = errno;
        // A name that could not be made anew is someone else's: it is not
        // the Pipeline's to remove.
        if (file.to_create)
            free(const_cast<char *>(file.name));
        else
            record_next_input_file(pipeline, file.name, outname);
        return "open temporary output file";
    }
    record_next_input_file(pipeline, file.name, outname);
    set_next_input_reader(pipeline, reader);
    return nullptr;
}

// Where the stage writes, and what the next stage will read.
const char *open_stage_output(Pipeline *pipeline, int flags, const char *outname,
                              StageSetup *setup, int *err)
{
    if ((flags & PEX_FINAL_STAGE) != 0)
        return open_final_output(pipeline, flags, outname, setup, err);
    if ((pipeline->flags & PEX_PIPED) != 0)
        return open_output_pipe(pipeline, flags, setup, err);
    return open_output_file(pipeline, flags, outname, setup, err);
}

// Where the stage's standard error goes.
const char *open_stage_errors(Pipeline *pipeline, int flags, const char *errname,
                              StageSetup *setup, int *err)
{
    if ((flags & PEX_STDERR_TO_PIPE) != 0 && errname != nullptr) {
        *err = 0;
        return "both ERRNAME and PEX_STDERR_TO_PIPE specified.";
    }
    if (pipeline->error_pipe_fd != -1) {
        *err = 0;
        return "PEX_STDERR_TO_PIPE used in the middle of pipeline";
    }
    if (errname != nullptr) {
        setup->err_fd = pipeline->ops->open_output(pipeline, errname, bit(flags, PEX_ERR_BINARY),
                                                   bit(flags, PEX_ERR_APPEND));
        if (setup->err_fd < 0) {
            *err = errno;
            return "open error file";
        }
        return nullptr;
    }
    setup->err_fd = 2;
    if ((flags & PEX_STDERR_TO_PIPE) != 0) {
        int fds[2];
        if (pex_make_own_pipe(pipeline, fds, bit(flags, PEX_ERR_BINARY)) < 0) {
            *err = errno;
            return "pipe";
        }
        pipeline->error_pipe_fd = fds[0];
        setup->err_fd = fds[1];
    }
    return nullptr;
}

char *temp_name_from_base(const char *temp_base, int *fd)
{
    size_t length = strlen(temp_base);
    char *name = length >= 6 && strcmp(temp_base + length - 6, "XXXXXX") == 0
                     ? strdup_or_die(temp_base)
                     : join_strings(temp_base, "XXXXXX");
    *fd = make_temp_descriptor(name, 0);
    if (*fd < 0) {
        int saved_errno = errno;
        free(name);
        errno = saved_errno;
        return nullptr;
    }
    return name;
}

// The per-stage arrays get the new stage's entry before the stage starts.
// An allocation that fails ends the process, and after a stage has started
// that would leave it running with nobody to wait for it; so nothing is
// allocated from spawn until the stage is recorded, nor in pex_collect
// before it waits.
//
// The first stage's entries are the record's own; the arrays move to the
// heap when a second stage comes.
int *grown_stage_entries(int *entries, int *first, size_t count)
{
    if (count == 1)
        return first;
    if (entries != first)
        return static_cast<int *>(realloc_or_die(entries, count * sizeof(int)));
    int *moved = static_cast<int *>(malloc_or_die(count * sizeof(int)));
    moved[0] = *first;
    return moved;
}

void free_stage_entries(int *entries, const int *first)
{
    if (entries != first)
        free(entries);
}

void reserve_stage_entry(Pipeline *pipeline)
{
    size_t count = static_cast<size_t>(pipeline->stage_count) + 1;
    pipeline->child_pids = grown_stage_entries(pipeline->child_pids, &pipeline->first_child_pid, count);
    pipeline->wait_statuses = grown_stage_entries(pipeline->wait_statuses, &pipeline->first_wait_status, count);
    if ((pipeline->flags & PEX_KEEP_TIMES) != 0)
        pipeline->stage_times = static_cast<StageTimes *>(
            realloc_or_die(pipeline->stage_times, count * sizeof(StageTimes)));
}

// Takes back the entry of a stage that did not start.
void release_stage_entry(Pipeline *pipeline)
{
    size_t count = static_cast<size_t>(pipeline->stage_count);
    if (count == 0) {
        free_stage_entries(pipeline->child_pids, &pipeline->first_child_pid);
        free_stage_entries(pipeline->wait_statuses, &pipeline->first_wait_status);
        free(pipeline->stage_times);
        pipeline->child_pids = nullptr;
        pipeline->wait_statuses = nullptr;
        pipeline->stage_times = nullptr;
        return;
    }
    // The heap's arrays stay there, shrunk: entries the record holds are
    // only ever those of the first stage.
    pipeline->child_pids =
        static_cast<int *>(realloc_or_die(pipeline->child_pids, count * sizeof(int)));
    pipeline->wait_statuses =
        static_cast<int *>(realloc_or_die(pipeline->wait_statuses, count * sizeof(int)));
    if (pipeline->stage_times != nullptr)
        pipeline->stage_times = static_cast<StageTimes *>(
            realloc_or_die(pipeline->stage_times, count * sizeof(StageTimes)));
}

}  // namespace

Pipeline *pex_create_with_ops(int flags, const char *program_name, const char *temp_base,
                              const PipelineOps *ops)
{
    Pipeline *pipeline = static_cast<Pipeline *>(malloc_or_die(sizeof(Pipeline)));
    pex_init_with_ops(pipeline, flags, program_name, temp_base, ops);
    return pipeline;
}

void pex_init_with_ops(Pipeline *pipeline, int flags, const char *program_name, const char *temp_base,
                       const PipelineOps *ops)
{
    pipeline->flags = flags;
    pipeline->program_name = program_name;
    pipeline->temp_base = temp_base;
    set_next_input_pipe(pipeline, 0);
    set_next_input_file(pipeline, nullptr, false);
    set_next_input_reader(pipeline, -1);
    pipeline->error_pipe_fd = -1;
    pipeline->stage_count = 0;
    pipeline->child_pids = nullptr;
    pipeline->wait_statuses = nullptr;
    pipeline->stage_times = nullptr;
    pipeline->first_child_pid = -1;
    pipeline->first_wait_status = 0;
    pipeline->waited_count = 0;
    pipeline->input_stream = nullptr;
    pipeline->output_stream = nullptr;
    pipeline->error_stream = nullptr;
    pipeline->removal_count = 0;
    pipeline->removal_list = nullptr;
    pipeline->ops = ops;
    pipeline->backend_data = nullptr;
}

const char *pex_add_stage_env(Pipeline *pipeline, int flags, const char *executable,
                              const char *const *argv, const char *const *env, const char *outname,
                              const char *errname, int *err)
{
    StageSetup setup = {0, -1, -1, nullptr};
    const char *err_msg = take_stage_input(pipeline, flags, &setup.in_fd, err);
    if (err_msg != nullptr)
        return err_msg;

    err_msg = open_stage_output(pipeline, flags, outname, &setup, err);
    if (err_msg == nullptr)
        err_msg = open_stage_errors(pipeline, flags, errname, &setup, err);
    if (err_msg != nullptr) {
        fail_stage(pipeline, &setup, 0);
        return err_msg;
    }

    reserve_stage_entry(pipeline);
    // The read end of the stage's own output pipe stays with the Pipeline.
    int close_in_child = (pipeline->flags & PEX_PIPED) != 0 ? next_input_pipe(pipeline) : -1;
    int pid = pipeline->ops->spawn(pipeline, flags, executable, argv, env, setup.in_fd,
                                   setup.out_fd, setup.err_fd, close_in_child, &err_msg, err);
    if (pid < 0) {
        release_stage_entry(pipeline);
        fail_stage(pipeline, &setup, pid);
        return err_msg;
    }

    // spawn has closed the three descriptors in this process.
    pipeline->child_pids[pipeline->stage_count] = pid;
    pipeline->stage_count++;
    return nullptr;
}

const char *pex_add_stage(Pipeline *pipeline, int flags, const char *executable,
                          const char *const *argv, const char *outname, const char *errname, int *err)
{
    return pex_add_stage_env(pipeline, flags, executable, argv, nullptr, outname, errname, err);
}

StageFile pex_stage_file(Pipeline *pipeline, int flags, const char *name)
{
    StageFile file = {name, false, false, -1, {}};
    if (name != nullptr && (flags & PEX_NAME_SUFFIX) == 0)
        return file;
    if (name != nullptr && pipeline->temp_base != nullptr) {
        file.name = join_strings(pipeline->temp_base, name);
        file.to_create = true;
        return file;
    }
    file.name = name != nullptr                  ? create_open_temp_file(name, &file.made_fd)
                : pipeline->temp_base != nullptr ? temp_name_from_base(pipeline->temp_base, &file.made_fd)
                                                 : create_open_temp_file(nullptr, &file.made_fd);
    if (file.name == nullptr)
        return file;
    // The descriptor comes from the C library, not from the backend, so it
    // is looked at and closed here and not through ops.
    struct stat st;
    if (fstat(file.made_fd, &st) == 0) {
        file.identity.device = st.st_dev;
        file.identity.inode = st.st_ino;
        file.made = true;
    }
    return file;
}

const char *pex_stage_temp_name(Pipeline *pipeline, int flags, const char *name)
{
    StageFile file = pex_stage_file(pipeline, flags, name);
    if (file.made_fd >= 0)
        fd_close_keeping_errno(file.made_fd);
    return file.name;
}

int pex_open_stage_file(Pipeline *pipeline, StageFile *file, int binary, int append, int *reader)
{
    const PipelineOps *ops = pipeline->ops;
    *reader = -1;
    int writer;
    if ((file->made || file->to_create) && ops->open_own_file != nullptr) {
        writer = ops->open_own_file(pipeline, file->name, file->made ? OwnFileOpen::write : OwnFileOpen::create,
                                    &file->identity);
        if (writer >= 0) {
            *reader = ops->open_own_file(pipeline, file->name, OwnFileOpen::read, &file->identity);
            if (*reader < 0) {
                int saved_errno = errno;
                ops->close_fd(pipeline, writer);
                errno = saved_errno;
                writer = -1;
            }
        }
    } else {
        file->made = false;
        file->to_create = false;
        writer = ops->open_output(pipeline, file->name, binary, append);
    }
    if (file->made_fd >= 0) {
        fd_close_keeping_errno(file->made_fd);
        file->made_fd = -1;
    }
    return writer;
}

int pex_collect(Pipeline *pipeline, int kill_first, const char **err_msg, int *err)
{
    int first = pipeline->waited_count;
    int count = pipeline->stage_count;
    if (first == count)
        return 1;

    // The arrays already hold an entry for every stage.  Each starts at 0
    // before its wait, so a stage whose wait fails reads back as 0 rather
    // than as whatever the allocator left there.
    bool keep_times = (pipeline->flags & PEX_KEEP_TIMES) != 0;
    int result = 1;
    for (int i = first; i < count; i++) {
        // pex_destroy clears PEX_KEEP_TIMES for its final wait, which then
        // hands reap no times record.
        StageTimes *times = keep_times ? &pipeline->stage_times[i] : nullptr;
        pipeline->wait_statuses[i] = 0;
        if (times != nullptr)
            *times = StageTimes{};
        if (pipeline->ops->reap(pipeline, pipeline->child_pids[i], &pipeline->wait_statuses[i],
                                times, kill_first, err_msg, err) < 0)
            result = 0;
    }
    pipeline->waited_count = count;
    return result;
}

namespace {

// Waits for the stages nothing has waited for yet; false when a wait failed.
bool collect_pending(Pipeline *pipeline)
{
    if (pipeline->waited_count == pipeline->stage_count)
        return true;
    const char *err_msg = nullptr;
    int err = 0;
    return pex_collect(pipeline, 0, &err_msg, &err) != 0;
}

// count entries of a per-stage array; zero past the last stage.
template <typename Entry>
void copy_stage_entries(const Entry *from, int stage_count, int count, Entry *to)
{
    for (int i = 0; i < count; i++)
        to[i] = i < stage_count ? from[i] : Entry{};
}

}  // namespace

int pex_get_status(Pipeline *pipeline, int count, int *statuses)
{
    if (!collect_pending(pipeline))
        return 0;
    copy_stage_entries(pipeline->wait_statuses, pipeline->stage_count, count, statuses);
    return 1;
}

int pex_get_timings(Pipeline *pipeline, int count, StageTimes *timings)
{
    if (!collect_pending(pipeline) || pipeline->stage_times == nullptr)
        return 0;
    copy_stage_entries(pipeline->stage_times, pipeline->stage_count, count, timings);
    return 1;
}

void pex_destroy(Pipeline *pipeline)
{
    pex_finish(pipeline);
    free(pipeline);
}

void pex_finish(Pipeline *pipeline)
{
    if (next_input_pipe(pipeline) > 0)
        pipeline->ops->close_fd(pipeline, next_input_pipe(pipeline));
    if (pipeline->error_pipe_fd > 0)
        pipeline->ops->close_fd(pipeline, pipeline->error_pipe_fd);
    int reader = take_next_input_reader(pipeline);
    if (reader >= 0)
        pipeline->ops->close_fd(pipeline, reader);
    if (pipeline->output_stream != nullptr)
        fclose(pipeline->output_stream);
    if (pipeline->error_stream != nullptr)
        fclose(pipeline->error_stream);
    // An input file opened for a first stage that was never added would
    // otherwise stay open.
    if (pipeline->input_stream != nullptr)
        fclose(pipeline->input_stream);

    // Every stage not yet waited for is ended and reaped, also those added
    // after an earlier wait, so that none is left a zombie.  Clearing
    // PEX_KEEP_TIMES keeps reap from being handed a times record.
    if (pipeline->waited_count < pipeline->stage_count) {
        pipeline->flags &= ~PEX_KEEP_TIMES;
        const char *err_msg = nullptr;
        int err = 0;
        pex_collect(pipeline, 1, &err_msg, &err);
    }

    release_next_input_file(pipeline);
    // A run of one stage that took nothing from the heap makes no call to
    // free either, whose first call costs a dynamic program its binding.
    free_stage_entries(pipeline->child_pids, &pipeline->first_child_pid);
    free_stage_entries(pipeline->wait_statuses, &pipeline->first_wait_status);
    if (pipeline->stage_times != nullptr)
        free(pipeline->stage_times);
    if (pipeline->removal_list != nullptr) {
        for (int i = 0; i < pipeline->removal_count; i++) {
            remove(pipeline->removal_list[i]);
            free(pipeline->removal_list[i]);
        }
        free(pipeline->removal_list);
    }
    if (pipeline->ops->teardown != nullptr)
        pipeline->ops->teardown(pipeline);
}
