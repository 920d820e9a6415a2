// SPDX-License-Identifier: BSD-2-Clause
// The start of a run as users make it: the program's own path resolved to
// the installation it belongs to however it was reached, the tool's vector
// exact at any length, and the run's allocations the same however long
// PATH and the command line are.

#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;

class StartupLayoutTest : public front_end::FrontEndTest {
protected:
    // dir is made by the tests that use it.
    void SetUp() override {}


    // An installation with its plug-in and the fake tool as ar.
    front_end::Installation populated(const std::string &where)
    {
        front_end::Installation inst = front_end::make_installation(root + "/" + where);
        write_file(inst.libexec_dir + "/" + CONFIG_PLUGIN_NAME, "");
        front_end::copy_file(FAKE_TOOL_PATH, inst.tool_dir + "/ar", 0755);
        return inst;
    }

    Outcome run(const std::string &executable, std::vector<std::string> argv, const std::string &path)
    {
        Invocation inv;
        inv.executable = executable;
        inv.argv = std::move(argv);
        inv.env = {"PATH=" + path, "FAKE_TOOL_RECORD=" + record};
        inv.cwd = root;
        return front_end::run(inv);
    }

    std::vector<std::string> recorded_vector()
    {
        std::vector<std::vector<std::string>> runs = front_end::read_records(record);
        std::remove(record.c_str());
        return runs.size() == 1 ? runs[0] : std::vector<std::string>{"(ran " + std::to_string(runs.size()) + " times)"};
    }
};

// A symbolic link leads to the installation of the file it names; a hard
// link is that same file in another folder, and the installation is the
// one around that folder, as realpath would have it.
TEST_F(StartupLayoutTest, ProgramReachedThroughLinksFindsItsOwnInstallation)
{
    front_end::Installation a = populated("a");
    front_end::Installation b = populated("b");
    front_end::copy_file(VORN_AR_PATH, a.bin + "/vorn-ar", 0755);
    if (link((a.bin + "/vorn-ar").c_str(), (b.bin + "/vorn-ar").c_str()) != 0)
        GTEST_SKIP() << "no hard link can be made in the temporary folder";
    front_end::make_dirs(root + "/links");
    front_end::make_symlink(a.bin + "/vorn-ar", root + "/links/vorn-ar");
    struct Case {
        const char *name;
        std::string executable;
        std::string argv0;
        std::string path;
        const front_end::Installation &expected;
    };
    const Case cases[] = {
        {"the file itself", a.bin + "/vorn-ar", a.bin + "/vorn-ar", "/nonexistent", a},
        {"a symbolic link", root + "/links/vorn-ar", root + "/links/vorn-ar", "/nonexistent", a},
        {"a hard link", b.bin + "/vorn-ar", b.bin + "/vorn-ar", "/nonexistent", b},
        {"a hard link by its bare name", b.bin + "/vorn-ar", "vorn-ar", root + "/links-missing:" + b.bin, b},
        {"a symbolic link by its bare name", root + "/links/vorn-ar", "vorn-ar", root + "/links", a},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = run(c.executable, {c.argv0, "t", "x.a"}, c.path);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(front_end::exit_code(outcome), 0);
        std::vector<std::string> expected = {c.expected.searched_tool_dir + "ar", "--plugin",
                                             c.expected.searched_libexec_dir + CONFIG_PLUGIN_NAME, "-t", "x.a"};
        EXPECT_EQ(recorded_vector(), expected);
    }
}

