// SPDX-License-Identifier: BSD-2-Clause
// VORN_TRACE: with a non-empty value the front-end tells on standard error
// where it looked, what it found and what it ran, before its usual
// messages; unset or empty, it changes nothing the caller can see.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;
using Values = std::vector<std::pair<std::string, std::string>>;

// The folders the cases run with, each canonical and without a final "/":
// {FULL} holds the plug-in and both tools, {PLUGIN_ONLY} the plug-in alone,
// {BROKEN} the plug-in and tools that exec refuses (their interpreter does
// not exist), {EMPTY} nothing, and {DIRS} a folder for each
// target-prefixed tool, named like it.  {BIN} is the program's folder in an installation
// moved elsewhere, {LIBDIR} and {LIBEXECDIR} the folders relocation makes
// of the configured ones, {TOOLDIR} and {PLUGDIR} the two entries it then
// searches.
class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        front_end::make_fake_tool_folder(base + "/full");
        write_file(base + "/full/" + CONFIG_PLUGIN_NAME, "");
        front_end::make_dirs(base + "/plugin-only");
        write_file(base + "/plugin-only/" + CONFIG_PLUGIN_NAME, "");
        front_end::make_dirs(base + "/broken");
        write_file(base + "/broken/" + CONFIG_PLUGIN_NAME, "");
        for (const char *tool : {"ar", "nm"}) {
            write_file(base + "/broken/" + tool, "#!/nonexistent/interpreter\n", 0755);
            front_end::make_dirs(base + "/dirs/" + CONFIG_TARGET + "-" + tool);
        }
        front_end::make_dirs(base + "/empty");
    }

    // An installation holding the front-ends; with its plug-in and tools
    // when populated, else with neither the tool nor the plug-in folder.
    front_end::Installation install(const std::string &root, bool populated)
    {
        front_end::Installation inst = front_end::make_installation(root);
        front_end::copy_file(VORN_AR_PATH, inst.bin + "/vorn-ar", 0755);
        front_end::copy_file(VORN_NM_PATH, inst.bin + "/vorn-nm", 0755);
        if (populated) {
            write_file(inst.libexec_dir + "/" + CONFIG_PLUGIN_NAME, "");
            front_end::copy_file(FAKE_TOOL_PATH, inst.tool_dir + "/ar", 0755);
            front_end::copy_file(FAKE_TOOL_PATH, inst.tool_dir + "/nm", 0755);
        } else {
            EXPECT_EQ(run_shell("rm -rf -- '" + inst.tool_dir + "' '" + inst.libexec_dir + "'"), 0);
        }
        return inst;
    }

    Values values(const front_end::Installation &inst) const
    {
        const std::string target = CONFIG_TARGET;
        const std::string versioned = target + "/" + CONFIG_VERSION + "/";
        const std::string tool_dir_tail = versioned + CONFIG_TOOLDIR_UP + target + "/bin/";
        std::string tool_dir_entry = inst.searched_tool_dir;
        tool_dir_entry.pop_back();
        return {
            {"FULL", base + "/full"},
            {"PLUGIN_ONLY", base + "/plugin-only"},
            {"BROKEN", base + "/broken"},
            {"EMPTY", base + "/empty"},
            {"DIRS", base + "/dirs"},
            {"BIN", inst.bin},
            {"LIBDIR", strip_tail(inst.searched_tool_dir, tool_dir_tail)},
            {"LIBEXECDIR", strip_tail(inst.searched_libexec_dir, versioned)},
            {"TOOLDIR_ENTRY", tool_dir_entry},
            {"TOOLDIR", inst.searched_tool_dir},
            {"PLUGDIR", inst.searched_libexec_dir},
            {"CONFIGURED_LIBDIR", CONFIG_LIBDIR},
            {"CONFIGURED_LIBEXECDIR", CONFIG_LIBEXECDIR},
            {"TARGET", CONFIG_TARGET},
            {"VERSION", CONFIG_VERSION},
            {"VORN", VORN_VERSION},
            {"PLUGIN", CONFIG_PLUGIN_NAME},
            {"ENOENT", std::strerror(ENOENT)},
        };
    }

    static std::string strip_tail(const std::string &path, const std::string &tail)
    {
        EXPECT_GE(path.size(), tail.size());
        EXPECT_EQ(path.substr(path.size() - std::min(path.size(), tail.size())), tail) << path;
        return path.substr(0, path.size() - std::min(path.size(), tail.size()));
    }

    ScopedTempDir tmp;
    const std::string base = front_end::canonical_path(tmp.path());
    const std::string record = base + "/record";
};

