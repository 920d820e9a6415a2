// SPDX-License-Identifier: BSD-2-Clause
// How the tool ended becomes the front-end's status: every exit code as it
// is, a signal as its line and status 1.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/core_files.h"
#include "common/scoped_temp_dir.h"
#include "driver/c_library_texts.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;

class StatusTest : public front_end::FrontEndTest {
protected:
    const std::string scratch = root + "/scratch";

    void SetUp() override
    {
        FrontEndTest::SetUp();
        front_end::make_dirs(scratch);
    }

    Outcome run(const char *program, const std::vector<std::string> &env)
    {
        Invocation inv;
        inv.executable = program;
        inv.argv = {"front-end", "-B" + dir, "t"};
        inv.env = {"PATH=/nonexistent", "FAKE_TOOL_RECORD=" + record};
        inv.env.insert(inv.env.end(), env.begin(), env.end());
        inv.cwd = scratch;
        std::remove(record.c_str());
        return front_end::run(inv);
    }

    // The tool ran once, with the vector the front-end makes.
    void expect_one_tool_run(const char *program)
    {
        bool is_ar = program == std::string(VORN_AR_PATH);
        const std::vector<std::string> vector = {dir + (is_ar ? "/ar" : "/nm"), "--plugin",
                                                 dir + "/" + CONFIG_PLUGIN_NAME, is_ar ? "-t" : "t"};
        EXPECT_EQ(front_end::read_records(record), std::vector<std::vector<std::string>>{vector});
    }

    // Names in the scratch folder, removed as they are listed.
    std::vector<std::string> take_scratch_files()
    {
        std::vector<std::string> names = directory_entries(scratch);
        for (const std::string &name : names)
            std::remove((scratch + "/" + name).c_str());
        return names;
    }
};

TEST_F(StatusTest, EveryExitCodePassesThrough)
{
    // Every code through vorn-ar; through vorn-nm a few that mean something
    // to shells, and one that means nothing to them.
    const std::set<int> nm_codes = {0, 1, 2, 3, 125, 126, 127, 128, 129, 254, 255};
    for (int code = 0; code < 256; ++code) {
        for (const char *program : {VORN_AR_PATH, VORN_NM_PATH}) {
            if (program == std::string(VORN_NM_PATH) && nm_codes.count(code) == 0)
                continue;
            SCOPED_TRACE(std::string(program) + " exit " + std::to_string(code));
            Outcome outcome = run(program, {"FAKE_TOOL_EXIT=" + std::to_string(code)});
            ASSERT_EQ(front_end::exit_code(outcome), code) << "raw status " << outcome.status;
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "");
            expect_one_tool_run(program);
        }
    }
}

// The core limit is set by the tool itself; a core file is looked for in
// the working directory, so only cores written there give a known result.
TEST_F(StatusTest, SignalGivesItsLineAndStatusOne)
{
    struct Case {
        int signal;
        bool core_limit_lifted;
        bool dumped;
    };
    // SIGFPE's text is one that C libraries word differently.
    const Case cases[] = {
        {SIGTERM, true, false},  {SIGTERM, false, false}, {SIGKILL, true, false},  {SIGINT, false, false},
        {SIGINT, true, false},   {SIGSEGV, true, true},   {SIGSEGV, false, false}, {SIGABRT, false, false},
        {SIGABRT, true, true},   {SIGQUIT, true, true},   {SIGFPE, false, false},
    };
    bool cores_in_cwd = cores_in_working_folder();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.core_limit_lifted ? ", core limit lifted" : ""));
        if (c.dumped && !cores_in_cwd) {
            std::printf("signal %d with a core skipped: core files are named %s\n", c.signal,
                        core_file_pattern().c_str());
            continue;
        }
        for (const char *program : {VORN_AR_PATH, VORN_NM_PATH}) {
            SCOPED_TRACE(program);
            std::vector<std::string> env = {"FAKE_TOOL_SIGNAL=" + std::to_string(c.signal)};
            if (c.core_limit_lifted)
                env.push_back("FAKE_TOOL_CORE=1");
            Outcome outcome = run(program, env);
            std::string tool = dir + (program == std::string(VORN_AR_PATH) ? "/ar" : "/nm");
            EXPECT_EQ(front_end::exit_code(outcome), 1) << "raw status " << outcome.status;
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, tool + " terminated with signal " + std::to_string(c.signal) + " [" +
                                       front_end::programs_strsignal(c.signal) + "]" + (c.dumped ? ", core dumped" : "") + "\n");
            // The line tells the truth about the file.
            EXPECT_EQ(!take_scratch_files().empty(), c.dumped);
            expect_one_tool_run(program);
        }
    }
}

}  // namespace
