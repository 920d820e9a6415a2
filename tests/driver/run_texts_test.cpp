// SPDX-License-Identifier: BSD-2-Clause
// The texts a run makes (the program's path and file, the relocated
// folders and the installation's entries, the plug-in and the tool found,
// the dashed first argument, the tool's vector) at the longest each room
// of the front-end allows, all in one run where they can be, and past
// their rooms: the tool gets the same exact vector either way.  A run of
// texts that fit their rooms allocates nothing; one past them takes the
// heap.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"
#include "driver/front_end_harness.h"
#include "driver/installation.h"
#include "vorn_config.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;

// A path of exactly length bytes that begins with base: base, then
// components of at most 100 bytes.  The folders are made when make is set.
std::string path_of_length(const std::string &base, std::size_t length, bool make)
{
    std::string path = base;
    while (length - path.size() > 101) {
        std::size_t component = std::min<std::size_t>(100, length - path.size() - 3);
        path += '/';
        path.append(component, 'd');
    }
    path += '/';
    path.append(length - path.size(), 'd');
    if (make)
        front_end::make_dirs(path);
    return path;
}

// The same folder spelled at least length bytes long, with "./" steps.
std::string spelled_longer(const std::string &folder, std::size_t length)
{
    std::string path = folder;
    while (path.size() < length)
        path += "/.";
    return path;
}

// How much a run may allocate.
enum class Heap {
    nothing,   // every text fits its room
    some,      // a text past its room takes a block of its own
    uncounted  // lookups of candidates past PATH_MAX take blocks as well
};

struct Case;
void with_user_arguments(Case &c, std::size_t count, std::size_t option_elements);

struct Case {
    const char *title;
    std::string program;               // executable and, unless argv0 is set, argv[0]'s folder
    std::string argv0;                 // empty: "vorn-ar"
    std::vector<std::string> args;     // after the program name
    std::vector<std::string> env;      // besides FAKE_TOOL_RECORD; PATH=/nonexistent unless given
    std::vector<std::string> expected;  // the tool's vector
    std::vector<std::string> traced;   // lines the trace must hold, after "<argv[0]>: "
    Heap heap;
};

// Gives the case count user arguments in all, the option's elements aside,
// by adding "x.o"s, which the vector gets as well.
void with_user_arguments(Case &c, std::size_t count, std::size_t option_elements)
{
    std::size_t more = count - (c.args.size() - option_elements);
    c.args.resize(c.args.size() + more, "x.o");
    c.expected.resize(c.expected.size() + more, "x.o");
}

// The tool's vector is the program name's and the user arguments' pointers
// and four more: this many user arguments fill its room.
constexpr std::size_t USER_ARGUMENTS_IN_VECTOR_ROOM = VECTOR_ROOM - 5;

class RunTextsTest : public front_end::FrontEndTest {
protected:
    const std::string report = root + "/report";
    const std::string plugin_name = CONFIG_PLUGIN_NAME;
    const std::string prefixed_ar = std::string(CONFIG_TARGET) + "-ar";
    front_end::Installation inst = front_end::make_installation(root + "/inst");
    // The -B folder g holds the plug-in and the tool under its prefixed
    // name only: the bare name's lookup goes on to the installation, which
    // is then worked out, and comes back to g.
    const std::string g = root + "/g";

    void SetUp() override
    {
        FrontEndTest::SetUp();
        front_end::make_dirs(g);
        write_file(g + "/" + plugin_name, "");
        front_end::make_symlink(FAKE_TOOL_PATH, g + "/" + prefixed_ar);
        front_end::copy_file(SWEPT_AR_PATH, inst.bin + "/vorn-ar", 0755);
        write_file(inst.libexec_dir + "/" + plugin_name, "");
        front_end::make_symlink(FAKE_TOOL_PATH, inst.tool_dir + "/ar");
    }

