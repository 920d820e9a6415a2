// SPDX-License-Identifier: BSD-2-Clause
// The system calls of spawn are made to fail in a real run of a front-end,
// by running it under the host's strace with syscall fault injection.
// VforkFailureSlowTest sleeps 15 seconds and can be left out with
// --gtest_filter=-*Slow* (or ctest -E Slow).

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/emulator.h"
#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "driver/c_library_texts.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;

struct Timed {
    Outcome outcome;
    double seconds;
    // The front-end's starts and pauses as strace saw them, in order:
    // "vfork" for one that made a child, "vfork EAGAIN" for one that
    // failed, "pause 2 s" for a sleep.
    std::vector<std::string> starts;
};

// The starts and pauses of a trace of vfork and the sleeps.  With -f, a
// line may start with the pid, and a call that another process's line
// interrupts comes in two: the first has the arguments, the second
// ("<... vfork resumed>") the result.
std::vector<std::string> starts_and_pauses(const std::string &trace)
{
    std::vector<std::string> events;
    std::size_t at = 0;
    for (std::size_t end; (end = trace.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = trace.substr(at, end - at);
        line.erase(0, line.find_first_not_of("0123456789 "));
        if (line.find("nanosleep(") != std::string::npos) {
            std::size_t seconds = line.find("tv_sec=");
            if (seconds != std::string::npos)
                events.push_back("pause " + std::to_string(std::atol(line.c_str() + seconds + 7)) + " s");
            continue;
        }
        bool vfork_result = line.compare(0, 6, "vfork(") == 0 || line.compare(0, 19, "<... vfork resumed>") == 0;
        std::size_t result = line.rfind("= ");
        if (!vfork_result || line.find("<unfinished") != std::string::npos || result == std::string::npos)
            continue;
        std::string value = line.substr(result + 2);
        events.push_back(value.compare(0, 3, "-1 ") == 0 ? "vfork " + value.substr(3, value.find(' ', 3) - 3)
                                                         : "vfork");
    }
    return events;
}

class FaultInjection : public front_end::FrontEndTest {
protected:
    const std::string trace = root + "/trace";

    // Runs program -B folder args under strace, which injects the fault
    // into the call the injection names and traces it with vfork and the
    // sleeps: strace tampers only with calls that it traces.
    Timed run_injected(const std::string &injection, const char *program, const std::vector<std::string> &args,
                       const std::string &folder, const std::vector<std::string> &env = {})
    {
        const std::string call = injection.substr(0, injection.find(':'));
        Invocation inv;
        inv.executable = front_end::host_program("strace");
        inv.argv = {"strace", "-f", "-qq", "-o", trace, "-e", "signal=none",
                    "-e", "trace=" + call + ",vfork,nanosleep,clock_nanosleep", "-e", "inject=" + injection,
                    program, "-B" + folder};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.env = {"PATH=/nonexistent", "FAKE_TOOL_RECORD=" + record};
        inv.env.insert(inv.env.end(), env.begin(), env.end());
        inv.cwd = root;
        auto start = std::chrono::steady_clock::now();
        Outcome outcome = front_end::run(inv);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return {outcome, elapsed.count(), starts_and_pauses(read_file(trace))};
    }

    // A -B folder with the plug-in and a tool whose exec is refused: a
    // script whose interpreter does not exist.
    std::string folder_with_unstartable(const char *tool) const
    {
        const std::string broken = root + "/broken";
        front_end::make_dirs(broken);
        write_file(broken + "/" + CONFIG_PLUGIN_NAME, "");
        write_file(broken + "/" + tool, "#!/nonexistent/interpreter\n", 0755);
        return broken;
    }
};

// Why the vfork tests skip under an emulator.
const char *const INJECTION_UNSEEN =
    "the emulator starts the program's children with a clone of its own, never with vfork, so strace's fault "
    "injection into vfork does not reach the program";

class VforkFailureTest : public FaultInjection {};
class VforkFailureSlowTest : public FaultInjection {};
class Pipe2FailureTest : public FaultInjection {};

// Two failures, then a child: the tool runs after the 1 and 2 second
// pauses.  The lower bound shows that the pauses were slept, not only
// asked for.
TEST_F(VforkFailureTest, PassingFailureIsRetried)
{
    SKIP_UNDER_EMULATOR(INJECTION_UNSEEN);
    Timed run = run_injected("vfork:error=EAGAIN:when=1..2", VORN_AR_PATH, {"rcs", "x.a"}, dir);
    EXPECT_EQ(front_end::exit_code(run.outcome), 0);
    EXPECT_EQ(run.outcome.err, "");
    EXPECT_EQ(run.starts, (std::vector<std::string>{"vfork EAGAIN", "pause 1 s", "vfork EAGAIN", "pause 2 s", "vfork"}));
    EXPECT_GE(run.seconds, 3.0);
    EXPECT_EQ(front_end::read_records(record),
              (std::vector<std::vector<std::string>>{{dir + "/ar", "--plugin", dir + "/" + CONFIG_PLUGIN_NAME, "-rcs", "x.a"}}));
}

// Four attempts with their pauses of 1, 2, 4 and 8 seconds, then the
// front-end gives up without having run the tool.
TEST_F(VforkFailureSlowTest, LastingFailureGivesUpAfterFourAttempts)
{
    SKIP_UNDER_EMULATOR(INJECTION_UNSEEN);
    Timed run = run_injected("vfork:error=EAGAIN", VORN_NM_PATH, {"x.o"}, dir);
    EXPECT_EQ(front_end::exit_code(run.outcome), 1);
    EXPECT_EQ(run.outcome.err, "Error running " + dir + "/nm: vfork\n");
    EXPECT_EQ(run.starts, (std::vector<std::string>{"vfork EAGAIN", "pause 1 s", "vfork EAGAIN", "pause 2 s",
                                                    "vfork EAGAIN", "pause 4 s", "vfork EAGAIN", "pause 8 s"}));
    EXPECT_GE(run.seconds, 15.0);
    EXPECT_FALSE(file_exists(record));
}

// A signal that comes while the start fails does what it would do to a
// process that starts nothing: strace sends SIGTERM as the front-end's
// vfork fails, or as it collects the child whose exec was refused.  The
// front-end ends by it at once, without its failure's message, and strace
// ends as the front-end did.
TEST_F(VforkFailureTest, SignalWhileTheStartFailsEndsTheFrontEnd)
{
    SKIP_UNDER_EMULATOR(INJECTION_UNSEEN);
    const std::string broken = folder_with_unstartable("ar");
    struct Case {
        const char *name;
        std::string injection;
        std::string folder;
        std::vector<std::string> starts;
    };
    const Case cases[] = {
        {"vfork keeps failing", "vfork:error=EAGAIN:signal=SIGTERM", dir, {"vfork EAGAIN"}},
        {"the exec is refused", "wait4:signal=SIGTERM:when=1", broken, {"vfork"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Timed run = run_injected(c.injection, VORN_AR_PATH, {"t"}, c.folder);
        EXPECT_TRUE(WIFSIGNALED(run.outcome.status) && WTERMSIG(run.outcome.status) == SIGTERM)
            << describe_status(run.outcome.status);
        EXPECT_EQ(run.outcome.err, "");
        EXPECT_EQ(run.starts, c.starts);
        EXPECT_FALSE(file_exists(record));
    }
}

// Without a report pipe the run goes on; a tool that cannot be started then
// says so itself, under the pipeline's program name, and exits with 255.
TEST_F(Pipe2FailureTest, RunGoesOnWithoutReportPipe)
{
    const std::string broken = folder_with_unstartable("nm");
    struct Case {
        const char *name;
        const char *program;
        std::string folder;
        int exit_code;
        std::string err;
        bool tool_ran;
    };
    const Case cases[] = {
        {"tool runs", VORN_AR_PATH, dir, 7, "", true},
        {"tool cannot be started", VORN_NM_PATH, broken, 255,
         "vorn-" + broken + "/nm: error trying to exec '" + broken + "/nm': execvp: " +
             front_end::programs_strerror(ENOENT) + "\n",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(record.c_str());
        Timed run = run_injected("pipe2:error=EMFILE", c.program, {"t"}, c.folder, {"FAKE_TOOL_EXIT=7"});
        EXPECT_EQ(front_end::exit_code(run.outcome), c.exit_code) << "raw status " << run.outcome.status;
        EXPECT_EQ(run.outcome.err, c.err);
        EXPECT_EQ(file_exists(record), c.tool_ran);
    }
}

}  // namespace
