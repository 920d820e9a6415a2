// SPDX-License-Identifier: BSD-2-Clause
#include "common/signals.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/time.h>

#include <gtest/gtest.h>

// Changes process-wide subreaper and signal state for a scope, and reads signal sets out of status
// text. Each guard's constructor keeps the old state and its destructor puts it back, so nested
// guards must end in reverse order. The set functions share one numbering, in which signal n is
// bit n - 1.
ScopedSubreaper::ScopedSubreaper()
{
    EXPECT_EQ(prctl(PR_GET_CHILD_SUBREAPER, &was_), 0) << std::strerror(errno);
    EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
}

ScopedSubreaper::~ScopedSubreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, was_);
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

std::optional<SignalSet> status_signal_set(const std::string &status, const std::string &field)
{
    // The leading newline ties the name to the start of a line, so a field on the very first line
    // is not found.
    const std::string key = "\n" + field + ":\t";
    std::size_t at = status.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    at += key.size();
    char *end = nullptr;
    SignalSet set = std::strtoull(status.c_str() + at, &end, 16);
    // No digits were read, which must stay distinct from a field that holds an empty set of zeros.
    if (end == status.c_str() + at)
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