// Standard error begins with this line whenever the trace is on.
constexpr char HEADER[] = "{NAME}: vorn {VORN}, target {TARGET}, version {VERSION}\n";

// {FOLDERS} in a trace: the installation's folders worked out, relocated,
// and the two entries made of them.
constexpr char FOLDERS[] =
    "{NAME}: library folder '{LIBDIR}' (relocated from '{CONFIGURED_LIBDIR}')\n"
    "{NAME}: libexec folder '{LIBEXECDIR}' (relocated from '{CONFIGURED_LIBEXECDIR}')\n"
    "Convert string '{TOOLDIR_ENTRY}' into prefixes, separator = ':'\n"
    "  - add prefix: {TOOLDIR}\n"
    "Convert string '{PLUGDIR}' into prefixes, separator = ':'\n"
    "  - add prefix: {PLUGDIR}\n";

// {INSTALLED_RUN}: the folders, then vorn-nm x finding the plug-in in the
// libexec folder and nm in the tool folder, and the run.
constexpr char INSTALLED_RUN[] =
    "{FOLDERS}"
    "Looking for '{PLUGIN}'\n"
    "{NAME}: candidate '{TOOLDIR}{PLUGIN}': {ENOENT}\n"
    "{NAME}: candidate '{PLUGDIR}{PLUGIN}': taken\n"
    "Looking for 'nm'\n"
    "{NAME}: candidate '{TOOLDIR}nm': taken\n"
    "{NAME}: running '{TOOLDIR}nm' '--plugin' '{PLUGDIR}{PLUGIN}' 'x'\n";

struct TraceCase {
    const char *name;
    const char *program;  // the front-end, in the installation's bin folder
    bool installed;       // the installation holds the plug-in and the tools
    const char *argv0;
    std::vector<const char *> args;
    const char *path;         // null: PATH unset
    const char *exec_prefix;  // null: VORN_EXEC_PREFIX unset
    int exit_code;
    const char *trace;  // standard error after the first line
};

