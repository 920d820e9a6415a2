// SPDX-License-Identifier: BSD-2-Clause
// A front-end started with some of its standard descriptors closed: the
// descriptors it opens for itself then take those numbers, and none of them
// may reach the tool in their place.  Each run through the front-end is
// compared with the direct call of the tool under the same condition.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/emulator.h"
#include "common/scoped_temp_dir.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;

class ClosedStandardDescriptorTest : public front_end::FrontEndTest {
protected:
    const std::string fds = root + "/fds";

    void SetUp() override
    {
        FrontEndTest::SetUp();
        write_file(root + "/input", "some input\n");
    }

    // Runs the vector through a shell that first closes what the
    // redirections say, such as "1>&-".
    Outcome run_closed(const std::string &closing, const std::vector<std::string> &vector,
                       const std::vector<std::string> &env)
    {
        Invocation inv;
        inv.executable = "/bin/sh";
        inv.argv = {"sh", "-c", "exec \"$@\" " + closing, "sh"};
        inv.argv.insert(inv.argv.end(), vector.begin(), vector.end());
        inv.env = {"PATH=/nonexistent", "FAKE_TOOL_FDS=" + fds, "FAKE_TOOL_STDOUT=to out\n",
                   "FAKE_TOOL_STDERR=to err\n", "FAKE_TOOL_CAT=1"};
        inv.env.insert(inv.env.end(), env.begin(), env.end());
        inv.stdin_path = root + "/input";
        inv.cwd = root;
        std::remove(fds.c_str());
        return front_end::run(inv);
    }
};

TEST_F(ClosedStandardDescriptorTest, ToolSeesWhatADirectCallSees)
{
    SKIP_IF_EMULATOR_OPENS(VORN_AR_PATH);
    struct Case {
        const char *closing;
        const char *program;
        const char *tool;
        const char *listed;  // the descriptors the tool has open
    };
    const Case cases[] = {
        {"0<&-", VORN_AR_PATH, "/ar", "1\n2\n"},
        {"1>&-", VORN_AR_PATH, "/ar", "0\n2\n"},
        {"2>&-", VORN_NM_PATH, "/nm", "0\n1\n"},
        {"0<&- 1>&-", VORN_NM_PATH, "/nm", "2\n"},
        {"1>&- 2>&-", VORN_AR_PATH, "/ar", "0\n"},
        {"0<&- 1>&- 2>&-", VORN_AR_PATH, "/ar", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.closing) + ", " + c.program);
        for (const char *code : {"0", "9"}) {
            SCOPED_TRACE(std::string("exit ") + code);
            std::vector<std::string> env = {std::string("FAKE_TOOL_EXIT=") + code};
            Outcome direct = run_closed(c.closing, {dir + c.tool, "--plugin", dir + "/" + CONFIG_PLUGIN_NAME, "x"}, env);
            std::string direct_fds = read_file(fds);
            Outcome wrapped = run_closed(c.closing, {c.program, "-B" + dir, "x"}, env);
            EXPECT_EQ(front_end::exit_code(wrapped), front_end::exit_code(direct));
            EXPECT_EQ(wrapped.out, direct.out);
            EXPECT_EQ(wrapped.err, direct.err);
            EXPECT_EQ(read_file(fds), direct_fds);
            const std::string witness = direct.witness >= 0 ? std::to_string(direct.witness) + "\n" : "";
            EXPECT_EQ(direct_fds, c.listed + witness);
        }
    }
}

// The front-end's own failures with descriptors closed: the report pipe
// may take number 0 or 1 and must still carry the report.
TEST_F(ClosedStandardDescriptorTest, ExecFailureIsStillReported)
{
    std::remove((dir + "/ar").c_str());
    write_file(dir + "/ar", "#!/nonexistent/interpreter\n", 0755);
    struct Case {
        const char *closing;
        std::string err;
    };
    const Case cases[] = {
        {"0<&-", "Error running " + dir + "/ar: execvp\n"},
        {"1>&-", "Error running " + dir + "/ar: execvp\n"},
        {"0<&- 1>&-", "Error running " + dir + "/ar: execvp\n"},
        {"2>&-", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.closing);
        Outcome outcome = run_closed(c.closing, {VORN_AR_PATH, "-B" + dir, "x"}, {});
        EXPECT_EQ(front_end::exit_code(outcome), 1) << "raw status " << outcome.status;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, c.err);
    }
}

}  // namespace
