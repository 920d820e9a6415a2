// SPDX-License-Identifier: BSD-2-Clause
// The stored lists (prefix_list_*, prefixes_from_string) and the lookup
// along them, through both of its entry points: find_in_prefixes over a
// stored list, and find_in_spans over the spans that stand for the same
// entries, read where they lie, with the path built in the caller's buffer
// or, when it does not fit there, in a block of its own.
#include "lookup/prefix_list.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/c_string.h"
#include "common/large_memory.h"
#include "common/process.h"
#include "common/scoped_temp_dir.h"

namespace {

// Copies the prefixes out in list order, so a test can compare content and order in one step and
// the result does not depend on the nodes staying alive.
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
    // The braces zero the list: a null head and a longest_len of 0 are the empty state that the
    // functions under test start from.
    PrefixList list{};
    ~ListHolder()
    {
        for (PrefixNode *node = list.head; node != nullptr;) {
            // The link has to be read before the node that holds it is freed.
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
    // The trace switch names no list, so it outlives the fixture's; clearing it here also covers a
    // test that left early through a failed ASSERT.
    void TearDown() override { set_lookup_trace(false); }

    ListHolder holder;
    // A reference to the holder's list, so it must stay declared after holder, which is
    // initialised first and frees the nodes at the end.
    PrefixList &list = holder.list;
    ScopedTempDir tmp;
    ScopedSetenv env;
};

// What prefixes_from_string stores for a string, and the trace it writes,
// which trace_prefixes_of_string writes alike for a caller that reads the
// string in place; with the trace off neither writes anything.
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
        {"a:b/", {"a/", "b/"}, 2},
        {":", {"./", "./"}, 2},
        {"x::y:", {"x/", "./", "y/", "./"}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.string);
        std::string trace = std::string("Convert string '") + c.string + "' into prefixes, separator = ':'\n";
        for (const std::string &entry : c.expected)
            trace += "  - add prefix: " + entry + "\n";
        for (bool traced : {true, false}) {
            SCOPED_TRACE(traced ? "traced" : "not traced");
            set_lookup_trace(traced);
            ListHolder one;
            testing::internal::CaptureStderr();
            prefixes_from_string(c.string, &one.list);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), traced ? trace : "");
            EXPECT_EQ(entries(one.list), c.expected);
            EXPECT_EQ(one.list.longest_len, c.longest_len);
            testing::internal::CaptureStderr();
            trace_prefixes_of_string(c.string);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), traced ? trace : "");
        }
    }
}

TEST_F(PrefixListTest, FromStringAppendsBehindExistingEntries)
{
    prefix_list_append(&list, "first");
    prefixes_from_string("b:c", &list);
    // "first" went in through prefix_list_append, which stores the text as given; only the
    // converted components gain a '/'. The longest length stays 5, because "b/" and "c/" are
    // shorter.
    EXPECT_EQ(entries(list), (std::vector<std::string>{"first", "b/", "c/"}));
    EXPECT_EQ(list.longest_len, 5u);
}

TEST_F(PrefixListTest, FromEnvironment)
{
    // With the trace on, the empty stderr below shows that an unset variable never reaches the
    // conversion, which would print its heading line.
    set_lookup_trace(true);
    unsetenv("VORN_TEST_PREFIXES");
    testing::internal::CaptureStderr();
    prefixes_from_env("VORN_TEST_PREFIXES", &list);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.longest_len, 0u);
    set_lookup_trace(false);

    // Set but empty is not the same as unset: it converts like the empty string and adds "./". The
    // next call appends behind it, which gives the three entries expected at the end.
    setenv("VORN_TEST_PREFIXES", "", 1);
    prefixes_from_env("VORN_TEST_PREFIXES", &list);
    setenv("VORN_TEST_PREFIXES", "/p:q", 1);
    prefixes_from_env("VORN_TEST_PREFIXES", &list);
    EXPECT_EQ(entries(list), (std::vector<std::string>{"./", "/p/", "q/"}));
}

