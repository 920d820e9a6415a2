#include "pipeline/posix_backend.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/error_text.h"

extern char **environ;

namespace {

// POSIX makes no difference between text and binary descriptors or
// streams, so every binary argument below is accepted and ignored.

int posix_open_input(Pipeline *, const char *name, int)
{
    return open(name, O_RDONLY);
}

int posix_open_output(Pipeline *, const char *name, int, int append)
{
    return open(name, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
}

int posix_close_fd(Pipeline *, int fd)
{
    return close(fd);
}

int posix_make_pipe(Pipeline *, int fds[2], int)
{
    return pipe(fds);
}

FILE *posix_stream_from_read_end(Pipeline *, int fd, int)
{
    return fdopen(fd, "r");
}

// A write end kept by the parent as a stream must not reach the stages
// started later, or the stage reading the pipe would never see its end.
FILE *posix_stream_from_write_end(Pipeline *, int fd, int)
{
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        return nullptr;
    return fdopen(fd, "w");
}

void posix_teardown(Pipeline *) {}

int posix_reap(Pipeline *, int pid, int *status, StageTimes *times, int kill_first,
               const char **err_msg, int *err)
{
    if (kill_first)
        kill(pid, SIGTERM);  // the child may have ended already

    pid_t waited;
    if (times != nullptr) {
        struct rusage usage;
        waited = wait4(pid, status, 0, &usage);
        if (waited >= 0) {
            times->user_sec = usage.ru_utime.tv_sec;
            times->user_usec = usage.ru_utime.tv_usec;
            times->sys_sec = usage.ru_stime.tv_sec;
            times->sys_usec = usage.ru_stime.tv_usec;
        }
    } else {
        waited = waitpid(pid, status, 0);
    }
    if (waited < 0) {
        *err = errno;
        *err_msg = "wait";
        return -1;
    }
    return 0;
}

// Everything the vfork child needs, prepared by the parent before vfork.
// The child only reads it.
struct ChildPlan {
    const char *program_name;
    int flags;
    const char *executable;
    const char *const *argv;
    const char *const *env;
    int in_fd;
    int out_fd;
    int err_fd;
    int close_in_child;
    int report_read_fd;   // -1 without a report pipe
    int report_write_fd;
};

// Makes fd the descriptor target and closes the original.  Returns the name
// of the call that failed, with errno as it left it, or null.
const char *move_descriptor(int fd, int target)
{
    if (fd == target)
        return nullptr;
    if (dup2(fd, target) < 0)
        return "dup2";
    if (close(fd) < 0)
        return "close";
    return nullptr;
}

// The vfork child.  It runs on the parent's memory until it execs or exits,
// so it allocates nothing, uses no stdio, writes no memory of the parent's
// but environ (which the parent restores), and never returns: it leaves
// through exec or _exit.  It is kept out of line so that the parent's frame
// in spawn is left untouched; its own locals live below that frame.
[[noreturn]] __attribute__((noinline)) void run_child(const ChildPlan *plan)
{
    if (plan->report_read_fd >= 0)
        close(plan->report_read_fd);

    const char *failed_call = move_descriptor(plan->in_fd, 0);
    if (failed_call == nullptr)
        failed_call = move_descriptor(plan->out_fd, 1);
    if (failed_call == nullptr)
        failed_call = move_descriptor(plan->err_fd, 2);
    if (failed_call == nullptr && plan->close_in_child >= 0 && close(plan->close_in_child) < 0)
        failed_call = "close";
    // After the move of err_fd, so that this overrides it.
    if (failed_call == nullptr && (plan->flags & PEX_ERR_INTO_OUT) != 0 && dup2(1, 2) < 0)
        failed_call = "dup2";
    if (failed_call == nullptr) {
        if (plan->env != nullptr)
            environ = const_cast<char **>(plan->env);
        // The exec calls take char *const[] for historical reasons; they do
        // not write through it.
        char *const *argv = const_cast<char *const *>(plan->argv);
        if ((plan->flags & PEX_PATH_LOOKUP) != 0) {
            execvp(plan->executable, argv);
            failed_call = "execvp";
        } else {
            execv(plan->executable, argv);
            failed_call = "execv";
        }
    }

    SpawnFailure failure;
    failure.failed_call = failed_call;
    failure.error_number = errno;
    // Smaller than PIPE_BUF, so the write is atomic: the parent reads all of
    // the record or nothing.
    if (plan->report_write_fd >= 0 &&
        write(plan->report_write_fd, &failure, sizeof failure) == static_cast<ssize_t>(sizeof failure))
        _exit(-1);

    const char *const pieces[] = {
        plan->program_name, ": error trying to exec '", plan->executable, "': ",
        failure.failed_call, ": ", error_text(failure.error_number), "\n",
    };
    bool write_failed = false;
    for (const char *piece : pieces) {
        if (write(2, piece, strlen(piece)) < 0)
            write_failed = true;
    }
    _exit(write_failed ? -2 : -1);
}

void close_report_pipe(const ChildPlan *plan)
{
    if (plan->report_read_fd >= 0) {
        close(plan->report_read_fd);
        close(plan->report_write_fd);
    }
}

// Reads the child's failure record, if it sent one, and closes the pipe.
// The read returns at once: the child has exec'd, and so lost its write end
// to close-on-exec, or has exited.
const char *read_child_report(const ChildPlan *plan, int *error_number)
{
    if (plan->report_read_fd < 0)
        return nullptr;
    close(plan->report_write_fd);
    SpawnFailure failure;
    failure.failed_call = nullptr;
    ssize_t got = read(plan->report_read_fd, &failure, sizeof failure);
    close(plan->report_read_fd);
    if (got != static_cast<ssize_t>(sizeof failure))
        return nullptr;
    *error_number = failure.error_number;
    return failure.failed_call;
}

// The child has started; the descriptors it was given are now its own.
// Closes all three even past a failure: a failed close still releases the
// descriptor here, and the caller must not close them again.  Returns 0 or
// the errno of the first close that failed.
int close_handed_over(int in_fd, int out_fd, int err_fd)
{
    int first_error = 0;
    const int fds[] = {in_fd, out_fd, err_fd};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] != target && close(fds[target]) < 0 && first_error == 0)
            first_error = errno;
    }
    return first_error;
}

