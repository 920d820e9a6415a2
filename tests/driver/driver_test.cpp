// SPDX-License-Identifier: BSD-2-Clause
// The front-ends run as programs against a fake tool that records the
// vector it was started with, its descriptors and its environment.

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/emulator.h"
#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;

constexpr char USAGE[] = "Usage: vorn-ar [-B prefix] ar arguments ...\n";
constexpr char PREFIXED_AR[] = "{T}-ar";
constexpr char PREFIXED_NM[] = "{T}-nm";

// A file or folder a case puts in one of the test's directories.
struct Entry {
    const char *dir;  // "{B}", "{P1}", ... as the fixture expands it
    const char *name;  // expanded as well
    bool as_dir = false;
};

class DriverTest : public front_end::FrontEndTest {
protected:
    front_end::Installation inst = front_end::make_installation(root + "/inst");

    // Placeholders of the tables: {R} the test's root, {B} the -B folder and
    // {O} a second one, {P1} and {P2} the PATH folders, {TD} and {LX} the
    // installation's tool and libexec folders, {STD} and {SLX} the same two
    // as the front-end names them; {T} is the configured target and
    // {PLUGIN} the plug-in's configured file name.
    std::vector<std::pair<std::string, std::string>> places() const
    {
        return {{"T", CONFIG_TARGET},
                {"PLUGIN", CONFIG_PLUGIN_NAME},
                {"R", root},
                {"B", dir},
                {"O", root + "/other"},
                {"P1", root + "/p1"},
                {"P2", root + "/p2"},
                {"TD", inst.tool_dir},
                {"LX", inst.libexec_dir},
                {"STD", inst.searched_tool_dir},
                {"SLX", inst.searched_libexec_dir}};
    }

    std::string at(const std::string &text) const { return front_end::expand(text, places()); }

    void SetUp() override
    {
        for (const char *dir : {"{B}", "{P1}", "{P2}"})
            front_end::make_dirs(at(dir));
    }

    // The setting that makes the front-ends take the installation's bin
    // folder for their own.  Copies of the programs go there, since a
    // program path that names no file is not relocated from.
    std::string exec_prefix()
    {
        for (const std::string program : {VORN_AR_PATH, VORN_NM_PATH}) {
            const std::string copy = inst.bin + program.substr(program.rfind('/'));
            if (!file_exists(copy))
                front_end::copy_file(program, copy, 0755);
        }
        return "VORN_EXEC_PREFIX=" + inst.bin + "/";
    }

    void put(const Entry &entry)
    {
        std::string path = at(std::string(entry.dir) + "/" + entry.name);
        if (entry.as_dir)
            front_end::make_dirs(path);
        else
            front_end::make_symlink(FAKE_TOOL_PATH, path);
    }

    Outcome run(const char *program, const std::vector<std::string> &argv, std::vector<std::string> env = {},
                const std::string &cwd = "")
    {
        Invocation inv;
        inv.executable = program;
        for (const std::string &arg : argv)
            inv.argv.push_back(at(arg));
        env.push_back("PATH={P1}:{P2}");
        env.push_back("FAKE_TOOL_RECORD=" + record);
        for (std::string &entry : env)
            inv.env.push_back(at(entry));
        inv.cwd = cwd.empty() ? root : cwd;
        return front_end::run(inv);
    }

    std::vector<std::vector<std::string>> runs() const { return front_end::read_records(record); }

    std::vector<std::string> expanded(const std::vector<std::string> &strings) const
    {
        std::vector<std::string> result;
        for (const std::string &s : strings)
            result.push_back(at(s));
        return result;
    }

    void expect_one_run(const Outcome &outcome, const std::vector<std::string> &vector)
    {
        EXPECT_EQ(front_end::exit_code(outcome), 0);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(runs(), std::vector<std::vector<std::string>>{expanded(vector)});
    }

    void expect_failure(const Outcome &outcome, const std::string &err)
    {
        EXPECT_EQ(front_end::exit_code(outcome), 1);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, at(err));
        EXPECT_FALSE(file_exists(record)) << "the tool was run";
    }

    // The one run of vector, or for an empty one the usage line and no run.
    void expect_run_or_usage(const Outcome &outcome, const std::vector<std::string> &vector)
    {
        if (vector.empty())
            expect_failure(outcome, USAGE);
        else
            expect_one_run(outcome, vector);
        std::remove(record.c_str());
    }
};