const TraceCase trace_cases[] = {
    // No installation folder and no PATH is worked out for a -B folder that
    // holds both; the name is the one the program was started as.
    {"plug-in and tool in the -B folder", "vorn-nm", false, "nm-front", {"-B", "{FULL}", "a b", "", "it's"},
     "{EMPTY}", nullptr, 0,
     "Looking for '{PLUGIN}'\n"
     "{NAME}: candidate '{FULL}/{PLUGIN}': taken\n"
     "Looking for 'nm'\n"
     "{NAME}: candidate '{FULL}/nm': taken\n"
     "{NAME}: running '{FULL}/nm' '--plugin' '{FULL}/{PLUGIN}' 'a b' '' 'it'\\''s'\n"},
    {"the line run shows the dash vorn-ar adds", "vorn-ar", false, "{BIN}/vorn-ar", {"-B{FULL}", "rc", "lib x.a"},
     "{EMPTY}", nullptr, 0,
     "Looking for '{PLUGIN}'\n"
     "{NAME}: candidate '{FULL}/{PLUGIN}': taken\n"
     "Looking for 'ar'\n"
     "{NAME}: candidate '{FULL}/ar': taken\n"
     "{NAME}: running '{FULL}/ar' '--plugin' '{FULL}/{PLUGIN}' '-rc' 'lib x.a'\n"},
    {"plug-in missing", "vorn-nm", false, "{BIN}/vorn-nm", {"-B", "{EMPTY}", "x"}, "{EMPTY}", nullptr, 1,
     "Looking for '{PLUGIN}'\n"
     "{NAME}: candidate '{EMPTY}/{PLUGIN}': {ENOENT}\n"
     "{NAME}: program file '{BIN}/vorn-nm' (from the first argument)\n"
     "{FOLDERS}"
     "Looking for '{PLUGIN}'\n"
     "{NAME}: candidate '{TOOLDIR}{PLUGIN}': {ENOENT}\n"
     "{NAME}: candidate '{PLUGDIR}{PLUGIN}': {ENOENT}\n"
     "{NAME}: Cannot find plugin '{PLUGIN}'\n"},
    // The installation is reached only for the tool, PATH only for the
    // target-prefixed name.
    {"tool missing", "vorn-nm", false, "{BIN}/vorn-nm", {"-B", "{PLUGIN_ONLY}", "x"}, "{EMPTY}:{DIRS}", nullptr, 1,
     "Looking for '{PLUGIN}'\n"
     "{NAME}: candidate '{PLUGIN_ONLY}/{PLUGIN}': taken\n"
     "Looking for 'nm'\n"
     "{NAME}: candidate '{PLUGIN_ONLY}/nm': {ENOENT}\n"
     "{NAME}: program file '{BIN}/vorn-nm' (from the first argument)\n"
     "{FOLDERS}"
     "Looking for 'nm'\n"
     "{NAME}: candidate '{TOOLDIR}nm': {ENOENT}\n"
     "{NAME}: candidate '{PLUGDIR}nm': {ENOENT}\n"
     "Looking for '{TARGET}-nm'\n"
     "{NAME}: candidate '{PLUGIN_ONLY}/{TARGET}-nm': {ENOENT}\n"
     "Convert string '{EMPTY}:{DIRS}' into prefixes, separator = ':'\n"
     "  - add prefix: {EMPTY}/\n"
     "  - add prefix: {DIRS}/\n"
     "Looking for '{TARGET}-nm'\n"
     "{NAME}: candidate '{EMPTY}/{TARGET}-nm': {ENOENT}\n"
     "{NAME}: candidate '{DIRS}/{TARGET}-nm': a folder\n"
     "{NAME}: Cannot find binary '{TARGET}-nm'\n"},
    {"tool that exec refuses", "vorn-nm", false, "{BIN}/vorn-nm", {"-B", "{BROKEN}", "x"}, "{EMPTY}", nullptr, 1,
     "Looking for '{PLUGIN}'\n"
     "{NAME}: candidate '{BROKEN}/{PLUGIN}': taken\n"
     "Looking for 'nm'\n"
     "{NAME}: candidate '{BROKEN}/nm': taken\n"
     "{NAME}: running '{BROKEN}/nm' '--plugin' '{BROKEN}/{PLUGIN}' 'x'\n"
     "Error running {BROKEN}/nm: execvp\n"
     "{NAME}: execvp: {ENOENT}\n"},
    {"moved installation, by its path", "vorn-nm", true, "{BIN}/vorn-nm", {"x"}, "{EMPTY}", nullptr, 0,
     "{NAME}: program file '{BIN}/vorn-nm' (from the first argument)\n"
     "{INSTALLED_RUN}"},
    {"moved installation, by bare name along PATH", "vorn-nm", true, "vorn-nm", {"x"}, "{EMPTY}:{BIN}", nullptr, 0,
     "{NAME}: program file '{BIN}/vorn-nm' (found along PATH)\n"
     "{INSTALLED_RUN}"},
    {"moved installation, through VORN_EXEC_PREFIX", "vorn-nm", true, "/nowhere/vorn-nm", {"x"}, "{EMPTY}",
     "{BIN}/", 0,
     "{NAME}: program file '{BIN}/vorn-nm' (from VORN_EXEC_PREFIX)\n"
     "{INSTALLED_RUN}"},
    {"another name, PATH unset", "vorn-nm", true, "nonesuch", {"x"}, nullptr, nullptr, 0,
     "{NAME}: program path 'nonesuch' names no file outside the working directory\n"
     "{NAME}: program file '{BIN}/vorn-nm' (the platform's record of the running program)\n"
     "{INSTALLED_RUN}"},
    {"another name, PATH without it", "vorn-nm", true, "nonesuch", {"x"}, "{EMPTY}:{DIRS}", nullptr, 0,
     "{NAME}: program path 'nonesuch' names no file outside the working directory\n"
     "{NAME}: program file '{BIN}/vorn-nm' (the platform's record of the running program)\n"
     "{INSTALLED_RUN}"},
    {"absolute name that names no file", "vorn-nm", true, "/nowhere/bin/vorn-nm", {"x"}, "{EMPTY}", nullptr, 0,
     "{NAME}: program path '/nowhere/bin/vorn-nm' names no file outside the working directory\n"
     "{NAME}: program file '{BIN}/vorn-nm' (the platform's record of the running program)\n"
     "{INSTALLED_RUN}"},
    // An absolute path from VORN_EXEC_PREFIX is used though no file is there.
    {"VORN_EXEC_PREFIX whose joined name is no file", "vorn-nm", true, "/nowhere/vorn-nm", {"x"}, "{EMPTY}",
     "{BIN}/pre-", 0,
     "{NAME}: program file '{BIN}/pre-vorn-nm' (from VORN_EXEC_PREFIX)\n"
     "{INSTALLED_RUN}"},
    {"empty VORN_EXEC_PREFIX, PATH without the program", "vorn-nm", true, "/nowhere/vorn-nm", {"x"}, "{EMPTY}", "",
     0,
     "{NAME}: program path 'vorn-nm' names no file outside the working directory\n"
     "{NAME}: program file '{BIN}/vorn-nm' (the platform's record of the running program)\n"
     "{INSTALLED_RUN}"},
};