// The vector is made in one pass from the command line, the "-B" and its
// value left out wherever they stand; past what the front-end keeps room
// for, it is made the same.
TEST_F(StartupLayoutTest, ToolVectorIsExactAtAnyLength)
{
    const std::string &folder = dir;
    front_end::make_fake_tool_folder(folder);
    struct Case {
        int count;       // user arguments besides the option
        int option_at;   // where "-B folder" stands among them, from 1
        bool joined;     // "-Bfolder"
    };
    const Case cases[] = {
        {0, 1, false}, {1, 1, true}, {1, 2, false}, {3, 2, true}, {3, 4, false},
        {20000, 1, false}, {20000, 10000, true}, {20000, 20001, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " arguments, -B at " + std::to_string(c.option_at) +
                     (c.joined ? " joined" : ""));
        std::vector<std::string> argv = {"vorn-ar"};
        std::vector<std::string> expected = {folder + "/ar", "--plugin", folder + "/" + CONFIG_PLUGIN_NAME};
        for (int i = 1; i <= c.count + 1; ++i) {
            if (i == c.option_at) {
                if (c.joined) {
                    argv.push_back("-B" + folder);
                } else {
                    argv.push_back("-B");
                    argv.push_back(folder);
                }
            }
            if (i <= c.count) {
                // Appended, not "a" + std::to_string(i): Debian 12's compiler at -O3
                // warns of an overlapping copy in that operator+ that cannot happen
                // (-Wrestrict).
                std::string arg = "a";
                arg += std::to_string(i);
                argv.push_back(arg);
                expected.push_back(i == 1 ? "-" + arg : arg);
            }
        }
        Outcome outcome = run(VORN_AR_PATH, argv, "/nonexistent");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(recorded_vector(), expected);
    }
}

// How many allocations a run makes: the last one that the failing
// allocator can refuse.
class AllocationCountTest : public StartupLayoutTest {
protected:
    const std::string report = root + "/report";

    Invocation counted(const std::vector<std::string> &argv, const std::string &path) const
    {
        Invocation inv;
        inv.executable = SWEPT_AR_PATH;
        inv.argv = argv;
        inv.env = {"PATH=" + path, "FAKE_TOOL_RECORD=" + record};
        inv.cwd = root;
        return inv;
    }

    bool refuses(const std::vector<std::string> &argv, const std::string &path, long n)
    {
        std::remove(record.c_str());
        return front_end::refuses_allocation(counted(argv, path), n, report);
    }

    long allocations(const std::vector<std::string> &argv, const std::string &path)
    {
        return front_end::allocation_count(counted(argv, path), report);
    }
};

// A run allocates nothing, whatever PATH holds and however many arguments
// it has, up to the front-end's room for the tool's vector.
TEST_F(AllocationCountTest, DoesNotGrowWithPathOrArguments)
{
#if VORN_STATIC_PROGRAMS && !FAIL_ALLOC_LINKED
    GTEST_SKIP() << "a statically linked program cannot be given a preloaded allocator";
#endif
    // The plug-in in the -B folder, the tool under its prefixed name along
    // PATH, after the folders that miss.
    const std::string &folder = dir;
    const std::string tools = root + "/tools";
    front_end::make_dirs(folder);
    front_end::make_dirs(tools);
    write_file(folder + "/" + CONFIG_PLUGIN_NAME, "");
    front_end::make_symlink(FAKE_TOOL_PATH, tools + "/" + CONFIG_TARGET + "-ar");
    std::string long_path;
    for (int i = 0; i < 200; ++i) {
        front_end::make_dirs(root + "/p/" + std::to_string(i));
        long_path += root + "/p/" + std::to_string(i) + ":";
    }
    std::vector<std::string> few = {"vorn-ar", "-B", folder, "t", "x.a"};
    std::vector<std::string> many = few;
    for (int i = 0; i < 2000; ++i)
        many.push_back("x.o");

    // The failing allocator is in place: a vector longer than any the
    // front-end keeps room for takes the one block of such a run.
    std::vector<std::string> beyond = few;
    beyond.resize(few.size() + 50000, "x.o");
    ASSERT_EQ(allocations(beyond, tools), 1) << "50002 arguments";
    EXPECT_EQ(allocations(few, tools), 0);
    EXPECT_EQ(allocations(few, long_path + tools), 0) << "PATH of 201 folders";
    EXPECT_EQ(allocations(many, tools), 0) << "2002 arguments";
    refuses(few, long_path + tools, 1);
    EXPECT_EQ(recorded_vector(), (std::vector<std::string>{tools + "/" + CONFIG_TARGET + "-ar", "--plugin",
                                                           folder + "/" + CONFIG_PLUGIN_NAME, "-t", "x.a"}));
}

}  // namespace
