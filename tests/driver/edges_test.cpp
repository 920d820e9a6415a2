// SPDX-License-Identifier: BSD-2-Clause
// The front-ends at the edges their callers create: a caller that kills the
// front-end (the tool must not outlive it) and a caller that ignores
// SIGCHLD (the front-end must still learn how the tool ended).

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "common/signals.h"
#include "common/tools.h"
#include "driver/front_end_harness.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;
using front_end::Started;

// The tool's sleep: longer than the test takes short of a hang, so that a
// tool that never finished was ended while it slept; it also bounds how
// long a failure takes.
const char *const TOOL_SLEEP_MS = "120000";

class EdgesTest : public front_end::FrontEndTest {
protected:
    const std::string finished = root + "/finished";

    // Tells the fake tool to report its pid on its standard output, then to
    // sleep, then to mark that it finished.
    std::vector<std::string> sleeping_tool_env(const std::string &path) const
    {
        return {"PATH=" + path, "FAKE_TOOL_PID_FD=1", std::string("FAKE_TOOL_SLEEP=") + TOOL_SLEEP_MS,
                "FAKE_TOOL_FINISHED=" + finished};
    }

    Invocation front_end_run(const char *program, const std::vector<std::string> &env) const
    {
        Invocation inv;
        inv.executable = program;
        inv.argv = {"front-end", "-B" + dir, "t"};
        inv.env = env;
        inv.cwd = root;
        return inv;
    }
};