// The whole of standard error is compared: a line too many is as wrong as
// one missing.  Any non-empty value switches the trace on, "0" as well.
TEST_F(TraceTest, TellsWhereItLookedAndWhatItRan)
{
    const front_end::Installation bare = install(base + "/bare", false);
    const front_end::Installation full = install(base + "/full-install", true);
    for (const TraceCase &c : trace_cases) {
        for (const char *setting : {"1", "0"}) {
            SCOPED_TRACE(std::string(c.name) + ", VORN_TRACE=" + setting);
            const front_end::Installation &inst = c.installed ? full : bare;
            Values vals = values(inst);
            Invocation inv;
            inv.executable = inst.bin + "/" + c.program;
            inv.argv = {front_end::expand(c.argv0, vals)};
            for (const char *arg : c.args)
                inv.argv.push_back(front_end::expand(arg, vals));
            inv.env = {std::string("VORN_TRACE=") + setting, "FAKE_TOOL_RECORD=" + record};
            if (c.path != nullptr)
                inv.env.push_back("PATH=" + front_end::expand(c.path, vals));
            if (c.exec_prefix != nullptr)
                inv.env.push_back("VORN_EXEC_PREFIX=" + front_end::expand(c.exec_prefix, vals));
            inv.cwd = base + "/empty";
            std::remove(record.c_str());
            Outcome outcome = front_end::run(inv);

            vals.emplace_back("NAME", inv.argv[0]);
            const std::string trace = front_end::expand(
                front_end::expand(std::string(HEADER) + c.trace, {{"INSTALLED_RUN", INSTALLED_RUN}}),
                {{"FOLDERS", FOLDERS}});
            EXPECT_EQ(outcome.err, front_end::expand(trace, vals));
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(front_end::exit_code(outcome), c.exit_code) << "raw status " << outcome.status;
            EXPECT_EQ(file_exists(record), c.exit_code == 0) << "whether the tool ran";
        }
    }
}

