// SPDX-License-Identifier: BSD-2-Clause
// The relay around a stage's start: what arrives before the stage runs
// reaches it as it starts, and nothing older does; a child of the caller
// that a relayed signal reaches before it execs ends as the signal's
// default would end it, leaving the caller's notes alone.  Each case runs
// in a process of its own, since the handlers stay once installed.

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "pipeline/signal_relay.h"

namespace {

// A stage that has exec'd and waits to be ended: the pipe's write end
// closes with the exec.
pid_t start_sleeper()
{
    int exec_done[2];
    if (pipe2(exec_done, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(exec_done[1]);
    char byte;
    while (read(exec_done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(exec_done[0]);
    return pid;
}

// The stage's status after SIGKILL from the test: a signal the relay sent
// it at its start was queued first and is the one it ended by.
std::string end_and_describe(pid_t stage)
{
    kill(stage, SIGKILL);
    int status = 0;
    waitpid(stage, &status, 0);
    return describe_status(status);
}

// A child that shares this process's memory, as a starting stage does,
// and sends itself signal_number before it would exit.
__attribute__((noinline)) pid_t vfork_and_signal(int signal_number)
{
    pid_t pid = vfork();
    if (pid == 0) {
        kill(getpid(), signal_number);
        _exit(0);
    }
    return pid;
}

TEST(SignalRelayTest, WhatArrivedBeforeTheStartReachesTheStageAndNothingOlder)
{
    std::string failure = failure_in_child([] {
        std::string found;
        relay_prepare(getpid());
        kill(getpid(), SIGTERM);  // noted: there is no stage yet
        if (!relay_received(SIGTERM))
            found += "SIGTERM was not noted; ";
        pid_t stage = start_sleeper();
        relay_start(stage);
        std::string first = end_and_describe(stage);
        relay_stop();
        if (first != describe_status(SIGTERM))
            found += "the first stage ended by " + first + ", not by the SIGTERM sent before it started; ";

        // A new start forgets what arrived between the stages.
        kill(getpid(), SIGTERM);
        relay_prepare(getpid());
        stage = start_sleeper();
        relay_start(stage);
        std::string second = end_and_describe(stage);
        relay_stop();
        if (second != describe_status(SIGKILL))
            found += "the second stage ended by " + second + ": an old signal was passed on; ";
        return found;
    });
    EXPECT_EQ(failure, "");
}

TEST(SignalRelayTest, ChildBeforeItsExecEndsAsTheSignalWouldEndIt)
{
    std::string failure = failure_in_child([] {
        std::string found;
        const rlimit no_core = {0, 0};  // SIGQUIT's default would leave one
        setrlimit(RLIMIT_CORE, &no_core);
        relay_prepare(getpid());
        for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
            pid_t pid = vfork_and_signal(signal_number);
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFSIGNALED(status) || WTERMSIG(status) != signal_number)
                found += "signal " + std::to_string(signal_number) + ": the child ended with " +
                         describe_status(status) + "; ";
            if (relay_received(signal_number))
                found += "signal " + std::to_string(signal_number) + " was noted as the caller's; ";
        }
        return found;
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
