// SPDX-License-Identifier: BSD-2-Clause
#include "lookup/prefix_list.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/c_string.h"
#include "common/large_memory.h"
#include "common/process.h"
#include "common/scoped_temp_dir.h"

namespace {

std::vector<std::string> entries(const PrefixList &list)
{
    std::vector<std::string> result;
    for (const PrefixNode *node = list.head; node != nullptr; node = node->next)
        result.emplace_back(node->prefix);
    return result;
}

// Lists are never freed by the code under test; the tests free theirs so
// that a leak checker sees only real leaks.
struct ListHolder {
    PrefixList list{};
    ~ListHolder()
    {
        for (PrefixNode *node = list.head; node != nullptr;) {
            PrefixNode *next = node->next;
            std::free(node->prefix);
            std::free(node);
            node = next;
        }
    }
};

class PrefixListTest : public ::testing::Test {
protected:
    void SetUp() override { env.save("VORN_TEST_PREFIXES"); }
    void TearDown() override { set_lookup_trace(false); }

    ListHolder holder;
    PrefixList &list = holder.list;
    ScopedTempDir tmp;
    ScopedSetenv env;
};

TEST_F(PrefixListTest, FromStringMakesOneDirectoryPerComponent)
{
    struct Case {
        const char *string;
        std::vector<std::string> expected;
        std::size_t longest_len;
    };
    const Case cases[] = {
        {"a::b", {"a/", "./", "b/"}, 2},
        {"a::b:", {"a/", "./", "b/", "./"}, 2},
        {":a", {"./", "a/"}, 2},
        {"/", {"/"}, 1},
        {"", {"./"}, 2},
        {"usr/bin/:x//", {"usr/bin/", "x//"}, 8},
        {"/usr/local/bin", {"/usr/local/bin/"}, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.string);
        ListHolder one;
        prefixes_from_string(c.string, &one.list);
        EXPECT_EQ(entries(one.list), c.expected);
        EXPECT_EQ(one.list.longest_len, c.longest_len);
    }
}

TEST_F(PrefixListTest, FromStringAppendsBehindExistingEntries)
{
    prefix_list_append(&list, "first");
    prefixes_from_string("b:c", &list);
    EXPECT_EQ(entries(list), (std::vector<std::string>{"first", "b/", "c/"}));
    EXPECT_EQ(list.longest_len, 5u);
}

TEST_F(PrefixListTest, FromEnvironment)
{
    set_lookup_trace(true);
    unsetenv("VORN_TEST_PREFIXES");
    testing::internal::CaptureStderr();
    prefixes_from_env("VORN_TEST_PREFIXES", &list);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.longest_len, 0u);
    set_lookup_trace(false);

    setenv("VORN_TEST_PREFIXES", "", 1);
    prefixes_from_env("VORN_TEST_PREFIXES", &list);
    setenv("VORN_TEST_PREFIXES", "/p:q", 1);
    prefixes_from_env("VORN_TEST_PREFIXES", &list);
    EXPECT_EQ(entries(list), (std::vector<std::string>{"./", "/p/", "q/"}));
}

TEST_F(PrefixListTest, AddKeepsOrderCopiesAndLongestLength)
{
    prefix_list_prepend(&list, "mid");
    EXPECT_EQ(entries(list), std::vector<std::string>{"mid"});
    std::string front = "front/x";
    prefix_list_prepend(&list, front.c_str());
    front[0] = 'X';
    prefix_list_append(&list, "zz");
    prefix_list_add(&list, "0", true);
    prefix_list_add(&list, "last", false);
    EXPECT_EQ(entries(list), (std::vector<std::string>{"0", "front/x", "mid", "zz", "last"}));
    EXPECT_EQ(list.longest_len, 7u);

    ListHolder appended;
    prefix_list_append(&appended.list, "abc");
    EXPECT_EQ(entries(appended.list), std::vector<std::string>{"abc"});
    EXPECT_EQ(appended.list.longest_len, 3u);
}

TEST_F(PrefixListTest, AbsoluteNamesSkipThePrefixes)
{
    std::string file = tmp.file("f");
    write_file(file, "x", 0644);
    prefix_list_append(&list, (tmp.path() + "/").c_str());

    char *copy = find_in_prefixes(&list, file.c_str(), R_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, file.c_str());
    EXPECT_EQ(take_string(copy), file);

    // A directory is no candidate through a prefix, but an absolute one is
    // returned whenever access allows the mode.
    ASSERT_EQ(mkdir(tmp.file("d").c_str(), 0755), 0);
    EXPECT_EQ(take_string(find_in_prefixes(&list, "d", X_OK)), "(null)");
    EXPECT_EQ(take_string(find_in_prefixes(&list, tmp.file("d").c_str(), X_OK)), tmp.file("d"));

    // Absolute names are not looked up under the prefixes: "/f" is not tmp/f.
    ListHolder root_prefix;
    prefix_list_append(&root_prefix.list, tmp.path().c_str());
    EXPECT_EQ(take_string(find_in_prefixes(&root_prefix.list, "/f", R_OK)), "(null)");
    EXPECT_EQ(take_string(find_in_prefixes(&list, file.c_str(), X_OK)), "(null)");
}