struct QuietCase {
    const char *name;
    std::vector<const char *> args;  // after the program's path
    const char *err;                 // without the trace
    int exit_code;
    std::vector<const char *> tool_argv;  // empty: the tool must not run
};

const QuietCase quiet_cases[] = {
    {"success", {"-B", "{FULL}", "rc", "a b", ""}, "", 0,
     {"{FULL}/ar", "--plugin", "{FULL}/{PLUGIN}", "-rc", "a b", ""}},
    {"plug-in missing", {"-B", "{EMPTY}", "rc"}, "{NAME}: Cannot find plugin '{PLUGIN}'\n", 1, {}},
};

// An empty VORN_TRACE is no VORN_TRACE: the run is the same, to the byte,
// in what it prints, how it ends and what the tool was given.
TEST_F(TraceTest, UnsetOrEmptyChangesNothing)
{
    const front_end::Installation bare = install(base + "/bare", false);
    const Values vals = values(bare);
    for (const QuietCase &c : quiet_cases) {
        SCOPED_TRACE(c.name);
        Invocation inv;
        inv.executable = bare.bin + "/vorn-ar";
        inv.argv = {inv.executable};
        for (const char *arg : c.args)
            inv.argv.push_back(front_end::expand(arg, vals));
        inv.env = {"PATH=" + base + "/empty", "FAKE_TOOL_RECORD=" + record};
        inv.cwd = base + "/empty";

        std::remove(record.c_str());
        const Outcome unset = front_end::run(inv);
        const auto unset_records = front_end::read_records(record);
        Values named = vals;
        named.emplace_back("NAME", inv.executable);
        EXPECT_EQ(unset.err, front_end::expand(c.err, named));
        EXPECT_EQ(front_end::exit_code(unset), c.exit_code);
        std::vector<std::vector<std::string>> expected_records;
        if (!c.tool_argv.empty()) {
            expected_records.emplace_back();
            for (const char *arg : c.tool_argv)
                expected_records.back().push_back(front_end::expand(arg, vals));
        }
        EXPECT_EQ(unset_records, expected_records);

        inv.env.push_back("VORN_TRACE=");
        std::remove(record.c_str());
        const Outcome empty = front_end::run(inv);
        EXPECT_EQ(empty.err, unset.err);
        EXPECT_EQ(empty.out, unset.out);
        EXPECT_EQ(empty.status, unset.status);
        EXPECT_EQ(front_end::read_records(record), unset_records);
    }
}

