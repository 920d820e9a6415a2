// SPDX-License-Identifier: BSD-2-Clause
#include "common/signals.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/emulator.h"
#include "vorn_platform.h"

#if VORN_HAVE_PR_SET_PDEATHSIG
#include <sys/prctl.h>
#elif VORN_HAVE_PROC_PDEATHSIG_CTL
#include <sys/procctl.h>
#include <sys/wait.h>
#endif

namespace {

// Whether this process is the subreaper: 1 or 0, or -1 with errno.
int subreaper_now()
{
#if VORN_HAVE_PR_SET_PDEATHSIG
    int on = 0;
    return prctl(PR_GET_CHILD_SUBREAPER, &on) == 0 ? on != 0 : -1;
#elif VORN_HAVE_PROC_PDEATHSIG_CTL
    struct procctl_reaper_status status = {};
    if (procctl(P_PID, getpid(), PROC_REAP_STATUS, &status) != 0)
        return -1;
    return (status.rs_flags & REAPER_STATUS_OWNED) != 0;
#else
    errno = ENOSYS;
    return -1;
#endif
}

// 0, or -1 with errno.
int set_subreaper(bool on)
{
#if VORN_HAVE_PR_SET_PDEATHSIG
    return prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0);
#elif VORN_HAVE_PROC_PDEATHSIG_CTL
    return procctl(P_PID, getpid(), on ? PROC_REAP_ACQUIRE : PROC_REAP_RELEASE, nullptr);
#else
    (void)on;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

ScopedSubreaper::ScopedSubreaper(Need need)
{
    int was = subreaper_now();
    if (was == 1) {
        was_ = held_ = true;
        return;
    }
    if (was == 0 && set_subreaper(true) == 0) {
        held_ = true;
        return;
    }
    int error = errno;
    if (need == UNLESS_EMULATED && error == EINVAL && under_emulator())
        return;
    ADD_FAILURE() << "cannot make this process the subreaper: " << std::strerror(error);
}

ScopedSubreaper::~ScopedSubreaper()
{
    if (held_ && !was_)
        set_subreaper(false);
}

ScopedDefaultSignals::ScopedDefaultSignals(const std::vector<int> &signals)
{
    for (int signal_number : signals) {
        struct sigaction old_action;
        struct sigaction default_action = {};
        default_action.sa_handler = SIG_DFL;
        // Saved only on success, so the destructor never restores from an old_action that was not
        // filled in.
        if (sigaction(signal_number, &default_action, &old_action) == 0)
            saved_.push_back({signal_number, old_action});
        else
            ADD_FAILURE() << "sigaction " << signal_number << ": " << std::strerror(errno);
    }
}

ScopedDefaultSignals::~ScopedDefaultSignals()
{
    for (const Saved &saved : saved_)
        sigaction(saved.signal_number, &saved.action, nullptr);
}

namespace {

std::atomic<int> alarm_count{0};

void count_alarm(int)
{
    ++alarm_count;
}

}  // namespace

ScopedInterruptingAlarms::ScopedInterruptingAlarms()
{
    alarm_count = 0;
    struct sigaction action = {};
    action.sa_handler = count_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    EXPECT_EQ(sigaction(SIGALRM, &action, &saved_action_), 0) << std::strerror(errno);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    // Unblocked after the handler is in place, so a SIGALRM already pending is counted instead of
    // ending the process by its default action.
    sigprocmask(SIG_UNBLOCK, &alarm_only, &saved_mask_);
    struct itimerval every = {{0, 20000}, {0, 20000}};
    EXPECT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0) << std::strerror(errno);
}

ScopedInterruptingAlarms::~ScopedInterruptingAlarms()
{
    struct itimerval never = {{0, 0}, {0, 0}};
    // The timer stops first; an alarm arriving after the old action is back could terminate the
    // process.
    setitimer(ITIMER_REAL, &never, nullptr);
    sigaction(SIGALRM, &saved_action_, nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
}

int ScopedInterruptingAlarms::count()
{
    return alarm_count;
}

SignalSet signal_bit(int signal_number)
{
    // Valid for signals 1 to 64: SIGTERM, 15, gives 1 << 14, which is 0x4000.
    return SignalSet{1} << (signal_number - 1);
}

bool in_signal_set(SignalSet set, int signal_number)
{
    return (set & signal_bit(signal_number)) != 0;
}

std::string own_signal_state()
{
    SignalSet blocked = 0, ignored = 0, caught = 0;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int signal_number = 1; signal_number < NSIG && signal_number <= 64; ++signal_number) {
        if (sigismember(&mask, signal_number) == 1)
            blocked |= signal_bit(signal_number);
        struct sigaction action;
        if (sigaction(signal_number, nullptr, &action) != 0)
            continue;
        if (action.sa_handler == SIG_IGN)
            ignored |= signal_bit(signal_number);
        else if (action.sa_handler != SIG_DFL)
            caught |= signal_bit(signal_number);
    }
    char text[128];
    std::snprintf(text, sizeof text, "SigBlk:\t%016llx\nSigIgn:\t%016llx\nSigCgt:\t%016llx\n",
                  static_cast<unsigned long long>(blocked), static_cast<unsigned long long>(ignored),
                  static_cast<unsigned long long>(caught));
    return text;
}

std::optional<SignalSet> status_signal_set(const std::string &status, const std::string &field)
{
    // The field may open the text, or any line of it.
    const std::string lines = "\n" + status;
    const std::string key = "\n" + field + ":\t";
    std::size_t at = lines.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    at += key.size();
    char *end = nullptr;
    SignalSet set = std::strtoull(lines.c_str() + at, &end, 16);
    if (end == lines.c_str() + at)
        return std::nullopt;
    return set;
}

std::string signal_set_text(SignalSet set)
{
    char text[32];
    // The # flag adds 0x only to nonzero values, so an empty set prints as plain 0.
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(set));
    return text;
}