// Killed by SIGKILL, the front-end can do nothing more: the kernel ends the
// tool with its parent-death signal, SIGKILL, and the tool, handed to the
// test, never gets to finish.  Where no subreaper hands it over, the end of
// its standard output shows that it ended, and the missing mark that it
// ended before its sleep was out; only how it ended goes unseen.
TEST_F(EdgesTest, KillingTheFrontEndBySigkillEndsTheTool)
{
    ScopedSubreaper subreaper(ScopedSubreaper::UNLESS_EMULATED);
    for (const char *program : {VORN_AR_PATH, VORN_NM_PATH}) {
        SCOPED_TRACE(program);
        Started started = front_end::start(front_end_run(program, sleeping_tool_env("/nonexistent")));
        ASSERT_GT(started.pid, 0);
        std::string pid_line = read_line(started.out);
        if (pid_line.empty()) {
            int status = -1;
            waitpid(started.pid, &status, 0);
            FAIL() << "the tool never ran; the front-end ended with " << describe_status(status)
                   << " and wrote: " << read_to_end(started.err);
        }
        pid_t tool = std::atoi(pid_line.c_str());

        ASSERT_EQ(kill(started.pid, SIGKILL), 0) << std::strerror(errno);
        int status = -1;
        ASSERT_EQ(waitpid(started.pid, &status, 0), started.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe_status(status);
        if (subreaper.held()) {
            int tool_status = -1;
            ASSERT_EQ(waitpid(tool, &tool_status, 0), tool) << "the tool was not handed to the test";
            // Stops at the first failure: each one has waited out the sleep.
            ASSERT_TRUE(WIFSIGNALED(tool_status) && WTERMSIG(tool_status) == SIGKILL)
                << "the tool ended with " << describe_status(tool_status);
        }
        EXPECT_EQ(read_to_end(started.out), "");
        EXPECT_EQ(read_to_end(started.err), "");
        ASSERT_FALSE(file_exists(finished)) << "the tool slept its whole sleep";
        EXPECT_TRUE(no_child_left());
    }
}

// A caller's usual way of giving up on a program: a timeout, kill, then
// collecting what is left.  The last step reads the pipes to their end, so
// it returns only when the tool, which holds them too, has ended.  The
// timeout starts once the tool's pid has come, so that it always runs out
// while the tool sleeps, however long the start took.  Where no subreaper
// hands the tool to the test, how it ended goes unseen; that communicate
// returned shows that it ended, and the missing mark that it ended early.
TEST_F(EdgesTest, TimeoutKillAndCommunicateReturnsWhileTheToolWouldSleep)
{
    REQUIRE_TOOL("python3");
    const std::string script = root + "/give_up.py";
    write_file(script, R"(import os, subprocess, sys
finished = sys.argv[1]
p = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
pid = p.stdout.readline()
try:
    out, err = p.communicate(timeout=1)
except subprocess.TimeoutExpired:
    p.kill()
    out, err = p.communicate()
print((pid + out).decode().strip())
print("finished" if os.path.exists(finished) else "sleeping")
print(p.returncode)
print(repr(err.decode()))
)");
    ScopedSubreaper subreaper(ScopedSubreaper::UNLESS_EMULATED);
    Invocation inv = front_end_run(VORN_AR_PATH, sleeping_tool_env(std::getenv("PATH")));
    inv.executable = front_end::host_program("python3");
    inv.argv = {"python3", script, finished, VORN_AR_PATH, "-B" + dir, "t"};
    Started started = front_end::start(inv);
    ASSERT_GT(started.pid, 0);
    std::string out = read_to_end(started.out);
    std::string err = read_to_end(started.err);
    int status = -1;
    ASSERT_EQ(waitpid(started.pid, &status, 0), started.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_status(status) << ": " << err;

    // The tool's pid, whether it had finished when communicate returned, the
    // front-end's return code and its standard error.
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(lines[1], "sleeping") << "communicate returned only after the tool's sleep";
    EXPECT_EQ(lines[2], std::to_string(-SIGKILL)) << "Popen's return code for a process killed by SIGKILL";
    EXPECT_EQ(lines[3], "''");
    pid_t tool = std::atoi(lines[0].c_str());
    ASSERT_GT(tool, 0) << out;
    if (subreaper.held()) {
        int tool_status = -1;
        ASSERT_EQ(waitpid(tool, &tool_status, 0), tool) << "the tool was not handed to the test";
        EXPECT_TRUE(WIFSIGNALED(tool_status) && WTERMSIG(tool_status) == SIGKILL) << describe_status(tool_status);
    }
    EXPECT_FALSE(file_exists(finished));
    EXPECT_TRUE(no_child_left());
}

// Started with SIGCHLD ignored, the front-end still collects the tool and
// ends as it did, and hands the tool the caller's setting.
TEST_F(EdgesTest, CallerIgnoringSigchld)
{
    struct Case {
        const char *label;
        bool caller_ignores;
        std::vector<std::string> env;
        int exit_code;
        std::string err;  // after the tool's path
    };
    const Case cases[] = {
        {"exit 0", true, {}, 0, ""},
        {"exit 3", true, {"FAKE_TOOL_EXIT=3"}, 3, ""},
        {"killed by a signal", true, {"FAKE_TOOL_SIGNAL=15"}, 1, " terminated with signal 15 [Terminated]\n"},
        {"SIGCHLD at its default", false, {"FAKE_TOOL_EXIT=3"}, 3, ""},
    };
    static_assert(SIGTERM == 15, "the fake tool is given the number");
    const std::string status_copy = root + "/status";
    for (const Case &c : cases) {
        for (const char *program : {VORN_AR_PATH, VORN_NM_PATH}) {
            SCOPED_TRACE(std::string(c.label) + ", " + program);
            std::remove(status_copy.c_str());
            Invocation inv = front_end_run(program, {"PATH=/nonexistent", "FAKE_TOOL_STATUS=" + status_copy});
            inv.env.insert(inv.env.end(), c.env.begin(), c.env.end());
            if (c.caller_ignores)
                inv.ignored_signals = {SIGCHLD};
            Outcome outcome = front_end::run(inv);
            EXPECT_EQ(front_end::exit_code(outcome), c.exit_code) << describe_status(outcome.status);
            std::string tool = dir + (program == std::string(VORN_AR_PATH) ? "/ar" : "/nm");
            EXPECT_EQ(outcome.err, c.err.empty() ? "" : tool + c.err);
            EXPECT_EQ(outcome.out, "");
            std::string status = read_file(status_copy);
            std::optional<SignalSet> ignored = status_signal_set(status, "SigIgn");
            ASSERT_TRUE(ignored.has_value()) << "no SigIgn in the tool's status:\n" << status;
            EXPECT_EQ(in_signal_set(*ignored, SIGCHLD), c.caller_ignores) << status;
        }
    }
}

}  // namespace