// Names with bytes of every kind: the -B folder, which holds the plug-in
// alone, has a newline, a tab, a quote, a backslash, 0x01 and a non-ASCII
// byte; the moved installation a newline, a tab, 0x01 and a non-ASCII
// byte; the program's name, which begins every line and names no file, a
// newline; each argument one such byte.  Each entry is still one line, the
// lines written are printable ASCII (the lookup library's own lines too,
// through the front-end's quoting), each name is quoted as documented, and
// the shell reads the command line back as the vector the tool got.
TEST_F(TraceTest, QuotesEveryName)
{
    const std::string odd_dir = base + "/w\nx\ty'z\\" "\x01" "\xe9";
    const std::string odd_quoted = base + "/w\\nx\\ty\\'z\\\\\\x01\\xe9";
    ASSERT_EQ(mkdir(odd_dir.c_str(), 0755), 0) << std::strerror(errno);
    write_file(odd_dir + "/" + CONFIG_PLUGIN_NAME, "");
    const std::string root = base + "/i\n\t" "\x01" "\xe9";
    const std::string root_quoted = base + "/i\\n\\t\\x01\\xe9";
    const front_end::Installation inst = install(root, true);
    const Values vals = values(inst);
    auto value = [&](const char *key) { return front_end::expand(std::string("{") + key + "}", vals); };
    // A path below the installation, in the $'...' form its root needs.
    auto below_root = [&](const std::string &path) {
        EXPECT_EQ(path.compare(0, root.size(), root), 0) << path;
        return "$'" + root_quoted + path.substr(root.size()) + "'";
    };

    Invocation inv;
    inv.executable = inst.bin + "/vorn-nm";
    inv.argv = {"/nowhere/n\nm", "-B", odd_dir, "a\nb", "tab\there", "it's", "\x01", "caf\xc3\xa9", "back\\slash", ""};
    inv.env = {"VORN_TRACE=1", "FAKE_TOOL_RECORD=" + record, "PATH=" + base + "/empty"};
    inv.cwd = base + "/empty";
    const Outcome outcome = front_end::run(inv);
    EXPECT_EQ(front_end::exit_code(outcome), 0) << outcome.err;

    const std::string name = "$'/nowhere/n\\nm': ";
    const std::string tool = below_root(value("TOOLDIR") + "nm");
    const std::string command_line = tool + " '--plugin' $'" + odd_quoted + "/" + CONFIG_PLUGIN_NAME +
                                     "' $'a\\nb' $'tab\\there' 'it'\\''s' $'\\x01' $'caf\\xc3\\xa9' 'back\\slash' ''";
    const std::vector<std::string> expected = {
        name + "vorn " + VORN_VERSION + ", target " + CONFIG_TARGET + ", version " + CONFIG_VERSION,
        std::string("Looking for '") + CONFIG_PLUGIN_NAME + "'",
        name + "candidate $'" + odd_quoted + "/" + CONFIG_PLUGIN_NAME + "': taken",
        "Looking for 'nm'",
        name + "candidate $'" + odd_quoted + "/nm': " + value("ENOENT"),
        name + "program path $'/nowhere/n\\nm' names no file outside the working directory",
        name + "program file " + below_root(inst.bin + "/vorn-nm") + " (the platform's record of the running program)",
        name + "library folder " + below_root(value("LIBDIR")) + " (relocated from '" + CONFIG_LIBDIR + "')",
        name + "libexec folder " + below_root(value("LIBEXECDIR")) + " (relocated from '" + CONFIG_LIBEXECDIR + "')",
        "Convert string " + below_root(value("TOOLDIR_ENTRY")) + " into prefixes, separator = ':'",
        "  - add prefix: " + below_root(value("TOOLDIR")),
        "Convert string " + below_root(value("PLUGDIR")) + " into prefixes, separator = ':'",
        "  - add prefix: " + below_root(value("PLUGDIR")),
        "Looking for 'nm'",
        name + "candidate " + tool + ": taken",
        name + "running " + command_line,
    };
    // The pieces of text that each end in the terminator.
    auto pieces = [](const std::string &text, char terminator) {
        std::vector<std::string> result;
        for (std::size_t at = 0, end; (end = text.find(terminator, at)) != std::string::npos; at = end + 1)
            result.push_back(text.substr(at, end - at));
        return result;
    };
    const std::vector<std::string> lines = pieces(outcome.err, '\n');
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(!outcome.err.empty() && outcome.err.back() == '\n') << "the last line is unended";
    for (const std::string &line : lines) {
        if (line.compare(0, name.size(), name) != 0)
            continue;
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << line;
    }

    const std::string bash = front_end::host_program("bash");
    const auto records = front_end::read_records(record);
    ASSERT_EQ(records.size(), 1u);
    if (bash.empty()) {
        std::printf("bash missing: the command line was not read back\n");
        return;
    }
    write_file(base + "/read-back", "printf '%s\\0' " + command_line + "\n");
    ASSERT_EQ(run_shell("'" + bash + "' '" + base + "/read-back' > '" + base + "/words'"), 0);
    EXPECT_EQ(pieces(read_file(base + "/words"), '\0'), records[0]);
}

}  // namespace
