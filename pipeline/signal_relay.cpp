// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/signal_relay.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr int RELAYED_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int RELAYED_COUNT = sizeof RELAYED_SIGNALS / sizeof RELAYED_SIGNALS[0];

struct Relay {
    volatile sig_atomic_t stage;        // the pid relayed to, 0 for none
    volatile sig_atomic_t unblocking;   // the start's blocked signals arrive now
    volatile sig_atomic_t received[RELAYED_COUNT];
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
    if (relay.unblocking || sent_by_process(info))
        return true;
    return signal_number == SIGHUP && leads_session();
}

void relay_signal(int signal_number, siginfo_t *info, void *)
{
    int saved_errno = errno;
    int index = relayed_index(signal_number);
    if (index >= 0)
        relay.received[index] = 1;
    pid_t stage = relay.stage;
    if (stage > 0 && info->si_pid != stage && should_relay(signal_number, info))
        kill(stage, signal_number);
    errno = saved_errno;
}

// A signal the caller ignores stays ignored: its handler is taken back at
// once, while every signal is still blocked.  The handler runs with every
// signal blocked: it only passes one on, and a second relayed signal waits
// for it.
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

bool relay_handlers_installed()
{
    return relay.installed;
}

bool relay_busy()
{
    return relay.stage != 0;
}

void relay_start(pid_t stage, const sigset_t *caller_mask)
{
    relay.stage = stage;
    if (!relay.installed)
        install_handlers();
    // What was blocked arrives as the mask is put back, before the call
    // returns.
    relay.unblocking = 1;
    pthread_sigmask(SIG_SETMASK, caller_mask, nullptr);
    relay.unblocking = 0;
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
