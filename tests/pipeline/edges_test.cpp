// SPDX-License-Identifier: BSD-2-Clause
// The pipeline library over the POSIX backend at the edges real callers
// create: standard descriptors closed, signals that interrupt its waits,
// signal handlers and masks of the caller's own, a caller that ends first.
// Each test that changes this process's descriptors, signals or process
// group does so in a forked process of the test.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "common/signals.h"
#include "lookup/relocate.h"
#include "pipeline/pipeline.h"
#include "pipeline/posix_backend.h"
#include "pipeline/run_once.h"
#include "pipeline/streams.h"

namespace {

const char *const PROGRAM_NAME = "edges-test";

// One past the highest signal number.  FreeBSD's NSIG counts only the first
// 32 signals and leaves its real-time ones above it.
int signal_end()
{
#ifdef SIGRTMAX
    return SIGRTMAX >= NSIG ? SIGRTMAX + 1 : NSIG;
#else
    return NSIG;
#endif
}

// Started with this variable naming a file, the test program is a stage
// that writes own_signal_state() there and ends before any test runs: what
// the stage was given, as it sees it.
constexpr char SIGNAL_STATE_VARIABLE[] = "VORN_EDGES_SIGNAL_STATE";

[[maybe_unused]] const bool reports_as_stage = [] {
    const char *path = std::getenv(SIGNAL_STATE_VARIABLE);
    if (path == nullptr)
        return false;
    std::string state = own_signal_state();
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = fd >= 0 && write(fd, state.data(), state.size()) == static_cast<ssize_t>(state.size());
    _exit(written && close(fd) == 0 ? 0 : 125);
}();

std::string read_stream(FILE *stream)
{
    std::string text;
    int c;
    while ((c = std::fgetc(stream)) != EOF)
        text += static_cast<char>(c);
    return text;
}

// A stage handed a standard descriptor by mistake may never see the end of
// its input; the forked process then ends by SIGALRM instead of hanging.
constexpr unsigned CHAIN_LIMIT_SECONDS = 60;

struct Stage {
    std::vector<std::string> argv;  // argv[0] is looked up along PATH
    std::vector<std::string> env;   // empty: the caller's environment
};

// Adds the stages to a piped Pipeline, the last one writing into outname
// when it is given, else into a pipe read back here; gives what failed.
std::string run_chain(const std::vector<Stage> &stages, const std::string &outname, const std::string &expected)
{
    Pipeline *pipeline = pex_create(PEX_PIPED, PROGRAM_NAME, nullptr);
    std::string failure;
    for (std::size_t i = 0; i < stages.size() && failure.empty(); ++i) {
        bool last = i + 1 == stages.size();
        StringVector argv(stages[i].argv);
        StringVector env(stages[i].env);
        int flags = PEX_PATH_LOOKUP | (last && !outname.empty() ? PEX_FINAL_STAGE : 0);
        int err = 0;
        const char *message = pex_add_stage_env(pipeline, flags, argv.get()[0], argv.get(),
                                                stages[i].env.empty() ? nullptr : env.get(),
                                                last && !outname.empty() ? outname.c_str() : nullptr, nullptr, &err);
        if (message != nullptr)
            failure = "stage " + std::to_string(i) + ": " + message + ": " + std::strerror(err) + "; ";
    }
    std::string output;
    if (failure.empty() && outname.empty()) {
        FILE *stream = pex_read_stage_output(pipeline, 0);
        if (stream == nullptr)
            failure += "no stream on the last stage's output; ";
        else
            output = read_stream(stream);
    }
    std::vector<int> statuses(stages.size(), -1);
    if (failure.empty() && pex_get_status(pipeline, static_cast<int>(statuses.size()), statuses.data()) != 1)
        failure += "pex_get_status failed; ";
    pex_destroy(pipeline);
    if (!failure.empty())
        return failure;
    if (statuses.back() != 0)
        failure += "the last stage ended with " + describe_status(statuses.back()) + "; ";
    if (!outname.empty())
        output = read_file(outname);
    if (output != expected)
        failure += "output [" + output + "], expected [" + expected + "]; ";
    return failure;
}

// With 0, 1 or 2 closed in the caller, a pipe or file made for a stage would
// take the free number and be overwritten or closed as a standard
// descriptor of the stage.
TEST(PipelineEdgesTest, ChainsRunWithAStandardDescriptorClosed)
{
    struct Case {
        const char *label;
        std::vector<Stage> stages;
        const char *output;
    };
    const Case cases[] = {
        {"yes | head", {{{"yes"}, {}}, {{"head", "-n", "3"}, {}}}, "y\ny\ny\n"},
        {"yes | tr | head", {{{"yes"}, {}}, {{"tr", "y", "z"}, {}}, {{"head", "-n", "3"}, {}}}, "z\nz\nz\n"},
        {"fake tool | fake tool copying",
         {{{FAKE_TOOL_PATH}, {"FAKE_TOOL_STDOUT=two stages\n"}}, {{FAKE_TOOL_PATH}, {"FAKE_TOOL_CAT=1"}}},
         "two stages\n"},
    };
    ScopedTempDir dir;
    for (const Case &c : cases) {
        for (bool into_file : {false, true}) {
            for (int closed : {0, 1, 2}) {
                SCOPED_TRACE(std::string(c.label) + (into_file ? ", into a file" : ", read back") +
                             ", descriptor " + std::to_string(closed) + " closed");
                std::string outname = into_file ? dir.file("out") : "";
                std::string failure = failure_in_child([&] {
                    alarm(CHAIN_LIMIT_SECONDS);
                    close(closed);
                    int descriptors = open_descriptor_count();
                    std::string found = run_chain(c.stages, outname, c.output);
                    if (open_descriptor_count() != descriptors)
                        found += "a descriptor was left open; ";
                    return found + children_left();
                });
                EXPECT_EQ(failure, "");
            }
        }
    }
}

// The failure is the exec's, and what was made for the stage is closed
// again: a file or pipe that took a free standard number would be taken for
// the caller's own descriptor and left open.
TEST(PipelineEdgesTest, ExecFailureIsReportedWithAStandardDescriptorClosed)
{
    ScopedTempDir dir;
    const std::string out = dir.file("out");
    for (bool second_stage : {false, true}) {
        for (int closed : {0, 1, 2}) {
            SCOPED_TRACE(std::string(second_stage ? "second stage" : "only stage") + ", descriptor " +
                         std::to_string(closed) + " closed");
            std::remove(out.c_str());
            std::string failure = failure_in_child([&] {
                alarm(CHAIN_LIMIT_SECONDS);
                // A PATH of the test's own: a folder of the caller's that
                // cannot be searched would turn the missing program's
                // ENOENT into EACCES.
                setenv("PATH", "/usr/bin:/bin", 1);
                close(closed);
                int descriptors = open_descriptor_count();
                Pipeline *pipeline = pex_create(PEX_PIPED, PROGRAM_NAME, nullptr);
                std::string found;
                int err = 0;
                if (second_stage) {
                    const char *const argv[] = {"yes", nullptr};
                    if (const char *message = pex_add_stage(pipeline, PEX_PATH_LOOKUP, "yes", argv, nullptr,
                                                            nullptr, &err))
                        found += std::string("first stage: ") + message + "; ";
                }
                const char *const argv[] = {"vorn-no-such-program", nullptr};
                err = 0;
                const char *message = pex_add_stage(pipeline, PEX_FINAL_STAGE | PEX_PATH_LOOKUP, argv[0], argv,
                                                    out.c_str(), nullptr, &err);
                if (message == nullptr || std::strcmp(message, "execvp") != 0 || err != ENOENT)
                    found += std::string("reported ") + (message != nullptr ? message : "(null)") + ", " +
                             std::strerror(err) + "; ";
                pex_destroy(pipeline);
                if (open_descriptor_count() != descriptors)
                    found += "a descriptor was left open; ";
                return found + children_left();
            });
            EXPECT_EQ(failure, "");
            EXPECT_EQ(read_file(out), "") << "output file";
        }
    }
}

// The signal lands while the caller waits for a stage that sleeps; the
// wait goes on and still gives the stage's status.
TEST(PipelineEdgesTest, InterruptedWaitsAreResumed)
{
    enum Way { GET_STATUS, GET_STATUS_WITH_TIMES, RUN_ONCE };
    struct Case {
        const char *label;
        Way way;
    };
    const Case cases[] = {
        {"pex_get_status", GET_STATUS},
        {"pex_get_status, times kept", GET_STATUS_WITH_TIMES},
        {"pex_run_once", RUN_ONCE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string failure = failure_in_child([&] {
            // The stage inherits this environment: pex_run_once takes none.
            setenv("FAKE_TOOL_SLEEP", "300", 1);
            setenv("FAKE_TOOL_EXIT", "3", 1);
            const char *const argv[] = {FAKE_TOOL_PATH, nullptr};
            std::string found;
            int status = -1;
            int err = 0;
            ScopedInterruptingAlarms alarms;
            if (c.way == RUN_ONCE) {
                const char *message =
                    pex_run_once(PEX_FINAL_STAGE, FAKE_TOOL_PATH, argv, PROGRAM_NAME, nullptr, nullptr, &status, &err);
                if (message != nullptr)
                    found += std::string("pex_run_once: ") + message + ": " + std::strerror(err) + "; ";
            } else {
                Pipeline *pipeline =
                    pex_create(c.way == GET_STATUS_WITH_TIMES ? PEX_KEEP_TIMES : 0, PROGRAM_NAME, nullptr);
                if (const char *message =
                        pex_add_stage(pipeline, PEX_FINAL_STAGE, FAKE_TOOL_PATH, argv, nullptr, nullptr, &err))
                    found += std::string("pex_add_stage: ") + message + "; ";
                if (pex_get_status(pipeline, 1, &status) != 1)
                    found += "pex_get_status failed; ";
                pex_destroy(pipeline);
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 3)
                found += "the stage's status is " + describe_status(status) + "; ";
            if (ScopedInterruptingAlarms::count() == 0)
                found += "no signal arrived; ";
            return found + children_left();
        });
        EXPECT_EQ(failure, "");
    }
}

std::atomic<int> urgent_calls{0};
std::atomic<int> urgent_calls_elsewhere{0};
pid_t caller_pid = 0;

// In a vfork child, which shares the caller's memory, a call shows here too.
void count_urgent(int)
{
    ++urgent_calls;
    if (getpid() != caller_pid)
        ++urgent_calls_elsewhere;
}

// A storm of a signal the caller catches, sent to its whole process group,
// so also to every child between vfork and exec, over many starts: the
// handler runs in the caller, never in a child on the caller's memory.
TEST(PipelineEdgesTest, CallersHandlerNeverRunsInAChild)
{
    // A storm this dense reaches nearly every child between vfork and exec.
    constexpr int STARTS = 1000;
    std::string failure = failure_in_child([] {
        if (setpgid(0, 0) != 0)
            return std::string("setpgid: ") + std::strerror(errno);
        caller_pid = getpid();
        struct sigaction action = {};
        action.sa_handler = count_urgent;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGURG, &action, nullptr);
        pid_t storm = fork();
        if (storm == 0) {
            signal(SIGURG, SIG_IGN);
            for (;;)
                kill(-caller_pid, SIGURG);
        }
        if (storm < 0)
            return std::string("fork: ") + std::strerror(errno);
        // The starts begin once the storm has reached this process.
        while (urgent_calls == 0)
            pause();
        std::string found;
        const char *const argv[] = {"/bin/true", nullptr};
        for (int i = 0; i < STARTS && found.empty() && urgent_calls_elsewhere == 0; ++i) {
            int status = -1;
            int err = 0;
            const char *message =
                pex_run_once(PEX_FINAL_STAGE, "/bin/true", argv, PROGRAM_NAME, nullptr, nullptr, &status, &err);
            if (message != nullptr)
                found += std::string("pex_run_once: ") + message + ": " + std::strerror(err) + "; ";
            else if (status != 0)
                found += "/bin/true ended with " + describe_status(status) + "; ";
        }
        kill(storm, SIGKILL);
        waitpid(storm, nullptr, 0);
        signal(SIGURG, SIG_DFL);
        if (urgent_calls_elsewhere != 0)
            found += "the handler ran " + std::to_string(urgent_calls_elsewhere) + " times in a child; ";
        return found + children_left();
    });
    EXPECT_EQ(failure, "");
}

void ignore_term(int) {}

// The stage starts with the caller's ignored signals and mask, not with
// everything blocked as it was while it started, and SIGCHLD ignored only
// when asked; the caller keeps its mask and dispositions.  The stage is
// this program, which tells its state itself.
TEST(PipelineEdgesTest, StageInheritsTheCallersSignalState)
{
    struct Case {
        const char *label;
        int flags;
        bool sigchld_ignored;
    };
    const Case cases[] = {
        {"the caller may have handlers", 0, false},
        {"the caller has no handlers", PEX_NO_SIGNAL_HANDLERS, false},
        {"SIGCHLD ignored for the stage", PEX_IGNORE_SIGCHLD, true},
    };
    std::unique_ptr<char, void (*)(void *)> self(running_program_file(), std::free);
    if (self == nullptr)
        GTEST_SKIP() << "the platform does not tell where this program is: not on this platform";
    ScopedTempDir dir;
    const std::string state_file = dir.file("state");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string failure = failure_in_child([&] {
            signal(SIGUSR1, SIG_IGN);
            struct sigaction handler = {};
            handler.sa_handler = ignore_term;
            sigemptyset(&handler.sa_mask);
            sigaction(SIGTERM, &handler, nullptr);
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, SIGUSR2);
            sigprocmask(SIG_SETMASK, &mask, nullptr);

            Pipeline *pipeline = pex_create(0, PROGRAM_NAME, nullptr);
            const char *const argv[] = {self.get(), nullptr};
            StringVector env(program_environment({std::string(SIGNAL_STATE_VARIABLE) + "=" + state_file}));
            int err = 0;
            std::string found;
            if (const char *message = pex_add_stage_env(pipeline, PEX_FINAL_STAGE | c.flags, self.get(), argv,
                                                        env.get(), nullptr, nullptr, &err))
                found += std::string("pex_add_stage_env: ") + message + "; ";
            int status = -1;
            if (pex_get_status(pipeline, 1, &status) != 1 || status != 0)
                found += "the stage ended with " + describe_status(status) + "; ";
            pex_destroy(pipeline);

            std::string stage = read_file(state_file);
            // Only these two: the test may have been started with others ignored.
            SignalSet looked_at = signal_bit(SIGUSR1) | signal_bit(SIGCHLD);
            SignalSet expected_ignored = signal_bit(SIGUSR1) | (c.sigchld_ignored ? signal_bit(SIGCHLD) : 0);
            std::optional<SignalSet> ignored = status_signal_set(stage, "SigIgn");
            std::optional<SignalSet> blocked = status_signal_set(stage, "SigBlk");
            if (!ignored || !blocked)
                found += "no signal sets in the stage's report: " + stage + "; ";
            else if ((*ignored & looked_at) != expected_ignored)
                found += "the stage ignores " + signal_set_text(*ignored) + ", expected " +
                         signal_set_text(expected_ignored) + "; ";
            if (blocked && *blocked != signal_bit(SIGUSR2))
                found += "the stage blocks " + signal_set_text(*blocked) + ", expected " +
                         signal_set_text(signal_bit(SIGUSR2)) + "; ";

            sigset_t now;
            sigprocmask(SIG_SETMASK, nullptr, &now);
            for (int signal_number = 1; signal_number < signal_end(); ++signal_number) {
                if ((sigismember(&now, signal_number) == 1) != (signal_number == SIGUSR2)) {
                    found += std::string("the caller's mask changed at ") + strsignal(signal_number) + "; ";
                    break;
                }
            }
            struct sigaction term, child;
            sigaction(SIGTERM, nullptr, &term);
            sigaction(SIGCHLD, nullptr, &child);
            if (term.sa_handler != ignore_term)
                found += "the caller lost its SIGTERM handler; ";
            if (child.sa_handler != SIG_DFL)
                found += "the caller's SIGCHLD is no longer at its default; ";
            return found + children_left();
        });
        EXPECT_EQ(failure, "");
    }
}

