// SPDX-License-Identifier: BSD-2-Clause
// The front-ends add nothing of their own to what the tool does: each command
// line runs once through a front-end and once as the host's tool called
// directly with the same plug-in, in two identical working folders, and the
// two runs must print the same, end the same and leave the same files.

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

namespace fs = std::filesystem;
using front_end::Invocation;
using front_end::Outcome;

struct Case {
    const char *tool;  // "ar", "nm" or "ranlib"
    std::vector<std::string> args;
    bool succeeds;                // whether the tool is meant to exit with 0
    std::string stdin_text = {};  // empty: standard input is /dev/null
    std::vector<std::pair<std::string, std::string>> files = {};  // made in the working folder first
};

// Archives are written with real dates ('U') only without an index: the
// index's own date would be the time of writing.  An empty first argument
// is missing because the front-end makes it "-", on which the host's ar
// never ends.
//
// The key letters of ar are given with a dash in most cases, so that the
// front-end passes them as they are; the cases that give them without one
// check that the dash it adds is the one the tool would be given directly.
const Case CASES[] = {
    // Replacing and inserting.
    {"ar", {"-rc", "libnew.a", "a.o", "b.o"}, true},
    {"ar", {"-rcsv", "libnew.a", "a.o", "b.o", "c.o"}, true},
    {"ar", {"-rv", "libx.a", "c.o"}, true},
    {"ar", {"-rav", "a.o", "libx.a", "c.o"}, true},
    {"ar", {"-rbv", "b.o", "libx.a", "c.o"}, true},
    {"ar", {"-ruv", "libx.a", "a.o"}, true},
    {"ar", {"-ruvUS", "libu.a", "a.o", "c.o"}, true},
    {"ar", {"-rcSU", "libnew.a", "a.o", "b.o"}, true},
    {"ar", {"-rcD", "libnew.a", "c.o", "a.o"}, true},
    {"ar", {"-rcT", "libthin.a", "a.o", "b.o"}, true},
    {"ar", {"-rcl", "-lm", "libnew.a", "a.o"}, true},
    {"ar", {"-r", "libx.a", "nothere.o"}, false},
    // Quick append.
    {"ar", {"-qv", "libx.a", "c.o"}, true},
    {"ar", {"-qc", "libnew.a", "a.o", "a.o"}, true},
    {"ar", {"-q", "libnew.a", "b.o"}, true},
    // Listing.
    {"ar", {"-t", "libx.a"}, true},
    {"ar", {"-tv", "libu.a"}, true},
    {"ar", {"-tvO", "libx.a"}, true},
    {"ar", {"-t", "libx.a", "b.o", "nothere.o"}, true},
    {"ar", {"-t", "missing.a"}, false},
    // Extracting.
    {"ar", {"-x", "libx.a"}, true},
    {"ar", {"-xv", "libx.a", "b.o"}, true},
    {"ar", {"-xo", "libu.a"}, true},
    {"ar", {"-xN", "2", "libdup.a", "a.o"}, true},
    {"ar", {"-xv", "--output=out", "libx.a"}, true, "", {{"out/kept", "kept\n"}}},
    {"ar", {"-x", "libx.a", "nothere.o"}, true},
    {"ar", {"-x", "missing.a"}, false},
    // Deleting and moving.
    {"ar", {"-d", "libx.a", "a.o"}, true},
    {"ar", {"-dv", "libx.a", "b.o", "nothere.o"}, true},
    {"ar", {"-mv", "libx.a", "a.o"}, true},
    {"ar", {"-mb", "a.o", "libx.a", "b.o"}, true},
    {"ar", {"-ma", "b.o", "libdup.a", "a.o"}, true},
    // Printing members.
    {"ar", {"-p", "libx.a", "a.o"}, true},
    {"ar", {"-pv", "libx.a"}, true},
    // The index.
    {"ar", {"-s", "libnos.a"}, true},
    {"ar", {"-sv", "missing.a"}, false},
    // Key letters without a dash.
    {"ar", {"rcs", "libnew.a", "a.o", "b.o"}, true},
    {"ar", {"t", "libx.a"}, true},
    {"ar", {"s", "libnos.a"}, true},
    {"ar", {"x", "missing.a"}, false},
    // A script on standard input.
    {"ar", {"-M"}, true, "create libm.a\naddmod a.o\naddmod c.o\naddlib libx.a\nsave\nend\n"},
    {"ar", {"-M"}, true, "open libx.a\ndelete a.o\ndirectory libx.a\nsave\nend\n"},
    {"ar", {"-M"}, true, "create libm.a\nbogus a.o\nend\n"},
    {"ar", {"-M"}, false, "create libm.a\naddmod missing.o\nsave\nend\n"},
    {"ar", {"-M"}, false, "open missing.a\nend\n"},
    // Response files, passed as they are.
    {"ar", {"@args"}, true, "", {{"args", "-rcv libat.a a.o c.o\n"}}},
    {"ar", {"@args", "libx.a"}, true, "", {{"args", "-tv\n"}}},
    {"ar", {"@missing-args"}, false},
    // Wrong use.
    {"ar", {}, false},
    {"ar", {"-Z", "libx.a"}, false},
    {"ar", {"-V"}, true},
    // Symbols.
    {"nm", {"libx.a"}, true},
    {"nm", {"-A", "libx.a", "c.o"}, true},
    {"nm", {"-g", "c.o"}, true},
    {"nm", {"-P", "libx.a"}, true},
    {"nm", {"-u", "c.o", "libx.a"}, true},
    {"nm", {"--defined-only", "c.o"}, true},
    {"nm", {"-A", "-g", "-P", "libx.a", "c.o"}, true},
    {"nm", {"-A", "-u", "c.o"}, true},
    {"nm", {"-g", "--defined-only", "-P", "c.o", "libu.a"}, true},
    {"nm", {"-s", "libx.a"}, true},
    {"nm", {"@args"}, true, "", {{"args", "-A -g libx.a c.o\n"}}},
    {"nm", {"@args", "-u", "c.o"}, true, "", {{"args", "-A\n"}}},
    {"nm", {}, false},
    {"nm", {"missing.o"}, false},
    {"nm", {"a.o", "missing.o", "b.o"}, false},
    {"nm", {"a.c"}, false},
    {"nm", {"--bogus", "a.o"}, false},
    {"nm", {"-Z"}, false},
    // The index alone.
    {"ranlib", {"libnos.a"}, true},
    {"ranlib", {"libx.a"}, true},
    {"ranlib", {"-t", "libx.a"}, true},
    {"ranlib", {"-t", "libnos.a"}, false},
    {"ranlib", {"-D", "libnos.a"}, true},
    {"ranlib", {"-D", "-t", "libx.a"}, true},
    {"ranlib", {"libnos.a", "libdup.a"}, true},
    {"ranlib", {}, true},
    {"ranlib", {"missing.a"}, false},
    {"ranlib", {"a.c"}, false},
    // The host's ranlib reports a bad option and goes on.
    {"ranlib", {"-Z", "libx.a"}, true},
    {"ranlib", {"--bogus"}, true},
};

