// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/signal_relay.h"

#include <errno.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "pipeline/child_calls.h"
#include "pipeline/test_steps.h"

namespace {

// The signals passed on, each with its bit in received and for_caller.
constexpr int PASSED_ON[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP};

// How long a wait for a signal lasts before the stage is looked at anyway:
// another thread of the caller may have taken the stage's SIGCHLD.
constexpr struct timespec LOOK_AGAIN_AFTER = {1, 0};
constexpr struct timespec AT_ONCE = {0, 0};

// The process's one relayed stage: 1 while claimed.
int claimed;

unsigned bit_of(int signal_number)
{
    for (unsigned i = 0; i < sizeof PASSED_ON / sizeof PASSED_ON[0]; ++i) {
        if (PASSED_ON[i] == signal_number)
            return 1u << i;
    }
    return 0;
}

// kill, sigqueue and a thread-directed kill name a sending process; a
// terminal's signals and a hangup come from the kernel.
bool sent_by_process(const siginfo_t *info)
{
    switch (info->si_code) {
    case SI_USER:
    case SI_QUEUE:
#ifdef SI_TKILL
    case SI_TKILL:
#endif
#ifdef SI_LWP
    case SI_LWP:
#endif
        return true;
    default:
        return false;
    }
}

bool leads_session()
{
    return getsid(0) == getpid();
}

enum class Disposition { ignored, by_default, handled };

// Asked only when a signal has come: the kernel queues a blocked signal
// even when it is ignored.
Disposition caller_disposition(int signal_number)
{
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_DFL)
        return Disposition::by_default;
    return action.sa_handler == SIG_IGN ? Disposition::ignored : Disposition::handled;
}

// Stops the caller by stop_signal with its default action, until it is
// continued.  Raised while blocked, the signal would only be queued again
// and come back looking sent by a process; so that one signal is let
// through, with its default action, for the raise alone.  A job continued
// meanwhile (SIGCONT pending) is not stopped again.  A terminal's SIGTSTP
// that is pending is part of this stop (the stage took it too) and is
// dropped first: let through with the raise, it would stop the caller
// once, and the raise a second time after the job is continued.  Once
// stopped, nothing is left to drop: a SIGCONT discards the stop signals
// pending.
void stop_caller(int stop_signal)
{
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 1)
        return;
    struct sigaction stop = {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    struct sigaction saved;
    bool changed = stop_signal != SIGSTOP && sigaction(stop_signal, &stop, &saved) == 0;
    sigset_t one, before;
    sigemptyset(&one);
    sigaddset(&one, stop_signal);
    relay_drop_pending_stops();
    pthread_sigmask(SIG_UNBLOCK, &one, &before);
    raise(stop_signal);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (changed)
        sigaction(stop_signal, &saved, nullptr);
}

// Looks at the stage without blocking: 0 while it runs, its pid once it
// has ended and is reaped, -1 with errno when it cannot be waited for.  A
// stop is mirrored and a continuation noted on the way.
pid_t look_at_stage(SignalRelay *relay, int *status, struct rusage *usage)
{
    constexpr int HOW = WNOHANG | WUNTRACED | WCONTINUED;
    for (;;) {
        pid_t got = usage != nullptr ? wait4(relay->stage, status, HOW, usage) : waitpid(relay->stage, status, HOW);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got;
        if (WIFSTOPPED(*status)) {
            relay->stage_stopped = true;
            stop_caller(WSTOPSIG(*status));
        } else if (WIFCONTINUED(*status)) {
            relay->stage_stopped = false;
        } else {
            return got;
        }
    }
}

// One of HUP, INT, QUIT, TERM and TSTP, as the table in the header says.
void pass_on(SignalRelay *relay, int signal_number, const siginfo_t *info)
{
    Disposition disposition = caller_disposition(signal_number);
    if (disposition == Disposition::ignored)
        return;
    bool from_process = sent_by_process(info);
    if (signal_number != SIGTSTP) {
        relay->received |= bit_of(signal_number);
        if (disposition == Disposition::handled)
            relay->for_caller |= bit_of(signal_number);
    }
    if (from_process ? info->si_pid != relay->stage : signal_number == SIGHUP && leads_session())
        kill(relay->stage, signal_number);
    else if (!from_process && signal_number == SIGTSTP)
        stop_caller(SIGTSTP);
}

void give_back(SignalRelay *relay)
{
    pthread_sigmask(SIG_SETMASK, &relay->caller_mask, nullptr);
    __atomic_store_n(&claimed, 0, __ATOMIC_RELEASE);
}

}  // namespace

void relay_add_blocked_signals(sigset_t *set)
{
    for (int signal_number : PASSED_ON)
        sigaddset(set, signal_number);
    sigaddset(set, SIGCONT);
    sigaddset(set, SIGCHLD);
}

void relay_drop_pending_stops()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTSTP);
    siginfo_t info;
    while (child_sigtimedwait(&stops, &info, &AT_ONCE) > 0) {
    }
}

bool relay_claim(SignalRelay *relay)
{
    int expected = 0;
    if (!__atomic_compare_exchange_n(&claimed, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return false;
    sigemptyset(&relay->blocked);
    relay_add_blocked_signals(&relay->blocked);
    return true;
}

void relay_abandon(SignalRelay *relay)
{
    give_back(relay);
}

pid_t relay_wait(SignalRelay *relay, int *status, struct rusage *usage)
{
    pid_t ended = 0;
    while (ended == 0) {
        siginfo_t info;
        int signal_number = sigtimedwait(&relay->blocked, &info, &LOOK_AGAIN_AFTER);
        if (signal_number == SIGCONT) {
            if (relay->stage_stopped && (ended = look_at_stage(relay, status, usage)) == 0 &&
                relay->stage_stopped)
                kill(relay->stage, SIGCONT);
        } else if (signal_number > 0 && signal_number != SIGCHLD) {
            pass_on(relay, signal_number, &info);
        } else {
            // SIGCHLD, or no signal within the time: the stage may have
            // changed.
            if (signal_number == SIGCHLD && info.si_pid != relay->stage)
                relay->stray_sigchld = true;
            if (signal_number == SIGCHLD)
                TEST_STEP("exiting");
            ended = look_at_stage(relay, status, usage);
        }
    }
    if (ended > 0)
        TEST_STEP("after-reap");
    int wait_error = ended < 0 ? errno : 0;
    relay->stage = 0;
    give_back(relay);
    if (relay->stray_sigchld)
        raise(SIGCHLD);
    for (int signal_number : PASSED_ON) {
        if ((relay->for_caller & bit_of(signal_number)) != 0)
            raise(signal_number);
    }
    if (ended < 0)
        errno = wait_error;
    return ended;
}

bool relay_received(const SignalRelay *relay, int signal_number)
{
    return (relay->received & bit_of(signal_number)) != 0;
}