// Entries added one by one are never traced.
TEST_F(PrefixListTest, AddKeepsOrderCopiesAndLongestLength)
{
    set_lookup_trace(true);
    testing::internal::CaptureStderr();
    prefix_list_prepend(&list, "mid");
    EXPECT_EQ(entries(list), std::vector<std::string>{"mid"});
    std::string front = "front/x";
    prefix_list_prepend(&list, front.c_str());
    front[0] = 'X';
    prefix_list_append(&list, "zz");
    prefix_list_add(&list, "0", true);
    prefix_list_add(&list, "last", false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(entries(list), (std::vector<std::string>{"0", "front/x", "mid", "zz", "last"}));
    EXPECT_EQ(list.longest_len, 7u);

    ListHolder appended;
    prefix_list_append(&appended.list, "abc");
    EXPECT_EQ(entries(appended.list), std::vector<std::string>{"abc"});
    EXPECT_EQ(appended.list.longest_len, 3u);
}

using Reports = std::vector<std::pair<std::string, int>>;
Reports reports;

void record_candidate(const char *candidate, int refusal)
{
    reports.emplace_back(candidate, refusal);
}

// One entry of a list: what prefixes_from_string makes of a string of
// pieces, a prefix as given, or one given a "/" after it; a span reads the
// text in place, a stored list holds what the span stands for.
struct Entry {
    PrefixSpanKind kind;
    std::string text;
};

Entry pieces(const std::string &text)
{
    return {PrefixSpanKind::pieces, text};
}
Entry as_given(const std::string &text)
{
    return {PrefixSpanKind::as_given, text};
}
Entry with_slash(const std::string &text)
{
    return {PrefixSpanKind::with_slash, text};
}

// What one lookup gives: the path or "(none)", each candidate with its
// verdict, and the trace.
struct Lookup {
    std::string found;
    Reports candidates;
    std::string trace;
};

bool operator==(const Lookup &a, const Lookup &b)
{
    return a.found == b.found && a.candidates == b.candidates && a.trace == b.trace;
}

std::ostream &operator<<(std::ostream &out, const Lookup &lookup)
{
    out << "found " << lookup.found << ", trace [" << lookup.trace << "], candidates";
    for (const auto &[candidate, refusal] : lookup.candidates)
        out << " " << candidate << ":" << refusal;
    return out;
}

// The working directory is the temporary folder, which holds a file and a
// folder for each kind of candidate:
//   name, xname, abdef       files with execute bits, beside ...
//   f                        a file without them
//   d/ with d/name/          a folder, and in it one of the looked-for name
//   e/, missing/             empty folders
//   x/name, a:b/name         files with execute bits in folders
//   dir/tool/                a folder of the tool's name
//   link_dir/tool            a link to a folder
//   no_exec/tool             a file without execute bits
//   link_file/tool           a link to target/tool, a file with them
//   later/tool               one more
class LookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
        for (const char *dir : {"d", "d/name", "x", "e", "a:b", "link_dir", "dir", "dir/tool", "no_exec", "missing",
                                "link_file", "later", "target"})
            ASSERT_EQ(mkdir(tmp.file(dir).c_str(), 0755), 0) << dir;
        for (const char *file : {"x/name", "name", "xname", "a:b/name", "target/tool", "later/tool"})
            write_file(tmp.file(file), "", 0755);
        for (const char *file : {"f", "abdef", "no_exec/tool"})
            write_file(tmp.file(file), "x", 0644);
        ASSERT_EQ(symlink(tmp.file("dir").c_str(), tmp.file("link_dir/tool").c_str()), 0);
        ASSERT_EQ(symlink(tmp.file("target/tool").c_str(), tmp.file("link_file/tool").c_str()), 0);
        set_lookup_trace(true);
        set_lookup_detail(record_candidate);
    }
    void TearDown() override
    {
        set_lookup_trace(false);
        set_lookup_detail(nullptr);
    }

    // Runs lookup with the trace and the reports captured.
    template <typename Run>
    Lookup capture(Run run)
    {
        reports.clear();
        testing::internal::CaptureStderr();
        std::string found = run();
        return {found, reports, testing::internal::GetCapturedStderr()};
    }

    ScopedTempDir tmp;
    // Made after tmp, so that the test leaves the folder before it goes.
    ScopedWorkingDirectory cwd;
};

constexpr std::size_t NOT_ASKED = static_cast<std::size_t>(-1);

// The path a lookup over spans gave, "(none)" for null; a block of its own
// is freed.  A length handed back that is not the path's, or a path built
// elsewhere than the case says, is named after it.
std::string taken(char *found, const char *buffer, std::size_t length, bool in_buffer)
{
    std::string path = found != nullptr ? found : "(none)";
    if (found != nullptr && length != NOT_ASKED && length != path.size())
        path += " (handed back as " + std::to_string(length) + " bytes long)";
    if (found != nullptr && (found == buffer) != in_buffer)
        path += in_buffer ? " (not in the buffer)" : " (in a buffer it does not fit)";
    if (found != buffer)
        std::free(found);
    return path;
}