// A folder's files, each with its type, permissions and contents (or a
// link's target), by path inside the folder.  The archiver leaves its
// temporary file behind when a script fails; its name is random, so such
// files are kept apart and compared by what they hold alone.
struct FolderState {
    std::map<std::string, std::string> files;
    std::vector<std::string> temporaries;  // sorted
};

FolderState snapshot(const std::string &folder)
{
    static const std::regex temporary_name("st[A-Za-z0-9]{6}");
    FolderState state;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder)) {
        const fs::file_status st = entry.symlink_status();
        std::string description = std::to_string(static_cast<int>(st.type())) + " " +
                                  std::to_string(static_cast<unsigned>(st.permissions())) + " ";
        if (fs::is_symlink(st))
            description += fs::read_symlink(entry.path()).string();
        else if (fs::is_regular_file(st))
            description += read_file(entry.path().string());
        if (std::regex_match(entry.path().filename().string(), temporary_name))
            state.temporaries.push_back(description);
        else
            state.files[fs::relative(entry.path(), folder).string()] = description;
    }
    std::sort(state.temporaries.begin(), state.temporaries.end());
    return state;
}

// The plug-in's record with the loading process's id taken out: the rest is
// the command line the tool was started with.
std::string loads_without_pids(const std::string &record)
{
    std::string lines;
    const std::string contents = read_file(record);
    for (std::size_t at = 0; at < contents.size();) {
        std::size_t end = contents.find('\n', at);
        if (end == std::string::npos)
            end = contents.size();
        const std::string line = contents.substr(at, end - at);
        const std::size_t colon = line.find(": ");
        lines += (colon == std::string::npos ? line : line.substr(colon + 2)) + "\n";
        at = end + 1;
    }
    return lines;
}

std::string describe(const Case &c)
{
    std::string text = c.tool;
    for (const std::string &arg : c.args)
        text += " '" + arg + "'";
    return text;
}

const char *front_end_path(const std::string &tool)
{
    if (tool == "ar")
        return VORN_AR_PATH;
    if (tool == "nm")
        return VORN_NM_PATH;
    return VORN_RANLIB_PATH;
}

class TransparencyTest : public ::testing::Test {
protected:
    ScopedTempDir tmp;
    const std::string root = front_end::canonical_path(tmp.path());
    const std::string bin = root + "/B";
    const std::string plugin = bin + "/" + CONFIG_PLUGIN_NAME;
    const std::string model = root + "/model";

