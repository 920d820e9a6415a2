// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/signal_relay.h"

#include <errno.h>
#include <unistd.h>

namespace {

constexpr int RELAYED_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int RELAYED_COUNT = sizeof RELAYED_SIGNALS / sizeof RELAYED_SIGNALS[0];

struct Relay {
    volatile sig_atomic_t stage;        // the pid relayed to, 0 for none
    volatile sig_atomic_t received[RELAYED_COUNT];
    volatile sig_atomic_t missed[RELAYED_COUNT];  // arrived with no stage to relay to
    pid_t caller;                       // the process whose handlers these are
    bool installed;
};

Relay relay;

int relayed_index(int signal_number)
{
    for (int i = 0; i < RELAYED_COUNT; ++i) {
        if (RELAYED_SIGNALS[i] == signal_number)
            return i;
    }
    return -1;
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

// getsid and getpid are bare system calls, safe in a handler.
bool leads_session()
{
    return getsid(0) == getpid();
}

bool should_relay(int signal_number, const siginfo_t *info)
{
    return sent_by_process(info) || (signal_number == SIGHUP && leads_session());
}

// In a child of the caller that has not exec'd yet, the signal ends the
// child as it would have without the handler.  Its dispositions are its
// own, even after a vfork: the default goes back for this signal alone,
// and the signal, sent again, waits in the handler's mask until the
// handler returns.
void end_as_default(int signal_number)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigaction(signal_number, &action, nullptr);
    kill(getpid(), signal_number);
}

void relay_signal(int signal_number, siginfo_t *info, void *)
{
    int saved_errno = errno;
    if (getpid() != relay.caller) {
        end_as_default(signal_number);
    } else if (int index = relayed_index(signal_number); index >= 0) {
        relay.received[index] = 1;
        pid_t stage = relay.stage;
        if (stage <= 0)
            relay.missed[index] = 1;
        else if (info->si_pid != stage && should_relay(signal_number, info))
            kill(stage, signal_number);
    }
    errno = saved_errno;
}

// A signal the caller ignores stays ignored: its handler is taken back at
// once, before any stage starts.  (One that arrives in between is noted
// and passed on like any other; the stage ignores it as the caller does.)
// The handler runs with every signal blocked: it only passes one on, and a
// second relayed signal waits for it.
void install_handlers()
{
    struct sigaction action = {};
    action.sa_sigaction = relay_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int signal_number : RELAYED_SIGNALS) {
        struct sigaction old_action;
        if (sigaction(signal_number, &action, &old_action) == 0 && old_action.sa_handler == SIG_IGN)
            sigaction(signal_number, &old_action, nullptr);
    }
    relay.installed = true;
}

}  // namespace

bool relay_busy()
{
    return relay.stage != 0;
}

void relay_prepare(pid_t caller)
{
    relay.caller = caller;
    if (!relay.installed)
        install_handlers();
    for (volatile sig_atomic_t &missed : relay.missed)
        missed = 0;
}

// The stage is set before the notes are read: a signal that comes after
// it is the handler's to pass on, and one that came before it is noted.
void relay_start(pid_t stage)
{
    relay.stage = stage;
    for (int i = 0; i < RELAYED_COUNT; ++i) {
        if (relay.missed[i]) {
            relay.missed[i] = 0;
            kill(stage, RELAYED_SIGNALS[i]);
        }
    }
}

bool relay_is_for(pid_t pid)
{
    return pid > 0 && relay.stage == pid;
}

void relay_stop()
{
    relay.stage = 0;
}

bool relay_received(int signal_number)
{
    int index = relayed_index(signal_number);
    return index >= 0 && relay.received[index] != 0;
}