// Makes the report pipe, close-on-exec from birth: a successful exec
// leaves the parent's read at end of file.  Without the pipe the child
// reports on its own, on its standard error.
void open_report_pipe(ChildPlan *plan)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) == 0) {
        plan->report_read_fd = report[0];
        plan->report_write_fd = report[1];
    }
}

// Starts the child, trying vfork four times with growing pauses while the
// system is short of processes.  The child runs run_child in place, in this
// function's frame, and never returns from it: only the parent returns
// from here, with the child's pid, or -1 with errno set.
//
// The pause is volatile: it lives across vfork, and the compiler cannot see
// that the child, which shares this frame, never writes it.  Kept in memory
// that only the parent changes, it is what the parent left there.
pid_t start_child(const ChildPlan *plan)
{
    volatile unsigned pause = 1;
    for (;;) {
        pid_t pid = vfork();
        if (pid == 0)
            run_child(plan);
        if (pid > 0)
            return pid;
        int vfork_error = errno;
        sleep(pause);
        errno = vfork_error;
        if (pause == 8)
            return -1;
        pause = pause * 2;
    }
}

int posix_spawn_stage(Pipeline *pipeline, int flags, const char *executable, const char *const *argv,
                      const char *const *env, int in_fd, int out_fd, int err_fd, int close_in_child,
                      const char **err_msg, int *err)
{
    const ChildPlan plan = [&] {
        ChildPlan made = {pipeline->program_name, flags, executable, argv, env,
                          in_fd, out_fd, err_fd, close_in_child, -1, -1};
        open_report_pipe(&made);
        return made;
    }();

    char **saved_environ = environ;
    pid_t pid = start_child(&plan);
    int vfork_error = errno;
    // The child ran in this memory; undo its change of environ.
    environ = saved_environ;
    if (pid < 0) {
        close_report_pipe(&plan);
        *err = vfork_error;
        *err_msg = "vfork";
        return PEX_SPAWN_FAILED;
    }

    int error_number = 0;
    if (const char *failed_call = read_child_report(&plan, &error_number)) {
        // The child has exited already; collect it so that it leaves no zombie.
        waitpid(pid, nullptr, 0);
        *err = error_number;
        *err_msg = failed_call;
        return PEX_SPAWN_FAILED;
    }

    // The descriptors are the child's now.
    if (int close_error = close_handed_over(in_fd, out_fd, err_fd)) {
        // The caller learns that the stage did not start, so it will never
        // wait for it: end it here rather than leave it running unowned.
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        *err = close_error;
        *err_msg = "close";
        return PEX_SPAWN_CLOSED;
    }
    return pid;
}

}  // namespace

const PipelineOps posix_pipeline_ops = {
    .open_input = posix_open_input,
    .open_output = posix_open_output,
    .spawn = posix_spawn_stage,
    .close_fd = posix_close_fd,
    .reap = posix_reap,
    .make_pipe = posix_make_pipe,
    .stream_from_read_end = posix_stream_from_read_end,
    .stream_from_write_end = posix_stream_from_write_end,
    .teardown = posix_teardown,
};

Pipeline *pex_create(int flags, const char *program_name, const char *temp_base)
{
    return pex_create_with_ops(flags, program_name, temp_base, &posix_pipeline_ops);
}