    Invocation invocation(const Case &c) const
    {
        Invocation inv;
        inv.executable = c.program;
        inv.argv = {c.argv0.empty() ? "vorn-ar" : c.argv0};
        inv.argv.insert(inv.argv.end(), c.args.begin(), c.args.end());
        inv.env = c.env;
        bool path_given = false;
        for (const std::string &entry : c.env)
            path_given = path_given || entry.rfind("PATH=", 0) == 0;
        if (!path_given)
            inv.env.push_back("PATH=/nonexistent");
        inv.env.push_back("FAKE_TOOL_RECORD=" + record);
        inv.cwd = root;
        return inv;
    }

    // The relocation lines of the trace for a program in bin.
    static std::vector<std::string> relocated_from(const std::string &bin)
    {
        return {"library folder '" + front_end::relocated_folder(bin, CONFIG_LIBDIR) + "' (relocated from '" +
                    CONFIG_LIBDIR + "')",
                "libexec folder '" + front_end::relocated_folder(bin, CONFIG_LIBEXECDIR) + "' (relocated from '" +
                    CONFIG_LIBEXECDIR + "')"};
    }

    // The exec prefix whose relocated folders are at most length bytes
    // long, the longer one exactly.
    static std::string exec_prefix_relocated_to(std::size_t length, const std::string &base)
    {
        std::size_t climb = std::max(front_end::relocated_folder("", CONFIG_LIBDIR).size(),
                                     front_end::relocated_folder("", CONFIG_LIBEXECDIR).size());
        return path_of_length(base, length - climb, false) + "/";
    }