TEST_F(PrefixListTest, FirstAcceptableCandidateWins)
{
    const std::string &t = tmp.path();
    for (const char *dir : {"link_dir", "dir", "no_exec", "missing", "link_file", "later", "target"})
        ASSERT_EQ(mkdir((t + "/" + dir).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t + "/dir/tool").c_str(), 0755), 0);
    ASSERT_EQ(symlink((t + "/dir").c_str(), (t + "/link_dir/tool").c_str()), 0);
    write_file(t + "/no_exec/tool", "x", 0644);
    write_file(t + "/target/tool", "x", 0755);
    ASSERT_EQ(symlink((t + "/target/tool").c_str(), (t + "/link_file/tool").c_str()), 0);
    write_file(t + "/later/tool", "x", 0755);

    for (const char *dir : {"link_dir/", "dir/", "no_exec/", "missing/", "link_file/", "later/"})
        prefix_list_append(&list, (t + "/" + dir).c_str());
    EXPECT_EQ(take_string(find_in_prefixes(&list, "tool", X_OK)), t + "/link_file/tool");
    EXPECT_EQ(take_string(find_in_prefixes(&list, "tool", R_OK)), t + "/no_exec/tool");
    EXPECT_EQ(take_string(find_in_prefixes(&list, "absent", R_OK)), "(null)");
}

TEST_F(PrefixListTest, PrefixesAreJoinedWithoutSeparator)
{
    write_file(tmp.file("abdef"), "x", 0644);
    prefix_list_append(&list, (tmp.path() + "/ab").c_str());
    EXPECT_EQ(take_string(find_in_prefixes(&list, "def", R_OK)), tmp.file("abdef"));

    // An empty prefix leaves the bare name, relative to the working directory.
    ScopedWorkingDirectory cwd;
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    ListHolder empty_prefix;
    prefix_list_append(&empty_prefix.list, "");
    EXPECT_EQ(take_string(find_in_prefixes(&empty_prefix.list, "abdef", R_OK)), "abdef");
}

TEST_F(PrefixListTest, LookupTrace)
{
    std::string file = tmp.file("f");
    write_file(file, "x", 0644);
    std::string dir = tmp.path() + "/";
    ListHolder full;
    prefix_list_append(&full.list, dir.c_str());

    struct Case {
        const PrefixList *list;
        std::string name;
        int mode;
        std::string expected_stderr;
        std::string expected_result;
    };
    const PrefixList *empty = &list;
    const Case cases[] = {
        {empty, "nm", R_OK, "Looking for 'nm'\n  - failed: no entries in prefix list\n", "(null)"},
        {empty, file, R_OK, "Looking for '" + file + "'\n  - found: absolute path\n", file},
        {empty, file, X_OK,
         "Looking for '" + file +
             "'\n  - failed to locate using absolute path\n  - failed: no entries in prefix list\n",
         "(null)"},
        {&full.list, file, X_OK, "Looking for '" + file + "'\n  - failed to locate using absolute path\n",
         "(null)"},
        {&full.list, "f", R_OK, "Looking for 'f'\n", file},
        {&full.list, "f", X_OK, "Looking for 'f'\n", "(null)"},
    };
    set_lookup_trace(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected_stderr);
        testing::internal::CaptureStderr();
        std::string result = take_string(find_in_prefixes(c.list, c.name.c_str(), c.mode));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_stderr);
        EXPECT_EQ(result, c.expected_result);
    }

    ListHolder converted;
    testing::internal::CaptureStderr();
    prefixes_from_string("a::b", &converted.list);
    prefix_list_add(&converted.list, "c", true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Convert string 'a::b' into prefixes, separator = ':'\n"
              "  - add prefix: a/\n  - add prefix: ./\n  - add prefix: b/\n");

    set_lookup_trace(false);
    testing::internal::CaptureStderr();
    prefixes_from_string("x", &converted.list);
    EXPECT_EQ(take_string(find_in_prefixes(empty, "/nonexistent", R_OK)), "(null)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A prefix of 2^31 bytes or more sizes the lookup's buffer by its whole
// length: a 32-bit length would wrap, and the buffer would be refused or
// too small for the candidate.
TEST_F(PrefixListTest, PrefixesOfTwoGigabytesAndMore)
{
#if !LARGE_MEMORY_ADDRESSABLE
    GTEST_SKIP() << LARGE_MEMORY_UNADDRESSABLE;
#else
    write_file(tmp.file("f"), "x", 0644);
    const std::string folder = tmp.path() + "/";
    struct Case {
        std::size_t length;
        const char *name;
        std::string expected;
    };
    // The long candidate names no file: the lookup goes on past it.
    const Case cases[] = {
        {std::size_t{1} << 31, "absent", "(null)"},
        {(std::size_t{1} << 32) + 5, "f", tmp.file("f")},
    };
    LargeMemoryTurn turn;
    ASSERT_EQ(turn.problem(), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // The prefix, when it is an ordinary block, and the list's copy;
        // then that copy and the lookup's buffer.
        if (std::string why = turn.shortage(2 * c.length); !why.empty())
            GTEST_SKIP() << why;
        ListHolder long_first;
        {
            LongString prefix(c.length, 'a');
            if (prefix.data() == nullptr)
                GTEST_SKIP() << "cannot allocate a prefix of " << c.length << " bytes";
            prefix_list_append(&long_first.list, prefix.data());
        }
        prefix_list_append(&long_first.list, folder.c_str());
        EXPECT_EQ(long_first.list.longest_len, c.length);
        EXPECT_EQ(take_string(find_in_prefixes(&long_first.list, c.name, R_OK)), c.expected);
    }
#endif
}

}  // namespace
