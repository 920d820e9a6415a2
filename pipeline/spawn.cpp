// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pipeline/child_calls.h"
#include "pipeline/exec_search.h"
#include "pipeline/signal_relay.h"
#include "pipeline/test_steps.h"
#include "support/error_text.h"
#include "support/fd.h"
#include "vorn_platform.h"

#if VORN_HAVE_PR_SET_PDEATHSIG
#include <sys/prctl.h>
#elif VORN_HAVE_PROC_PDEATHSIG_CTL
#include <sys/procctl.h>
#if VORN_HAVE_LIBSYS_H
extern "C" int __sys_procctl(idtype_t idtype, id_t id, int com, void *data);
#endif
#endif

namespace {

// The signal a stage started with PEX_END_WITH_CALLER gets when the caller
// ends.  SIGKILL, not SIGTERM: a tool that inherited SIGTERM ignored, or
// that catches it, would outlive the caller, and a stage must never do so.
constexpr int END_WITH_CALLER_SIGNAL = SIGKILL;

struct DescriptorMove {
    int from;
    int to;
};

// Everything the child does, decided by the parent, in the order the child
// does it.  The child only reads it.
struct ChildPlan {
    // Where a failure goes.  Without the pipe the child writes its own line
    // to its standard error, naming program_name and the executable.  The
    // read end is the parent's and is closed first.
    bool has_report_pipe;
    int report_read_fd;
    int report_write_fd;
    const char *program_name;
    const char *executable;
    // Asked for next, so that a caller that ends while the child starts
    // takes it along.
    bool end_with_caller;
    pid_t caller_pid;
    // Signals.  A caller that may have handlers of its own would have them
    // run on its memory: the parent blocks every signal for the start and
    // the child puts caught ones back to their defaults up to last_signal.
    // A relayed stage's start blocks the relay's signals; a stop among
    // them that came before the exec is the parent's to carry out, and the
    // child drops it.  Either way the child gives the program the caller's
    // mask just before the exec.
    bool caller_may_have_handlers;
    int last_signal;
    bool ignore_sigchld;
    SignalRelay *relay;
    bool blocks_signals;
    sigset_t caller_mask;
    // The descriptors: each move is a dup2 and a close of the original.
    int move_count;
    DescriptorMove moves[3];
    bool close_next_input;     // the read end that belongs to the next stage
    int next_input_fd;
    bool errors_into_output;   // after the moves, so that it overrides them
    ExecPlan exec;
    const char *exec_call;     // the name reported when the exec fails
};

#if VORN_HAVE_PR_SET_PDEATHSIG
constexpr char PARENT_DEATH_CALL[] = "prctl";
#elif VORN_HAVE_PROC_PDEATHSIG_CTL
constexpr char PARENT_DEATH_CALL[] = "procctl";
#else
constexpr char PARENT_DEATH_CALL[] = "";  // never reported: nothing is asked for
#endif

// Asks the kernel to signal this process when its parent ends.  On Linux
// the request follows the thread that started the process.  Where the
// platform has no such request, nothing.
int request_parent_death_signal()
{
#if VORN_HAVE_PR_SET_PDEATHSIG
    return prctl(PR_SET_PDEATHSIG, END_WITH_CALLER_SIGNAL);
#elif VORN_HAVE_PROC_PDEATHSIG_CTL
    int signal_number = END_WITH_CALLER_SIGNAL;
#if VORN_HAVE_LIBSYS_H
    return __sys_procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &signal_number);
#else
    return procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &signal_number);
#endif
#else
    return 0;
#endif
}

// The highest signal number: the real-time ones go past NSIG on some
// platforms.
int highest_signal()
{
    int last = NSIG - 1;
#if defined(SIGRTMAX)
    if (SIGRTMAX > last)
        last = SIGRTMAX;
#endif
    return last;
}