// The first candidate that is no folder and passes access(candidate, mode),
// each entry's candidate in turn, or the name alone when it is absolute;
// through the stored list and through spans read in place, built in the
// caller's buffer where it fits and else in a block of its own (as is a
// candidate that did not fit before it).
TEST_F(LookupTest, FirstAcceptableCandidateWins)
{
    const std::string t = tmp.path() + "/";
    const std::string f = t + "f";
    const std::string deep = [] {
        std::string path = "x";
        for (int i = 0; i < 20; ++i)
            path += "/.";
        return path;
    }();
    const int FOLDER = LOOKUP_FOLDER;
    const std::string NONE_HERE = "  - failed: no entries in prefix list\n";
    const std::string ABSOLUTE_FOUND = "  - found: absolute path\n";
    const std::string ABSOLUTE_FAILED = "  - failed to locate using absolute path\n";
    const std::vector<Entry> tools = {as_given(t + "link_dir/"), as_given(t + "dir/"),       as_given(t + "no_exec/"),
                                      as_given(t + "missing/"),  as_given(t + "link_file/"), as_given(t + "later/")};
    struct Case {
        const char *title;
        std::vector<Entry> entries;
        std::string name;
        int mode;
        std::string expected;  // "(none)" when nothing is found
        Reports candidates;
        std::string trace;  // after the "Looking for" line
    };
    const Case cases[] = {
        {"no entries", {}, "nm", R_OK, "(none)", {}, NONE_HERE},
        {"no entries, X_OK", {}, "name", X_OK, "(none)", {}, NONE_HERE},
        {"absolute name, no entries", {}, f, R_OK, f, {{f, 0}}, ABSOLUTE_FOUND},
        {"absolute name refused, no entries", {}, f, X_OK, "(none)", {{f, EACCES}}, ABSOLUTE_FAILED + NONE_HERE},
        {"absolute name refused", {as_given(t)}, f, X_OK, "(none)", {{f, EACCES}}, ABSOLUTE_FAILED},
        {"absolute name taken as it is", {as_given(t)}, f, R_OK, f, {{f, 0}}, ABSOLUTE_FOUND},
        {"relative name under the prefix", {as_given(t)}, "f", R_OK, f, {{f, 0}}, ""},
        {"relative name refused", {as_given(t)}, "f", X_OK, "(none)", {{f, EACCES}}, ""},
        {"a folder is no candidate through a prefix", {as_given(t)}, "d", X_OK, "(none)", {{t + "d", FOLDER}}, ""},
        {"an absolute folder is", {as_given(t)}, t + "d", X_OK, t + "d", {{t + "d", 0}}, ABSOLUTE_FOUND},
        {"an absolute name is not looked for under the prefixes", {as_given(tmp.path())}, "/f", R_OK, "(none)",
         {{"/f", ENOENT}}, ABSOLUTE_FAILED},
        {"folders, links to folders and files without execute bits are passed over", tools, "tool", X_OK,
         t + "link_file/tool",
         {{t + "link_dir/tool", FOLDER},
          {t + "dir/tool", FOLDER},
          {t + "no_exec/tool", EACCES},
          {t + "missing/tool", ENOENT},
          {t + "link_file/tool", 0}},
         ""},
        {"the mode decides", tools, "tool", R_OK, t + "no_exec/tool",
         {{t + "link_dir/tool", FOLDER}, {t + "dir/tool", FOLDER}, {t + "no_exec/tool", 0}}, ""},
        {"found nowhere", tools, "absent", R_OK, "(none)",
         {{t + "link_dir/absent", ENOENT},
          {t + "dir/absent", ENOENT},
          {t + "no_exec/absent", ENOENT},
          {t + "missing/absent", ENOENT},
          {t + "link_file/absent", ENOENT},
          {t + "later/absent", ENOENT}},
         ""},
        {"a prefix is joined without a separator", {as_given(t + "ab")}, "def", R_OK, t + "abdef",
         {{t + "abdef", 0}}, ""},
        {"an empty prefix leaves the bare name", {as_given("")}, "abdef", R_OK, "abdef", {{"abdef", 0}}, ""},
        {"a miss, then the file", {pieces("e:x")}, "name", X_OK, "x/name", {{"e/name", ENOENT}, {"x/name", 0}}, ""},
        {"a folder of the name is passed over", {pieces("d:x/")}, "name", X_OK, "x/name",
         {{"d/name", FOLDER}, {"x/name", 0}}, ""},
        {"an empty piece is the working folder", {pieces("e::x")}, "name", X_OK, "./name",
         {{"e/name", ENOENT}, {"./name", 0}}, ""},
        {"so is a trailing one", {pieces("e:")}, "name", X_OK, "./name", {{"e/name", ENOENT}, {"./name", 0}}, ""},
        {"and the empty string", {pieces("")}, "name", X_OK, "./name", {{"./name", 0}}, ""},
        {"two strings, one after the other", {pieces("e"), pieces("d:x")}, "name", X_OK, "x/name",
         {{"e/name", ENOENT}, {"d/name", FOLDER}, {"x/name", 0}}, ""},
        {"pieces' own slashes kept", {pieces("e//:e/./")}, "missing", X_OK, "(none)",
         {{"e//missing", ENOENT}, {"e/./missing", ENOENT}}, ""},
        {"an absolute name that names nothing", {pieces("e")}, "/nonexistent/name", X_OK, "(none)",
         {{"/nonexistent/name", ENOENT}}, ABSOLUTE_FAILED},
        {"an absolute name beside pieces", {pieces("e")}, t + "x/name", X_OK, t + "x/name", {{t + "x/name", 0}},
         ABSOLUTE_FOUND},
        {"a single prefix with its slash is not split", {with_slash("a:b")}, "name", X_OK, "a:b/name",
         {{"a:b/name", 0}}, ""},
        {"nor one as given", {as_given("a:b/")}, "name", X_OK, "a:b/name", {{"a:b/name", 0}}, ""},
        {"a one-character prefix as given", {as_given("x")}, "name", X_OK, "xname", {{"xname", 0}}, ""},
        {"an empty prefix as given", {as_given("")}, "name", X_OK, "name", {{"name", 0}}, ""},
        {"a prefix with a colon as given", {as_given("a:b")}, "name", X_OK, "(none)", {{"a:bname", ENOENT}}, ""},
        {"a long candidate, found", {pieces("e:" + deep)}, "name", X_OK, deep + "/name",
         {{"e/name", ENOENT}, {deep + "/name", 0}}, ""},
        {"a short one found after a long one", {pieces(deep + "/e:x")}, "name", X_OK, "x/name",
         {{deep + "/e/name", ENOENT}, {"x/name", 0}}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        const Lookup expected = {c.expected, c.candidates, "Looking for '" + c.name + "'\n" + c.trace};
        std::vector<PrefixSpan> spans;
        std::vector<std::string> stored;
        for (const Entry &entry : c.entries) {
            spans.push_back({entry.text.c_str(), entry.kind});
            stored.push_back(entry.kind == PrefixSpanKind::with_slash ? entry.text + "/" : entry.text);
        }
        ListHolder list;
        set_lookup_trace(false);
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            if (c.entries[i].kind == PrefixSpanKind::pieces)
                prefixes_from_string(stored[i].c_str(), &list.list);
            else
                prefix_list_append(&list.list, stored[i].c_str());
        }
        set_lookup_trace(true);

        EXPECT_EQ(capture([&] {
                      char *found = find_in_prefixes(&list.list, c.name.c_str(), c.mode);
                      EXPECT_NE(found, c.name.c_str()) << "a copy is handed back";
                      std::string path = take_string(found);
                      return path == "(null)" ? "(none)" : path;
                  }),
                  expected)
            << "find_in_prefixes";

        // The spans, in a buffer that holds any candidate; then in one that
        // holds the path found exactly, with the single prefixes' lengths
        // measured by the caller; and in one a byte short of it.
        const bool found = c.expected != "(none)";
        const std::size_t found_size = found ? c.expected.size() + 1 : 0;
        std::vector<std::size_t> sizes = {4096};
        if (found)
            sizes.insert(sizes.end(), {found_size, found_size - 1});
        else
            sizes.push_back(0);
        for (std::size_t size : sizes) {
            SCOPED_TRACE("find_in_spans, a buffer of " + std::to_string(size) + " bytes");
            if (size == found_size) {
                for (PrefixSpan &span : spans) {
                    if (span.kind != PrefixSpanKind::pieces)
                        span.length = std::strlen(span.text);
                }
            }
            std::vector<char> buffer(size);
            EXPECT_EQ(capture([&] {
                          std::size_t length = NOT_ASKED;
                          char *found = find_in_spans(spans.data(), static_cast<int>(spans.size()), c.name.c_str(),
                                                      c.mode, buffer.data(), size, &length);
                          return taken(found, buffer.data(), length, size >= found_size);
                      }),
                      expected);
        }
    }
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

        // The same entries read in place: the long candidate gets a block
        // of its own size, which goes again before the next candidate.
        std::vector<PrefixSpan> spans;
        for (const PrefixNode *node = long_first.list.head; node != nullptr; node = node->next)
            spans.push_back({node->prefix, PrefixSpanKind::as_given});
        char buffer[PATH_MAX];
        char *found = find_in_spans(spans.data(), static_cast<int>(spans.size()), c.name, R_OK, buffer,
                                    sizeof buffer);
        EXPECT_EQ(found != nullptr ? std::string(found) : "(null)", c.expected);
        EXPECT_TRUE(found == nullptr || found == buffer) << "a path that fits is built in the buffer";
        if (found != buffer)
            std::free(found);
    }
#endif
}

}  // namespace
