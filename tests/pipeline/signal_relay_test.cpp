// SPDX-License-Identifier: BSD-2-Clause
// A relayed stage, run by a library caller: it leaves the caller's signal
// state as it found it, and one process relays to one stage at a time.
// Each case runs in a process of its own, since it changes dispositions.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "pipeline/pipeline.h"
#include "pipeline/run_once.h"

namespace {

constexpr int RELAYED = PEX_FINAL_STAGE | PEX_RELAY_SIGNALS;

volatile sig_atomic_t interrupts_handled;

void count_interrupt(int)
{
    interrupts_handled = interrupts_handled + 1;
}

// The highest signal number the platform has.
int last_signal()
{
#if defined(SIGRTMAX)
    return SIGRTMAX >= NSIG ? SIGRTMAX : NSIG - 1;
#else
    return NSIG - 1;
#endif
}

// Every signal's disposition, as far as a caller can tell them apart.
std::string dispositions()
{
    std::string all;
    for (int signal_number = 1; signal_number <= last_signal(); ++signal_number) {
        struct sigaction action;
        if (sigaction(signal_number, nullptr, &action) != 0)
            continue;
        all += std::to_string(signal_number) + ":";
        all += action.sa_handler == SIG_DFL ? "default" : action.sa_handler == SIG_IGN ? "ignored" : "handler";
        all += "/";
        all += std::to_string(action.sa_flags) + " ";
    }
    return all;
}

std::string blocked_signals()
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    std::string blocked;
    for (int signal_number = 1; signal_number <= last_signal(); ++signal_number) {
        if (sigismember(&mask, signal_number) == 1)
            blocked += std::to_string(signal_number) + " ";
    }
    return blocked;
}

std::string run(const std::vector<const char *> &args, int *status)
{
    std::vector<const char *> argv(args);
    argv.push_back(nullptr);
    int err = 0;
    const char *message = pex_run_once(RELAYED, argv[0], argv.data(), "relay-test", nullptr, nullptr, status, &err);
    return message != nullptr ? message : "";
}

// Stages that end alone and by a relayed signal, and a start that fails:
// afterwards every disposition and the mask are the caller's, and the
// caller's own handler runs for its own signal.
TEST(SignalRelayTest, RelayedStageLeavesTheCallersSignalStateAsItWas)
{
    std::string failure = failure_in_child([] {
        std::string found;
        struct sigaction handler = {};
        handler.sa_handler = count_interrupt;
        sigemptyset(&handler.sa_mask);
        sigaction(SIGINT, &handler, nullptr);
        signal(SIGHUP, SIG_IGN);
        sigset_t extra;
        sigemptyset(&extra);
        sigaddset(&extra, SIGUSR2);
        sigaddset(&extra, SIGQUIT);
        pthread_sigmask(SIG_BLOCK, &extra, nullptr);
        const std::string before = dispositions();
        const std::string mask_before = blocked_signals();

        struct Stage {
            const char *name;
            std::vector<const char *> args;
            const char *message;
        };
        const Stage stages[] = {
            {"a stage that exits", {"/bin/sh", "-c", "exit 3"}, ""},
            {"a stage that signals the caller", {"/bin/sh", "-c", "kill -TERM $PPID; kill -INT $PPID"}, ""},
            {"a program that does not exist", {"/nonexistent/program"}, "execv"},
        };
        for (const Stage &stage : stages) {
            int status = -1;
            std::string message = run(stage.args, &status);
            if (dispositions() != before)
                found += std::string(stage.name) + ": dispositions changed to " + dispositions() + "; ";
            if (blocked_signals() != mask_before)
                found += std::string(stage.name) + ": mask changed from " + mask_before + " to " +
                         blocked_signals() + "; ";
            if (message != stage.message)
                found += std::string(stage.name) + ": message '" + message + "'; ";
        }
        // The stage's SIGINT reached the caller's handler once the stage
        // had ended; its own does too.
        if (interrupts_handled != 1)
            found += "the stage's SIGINT reached the caller's handler " + std::to_string(interrupts_handled) +
                     " times; ";
        interrupts_handled = 0;
        kill(getpid(), SIGINT);
        if (interrupts_handled != 1)
            found += "the caller's SIGINT handler ran " + std::to_string(interrupts_handled) + " times; ";
        return found;
    });
    EXPECT_EQ(failure, "");
}

// Two threads start a relayed stage at the same moment, each lasting long
// enough to overlap the other: one claims the relay, the other is refused.
TEST(SignalRelayTest, TwoThreadsMakeOneClaim)
{
    std::string failure = failure_in_child([] {
        std::string found;
        // Signals for the stages go to the threads that wait for them.
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCONT, SIGCHLD})
            sigaddset(&blocked, signal_number);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        for (int round = 0; round < 5; ++round) {
            std::atomic<int> ready{0};
            std::string messages[2];
            int statuses[2] = {-1, -1};
            auto start = [&](int i) {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                messages[i] = run({"/bin/sleep", "0.3"}, &statuses[i]);
            };
            std::thread first(start, 0);
            std::thread second(start, 1);
            first.join();
            second.join();
            int refused = 0;
            for (const std::string &message : messages) {
                if (message == "PEX_RELAY_SIGNALS used while another stage is relayed to")
                    ++refused;
                else if (!message.empty())
                    found += "round " + std::to_string(round) + ": " + message + "; ";
            }
            if (refused != 1)
                found += "round " + std::to_string(round) + ": " + std::to_string(refused) + " refused; ";
        }
        return found;
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