// Every caught signal back to its default; ignored ones stay ignored, as
// exec would leave them.  The platform's reserved signals refuse the query
// and are passed over.
void reset_caught_signals(int last_signal)
{
    for (int signal_number = 1; signal_number <= last_signal; ++signal_number) {
        struct sigaction action;
        if (child_sigaction(signal_number, nullptr, &action) < 0 || action.sa_handler == SIG_IGN ||
            action.sa_handler == SIG_DFL)
            continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        sigemptyset(&action.sa_mask);
        child_sigaction(signal_number, &action, nullptr);
    }
}

void ignore_sigchld()
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    child_sigaction(SIGCHLD, &action, nullptr);
}

// The child's failure, with errno as the failed call left it: the record
// to the parent, or, without the pipe, a line of the child's own.
[[noreturn]] void report_and_exit(const ChildPlan *plan, const char *failed_call)
{
    SpawnFailure failure = {};
    failure.failed_call = failed_call;
    failure.error_number = errno;
    if (plan->has_report_pipe &&
        child_write(plan->report_write_fd, &failure, sizeof failure) == static_cast<ssize_t>(sizeof failure))
        child_exit(-1);

    char text_buffer[ERROR_TEXT_BUFFER_SIZE];
    const char *const pieces[] = {
        plan->program_name, ": error trying to exec '", plan->executable, "': ", failed_call, ": ",
        error_text_unallocated(failure.error_number, text_buffer), "\n",
    };
    bool write_failed = false;
    for (const char *piece : pieces) {
        if (child_write(2, piece, strlen(piece)) < 0)
            write_failed = true;
    }
    child_exit(write_failed ? -2 : -1);
}

// The vfork child.  Until it execs or exits it runs on the parent's memory
// and below the parent's stack frames, and the parent's thread waits.  It
// allocates nothing, uses no stdio and writes no memory of the parent's but
// errno, which the parent does not read after a vfork that succeeded; its
// descriptors, signal dispositions and mask are its own.  It makes bare
// system calls alone (pipeline/child_calls.h).  It never returns.
[[noreturn]] __attribute__((noinline)) void run_child(const ChildPlan *plan)
{
    if (plan->has_report_pipe)
        child_close(plan->report_read_fd);

    if (plan->end_with_caller) {
        if (request_parent_death_signal() < 0)
            report_and_exit(plan, PARENT_DEATH_CALL);
        // Asked for, then checked: a caller that ended before the request
        // took effect has left this process to another parent already.
        if (child_getppid() != plan->caller_pid) {
            child_kill(child_getpid(), END_WITH_CALLER_SIGNAL);
            child_exit(-1);
        }
    }
    if (plan->caller_may_have_handlers)
        reset_caught_signals(plan->last_signal);
    if (plan->ignore_sigchld)
        ignore_sigchld();

    for (int i = 0; i < plan->move_count; ++i) {
        if (child_dup2(plan->moves[i].from, plan->moves[i].to) < 0)
            report_and_exit(plan, "dup2");
        if (child_close(plan->moves[i].from) < 0)
            report_and_exit(plan, "close");
    }
    if (plan->close_next_input && child_close(plan->next_input_fd) < 0)
        report_and_exit(plan, "close");
    if (plan->errors_into_output && child_dup2(1, 2) < 0)
        report_and_exit(plan, "dup2");

    // The program inherits the caller's mask.  A stop signal pending now
    // came before the exec; run with that mask, it would stop this child
    // while its parent, still in vfork, could not act on it.  The parent
    // has it pending too.
    if (plan->relay != nullptr) {
        TEST_STEP("child-blocked");
        relay_drop_pending_stops();
    }
    if (plan->blocks_signals)
        child_setmask(&plan->caller_mask);
    TEST_STEP("child");
    exec_planned(&plan->exec);
    report_and_exit(plan, plan->exec_call);
}

// The parent's side.

void add_move(ChildPlan *plan, int from, int to)
{
    if (from != to)
        plan->moves[plan->move_count++] = {from, to};
}