    std::vector<Case> longest() const
    {
        const std::size_t most = PATH_ROOM - 1;  // a path's longest, its terminator aside
        std::vector<Case> cases;
        {
            const std::string b1 = path_of_length(root + "/b1", most - 1 - plugin_name.size(), true);
            front_end::make_fake_tool_folder(b1);
            cases.push_back({"the -B folder and the plug-in in it", SWEPT_AR_PATH, "", {"-B", b1, "t"}, {},
                             {b1 + "/ar", "--plugin", b1 + "/" + plugin_name, "-t"}, {}, Heap::nothing});
            const std::string first(most - 1, 'r');
            std::vector<Case> at_once = {{"every text of one run that can be, at once", SWEPT_AR_PATH, "",
                                          {"-B", b1, first},
                                          {},
                                          {b1 + "/ar", "--plugin", b1 + "/" + plugin_name, "-" + first},
                                          {},
                                          Heap::nothing}};
            with_user_arguments(at_once[0], USER_ARGUMENTS_IN_VECTOR_ROOM, 2);
            cases.push_back(at_once[0]);
        }
        {
            const std::string b2 = path_of_length(root + "/b2", most - 3, true);
            front_end::make_symlink(FAKE_TOOL_PATH, b2 + "/ar");
            cases.push_back({"the tool in the -B folder, the plug-in's candidate there past PATH_MAX",
                             SWEPT_AR_PATH, "", {"-B", b2, "t"}, {"VORN_EXEC_PREFIX=" + inst.bin + "/"},
                             {b2 + "/ar", "--plugin", inst.searched_libexec_dir + plugin_name, "-t"}, {},
                             Heap::uncounted});
        }
        {
            // A PATH folder's candidate is reckoned with two bytes for what
            // the folder may gain ("./" or a "/"): the longest path found
            // along PATH is a byte shorter than one found in a -B folder.
            const std::string p3 = path_of_length(root + "/p3", most - 2 - prefixed_ar.size(), true);
            front_end::make_symlink(FAKE_TOOL_PATH, p3 + "/" + prefixed_ar);
            const std::string plug = root + "/plug";
            front_end::make_dirs(plug);
            write_file(plug + "/" + plugin_name, "");
            cases.push_back({"the tool along PATH", SWEPT_AR_PATH, "", {"-B", plug, "t"}, {"PATH=" + p3},
                             {p3 + "/" + prefixed_ar, "--plugin", plug + "/" + plugin_name, "-t"}, {},
                             Heap::nothing});
        }
        const std::string key_letters(most - 1, 'r');
        cases.push_back({"the dashed first argument", SWEPT_AR_PATH, "", {"-B", dir, key_letters}, {},
                         {dir + "/ar", "--plugin", dir + "/" + plugin_name, "-" + key_letters}, {}, Heap::nothing});
        {
            Case c = {"the vector", SWEPT_AR_PATH, "", {"-B" + dir, "t"}, {},
                      {dir + "/ar", "--plugin", dir + "/" + plugin_name, "-t"}, {}, Heap::nothing};
            with_user_arguments(c, USER_ARGUMENTS_IN_VECTOR_ROOM, 1);
            cases.push_back(c);
        }
        {
            const std::string bin = path_of_length(root + "/long", most - 1 - 7, true);
            const std::string program = bin + "/vorn-ar";
            front_end::copy_file(SWEPT_AR_PATH, program, 0755);
            Case c = {"the first argument, the program's file and the relocated folders from it", program, program,
                      {"-B", g, "t"}, {}, {g + "/" + prefixed_ar, "--plugin", g + "/" + plugin_name, "-t"},
                      {"program file '" + program + "' (from the first argument)"}, Heap::uncounted};
            for (const std::string &line : relocated_from(bin))
                c.traced.push_back(line);
            cases.push_back(c);
        }
        {
            const std::string bin = path_of_length(root + "/e", most - 1 - 7, false);
            Case c = {"VORN_EXEC_PREFIX, naming no file", SWEPT_AR_PATH, "", {"-B", g, "t"},
                      {"VORN_EXEC_PREFIX=" + bin + "/"},
                      {g + "/" + prefixed_ar, "--plugin", g + "/" + plugin_name, "-t"},
                      {"program file '" + bin + "/vorn-ar' (from VORN_EXEC_PREFIX)"}, Heap::uncounted};
            for (const std::string &line : relocated_from(bin))
                c.traced.push_back(line);
            cases.push_back(c);
        }
        {
            // The exec prefix itself is past its room here.
            const std::string prefix = exec_prefix_relocated_to(FOLDER_ROOM - 1, root + "/e");
            const std::string bin = prefix.substr(0, prefix.size() - 1);
            Case c = {"the relocated folders", SWEPT_AR_PATH, "", {"-B", g, "t"}, {"VORN_EXEC_PREFIX=" + prefix},
                      {g + "/" + prefixed_ar, "--plugin", g + "/" + plugin_name, "-t"},
                      {"program file '" + prefix + "vorn-ar' (from VORN_EXEC_PREFIX)"}, Heap::uncounted};
            for (const std::string &line : relocated_from(bin))
                c.traced.push_back(line);
            cases.push_back(c);
        }
        return cases;
    }

