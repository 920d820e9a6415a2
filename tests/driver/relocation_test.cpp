// SPDX-License-Identifier: BSD-2-Clause
// A whole installation moved to a new root: the programs, copied into its
// bin folder, find the plug-in and the tool of that installation however
// they are started.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

// How a program is started.  {ROOT} is the moved installation (canonical),
// {BIN} its programs' folder as a path below {ROOT}, {LINKS} a folder of
// symbolic links to its programs, {OTHER} the programs' folder of another
// installation, which lacks the plug-in, {EMPTY} a folder with nothing in
// it, {LONG} a PATH prefix of more than 4031 bytes of missing folders,
// {NAME} the program's file name, {BARE} the programs' folder of a third
// installation, complete but for its front-ends.  An absolute path joined
// from VORN_EXEC_PREFIX is relocated from whether or not it names a file;
// any other program path that names no file is never relocated from: the
// platform's record of the running program ({LINKS} resolved to
// {ROOT}/{BIN}) takes its place.
enum class Found { none, moved, bare };

struct Case {
    const char *name;
    const char *executable;
    const char *argv0;
    const char *path;
    const char *exec_prefix;  // null: VORN_EXEC_PREFIX unset
    const char *cwd;
    Found found;  // which installation's plug-in and tool the run must use
};

const Case cases[] = {
    {"full path", "{ROOT}/{BIN}/{NAME}", "{ROOT}/{BIN}/{NAME}", "{EMPTY}", nullptr, "{EMPTY}", Found::moved},
    {"relative path", "{ROOT}/{BIN}/{NAME}", "{BIN}/{NAME}", "{EMPTY}", nullptr, "{ROOT}", Found::moved},
    {"symbolic link from another folder", "{LINKS}/{NAME}", "{LINKS}/{NAME}", "{EMPTY}", nullptr, "{EMPTY}",
     Found::moved},
    {"bare name along PATH", "{ROOT}/{BIN}/{NAME}", "{NAME}", "{EMPTY}::{ROOT}/{BIN}", nullptr, "{EMPTY}",
     Found::moved},
    {"bare name along PATH to a link", "{LINKS}/{NAME}", "{NAME}", "{EMPTY}:{LINKS}", nullptr, "{EMPTY}",
     Found::moved},
    {"bare name after a long PATH", "{ROOT}/{BIN}/{NAME}", "{NAME}", "{LONG}:{ROOT}/{BIN}", nullptr, "{EMPTY}",
     Found::moved},
    {"exec prefix", "{LINKS}/{NAME}", "/nowhere/{NAME}", "{EMPTY}", "{ROOT}/{BIN}/", "{EMPTY}", Found::moved},
    {"empty exec prefix searches PATH", "{LINKS}/{NAME}", "/nowhere/{NAME}", "{EMPTY}:{ROOT}/{BIN}", "", "{EMPTY}",
     Found::moved},
    {"empty exec prefix without the program along PATH", "{LINKS}/{NAME}", "/nowhere/{NAME}", "{EMPTY}", "",
     "{EMPTY}", Found::moved},
    {"exec prefix wins over the program name", "{ROOT}/{BIN}/{NAME}", "{ROOT}/{BIN}/{NAME}", "{EMPTY}", "{OTHER}/",
     "{EMPTY}", Found::none},
    {"absolute name that names no file", "{LINKS}/{NAME}", "/nowhere/bin/{NAME}", "{EMPTY}", nullptr, "{EMPTY}",
     Found::moved},
    // An exec prefix names the installation, not the program's file.
    {"exec prefix whose joined name is no file", "{LINKS}/{NAME}", "{OTHER}/{NAME}", "{EMPTY}", "{ROOT}/{BIN}/pre-",
     "{EMPTY}", Found::moved},
    {"exec prefix of a folder with no front-end", "{LINKS}/{NAME}", "{OTHER}/{NAME}", "{EMPTY}", "{BARE}/",
     "{EMPTY}", Found::bare},
    {"exec prefix of a folder outside any installation", "{LINKS}/{NAME}", "{LINKS}/{NAME}", "{EMPTY}",
     "{EMPTY}/", "{EMPTY}", Found::none},
    {"relative exec prefix", "{OTHER}/{NAME}", "{OTHER}/{NAME}", "{EMPTY}", "{BIN}/", "{ROOT}", Found::moved},
    {"relative exec prefix that names no file", "{LINKS}/{NAME}", "{OTHER}/{NAME}", "{EMPTY}", "nowhere/",
     "{ROOT}", Found::moved},
};