// Makes the report pipe, close-on-exec from birth: a successful exec
// leaves the parent's read at end of file.  Without the pipe the child
// reports on its own, on its standard error.
void open_report_pipe(ChildPlan *plan)
{
    int report[2];
    plan->has_report_pipe = fd_pipe_above_standard(report, O_CLOEXEC) == 0;
    plan->report_read_fd = plan->has_report_pipe ? report[0] : -1;
    plan->report_write_fd = plan->has_report_pipe ? report[1] : -1;
}

void close_report_pipe(const ChildPlan *plan)
{
    if (plan->has_report_pipe) {
        close(plan->report_read_fd);
        close(plan->report_write_fd);
    }
}

void plan_child(ChildPlan *plan, const Pipeline *pipeline, int flags, const char *executable,
                const char *const *argv, const char *const *env, int in_fd, int out_fd, int err_fd,
                int close_in_child)
{
    bool path_lookup = (flags & PEX_PATH_LOOKUP) != 0;
    plan->end_with_caller = (flags & PEX_END_WITH_CALLER) != 0;
    plan->caller_pid = plan->end_with_caller ? getpid() : 0;
    plan->caller_may_have_handlers = (flags & PEX_NO_SIGNAL_HANDLERS) == 0;
    plan->last_signal = plan->caller_may_have_handlers ? highest_signal() : 0;
    plan->ignore_sigchld = (flags & PEX_IGNORE_SIGCHLD) != 0;
    plan->blocks_signals = plan->caller_may_have_handlers || plan->relay != nullptr;
    plan->move_count = 0;
    add_move(plan, in_fd, 0);
    add_move(plan, out_fd, 1);
    add_move(plan, err_fd, 2);
    plan->close_next_input = close_in_child >= 0;
    plan->next_input_fd = close_in_child;
    plan->errors_into_output = (flags & PEX_ERR_INTO_OUT) != 0;
    plan->exec = plan_exec(executable, argv, env, path_lookup, (flags & PEX_NO_SHELL_FALLBACK) != 0);
    plan->exec_call = path_lookup ? "execvp" : "execv";
    open_report_pipe(plan);
    plan->program_name = pipeline->program_name;
    plan->executable = executable;
}

// Sleeps the whole time, through signals that interrupt the sleep.
void sleep_through_signals(unsigned seconds)
{
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

// One vfork.  The signals are blocked for it when the plan says so, and
// stay blocked in the parent when it succeeds.  The child runs run_child
// below this frame and never returns here: only the parent returns, with
// the child's pid, or -1 with errno set and the caller's mask back.  Kept
// out of line, so that this small frame, whose one value the child and the
// parent share, is all the child runs on of the parent's.
__attribute__((noinline)) pid_t vfork_once(ChildPlan *plan)
{
    if (plan->relay != nullptr)
        TEST_STEP("before-block");
    if (plan->blocks_signals) {
        sigset_t all;
        if (plan->caller_may_have_handlers)
            sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, plan->caller_may_have_handlers ? &all : &plan->relay->blocked,
                        &plan->caller_mask);
        if (plan->relay != nullptr) {
            plan->relay->caller_mask = plan->caller_mask;
            TEST_STEP("after-block");
        }
    }
    pid_t pid = vfork();
    if (pid == 0)
        run_child(plan);
    if (pid < 0 && plan->blocks_signals) {
        int vfork_error = errno;
        pthread_sigmask(SIG_SETMASK, &plan->caller_mask, nullptr);
        errno = vfork_error;
    }
    return pid;
}

// Starts the child, trying vfork four times with growing pauses while the
// system is short of processes; signals reach the caller during the
// pauses, with the caller's mask.  Returns the pid, or -1 with errno set.
pid_t start_child(ChildPlan *plan)
{
    for (unsigned pause = 1;; pause *= 2) {
        pid_t pid = vfork_once(plan);
        if (pid > 0)
            return pid;
        int vfork_error = errno;
        sleep_through_signals(pause);
        errno = vfork_error;
        if (pause == 8)
            return -1;
    }
}

