// SPDX-License-Identifier: BSD-2-Clause
// Shared helpers of the tests for signals and for processes that outlive
// their parent: guards that set this process's subreaper flag and signal
// dispositions for a scope, and readers of the signal sets that a copy of
// /proc/<pid>/status shows (the fake tool's FAKE_TOOL_STATUS file) or a
// program writes of itself (own_signal_state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>

// Makes this process the subreaper of everything it starts, for a scope:
// an orphan of a program the test ran (a tool whose front-end was killed)
// comes to the test, which can then waitpid for it and see how it ended.
// The previous setting comes back when the guard goes away.
class ScopedSubreaper {
public:
    // What a refusal means.  REQUIRED: the test fails.  UNLESS_EMULATED: for
    // a test that can check what it asserts without the subreaper too, and
    // does so where held() is false; an emulator that refuses the request
    // fails nothing (qemu-user does), anywhere else the test fails.
    enum Need { REQUIRED, UNLESS_EMULATED };

    explicit ScopedSubreaper(Need need = REQUIRED);
    ~ScopedSubreaper();
    ScopedSubreaper(const ScopedSubreaper &) = delete;
    ScopedSubreaper &operator=(const ScopedSubreaper &) = delete;

    // Whether this process is the subreaper in the guard's scope.
    bool held() const { return held_; }

private:
    bool was_ = false;
    bool held_ = false;
};

// Sets the given signals to SIG_DFL for a scope, so that the programs the
// test starts in that scope get them at their default even when the test
// run itself was started with them ignored (as a shell starts background
// jobs with SIGINT and SIGQUIT ignored).  Each disposition comes back when
// the guard goes away.
class ScopedDefaultSignals {
public:
    explicit ScopedDefaultSignals(const std::vector<int> &signals);
    ~ScopedDefaultSignals();
    ScopedDefaultSignals(const ScopedDefaultSignals &) = delete;
    ScopedDefaultSignals &operator=(const ScopedDefaultSignals &) = delete;

private:
    struct Saved {
        int signal_number;
        struct sigaction action;
    };
    std::vector<Saved> saved_;
};

// For a scope, SIGALRM every 20 ms from 20 ms on, caught by a handler
// installed without SA_RESTART and unblocked: each one cuts short the
// blocking call it lands in with EINTR, so that a test sees whether the
// code under test resumes its waits and sleeps.  The timer, the handler and
// the mask come back as they were when the guard goes away.  One guard at a
// time in a process; a test that changes signals makes it in a forked
// process of its own.
class ScopedInterruptingAlarms {
public:
    ScopedInterruptingAlarms();
    ~ScopedInterruptingAlarms();
    ScopedInterruptingAlarms(const ScopedInterruptingAlarms &) = delete;
    ScopedInterruptingAlarms &operator=(const ScopedInterruptingAlarms &) = delete;

    // How many times the handler has run since the guard was made; the
    // difference of two readings counts the alarms that came in between.
    static int count();

private:
    struct sigaction saved_action_;
    sigset_t saved_mask_;
};

// A signal set as /proc/<pid>/status writes it: bit n - 1 stands for
// signal n.
using SignalSet = std::uint64_t;

// The set holding signal_number alone.
SignalSet signal_bit(int signal_number);
// Whether signal_number is in set.
bool in_signal_set(SignalSet set, int signal_number);

// This process's signal state as sigaction and sigprocmask give it, in the
// form of /proc/<pid>/status: a "SigBlk", a "SigIgn" and a "SigCgt" line.
// It is what the program itself was given, also under an emulator, whose
// /proc shows the emulator's own dispositions instead.  It uses no test
// macro, so that a program the test started can write it.
std::string own_signal_state();

// The set of one field of a /proc/<pid>/status copy or of own_signal_state
// text: "SigIgn" (ignored), "SigBlk" (blocked), "SigCgt" (caught by a
// handler) or "SigPnd"/"ShdPnd" (pending for the thread or the process).
// Empty when the copy lacks the field, as a copy the program never wrote
// does.  It fails no test itself, so that a forked process of the test can
// use it too.
std::optional<SignalSet> status_signal_set(const std::string &status, const std::string &field);

// A set in hexadecimal as /proc shows it, "0x4001", for a failure message.
std::string signal_set_text(SignalSet set);
