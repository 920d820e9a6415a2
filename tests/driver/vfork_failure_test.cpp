// The system calls of spawn are made to fail in a real run of a front-end,
// by running it under the host's strace with syscall fault injection.
// VforkFailureSlowTest sleeps 15 seconds and can be left out with
// --gtest_filter=-*Slow* (or ctest -E Slow).

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
};

class FaultInjection : public ::testing::Test {
protected:
    ScopedTempDir tmp;
    const std::string root = front_end::canonical_path(tmp.path());
    const std::string dir = root + "/b";
    const std::string record = root + "/record";

    void SetUp() override
    {
        front_end::make_fake_tool_folder(dir);
    }

    // Runs program -B folder args under strace, which injects the fault;
    // its own output goes nowhere.
    Timed run_injected(const std::string &injection, const char *program, const std::vector<std::string> &args,
                       const std::string &folder, const std::vector<std::string> &env = {})
    {
        Invocation inv;
        inv.executable = front_end::host_program("strace");
        inv.argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + injection, program, "-B" + folder};
        inv.argv.insert(inv.argv.end(), args.begin(), args.end());
        inv.env = {"PATH=/nonexistent", "FAKE_TOOL_RECORD=" + record};
        inv.env.insert(inv.env.end(), env.begin(), env.end());
        inv.cwd = root;
        auto start = std::chrono::steady_clock::now();
        Outcome outcome = front_end::run(inv);
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return {outcome, elapsed.count()};
    }
};

class VforkFailureTest : public FaultInjection {};
class VforkFailureSlowTest : public FaultInjection {};
class Pipe2FailureTest : public FaultInjection {};

// Two failures, then a child: the tool runs after the 1 and 2 second
// sleeps.  The lower bound shows that the injection hit the call spawn
// makes.
TEST_F(VforkFailureTest, PassingFailureIsRetried)
{
    Timed run = run_injected("vfork:error=EAGAIN:when=1..2", VORN_AR_PATH, {"rcs", "x.a"}, dir);
    EXPECT_EQ(front_end::exit_code(run.outcome), 0);
    EXPECT_EQ(run.outcome.err, "");
    EXPECT_GE(run.seconds, 3.0);
    EXPECT_LT(run.seconds, 6.0);
    EXPECT_EQ(front_end::read_records(record),
              (std::vector<std::vector<std::string>>{{dir + "/ar", "--plugin", dir + "/" + CONFIG_PLUGIN_NAME, "-rcs", "x.a"}}));
}

// Four attempts with their sleeps of 1, 2, 4 and 8 seconds, then the
// front-end gives up without having run the tool.
TEST_F(VforkFailureSlowTest, LastingFailureGivesUpAfterFourAttempts)
{
    Timed run = run_injected("vfork:error=EAGAIN", VORN_NM_PATH, {"x.o"}, dir);
    EXPECT_EQ(front_end::exit_code(run.outcome), 1);
    EXPECT_EQ(run.outcome.err, "Error running " + dir + "/nm: vfork\n");
    EXPECT_GE(run.seconds, 15.0);
    EXPECT_LT(run.seconds, 20.0);
    EXPECT_FALSE(file_exists(record));
}

// Without a report pipe the run goes on; a tool that cannot be started then
// says so itself, under the pipeline's program name, and exits with 255.
TEST_F(Pipe2FailureTest, RunGoesOnWithoutReportPipe)
{
    const std::string broken = root + "/broken";
    front_end::make_dirs(broken);
    write_file(broken + "/" + CONFIG_PLUGIN_NAME, "");
    write_file(broken + "/nm", "#!/nonexistent/interpreter\n", 0755);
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