// Reads the child's failure record, if it sent one, and closes the pipe.
// The read returns at once: the child has exec'd, and so lost its write end
// to close-on-exec, or has exited.
const char *read_child_report(const ChildPlan *plan, int *error_number)
{
    if (!plan->has_report_pipe)
        return nullptr;
    close(plan->report_write_fd);
    SpawnFailure failure = {};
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
int close_handed_over(const ChildPlan *plan)
{
    int first_error = 0;
    for (int i = 0; i < plan->move_count; ++i) {
        if (close(plan->moves[i].from) < 0 && first_error == 0)
            first_error = errno;
    }
    return first_error;
}

// The calling thread's mask as it was before the start, after a start that
// failed; and the relay's claim.
void give_back_mask(const ChildPlan *plan)
{
    if (plan->relay != nullptr)
        relay_abandon(plan->relay);
    else if (plan->blocks_signals)
        pthread_sigmask(SIG_SETMASK, &plan->caller_mask, nullptr);
}

// After a start that succeeded: a relayed stage keeps the relay's signals
// blocked until it is reaped, and only those.
void mask_for_stage(const ChildPlan *plan, pid_t pid)
{
    if (plan->relay == nullptr) {
        give_back_mask(plan);
        return;
    }
    plan->relay->stage = pid;
    if (plan->caller_may_have_handlers) {
        sigset_t blocked = plan->caller_mask;
        relay_add_blocked_signals(&blocked);
        pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    }
}

// Collects a child that has ended or is about to.
void reap_quietly(pid_t pid)
{
    wait_for_child(pid, nullptr, nullptr);
}

}  // namespace

pid_t wait_for_child(pid_t pid, int *status, struct rusage *usage)
{
    pid_t waited;
    do {
        waited = usage != nullptr ? wait4(pid, status, 0, usage) : waitpid(pid, status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited;
}

int spawn_stage(Pipeline *pipeline, int flags, const char *executable, const char *const *argv,
                const char *const *env, int in_fd, int out_fd, int err_fd, int close_in_child,
                const char **err_msg, int *err)
{
    ChildPlan plan;
    plan.relay = nullptr;
    if ((flags & PEX_RELAY_SIGNALS) != 0) {
        plan.relay = static_cast<SignalRelay *>(pipeline->backend_data);
        if (plan.relay == nullptr || !relay_claim(plan.relay)) {
            *err = 0;
            *err_msg = plan.relay == nullptr ? "PEX_RELAY_SIGNALS outside pex_run_once"
                                             : "PEX_RELAY_SIGNALS used while another stage is relayed to";
            return PEX_SPAWN_FAILED;
        }
    }
    plan_child(&plan, pipeline, flags, executable, argv, env, in_fd, out_fd, err_fd, close_in_child);

    pid_t pid = start_child(&plan);
    if (pid < 0) {
        *err = errno;
        *err_msg = "vfork";
        close_report_pipe(&plan);
        give_back_mask(&plan);
        return PEX_SPAWN_FAILED;
    }
    int error_number = 0;
    if (const char *failed_call = read_child_report(&plan, &error_number)) {
        // A child that reported has exited; collected, it leaves no zombie.
        reap_quietly(pid);
        give_back_mask(&plan);
        *err = error_number;
        *err_msg = failed_call;
        return PEX_SPAWN_FAILED;
    }
    if (int close_error = close_handed_over(&plan)) {
        // The caller learns that the stage did not start, so it will never
        // wait for it: end it here rather than leave it running unowned.
        // SIGKILL, since a program that ignores SIGTERM would keep this
        // wait, and the caller, from ever ending.
        kill(pid, SIGKILL);
        reap_quietly(pid);
        give_back_mask(&plan);
        *err = close_error;
        *err_msg = "close";
        return PEX_SPAWN_CLOSED;
    }
    mask_for_stage(&plan, pid);
    if (plan.relay != nullptr)
        TEST_STEP("after-exec");
    return pid;
}
