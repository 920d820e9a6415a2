// SPDX-License-Identifier: BSD-2-Clause
// Shared helpers of the tests for the state of this process that a test
// disturbs or must leave as it found it: children, descriptors, the
// environment, the working directory and the standard streams; checks run
// in forked processes of the test; and readers of the records a child
// leaves in files.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Success when this process has no child, running or ended.  Every ended
// child found is collected, so that a child left behind fails the check
// that finds it and no later one.
testing::AssertionResult no_child_left();

// Runs body in a forked process of the test, which exits with what body
// returns; gives its raw wait status, or -1 when no process could be made.
int run_in_child(const std::function<int()> &body);

// A check run in a forked process of the test, for what the test process
// must not do to itself: change its user, limits, signal handlers, mask or
// standard descriptors.  The body gives back what it found wrong, empty
// when nothing: a check there cannot fail the test, and the process may
// have no standard descriptor left to print on.  Checks started one after
// another run at the same time, so that slow ones cost the time of one.
class ForkedCheck {
public:
    explicit ForkedCheck(const std::function<std::string()> &body);
    // Collects the process if result() was never called.
    ~ForkedCheck();
    ForkedCheck(const ForkedCheck &) = delete;
    ForkedCheck &operator=(const ForkedCheck &) = delete;

    // Waits for the process and gives what it found wrong, and how it
    // ended when it did not exit normally.  With a limit, a process still
    // running limit_seconds after it started is killed and reported as
    // hung: give one that only a hang exceeds, never one that a loaded
    // machine reaches.
    std::string result(int limit_seconds = 0);

private:
    int pid_ = -1;
    int report_ = -1;
    std::chrono::steady_clock::time_point started_;
};

// A ForkedCheck run to its end: what the body found wrong, empty when
// nothing.
std::string failure_in_child(const std::function<std::string()> &body);

// What no_child_left says, as the text of a forked process's failure:
// empty, or the children found followed by "; ".
std::string children_left();

bool is_open(int fd);
bool is_close_on_exec(int fd);
// A descriptor number that is certainly not open in this process.
int closed_descriptor();
// Descriptors of this process, other than 0, 1 and 2, that a child would
// inherit: open and not marked close-on-exec.
std::set<int> inheritable_descriptors();
// How many descriptors this process has open.
int open_descriptor_count();

// Gives the calling process a mount namespace of its own, with every mount
// private to it, so that it may mount file systems that no other process
// sees.  Root makes one directly.  Any other user first enters a new user
// namespace, its own user and group mapped to themselves, in which it holds
// every capability until it drops them or execs.  Call it in a forked
// process of the test: a process with threads cannot enter a user
// namespace.  Gives why it could not, empty when it did.
std::string enter_private_mount_namespace();

// A raw wait status in words: "exit 3", "signal Killed".
std::string describe_status(int status);

// A pipe read through interrupting signals: up to and without the first
// newline (empty when the pipe ends first), or everything up to its end,
// after which the descriptor is closed.
std::string read_line(int fd);
std::string read_to_end(int fd);
// Appends what a pipe holds to text without waiting for more, and says
// whether the pipe has ended, that is, whether no process holds its write
// end any more.
bool pipe_has_ended(int fd, std::string &text);

// The descriptor numbers of a file that lists one a line, as the fake
// tool's FAKE_TOOL_FDS file does.
std::set<int> read_descriptor_list(const std::string &path);
// The strings of a file that ends each with a NUL, as the fake tool's
// FAKE_TOOL_ENV file does.  Text after the last NUL counts as one more
// string, so that nothing in the file goes unseen.
std::vector<std::string> read_nul_strings(const std::string &path);

// The environment for a program of this build that a test starts with env
// as its whole environment.  In a sanitized build the sanitizers' settings
// of the test run are added, the leak check switched off: the front-ends
// keep what they make until they exit, and some tests run them under strace,
// where the leak check cannot work.  Settings that env gives stay as given.
std::vector<std::string> program_environment(std::vector<std::string> env);

// Environment variables of this process changed for a scope.  Each variable
// set, unset or saved gets its old value back, or is unset again, when the
// guard goes away.
class ScopedSetenv {
public:
    ScopedSetenv() = default;
    ScopedSetenv(const std::string &name, const std::string &value) { set(name, value); }
    ~ScopedSetenv();
    ScopedSetenv(const ScopedSetenv &) = delete;
    ScopedSetenv &operator=(const ScopedSetenv &) = delete;

    void set(const std::string &name, const std::string &value);
    void unset(const std::string &name);
    // Only remembers the value, for a test that changes the variable itself.
    void save(const std::string &name);

private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

// Takes the working directory back to where it was when the guard was made.
class ScopedWorkingDirectory {
public:
    ScopedWorkingDirectory();
    ~ScopedWorkingDirectory();
    ScopedWorkingDirectory(const ScopedWorkingDirectory &) = delete;
    ScopedWorkingDirectory &operator=(const ScopedWorkingDirectory &) = delete;

private:
    std::string saved_;
};

// Points one of this process's standard descriptors (0, 1 or 2) at a file,
// opened with flags, until restore() or the end of the scope.
class StandardRedirect {
public:
    StandardRedirect(int standard_fd, const std::string &path, int flags);
    ~StandardRedirect() { restore(); }
    StandardRedirect(const StandardRedirect &) = delete;
    StandardRedirect &operator=(const StandardRedirect &) = delete;
    void restore();

private:
    int standard_fd_;
    int saved_;
};

// A null-terminated vector of strings that owns its strings, as exec and
// spawn take for arguments and environment.
class StringVector {
public:
    StringVector(std::initializer_list<std::string> items) : items_(items) { rebuild(); }
    explicit StringVector(const std::vector<std::string> &items) : items_(items) { rebuild(); }
    // The pointers point into the strings, which a copy would not share.
    StringVector(const StringVector &) = delete;
    StringVector &operator=(const StringVector &) = delete;

    void add(const std::string &item)
    {
        items_.push_back(item);
        rebuild();
    }
    char *const *get() const { return pointers_.data(); }
    const std::vector<std::string> &items() const { return items_; }

private:
    void rebuild();
    std::vector<std::string> items_;
    std::vector<char *> pointers_;
};