// A stage started with PEX_END_WITH_CALLER gets SIGKILL when the process
// that added it ends without waiting; one started without it lives on,
// until the test's SIGTERM, which it catches, and then finishes.  The
// caller ends once the stage runs, which it learns from the stage's pid on
// a pipe of the test's; after the caller only the stage holds the pipe, so
// the test reads it to its end to know the stage ended.  Where this process
// can be the subreaper, the stage is handed to it, and it sees how the
// stage ended too.
TEST(PipelineEdgesTest, StageEndsWithItsCallerWhenAsked)
{
    struct Case {
        const char *label;
        int flags;
        bool lives_on;
    };
    const Case cases[] = {
        {"ends with the caller", PEX_END_WITH_CALLER, false},
        {"outlives the caller", 0, true},
    };
    ScopedSubreaper subreaper(ScopedSubreaper::UNLESS_EMULATED);
    ScopedTempDir dir;
    const std::string finished = dir.file("finished");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int to_test[2], from_stage[2];
        ASSERT_EQ(pipe2(to_test, O_CLOEXEC), 0);
        ASSERT_EQ(pipe(from_stage), 0);
        ASSERT_EQ(fcntl(from_stage[0], F_SETFD, FD_CLOEXEC), 0);
        int caller = run_in_child([&] {
            close(to_test[0]);
            StringVector env{"FAKE_TOOL_PID_FD=" + std::to_string(from_stage[1]), "FAKE_TOOL_SLEEP=120000",
                             "FAKE_TOOL_CATCH=" + std::to_string(SIGTERM), "FAKE_TOOL_FINISHED=" + finished};
            const char *const argv[] = {FAKE_TOOL_PATH, nullptr};
            Pipeline *pipeline = pex_create(0, PROGRAM_NAME, nullptr);
            int err = 0;
            if (pex_add_stage_env(pipeline, PEX_FINAL_STAGE | c.flags, FAKE_TOOL_PATH, argv, env.get(), nullptr,
                                  nullptr, &err) != nullptr)
                return 2;
            close(from_stage[1]);
            std::string line = read_line(from_stage[0]) + "\n";
            return write(to_test[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3;
        });
        close(from_stage[1]);
        close(to_test[1]);
        EXPECT_TRUE(WIFEXITED(caller) && WEXITSTATUS(caller) == 0) << describe_status(caller);
        pid_t stage = std::atoi(read_line(to_test[0]).c_str());
        close(to_test[0]);
        if (stage > 0 && c.lives_on) {
            EXPECT_EQ(kill(stage, SIGTERM), 0) << "the stage is gone: " << std::strerror(errno);
        }
        read_to_end(from_stage[0]);
        ASSERT_GT(stage, 0) << "the stage never ran";
        EXPECT_EQ(file_exists(finished), c.lives_on);
        if (subreaper.held()) {
            int status = -1;
            ASSERT_EQ(waitpid(stage, &status, 0), stage) << "the stage was not handed to the test";
            bool expected = c.lives_on ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                                       : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            EXPECT_TRUE(expected) << describe_status(status);
        }
        unlink(finished.c_str());
        EXPECT_TRUE(no_child_left());
    }
}

}  // namespace