TEST(RelocationTest, MovedInstallationIsFound)
{
    ScopedTempDir tmp;
    const std::string base = front_end::canonical_path(tmp.path());
    front_end::Installation inst = front_end::make_installation(base + "/root");
    const std::string links = base + "/links";
    const std::string empty = base + "/empty";
    const std::string record = base + "/record";
    front_end::make_dirs(links);
    front_end::make_dirs(empty);
    std::string long_path;
    while (long_path.size() <= 4100)
        long_path += base + "/missing-folder-" + std::to_string(long_path.size()) + ":";
    long_path.pop_back();
    write_file(inst.libexec_dir + "/" + CONFIG_PLUGIN_NAME, "");
    front_end::copy_file(VORN_AR_PATH, inst.bin + "/vorn-ar", 0755);
    front_end::copy_file(VORN_NM_PATH, inst.bin + "/vorn-nm", 0755);
    front_end::copy_file(FAKE_TOOL_PATH, inst.tool_dir + "/ar", 0755);
    front_end::copy_file(FAKE_TOOL_PATH, inst.tool_dir + "/nm", 0755);
    front_end::make_symlink(inst.bin + "/vorn-ar", links + "/vorn-ar");
    front_end::make_symlink(inst.bin + "/vorn-nm", links + "/vorn-nm");
    const front_end::Installation other = front_end::make_installation(base + "/other");
    front_end::copy_file(VORN_AR_PATH, other.bin + "/vorn-ar", 0755);
    front_end::copy_file(VORN_NM_PATH, other.bin + "/vorn-nm", 0755);
    const front_end::Installation bare = front_end::make_installation(base + "/bare");
    write_file(bare.libexec_dir + "/" + CONFIG_PLUGIN_NAME, "");
    front_end::copy_file(FAKE_TOOL_PATH, bare.tool_dir + "/ar", 0755);
    front_end::copy_file(FAKE_TOOL_PATH, bare.tool_dir + "/nm", 0755);

    for (const Case &c : cases) {
        for (const char *name : {"vorn-ar", "vorn-nm"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + name);
            std::vector<std::pair<std::string, std::string>> values = {
                {"ROOT", inst.root}, {"BIN", inst.bin_from_root}, {"LINKS", links}, {"OTHER", other.bin},
                {"EMPTY", empty}, {"LONG", long_path}, {"NAME", name}, {"BARE", bare.bin}};
            front_end::Invocation inv;
            inv.executable = front_end::expand(c.executable, values);
            inv.argv = {front_end::expand(c.argv0, values), "x"};
            inv.env = {"PATH=" + front_end::expand(c.path, values), "FAKE_TOOL_RECORD=" + record};
            if (c.exec_prefix != nullptr)
                inv.env.push_back("VORN_EXEC_PREFIX=" + front_end::expand(c.exec_prefix, values));
            inv.cwd = front_end::expand(c.cwd, values);
            front_end::Outcome outcome = front_end::run(inv);

            if (c.found == Found::none) {
                EXPECT_EQ(front_end::exit_code(outcome), 1);
                EXPECT_EQ(outcome.err, inv.argv[0] + ": Cannot find plugin '" + CONFIG_PLUGIN_NAME + "'\n");
                EXPECT_FALSE(file_exists(record));
                continue;
            }
            const std::string tool = std::string(name).substr(5);
            EXPECT_EQ(front_end::exit_code(outcome), 0);
            EXPECT_EQ(outcome.err, "");
            const front_end::Installation &used = c.found == Found::bare ? bare : inst;
            std::vector<std::string> expected = {used.searched_tool_dir + tool, "--plugin",
                                                 used.searched_libexec_dir + CONFIG_PLUGIN_NAME,
                                                 tool == "ar" ? "-x" : "x"};
            EXPECT_EQ(front_end::read_records(record), std::vector<std::vector<std::string>>{expected});
            std::remove(record.c_str());
        }
    }
}

}  // namespace
