// SPDX-License-Identifier: BSD-2-Clause
// The front-ends around the host's own ar and nm: an archive made and read
// through them equals one made and read by the plain tools given the same
// plug-in, and the plug-in record shows the tool loaded it.

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;

class EndToEndTest : public ::testing::Test {
protected:
    ScopedTempDir tmp;
    const std::string root = front_end::canonical_path(tmp.path());
    const std::string tools = root + "/tools";
    const std::string loads = root + "/loads";
    const std::string plugin = tools + "/" + CONFIG_PLUGIN_NAME;
    const std::string host_ar = front_end::host_program("ar");
    const std::string host_nm = front_end::host_program("nm");

    void SetUp() override
    {
        front_end::make_dirs(tools);
        front_end::make_symlink(host_ar, tools + "/ar");
        front_end::make_symlink(host_nm, tools + "/nm");
        front_end::make_symlink(WEFT_FIXTURE_PATH, plugin);
        write_file(root + "/a.c", "int first(void) { return 1; }\n");
        write_file(root + "/b.c", "int counter;\nint second(void) { return counter; }\n");
        Outcome cc = run_in_root(front_end::host_program("cc"), {"cc", "-c", "a.c", "b.c"},
                                 front_end::own_environment());
        ASSERT_EQ(front_end::exit_code(cc), 0) << cc.err;
    }

    Outcome run_in_root(const std::string &program, const std::vector<std::string> &argv,
                        const std::vector<std::string> &env)
    {
        Invocation inv;
        inv.executable = program;
        inv.argv = argv;
        inv.env = env;
        inv.cwd = root;
        return front_end::run(inv);
    }

    // The front-ends and the plain tools get the same small environment.
    Outcome run_tool(const std::string &program, const std::vector<std::string> &argv)
    {
        std::remove(loads.c_str());
        Outcome outcome = run_in_root(program, argv, {"PATH=/nonexistent", "LC_ALL=C", "WEFT_FIXTURE_RECORD=" + loads});
        EXPECT_EQ(front_end::exit_code(outcome), 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        return outcome;
    }

    // The lines the plug-in wrote during the last run.
    std::vector<std::string> load_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(loads));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Every load was made by one process other than the front-end, and that
    // process had the command line the front-end built.
    void expect_loads_by_tool(const Outcome &front, const std::string &command_line, bool at_least_one)
    {
        std::vector<std::string> lines = load_lines();
        if (at_least_one) {
            EXPECT_FALSE(lines.empty()) << "the tool did not load the plug-in";
        }
        std::string tool_pid;
        for (const std::string &line : lines) {
            std::size_t colon = line.find(": ");
            ASSERT_EQ(line.rfind("loaded by ", 0), 0u) << line;
            ASSERT_NE(colon, std::string::npos) << line;
            std::string pid = line.substr(10, colon - 10);
            EXPECT_NE(pid, std::to_string(front.pid)) << "the front-end itself loaded the plug-in";
            if (tool_pid.empty())
                tool_pid = pid;
            EXPECT_EQ(pid, tool_pid) << "loads by more than one process";
            EXPECT_EQ(line.substr(colon + 2), command_line);
        }
    }
};

TEST_F(EndToEndTest, ArchiveMadeAndListedThroughFrontEnds)
{
    Outcome made = run_tool(VORN_AR_PATH, {"vorn-ar", "-B", tools, "rcs", "libx.a", "a.o", "b.o"});
    EXPECT_EQ(made.out, "");
    expect_loads_by_tool(made, tools + "/ar --plugin " + plugin + " -rcs libx.a a.o b.o", true);
    run_tool(host_ar, {"ar", "--plugin", WEFT_FIXTURE_PATH, "rcs", "liby.a", "a.o", "b.o"});
    ASSERT_TRUE(file_exists(root + "/libx.a"));
    EXPECT_EQ(read_file(root + "/libx.a"), read_file(root + "/liby.a"));

    // Listing an archive need not load the plug-in; when it does, the tool
    // is the one that does it.
    Outcome listed = run_tool(VORN_AR_PATH, {"vorn-ar", "-B" + tools, "t", "libx.a"});
    expect_loads_by_tool(listed, tools + "/ar --plugin " + plugin + " -t libx.a", false);
    EXPECT_EQ(listed.out, "a.o\nb.o\n");
    EXPECT_EQ(listed.out, run_tool(host_ar, {"ar", "--plugin", WEFT_FIXTURE_PATH, "t", "libx.a"}).out);
}

TEST_F(EndToEndTest, SymbolsListedThroughFrontEnd)
{
    run_tool(host_ar, {"ar", "--plugin", WEFT_FIXTURE_PATH, "rcs", "libx.a", "a.o", "b.o"});

    struct Case {
        std::vector<std::string> args;
        const char *symbol;
    };
    const Case cases[] = {{{"libx.a"}, " T second\n"}, {{"a.o", "b.o"}, " B counter\n"}, {{"-g", "a.o"}, " T first\n"}};
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &arg : c.args)
            joined += " " + arg;
        SCOPED_TRACE(joined);
        std::vector<std::string> through = {"vorn-nm", "-B" + tools};
        std::vector<std::string> plain = {"nm", "--plugin", WEFT_FIXTURE_PATH};
        through.insert(through.end(), c.args.begin(), c.args.end());
        plain.insert(plain.end(), c.args.begin(), c.args.end());

        Outcome listed = run_tool(VORN_NM_PATH, through);
        expect_loads_by_tool(listed, tools + "/nm --plugin " + plugin + joined, true);
        EXPECT_NE(listed.out.find(c.symbol), std::string::npos) << listed.out;
        EXPECT_EQ(listed.out, run_tool(host_nm, plain).out);
    }
}

// Found in the working directory through an empty prefix, the plug-in is
// handed on with "./" before its name: given a bare name, the tool's loader
// would search the library path instead, and the tool would run without it.
TEST_F(EndToEndTest, PluginFoundInTheWorkingDirectoryIsLoaded)
{
    run_tool(host_ar, {"ar", "--plugin", WEFT_FIXTURE_PATH, "rcs", "tools/libx.a", "a.o", "b.o"});
    std::remove(loads.c_str());
    Invocation inv;
    inv.executable = VORN_NM_PATH;
    inv.argv = {"vorn-nm", "-B", "", "libx.a"};
    inv.env = {"PATH=/nonexistent", "LC_ALL=C", "WEFT_FIXTURE_RECORD=" + loads};
    inv.cwd = tools;
    Outcome listed = front_end::run(inv);
    EXPECT_EQ(front_end::exit_code(listed), 0) << listed.err;
    expect_loads_by_tool(listed, std::string("./nm --plugin ./") + CONFIG_PLUGIN_NAME + " libx.a", true);
    EXPECT_NE(listed.out.find(" T second\n"), std::string::npos) << listed.out;
}

}  // namespace
