// SPDX-License-Identifier: BSD-2-Clause
// A link to a front-end under its tool's name, in any folder the tool is
// looked for in, is passed over: the front-end never runs itself, and the
// real tool behind the link is found.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

// Where a link to the front-end lies, under which name.  The plug-in is in
// the -B folder alone, so that a front-end that did run itself would stop
// one level down, its inner run finding no plug-in.
enum class LinkIn { path, search_prefix, tool_folder };

struct Case {
    const char *name;
    LinkIn link_in;
    bool prefixed;           // the link has the target-prefixed name
    bool hard_link;          // a hard link rather than a symbolic one
    bool real_tool_on_path;  // the fake tool, target-prefixed, later in PATH
};

const Case cases[] = {
    {"first in PATH", LinkIn::path, true, false, true},
    {"first in PATH, nothing else", LinkIn::path, true, false, false},
    {"hard link first in PATH", LinkIn::path, true, true, true},
    {"bare name in the -B folder", LinkIn::search_prefix, false, false, true},
    {"prefixed name in the -B folder", LinkIn::search_prefix, true, false, true},
    {"bare name in the -B folder, nothing else", LinkIn::search_prefix, false, false, false},
    {"the installation's tool folder", LinkIn::tool_folder, false, false, true},
};

TEST(SelfAsToolTest, FrontEndIsNeverItsOwnTool)
{
    ScopedTempDir tmp;
    const std::string base = front_end::canonical_path(tmp.path());
    const front_end::Installation inst = front_end::make_installation(base + "/root");
    const std::string search = base + "/b";
    const std::string links = base + "/links";
    const std::string real = base + "/real";
    const std::string record = base + "/record";
    front_end::make_dirs(search);
    front_end::make_dirs(links);
    front_end::make_dirs(real);
    write_file(search + "/" + CONFIG_PLUGIN_NAME, "");

    for (const Case &c : cases) {
        for (const std::string name : {"vorn-ar", "vorn-nm"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + name);
            const std::string tool = name.substr(5);
            const std::string prefixed = std::string(CONFIG_TARGET) + "-" + tool;
            const std::string program = inst.bin + "/" + name;
            front_end::copy_file(name == "vorn-ar" ? VORN_AR_PATH : VORN_NM_PATH, program, 0755);
            const std::string folder = c.link_in == LinkIn::path            ? links
                                       : c.link_in == LinkIn::search_prefix ? search
                                                                            : inst.tool_dir;
            const std::string link = folder + "/" + (c.prefixed ? prefixed : tool);
            if (c.hard_link)
                ASSERT_EQ(::link(program.c_str(), link.c_str()), 0) << link;
            else
                front_end::make_symlink(program, link);
            if (c.real_tool_on_path)
                front_end::copy_file(FAKE_TOOL_PATH, real + "/" + prefixed, 0755);

            front_end::Invocation inv;
            inv.executable = program;
            inv.argv = {program, "-B" + search, "x"};
            inv.env = {"PATH=" + links + ":" + real, "FAKE_TOOL_RECORD=" + record};
            front_end::Outcome outcome = front_end::run(inv);

            if (c.real_tool_on_path) {
                EXPECT_EQ(front_end::exit_code(outcome), 0);
                EXPECT_EQ(outcome.err, "");
                const std::vector<std::string> expected = {real + "/" + prefixed, "--plugin",
                                                           search + "/" + CONFIG_PLUGIN_NAME,
                                                           tool == "ar" ? "-x" : "x"};
                EXPECT_EQ(front_end::read_records(record), std::vector<std::vector<std::string>>{expected});
            } else {
                EXPECT_EQ(front_end::exit_code(outcome), 1);
                EXPECT_EQ(outcome.err, program + ": Cannot find binary '" + prefixed + "'\n");
                EXPECT_FALSE(file_exists(record));
            }
            std::remove(record.c_str());
            std::remove(link.c_str());
            std::remove((real + "/" + prefixed).c_str());
        }
    }
}

// The trace names the candidate it passed over, and why.
TEST(SelfAsToolTest, TraceTellsTheFrontEndWasPassedOver)
{
    ScopedTempDir tmp;
    const std::string base = front_end::canonical_path(tmp.path());
    const std::string search = base + "/b";
    front_end::make_dirs(search);
    write_file(search + "/" + CONFIG_PLUGIN_NAME, "");
    front_end::make_symlink(VORN_AR_PATH, search + "/ar");

    front_end::Invocation inv;
    inv.executable = VORN_AR_PATH;
    inv.argv = {"vorn-ar", "-B" + search, "t"};
    inv.env = {"PATH=" + base + "/nowhere", "VORN_TRACE=1"};
    front_end::Outcome outcome = front_end::run(inv);

    EXPECT_EQ(front_end::exit_code(outcome), 1);
    EXPECT_NE(outcome.err.find("vorn-ar: candidate '" + search + "/ar': the front-end itself, passed over\n"),
              std::string::npos)
        << outcome.err;
}

}  // namespace