// The finished vector for every form of -B and of the first argument.  {B},
// {O} and {R}/-wd hold plug-in and tools; the working directory {R} holds
// {PLUGIN}, x{PLUGIN} and a folder x; the target-prefixed tools are in {P2}.
TEST_F(DriverTest, BuildsTheToolVector)
{
    struct Case {
        const char *name;
        const char *program;
        std::vector<std::string> argv;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"only the program name", VORN_AR_PATH, {"vorn-ar", "-B{B}"}, {"{B}/ar", "--plugin", "{B}/{PLUGIN}"}},
        {"joined -B, key letters get a dash", VORN_AR_PATH, {"vorn-ar", "-B{B}", "rcs", "libx.a", "x.o"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-rcs", "libx.a", "x.o"}},
        {"separate -B", VORN_AR_PATH, {"vorn-ar", "-B", "{B}", "rcs", "libx.a"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-rcs", "libx.a"}},
        {"-B value ending in a slash", VORN_AR_PATH, {"vorn-ar", "-B{B}/", "t"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-t"}},
        {"dash kept", VORN_AR_PATH, {"vorn-ar", "-B{B}", "-rcs", "libx.a"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-rcs", "libx.a"}},
        {"empty first argument becomes a dash", VORN_AR_PATH, {"vorn-ar", "-B{B}", "", "x"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-", "x"}},
        {"response file kept", VORN_AR_PATH, {"vorn-ar", "-B{B}", "@args", "x"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "@args", "x"}},
        {"only the first argument changes", VORN_AR_PATH, {"vorn-ar", "-B{B}", "t", "x", "y"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-t", "x", "y"}},
        {"-B after the first argument", VORN_AR_PATH, {"vorn-ar", "t", "-B{B}", "x"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-t", "x"}},
        {"second -B reaches the tool", VORN_AR_PATH, {"vorn-ar", "-B{B}", "-B", "{O}", "t"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-B", "{O}", "t"}},
        {"program name is a joined -B", VORN_AR_PATH, {"-B{B}", "rcs", "x"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-x"}},
        {"program name is a separate -B", VORN_AR_PATH, {"-B", "{B}", "rcs", "x"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-x"}},
        {"value beginning with a dash", VORN_AR_PATH, {"vorn-ar", "-B", "-wd/", "t"},
         {"-wd/ar", "--plugin", "-wd/{PLUGIN}", "-t"}},
        {"one-character value gets no slash", VORN_AR_PATH, {"vorn-ar", "-Bx", "t"},
         {"{P2}/{T}-ar", "--plugin", "./x{PLUGIN}", "-t"}},
        {"empty value searches the working directory", VORN_AR_PATH, {"vorn-ar", "-B", "", "t"},
         {"{P2}/{T}-ar", "--plugin", "./{PLUGIN}", "-t"}},
        {"nm passes every argument unchanged", VORN_NM_PATH, {"vorn-nm", "-B{B}", "rcs", "", "@f", "-B{O}"},
         {"{B}/nm", "--plugin", "{B}/{PLUGIN}", "rcs", "", "@f", "-B{O}"}},
        {"nm program name is a separate -B", VORN_NM_PATH, {"-B", "{B}", "name", "x"},
         {"{B}/nm", "--plugin", "{B}/{PLUGIN}", "x"}},
        {"nm one-character value", VORN_NM_PATH, {"vorn-nm", "-Bx"},
         {"{P2}/{T}-nm", "--plugin", "./x{PLUGIN}"}},
    };
    front_end::make_fake_tool_folder(at("{B}"));
    front_end::make_fake_tool_folder(at("{O}"));
    front_end::make_fake_tool_folder(at("{R}/-wd"));
    write_file(at("{R}/{PLUGIN}"), "");
    write_file(at("{R}/x{PLUGIN}"), "");
    front_end::make_dirs(at("{R}/x"));
    put({"{P2}", PREFIXED_AR});
    put({"{P2}", PREFIXED_NM});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_one_run(run(c.program, c.argv), c.expected);
        std::remove(record.c_str());
    }
}

// Through an empty prefix the plug-in and the tool are found in the working
// directory, as {PLUGIN} and "ar".  They are handed on as ./{PLUGIN}
// and ./ar, so that execvp runs the file that was found and not an "ar"
// along PATH (here one that exits 42).
TEST_F(DriverTest, RunsWhatWasFoundInTheWorkingDirectory)
{
    front_end::make_fake_tool_folder(at("{R}/cwd"));
    write_file(at("{P1}/ar"), "#!/bin/sh\nexit 42\n", 0755);
    write_file(at("{P1}/nm"), "#!/bin/sh\nexit 42\n", 0755);
    expect_one_run(run(VORN_AR_PATH, {"vorn-ar", "-B", "", "t"}, {}, at("{R}/cwd")),
                   {"./ar", "--plugin", "./{PLUGIN}", "-t"});
    std::remove(record.c_str());
    expect_one_run(run(VORN_NM_PATH, {"vorn-nm", "-B", "", "x"}, {}, at("{R}/cwd")),
                   {"./nm", "--plugin", "./{PLUGIN}", "x"});
}

// -B first, then the installation's tool and libexec folders, then the
// target-prefixed name along PATH.  The installation is found through
// VORN_EXEC_PREFIX; every entry is a link to the fake tool.
TEST_F(DriverTest, LooksUpInOrder)
{
    struct Case {
        const char *name;
        const char *program;
        bool with_b;
        std::vector<Entry> entries;
        const char *tool;
        const char *plugin;
    };
    const Case cases[] = {
        {"-B before installation and PATH", VORN_AR_PATH, true,
         {{"{B}", "ar"}, {"{B}", "{PLUGIN}"}, {"{TD}", "ar"}, {"{TD}", "{PLUGIN}"}, {"{LX}", "{PLUGIN}"},
          {"{P2}", PREFIXED_AR}},
         "{B}/ar", "{B}/{PLUGIN}"},
        {"installation before PATH", VORN_AR_PATH, false,
         {{"{TD}", "ar"}, {"{LX}", "{PLUGIN}"}, {"{P1}", PREFIXED_AR}}, "{STD}ar", "{SLX}{PLUGIN}"},
        {"tool folder before libexec folder", VORN_AR_PATH, false,
         {{"{TD}", "ar"}, {"{TD}", "{PLUGIN}"}, {"{LX}", "ar"}, {"{LX}", "{PLUGIN}"}}, "{STD}ar",
         "{STD}{PLUGIN}"},
        {"tool in the libexec folder", VORN_AR_PATH, false,
         {{"{LX}", "ar"}, {"{LX}", "{PLUGIN}"}, {"{P1}", PREFIXED_AR}}, "{SLX}ar", "{SLX}{PLUGIN}"},
        {"bare ar on PATH is not used", VORN_AR_PATH, false,
         {{"{LX}", "{PLUGIN}"}, {"{P1}", "ar"}, {"{P2}", PREFIXED_AR}}, "{P2}/{T}-ar",
         "{SLX}{PLUGIN}"},
        {"first PATH folder wins", VORN_AR_PATH, false,
         {{"{LX}", "{PLUGIN}"}, {"{P1}", PREFIXED_AR}, {"{P2}", PREFIXED_AR}},
         "{P1}/{T}-ar", "{SLX}{PLUGIN}"},
        {"folders named like the files are skipped", VORN_AR_PATH, true,
         {{"{B}", "ar", true}, {"{B}", "{PLUGIN}", true}, {"{TD}", "ar"}, {"{LX}", "{PLUGIN}"}}, "{STD}ar",
         "{SLX}{PLUGIN}"},
        {"-B folder holds the prefixed name", VORN_AR_PATH, true,
         {{"{B}", PREFIXED_AR}, {"{LX}", "{PLUGIN}"}, {"{P1}", PREFIXED_AR}},
         "{B}/{T}-ar", "{SLX}{PLUGIN}"},
        {"nm looks for nm", VORN_NM_PATH, false,
         {{"{TD}", "ar"}, {"{LX}", "{PLUGIN}"}, {"{P1}", PREFIXED_AR}, {"{P2}", PREFIXED_NM}},
         "{P2}/{T}-nm", "{SLX}{PLUGIN}"},
        {"nm in the installation", VORN_NM_PATH, false,
         {{"{TD}", "nm"}, {"{LX}", "{PLUGIN}"}, {"{P1}", PREFIXED_NM}}, "{STD}nm", "{SLX}{PLUGIN}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Entry &entry : c.entries)
            put(entry);
        std::vector<std::string> argv = {"vorn-tool"};
        if (c.with_b)
            argv.push_back("-B{B}");
        argv.push_back("t");
        Outcome outcome = run(c.program, argv, {exec_prefix()});
        expect_one_run(outcome, {c.tool, "--plugin", c.plugin, c.program == std::string(VORN_AR_PATH) ? "-t" : "t"});
        std::remove(record.c_str());
        for (const char *dir : {"{B}", "{P1}", "{P2}", "{TD}", "{LX}"})
            run_shell("rm -rf '" + at(dir) + "'/*");  // the next case starts empty
    }
}

// The plug-in is looked up first; the binary message names the
// target-prefixed tool and begins with the program name as it stands after
// the -B removal.
TEST_F(DriverTest, ReportsWhatItCannotFind)
{
    struct Case {
        const char *name;
        const char *program;
        std::vector<std::string> argv;
        std::vector<Entry> entries;
        const char *err;
    };
    const Case cases[] = {
        {"nothing anywhere", VORN_AR_PATH, {"vorn-ar", "-B{B}", "t"}, {},
         "vorn-ar: Cannot find plugin '{PLUGIN}'\n"},
        {"only the tools", VORN_NM_PATH, {"vorn-nm", "-B{B}"}, {{"{B}", "nm"}, {"{P1}", PREFIXED_NM}},
         "vorn-nm: Cannot find plugin '{PLUGIN}'\n"},
        {"plug-in only along PATH", VORN_AR_PATH, {"vorn-ar", "-B{B}"}, {{"{P1}", "{PLUGIN}"}, {"{B}", "ar"}},
         "vorn-ar: Cannot find plugin '{PLUGIN}'\n"},
        {"no ar", VORN_AR_PATH, {"vorn-ar", "-B{B}", "t"}, {{"{B}", "{PLUGIN}"}},
         "vorn-ar: Cannot find binary '{T}-ar'\n"},
        {"no nm", VORN_NM_PATH, {"vorn-nm", "-B{B}"}, {{"{B}", "{PLUGIN}"}, {"{B}", "ar"}},
         "vorn-nm: Cannot find binary '{T}-nm'\n"},
        {"bare name and other tool on PATH", VORN_AR_PATH, {"vorn-ar", "-B{B}"},
         {{"{B}", "{PLUGIN}"}, {"{P1}", "ar"}, {"{P2}", PREFIXED_NM}},
         "vorn-ar: Cannot find binary '{T}-ar'\n"},
        {"name as invoked", VORN_AR_PATH, {"./bin/my-ar", "-B{B}"}, {},
         "./bin/my-ar: Cannot find plugin '{PLUGIN}'\n"},
        {"name after the -B removal", VORN_AR_PATH, {"-B{B}", "given-name", "x"}, {{"{B}", "{PLUGIN}"}},
         "given-name: Cannot find binary '{T}-ar'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Entry &entry : c.entries)
            put(entry);
        expect_failure(run(c.program, c.argv), c.err);
        for (const char *dir : {"{B}", "{P1}", "{P2}"})
            run_shell("rm -rf '" + at(dir) + "'/*");
    }
}

// A -B without its value ends the program before any lookup, although an
// installation is there to be found.  nm has a -B of its own, and there a
// trailing -B is nm's.
TEST_F(DriverTest, PrintsUsageForMissingPrefix)
{
    struct Case {
        const char *program;
        std::vector<std::string> argv;
        std::vector<std::string> run;  // empty: the usage line
    };
    const Case cases[] = {
        {VORN_AR_PATH, {"vorn-ar", "-B"}, {}},
        {VORN_AR_PATH, {"vorn-ar", "rcs", "x", "-B"}, {}},
        {VORN_RANLIB_PATH, {"vorn-ranlib", "-B"}, {}},
        {VORN_AR_PATH, {"-B"}, {}},
        {VORN_NM_PATH, {"vorn-nm", "-B"}, {"{STD}nm", "--plugin", "{SLX}{PLUGIN}", "-B"}},
    };
    put({"{TD}", "ar"});
    put({"{TD}", "nm"});
    put({"{LX}", "{PLUGIN}"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv.back() + " after " + std::to_string(c.argv.size() - 1) + " arguments, " + c.program);
        expect_run_or_usage(run(c.program, c.argv, {exec_prefix()}), c.run);
    }
}

// nm's own -B (its BSD output format) reaches nm unless the value names an
// existing folder; vorn-ar takes every first -B.  The working directory
// {R}/cwd holds the plug-in, ar and nm, a folder x, and x{PLUGIN}, xar and
// xnm for the one-character prefix; {R}/link leads to {B}.  The
// installation holds plug-in and tools for the runs that do not take -B.
TEST_F(DriverTest, NmTakesBOnlyForAnExistingFolder)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;  // after the program name
        std::vector<std::string> nm;    // the vectors run; empty: the usage line
        std::vector<std::string> ar;
    };
    const Case cases[] = {
        {"existing folder", {"-B", "{B}", "a.o"}, {"{B}/nm", "--plugin", "{B}/{PLUGIN}", "a.o"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-a.o"}},
        {"existing folder, joined", {"-B{B}", "a.o"}, {"{B}/nm", "--plugin", "{B}/{PLUGIN}", "a.o"},
         {"{B}/ar", "--plugin", "{B}/{PLUGIN}", "-a.o"}},
        {"link to a folder", {"-B", "{R}/link", "a.o"}, {"{R}/link/nm", "--plugin", "{R}/link/{PLUGIN}", "a.o"},
         {"{R}/link/ar", "--plugin", "{R}/link/{PLUGIN}", "-a.o"}},
        {"missing folder", {"-B", "{R}/missing", "a.o"},
         {"{STD}nm", "--plugin", "{SLX}{PLUGIN}", "-B", "{R}/missing", "a.o"},
         {"{STD}ar", "--plugin", "{SLX}{PLUGIN}", "-a.o"}},
        {"a file is no folder", {"-B", "{B}/nm", "a.o"},
         {"{STD}nm", "--plugin", "{SLX}{PLUGIN}", "-B", "{B}/nm", "a.o"},
         {"{STD}ar", "--plugin", "{SLX}{PLUGIN}", "-a.o"}},
        {"an option after it", {"-B", "-n", "a.o"}, {"{STD}nm", "--plugin", "{SLX}{PLUGIN}", "-B", "-n", "a.o"},
         {"{STD}ar", "--plugin", "{SLX}{PLUGIN}", "-a.o"}},
        {"bundled flags", {"-Bg", "a.o"}, {"{STD}nm", "--plugin", "{SLX}{PLUGIN}", "-Bg", "a.o"},
         {"{STD}ar", "--plugin", "{SLX}{PLUGIN}", "-a.o"}},
        {"only the first is examined", {"-Bg", "-B", "{B}", "a.o"},
         {"{STD}nm", "--plugin", "{SLX}{PLUGIN}", "-Bg", "-B", "{B}", "a.o"},
         {"{STD}ar", "--plugin", "{SLX}{PLUGIN}", "-B", "{B}", "a.o"}},
        {"last argument", {"a.o", "-B"}, {"{STD}nm", "--plugin", "{SLX}{PLUGIN}", "a.o", "-B"}, {}},
        {"empty value, the current folder", {"-B", "", "a.o"}, {"./nm", "--plugin", "./{PLUGIN}", "a.o"},
         {"./ar", "--plugin", "./{PLUGIN}", "-a.o"}},
        {"one-character folder", {"-Bx", "a.o"}, {"./xnm", "--plugin", "./x{PLUGIN}", "a.o"},
         {"./xar", "--plugin", "./x{PLUGIN}", "-a.o"}},
    };
    const std::string cwd = at("{R}/cwd");
    front_end::make_fake_tool_folder(at("{B}"));
    front_end::make_fake_tool_folder(cwd);
    front_end::make_dirs(cwd + "/x");
    write_file(cwd + "/x" + CONFIG_PLUGIN_NAME, "");
    front_end::make_symlink(FAKE_TOOL_PATH, cwd + "/xar");
    front_end::make_symlink(FAKE_TOOL_PATH, cwd + "/xnm");
    front_end::make_symlink(at("{B}"), at("{R}/link"));
    put({"{TD}", "ar"});
    put({"{TD}", "nm"});
    put({"{LX}", "{PLUGIN}"});
    for (const Case &c : cases) {
        for (const char *program : {VORN_NM_PATH, VORN_AR_PATH}) {
            const bool nm = program == std::string(VORN_NM_PATH);
            SCOPED_TRACE(std::string(c.name) + (nm ? ", vorn-nm" : ", vorn-ar"));
            std::vector<std::string> argv = {nm ? "vorn-nm" : "vorn-ar"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            expect_run_or_usage(run(program, argv, {exec_prefix()}, cwd), nm ? c.nm : c.ar);
        }
    }
}

// The tool shares the front-end's standard input, output and error and its
// environment, and gets no other descriptor than those the caller passed.
TEST_F(DriverTest, ToolInheritsStandardDescriptorsAndEnvironment)
{
    front_end::make_fake_tool_folder(at("{B}"));
    write_file(at("{R}/input"), "some input\n");
    int extra = open(at("{R}/input").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(extra, 3);
    struct Case {
        const char *name;
        std::vector<int> inherited;
        std::set<int> seen;
    };
    const Case cases[] = {
        {"standard descriptors only", {}, {0, 1, 2}},
        {"one more passed by the caller", {extra}, {0, 1, 2, extra}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Invocation inv;
        inv.executable = VORN_AR_PATH;
        inv.argv = {"vorn-ar", at("-B{B}")};
        inv.env = {"PATH=/nonexistent", "FAKE_TOOL_FDS=" + at("{R}/fds"), "FAKE_TOOL_ENV=" + at("{R}/env"),
                   "FAKE_TOOL_STDOUT=to out\n", "FAKE_TOOL_STDERR=to err\n", "FAKE_TOOL_CAT=1", "ANY=thing"};
        inv.stdin_path = at("{R}/input");
        inv.inherited_fds = c.inherited;
        Outcome outcome = front_end::run(inv);
        EXPECT_EQ(front_end::exit_code(outcome), 0);
        EXPECT_EQ(outcome.out, "to out\nsome input\n");
        EXPECT_EQ(outcome.err, "to err\n");
        std::set<int> seen = c.seen;
        if (outcome.witness >= 0)
            seen.insert(outcome.witness);
        EXPECT_EQ(read_descriptor_list(at("{R}/fds")), seen);
        EXPECT_EQ(comparable_environment(read_nul_strings(at("{R}/env"))),
                  comparable_environment(program_environment(inv.env)));
    }
    close(extra);
}

// An exec with no argument at all.  Linux then hands the program a single
// empty name, other systems no element; either way the messages name the
// program itself.
TEST_F(DriverTest, RunsWithEmptyArgumentVector)
{
    auto run_bare = [&](const char *program, std::vector<std::string> env) {
        Invocation inv;
        inv.executable = program;
        inv.empty_vector = true;
        inv.env = std::move(env);
        inv.env.push_back("PATH=" + at("{P1}"));
        inv.env.push_back("FAKE_TOOL_RECORD=" + record);
        return front_end::run(inv);
    };
    for (const char *own_name : {"vorn-ar", "vorn-nm"}) {
        SCOPED_TRACE(own_name);
        const char *program = own_name == std::string("vorn-ar") ? VORN_AR_PATH : VORN_NM_PATH;
        expect_failure(run_bare(program, {}), std::string(own_name) + ": Cannot find plugin '{PLUGIN}'\n");
    }

    // The exec prefix is the one way left to find an installation.
    put({"{TD}", "ar"});
    put({"{TD}", "nm"});
    put({"{LX}", "{PLUGIN}"});
    for (const char *tool : {"ar", "nm"}) {
        SCOPED_TRACE(tool);
        const char *program = tool == std::string("ar") ? VORN_AR_PATH : VORN_NM_PATH;
        expect_one_run(run_bare(program, {exec_prefix()}),
                       {"{STD}" + std::string(tool), "--plugin", "{SLX}{PLUGIN}"});
        std::remove(record.c_str());
    }
}

}  // namespace