    // The -B folder, and the objects and archives every working folder
    // starts from.
    void SetUp() override
    {
        front_end::make_dirs(bin);
        for (const char *tool : {"ar", "nm", "ranlib"})
            front_end::make_symlink(front_end::host_program(tool), bin + "/" + tool);
        front_end::make_symlink(WEFT_FIXTURE_PATH, plugin);
        front_end::make_dirs(model);
        write_file(model + "/a.c", "int first(void) { return 1; }\n");
        write_file(model + "/b.c", "int counter;\nint second(void) { return counter; }\n");
        write_file(model + "/c.c",
                   "static int hidden(void) { return 3; }\nint third(void) { return hidden(); }\n"
                   "extern int elsewhere(void);\nint call(void) { return elsewhere(); }\n");
        prepare(front_end::host_program("cc"), {"cc", "-c", "a.c", "b.c", "c.c"});
        const std::string ar = front_end::host_program("ar");
        prepare(ar, {"ar", "--plugin", WEFT_FIXTURE_PATH, "-rcs", "libx.a", "a.o", "b.o"});
        prepare(ar, {"ar", "--plugin", WEFT_FIXTURE_PATH, "-rcS", "libnos.a", "a.o", "b.o"});
        prepare(ar, {"ar", "--plugin", WEFT_FIXTURE_PATH, "-rcsU", "libu.a", "a.o", "b.o"});
        prepare(ar, {"ar", "--plugin", WEFT_FIXTURE_PATH, "-qc", "libdup.a", "a.o", "b.o", "a.o"});
    }

    void prepare(const std::string &program, const std::vector<std::string> &argv)
    {
        Invocation inv;
        inv.executable = program;
        inv.argv = argv;
        inv.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
        inv.cwd = model;
        Outcome outcome = front_end::run(inv);
        ASSERT_EQ(front_end::exit_code(outcome), 0) << argv[0] << ": " << outcome.err;
    }

    // A fresh copy of the model folder, with the case's own files and, apart
    // from it, the script for standard input.  Copying keeps the files' dates,
    // which archives made with real dates record.
    std::string make_folder(const Case &c, const std::string &name)
    {
        const std::string folder = root + "/" + name;
        EXPECT_EQ(run_shell("cp -a '" + model + "' '" + folder + "'"), 0);
        for (const auto &[path, contents] : c.files) {
            front_end::make_dirs(fs::path(folder + "/" + path).parent_path().string());
            write_file(folder + "/" + path, contents);
        }
        write_file(folder + ".stdin", c.stdin_text);
        return folder;
    }

    Outcome run_in(const std::string &folder, const std::string &program, const std::vector<std::string> &argv)
    {
        Invocation inv;
        inv.executable = program;
        inv.argv = argv;
        inv.env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC", "WEFT_FIXTURE_RECORD=" + folder + ".loads"};
        inv.cwd = folder;
        inv.stdin_path = folder + ".stdin";
        return front_end::run(inv);
    }

    // The front-end finds <bin>/<tool> and the plug-in in <bin> and starts the
    // tool under that path, which the tool's messages may show.  The direct
    // call uses the same argv[0] and plug-in argument and the vector the
    // archiver's front-end builds: a dash before a first argument that lacks
    // one, unless that argument names a response file.
    std::vector<std::string> direct_argv(const Case &c) const
    {
        std::vector<std::string> argv = {bin + "/" + c.tool, "--plugin", plugin};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        if (std::string(c.tool) == "ar" && argv.size() > 3 && argv[3].rfind('-', 0) != 0 &&
            argv[3].rfind('@', 0) != 0)
            argv[3] = "-" + argv[3];
        return argv;
    }

    void expect_same_as_direct(const Case &c, const std::string &name)
    {
        const std::string through_folder = make_folder(c, name + "-front-end");
        const std::string direct_folder = make_folder(c, name + "-direct");
        std::vector<std::string> through_argv = {std::string("vorn-") + c.tool, "-B", bin};
        through_argv.insert(through_argv.end(), c.args.begin(), c.args.end());

        Outcome through = run_in(through_folder, front_end_path(c.tool), through_argv);
        Outcome direct = run_in(direct_folder, bin + "/" + c.tool, direct_argv(c));

        ASSERT_TRUE(WIFEXITED(direct.status)) << direct.status;
        EXPECT_EQ(front_end::exit_code(direct) == 0, c.succeeds)
            << "the case does not do what it means to; exit " << front_end::exit_code(direct) << ": " << direct.err;
        EXPECT_EQ(through.status, direct.status);
        EXPECT_EQ(through.out, direct.out);
        EXPECT_EQ(through.err, direct.err);
        EXPECT_EQ(loads_without_pids(through_folder + ".loads"), loads_without_pids(direct_folder + ".loads"));
        const FolderState through_state = snapshot(through_folder);
        const FolderState direct_state = snapshot(direct_folder);
        EXPECT_EQ(through_state.files.size(), direct_state.files.size());
        for (const auto &[path, description] : direct_state.files) {
            auto found = through_state.files.find(path);
            if (found == through_state.files.end())
                ADD_FAILURE() << path << " is missing after the front-end's run";
            else
                EXPECT_TRUE(found->second == description) << path << " differs";
        }
        EXPECT_TRUE(through_state.temporaries == direct_state.temporaries) << "the temporary files differ";
    }
};

TEST_F(TransparencyTest, FrontEndRunsLikeTheToolCalledDirectly)
{
    int index = 0;
    for (const Case &c : CASES) {
        SCOPED_TRACE(describe(c));
        expect_same_as_direct(c, "case" + std::to_string(index++));
    }
}

}  // namespace