    std::vector<Case> past_their_rooms() const
    {
        std::vector<Case> cases;
        const std::vector<std::string> installed = {inst.searched_tool_dir + "ar", "--plugin",
                                                    inst.searched_libexec_dir + plugin_name, "-t"};
        {
            Case c = {"a vector of twice its room", SWEPT_AR_PATH, "", {"-B" + dir, "t"}, {},
                      {dir + "/ar", "--plugin", dir + "/" + plugin_name, "-t"}, {}, Heap::some};
            with_user_arguments(c, 2 * VECTOR_ROOM - 4, 1);
            cases.push_back(c);
        }
        const std::string key_letters(PATH_ROOM - 1, 'r');
        cases.push_back({"a dashed first argument", SWEPT_AR_PATH, "", {"-B", dir, key_letters}, {},
                         {dir + "/ar", "--plugin", dir + "/" + plugin_name, "-" + key_letters}, {}, Heap::some});
        // Its candidates name nothing the system can reach.
        cases.push_back({"a -B folder", SWEPT_AR_PATH, "", {"-B", spelled_longer(dir, PATH_ROOM), "t"},
                         {"VORN_EXEC_PREFIX=" + inst.bin + "/"}, installed, {}, Heap::some});
        {
            // Never copied, and naming no file: the platform's record of
            // the program takes its place.
            const std::string first = path_of_length(root + "/nowhere", PATH_ROOM + 10, false) + "/vorn-ar";
            cases.push_back({"a first argument", inst.bin + "/vorn-ar", first, {"t"}, {}, installed,
                             {"program path '" + first + "' names no file outside the working directory",
                              "program file '" + inst.bin + "/vorn-ar' (the platform's record of the running program)"},
                             Heap::nothing});
        }
        {
            const std::string prefix = path_of_length(root + "/nowhere", PATH_ROOM + 10, false) + "/";
            cases.push_back({"VORN_EXEC_PREFIX", SWEPT_AR_PATH, "", {"-B", g, "t"}, {"VORN_EXEC_PREFIX=" + prefix},
                             {g + "/" + prefixed_ar, "--plugin", g + "/" + plugin_name, "-t"},
                             {"program file '" + prefix + "vorn-ar' (from VORN_EXEC_PREFIX)"}, Heap::some});
        }
        // The longer folder a byte past its room, then two: its entry too.
        for (std::size_t past : {1, 2}) {
            const std::string prefix = exec_prefix_relocated_to(FOLDER_ROOM - 1 + past, root + "/e");
            const std::string bin = prefix.substr(0, prefix.size() - 1);
            Case c = {past == 1 ? "a relocated folder" : "a relocated folder and its entry", SWEPT_AR_PATH, "",
                      {"-B", g, "t"}, {"VORN_EXEC_PREFIX=" + prefix},
                      {g + "/" + prefixed_ar, "--plugin", g + "/" + plugin_name, "-t"}, relocated_from(bin),
                      Heap::some};
            cases.push_back(c);
        }
        return cases;
    }

    // The tool ran once with the case's vector, and the trace holds the
    // case's lines.
    void expect_vector(const Case &c)
    {
        SCOPED_TRACE(c.title);
        Invocation inv = invocation(c);
        inv.env.push_back("VORN_TRACE=1");
        std::remove(record.c_str());
        Outcome outcome = front_end::run(inv);
        EXPECT_EQ(front_end::exit_code(outcome), 0) << outcome.err.substr(0, 2000);
        EXPECT_EQ(outcome.out, "");
        const std::vector<std::vector<std::string>> runs = front_end::read_records(record);
        ASSERT_EQ(runs.size(), 1u) << "the tool ran " << runs.size() << " times";
        EXPECT_EQ(runs[0].size(), c.expected.size());
        std::size_t same = 0;
        while (same < runs[0].size() && same < c.expected.size() && runs[0][same] == c.expected[same])
            ++same;
        EXPECT_TRUE(runs[0] == c.expected) << "the vector differs from element " << same << " on";
        for (const std::string &line : c.traced) {
            EXPECT_NE(outcome.err.find("\n" + inv.argv[0] + ": " + line + "\n"), std::string::npos)
                << "the trace lacks " << line;
        }
    }

    void expect_heap(const Case &c)
    {
        if (c.heap == Heap::uncounted)
            return;
        SCOPED_TRACE(c.title);
        long count = front_end::allocation_count(invocation(c), report);
        if (c.heap == Heap::nothing) {
            EXPECT_EQ(count, 0);
        } else {
            EXPECT_GE(count, 1);
        }
    }
};

TEST_F(RunTextsTest, LongestFormsReachTheToolExactly)
{
    for (const Case &c : longest())
        expect_vector(c);
}

TEST_F(RunTextsTest, LongerFormsReachTheToolExactly)
{
    for (const Case &c : past_their_rooms())
        expect_vector(c);
}

// Counted by the failing allocator, which a sanitized build cannot use.
TEST_F(RunTextsTest, AllocationCountLongestFormsFitTheirRooms)
{
#if VORN_STATIC_PROGRAMS && !FAIL_ALLOC_LINKED
    GTEST_SKIP() << "a statically linked program cannot be given a preloaded allocator";
#endif
    for (const Case &c : longest())
        expect_heap(c);
    for (const Case &c : past_their_rooms())
        expect_heap(c);
}

}  // namespace
