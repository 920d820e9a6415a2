#include "pipeline/posix_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/alloc.h"
#include "support/error_text.h"
#include "vorn_platform.h"

#if VORN_HAVE_PR_SET_PDEATHSIG
#include <sys/prctl.h>
#elif VORN_HAVE_PROC_PDEATHSIG_CTL
#include <sys/procctl.h>
#endif

extern char **environ;

namespace {

// A descriptor made here never takes the place of a standard one.  With 0,
// 1 or 2 closed in the caller, a new pipe or file would land there; a stage
// given it as something else would then overwrite it with, or close it as,
// its own standard descriptor.  Moves fd above 2, keeping its close-on-exec
// state, and returns the descriptor to use: fd itself, the moved one, or -1
// with errno set and fd closed.
int above_standard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int fd_flags = fcntl(fd, F_GETFD);
    int moved = fd_flags < 0 ? -1 : fcntl(fd, (fd_flags & FD_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return moved;
}

// pipe2 with both ends above 2; -1 with errno set and nothing left open.
int pipe_above_standard(int fds[2], int pipe_flags)
{
    int made[2];
    if (pipe2(made, pipe_flags) < 0)
        return -1;
    made[0] = above_standard(made[0]);
    made[1] = above_standard(made[1]);
    if (made[0] < 0 || made[1] < 0) {
        int saved_errno = errno;
        if (made[0] >= 0)
            close(made[0]);
        if (made[1] >= 0)
            close(made[1]);
        errno = saved_errno;
        return -1;
    }
    fds[0] = made[0];
    fds[1] = made[1];
    return 0;
}

// POSIX makes no difference between text and binary descriptors or
// streams, so every binary argument below is accepted and ignored.

int posix_open_input(Pipeline *, const char *name, int)
{
    return above_standard(open(name, O_RDONLY));
}

int posix_open_output(Pipeline *, const char *name, int, int append)
{
    return above_standard(open(name, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666));
}

int posix_close_fd(Pipeline *, int fd)
{
    return close(fd);
}

// Neither end is close-on-exec: the stages are handed them.
int posix_make_pipe(Pipeline *, int fds[2], int)
{
    return pipe_above_standard(fds, 0);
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

// The waits go on through signals that interrupt them: a caller's handler
// installed without SA_RESTART must not cost it the stage's status.
pid_t wait_for_child(pid_t pid, int *status, struct rusage *usage)
{
    pid_t waited;
    do {
        waited = usage != nullptr ? wait4(pid, status, 0, usage) : waitpid(pid, status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited;
}

int posix_reap(Pipeline *, int pid, int *status, StageTimes *times, int kill_first,
               const char **err_msg, int *err)
{
    if (kill_first)
        kill(pid, SIGTERM);  // the child may have ended already

    struct rusage usage;
    if (wait_for_child(pid, status, times != nullptr ? &usage : nullptr) < 0) {
        *err = errno;
        *err_msg = "wait";
        return -1;
    }
    if (times != nullptr) {
        times->user_sec = usage.ru_utime.tv_sec;
        times->user_usec = usage.ru_utime.tv_usec;
        times->sys_sec = usage.ru_stime.tv_sec;
        times->sys_usec = usage.ru_stime.tv_usec;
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
    pid_t parent_pid;                 // with PEX_END_WITH_CALLER
    const sigset_t *caller_mask;      // null when signals were not blocked
    const char *search_path;          // PATH of the program's environment, for a bare name
    // A file that exec refused as no executable format is a script.  The
    // first child tells its path in script_path; a second one runs the
    // shell on it, with shell_argv.
    char *script_path;                // PATH_MAX bytes of the parent's, or null
    const char *const *shell_argv;    // null in the first child
};

// The signal a stage started with PEX_END_WITH_CALLER gets when the caller
// ends.  SIGKILL, not SIGTERM: a tool that inherited SIGTERM ignored, or
// that catches it, would outlive the caller, and a stage must never do so.
constexpr int END_WITH_CALLER_SIGNAL = SIGKILL;

// Asks the kernel to signal this process when its parent ends.  On Linux
// the request follows the thread that started the process, not the whole
// calling process.  Where the platform has no such request, nothing.
void request_parent_death_signal()
{
#if VORN_HAVE_PR_SET_PDEATHSIG
    prctl(PR_SET_PDEATHSIG, END_WITH_CALLER_SIGNAL);
#elif VORN_HAVE_PROC_PDEATHSIG_CTL
    int signal_number = END_WITH_CALLER_SIGNAL;
    procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &signal_number);
#endif
}

// Every caught signal back to its default, so that a signal arriving
// before exec cannot run a handler of the caller's on the caller's memory.
// Ignored ones stay ignored, as exec would leave them.  The platform's own
// reserved signals refuse the query and are passed over.
void reset_caught_signals()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action;
        if (sigaction(signal_number, nullptr, &action) < 0 || action.sa_handler == SIG_IGN ||
            action.sa_handler == SIG_DFL)
            continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

void ignore_sigchld()
{
    struct sigaction action;
    action.sa_handler = SIG_IGN;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
}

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

// The exec calls take char *const[] for historical reasons; they do not
// write through it.
void exec_program(const char *file, const char *const *argv)
{
    execv(file, const_cast<char *const *>(argv));
}

// Runs file; errno is what the exec left.  A file that the kernel refuses
// as no executable format is a script without "#!", which the shell is to
// run, as a shell would: its path goes to the parent, which starts the
// shell on it in a child of its own.
void exec_program_or_script(const ChildPlan *plan, const char *file)
{
    exec_program(file, plan->argv);
    if (errno == ENOEXEC && plan->script_path != nullptr) {
        size_t size = strlen(file) + 1;
        if (size <= PATH_MAX)
            memcpy(plan->script_path, file, size);
        errno = ENOEXEC;
    }
}

// The program named without a '/', tried in each folder of the search path
// in turn; an empty piece is the working directory.  A folder where it is
// missing or that is not one is passed over; one where it is denied is
// passed over too, and denial is what is reported when no folder held it.
// Any other failure ends the search.  The candidate is built on the child's
// own stack, below the parent's frame.
void exec_along_path(const ChildPlan *plan)
{
    const char *name = plan->executable;
    size_t name_length = strlen(name);
    if (name_length == 0) {
        errno = ENOENT;
        return;
    }
    if (name_length > NAME_MAX) {
        errno = ENAMETOOLONG;
        return;
    }
    char candidate[PATH_MAX];
    bool denied = false;
    for (const char *piece = plan->search_path;;) {
        const char *end = piece;
        while (*end != '\0' && *end != ':')
            ++end;
        size_t length = static_cast<size_t>(end - piece);
        if (length + 1 + name_length < sizeof candidate) {
            size_t at = 0;
            if (length > 0) {
                memcpy(candidate, piece, length);
                candidate[length] = '/';
                at = length + 1;
            }
            memcpy(candidate + at, name, name_length + 1);
            exec_program_or_script(plan, candidate);
        } else {
            errno = ENAMETOOLONG;
        }
        switch (errno) {
        case EACCES:
            denied = true;
            break;
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
            break;
        default:
            return;
        }
        if (*end == '\0')
            break;
        piece = end + 1;
    }
    if (denied)
        errno = EACCES;
}

// The vfork child.  It runs on the parent's memory and stack until it execs
// or exits, and the parent is suspended meanwhile.  It allocates nothing and
// uses no stdio.  Of the parent's memory it writes only errno (every failed
// call), error_text's buffer (when the error number has no text), environ
// (which the parent restores) and the script path buffer that the parent
// handed it; its descriptors and signal dispositions are its own.
// It never returns: it leaves through exec or _exit.  It is kept out of
// line so that the parent's frame is left untouched; its own locals live
// below that frame.
[[noreturn]] __attribute__((noinline)) void run_child(const ChildPlan *plan)
{
    if (plan->report_read_fd >= 0)
        close(plan->report_read_fd);

    // Asked for first, then checked: a caller that ended before the request
    // took effect has left this process to another parent already.
    if ((plan->flags & PEX_END_WITH_CALLER) != 0) {
        request_parent_death_signal();
        if (getppid() != plan->parent_pid)
            _exit(-1);
    }
    if (plan->caller_mask != nullptr)
        reset_caught_signals();
    if ((plan->flags & PEX_IGNORE_SIGCHLD) != 0)
        ignore_sigchld();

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
        // The caller's mask comes back last; the program inherits it.
        if (plan->caller_mask != nullptr)
            sigprocmask(SIG_SETMASK, plan->caller_mask, nullptr);
        if ((plan->flags & PEX_PATH_LOOKUP) == 0) {
            exec_program(plan->executable, plan->argv);
            failed_call = "execv";
        } else if (plan->shell_argv != nullptr) {
            exec_program(plan->shell_argv[0], plan->shell_argv);
            failed_call = "execvp";
        } else {
            if (strchr(plan->executable, '/') != nullptr)
                exec_program_or_script(plan, plan->executable);
            else
                exec_along_path(plan);
            failed_call = "execvp";
        }
    }

    SpawnFailure failure;
    failure.failed_call = failed_call;
    failure.error_number = errno;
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
    ssize_t got;
    do {
        got = read(plan->report_read_fd, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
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
    if (pipe_above_standard(report, O_CLOEXEC) == 0) {
        plan->report_read_fd = report[0];
        plan->report_write_fd = report[1];
    }
}

// The shell that runs a script without "#!", and the search path of an
// environment without PATH.
constexpr char SCRIPT_SHELL[] = "/bin/sh";
constexpr char DEFAULT_SEARCH_PATH[] = "/bin:/usr/bin";

// The PATH that the program's own environment holds: env, or the caller's
// when env is null.
const char *search_path_of(const char *const *env)
{
    if (env == nullptr) {
        const char *path = getenv("PATH");
        return path != nullptr ? path : DEFAULT_SEARCH_PATH;
    }
    for (const char *const *entry = env; *entry != nullptr; ++entry) {
        if (strncmp(*entry, "PATH=", 5) == 0)
            return *entry + 5;
    }
    return DEFAULT_SEARCH_PATH;
}

// Room for the shell's vector of a short argument list, so that such a
// script costs no allocation.
constexpr size_t SHORT_SHELL_VECTOR = 32;

// The vector a script runs with: the shell, the script's path, then the
// program's arguments after its name.  In short_vector when it fits, else
// allocated.
const char **prepare_shell_vector(const char *const *argv, const char *script, const char **short_vector)
{
    size_t count = 0;
    while (argv[count] != nullptr)
        ++count;
    size_t size = (count > 0 ? count : 1) + 2;
    const char **vector = size <= SHORT_SHELL_VECTOR
                              ? short_vector
                              : static_cast<const char **>(malloc_or_die(size * sizeof *vector));
    vector[0] = SCRIPT_SHELL;
    vector[1] = script;
    for (size_t i = 1; i < count; ++i)
        vector[i + 1] = argv[i];
    vector[size - 1] = nullptr;
    return vector;
}

// Sleeps the whole time, through signals that interrupt the sleep.
void pause_whole(unsigned seconds)
{
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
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
        pause_whole(pause);
        errno = vfork_error;
        if (pause == 8)
            return -1;
        pause = pause * 2;
    }
}

// Collects a child that has ended or is about to.
void reap_quietly(pid_t pid)
{
    wait_for_child(pid, nullptr, nullptr);
}

// One child started for plan: the report pipe, the child, environ
// restored, the report read.  Returns the child's pid, or -1 with
// *failed_call "vfork" and *error_number set; a child that reported a
// failure has been collected, and its pid comes back with *failed_call set.
pid_t start_and_hear(const ChildPlan *prepared, const char **failed_call, int *error_number)
{
    ChildPlan plan = *prepared;
    open_report_pipe(&plan);
    char **saved_environ = environ;
    pid_t pid = start_child(&plan);
    int vfork_error = errno;
    // The child ran in this memory; undo its change of environ.
    environ = saved_environ;
    if (pid < 0) {
        close_report_pipe(&plan);
        *failed_call = "vfork";
        *error_number = vfork_error;
        return -1;
    }
    *failed_call = read_child_report(&plan, error_number);
    // A child that reported has exited already; collect it so that it
    // leaves no zombie.
    if (*failed_call != nullptr)
        reap_quietly(pid);
    return pid;
}

int posix_spawn_stage(Pipeline *pipeline, int flags, const char *executable, const char *const *argv,
                      const char *const *env, int in_fd, int out_fd, int err_fd, int close_in_child,
                      const char **err_msg, int *err)
{
    // A caller that may have handlers gets every signal blocked around
    // vfork, so that none of its handlers runs in the child on its memory.
    bool block_signals = (flags & PEX_NO_SIGNAL_HANDLERS) == 0;
    sigset_t caller_mask;
    if (block_signals) {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &caller_mask);
    }
    bool path_lookup = (flags & PEX_PATH_LOOKUP) != 0;
    char script_path[PATH_MAX];
    script_path[0] = '\0';
    ChildPlan plan = {pipeline->program_name, flags, executable, argv, env,
                      in_fd, out_fd, err_fd, close_in_child, -1, -1,
                      (flags & PEX_END_WITH_CALLER) != 0 ? getpid() : 0,
                      block_signals ? &caller_mask : nullptr,
                      path_lookup && strchr(executable, '/') == nullptr ? search_path_of(env) : nullptr,
                      path_lookup ? script_path : nullptr, nullptr};

    const char *failed_call = nullptr;
    int error_number = 0;
    pid_t pid = start_and_hear(&plan, &failed_call, &error_number);
    if (failed_call != nullptr && error_number == ENOEXEC && script_path[0] != '\0') {
        // A script without "#!": the shell runs it, in a second child.
        const char *short_shell_vector[SHORT_SHELL_VECTOR];
        plan.shell_argv = prepare_shell_vector(argv, script_path, short_shell_vector);
        pid = start_and_hear(&plan, &failed_call, &error_number);
        if (plan.shell_argv != short_shell_vector)
            free(const_cast<const char **>(plan.shell_argv));
    }
    if (block_signals)
        sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    if (failed_call != nullptr) {
        *err = error_number;
        *err_msg = failed_call;
        return PEX_SPAWN_FAILED;
    }

    // The descriptors are the child's now.
    if (int close_error = close_handed_over(in_fd, out_fd, err_fd)) {
        // The caller learns that the stage did not start, so it will never
        // wait for it: end it here rather than leave it running unowned.
        // SIGKILL, since a program that ignores SIGTERM would keep this
        // wait, and the caller, from ever ending.
        kill(pid, SIGKILL);
        reap_quietly(pid);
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
