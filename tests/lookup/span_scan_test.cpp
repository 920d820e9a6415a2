// SPDX-License-Identifier: BSD-2-Clause
// The lookup over lists read in place (find_in_spans) against the stored
// lists it stands for: the same path, the same candidates reported and the
// same trace, whatever the pieces look like and wherever the path is built.
#include "lookup/prefix_list.h"

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"

namespace {

using Reports = std::vector<std::pair<std::string, int>>;
Reports reports;

void record_candidate(const char *candidate, int refusal)
{
    reports.emplace_back(candidate, refusal);
}

void free_list(PrefixList *list)
{
    for (PrefixNode *node = list->head; node != nullptr;) {
        PrefixNode *next = node->next;
        std::free(node->prefix);
        std::free(node);
        node = next;
    }
}

// What one lookup gives: the path or "(none)", each candidate with its
// verdict, and the trace.
struct Lookup {
    std::string found;
    Reports candidates;
    std::string trace;
};

class SpanScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
        ASSERT_EQ(chdir(tmp.path().c_str()), 0);
        // d/ holds the name as a folder, x/ and the working folder a file,
        // e/ nothing; "xname" is a file for a one-character prefix.
        for (const char *dir : {"d", "d/name", "x", "e"})
            ASSERT_EQ(mkdir(tmp.file(dir).c_str(), 0755), 0);
        write_file(tmp.file("x/name"), "", 0755);
        write_file(tmp.file("name"), "", 0755);
        write_file(tmp.file("xname"), "", 0755);
        set_lookup_trace(true);
        set_lookup_detail(record_candidate);
    }
    void TearDown() override
    {
        set_lookup_trace(false);
        set_lookup_detail(nullptr);
        EXPECT_EQ(chdir(old_cwd), 0);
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
    char old_cwd[4096];
};

constexpr size_t NOT_ASKED = static_cast<size_t>(-1);

// The path a lookup gave, "(none)" for null; a block of its own is freed.
// A length handed back that is not the path's is named after it.
std::string taken(char *found, const char *buffer, size_t length = NOT_ASKED)
{
    std::string path = found != nullptr ? found : "(none)";
    if (found != nullptr && length != NOT_ASKED && length != path.size())
        path += " (handed back as " + std::to_string(length) + " bytes long)";
    if (found != buffer)
        std::free(found);
    return path;
}

TEST_F(SpanScanTest, PiecesAreSearchedAsTheStoredListOfThem)
{
    struct Case {
        std::vector<std::string> strings;
        const char *name;
    };
    const Case cases[] = {
        {{"e:x"}, "name"},             // a miss, then the file
        {{"d:x/"}, "name"},            // a folder of the name is passed over
        {{"e::x"}, "name"},            // an empty piece is the working folder
        {{"e:"}, "name"},              // so is a trailing one
        {{""}, "name"},                // and the empty string
        {{"e", "d:x"}, "name"},        // two strings, one after the other
        {{"e//:e/./"}, "missing"},     // nothing anywhere
        {{"e"}, "/nonexistent/name"},  // an absolute name is taken as it is
        {{"e"}, nullptr},              // the file's own absolute path
    };
    for (const Case &c : cases) {
        std::string name = c.name != nullptr ? c.name : tmp.file("x/name");
        SCOPED_TRACE(c.strings[0] + " " + name);
        std::vector<PrefixSpan> spans;
        for (const std::string &s : c.strings)
            spans.push_back({s.c_str(), PrefixSpanKind::pieces});

        // The list's own lines are the conversion's, compared below.
        PrefixList list{};
        testing::internal::CaptureStderr();
        for (const std::string &s : c.strings)
            prefixes_from_string(s.c_str(), &list);
        testing::internal::GetCapturedStderr();
        Lookup stored = capture([&] { return taken(find_in_prefixes(&list, name.c_str(), X_OK), nullptr); });
        free_list(&list);
        char buffer[4096];
        Lookup scanned = capture([&] {
            size_t length = NOT_ASKED;
            char *found = find_in_spans(spans.data(), static_cast<int>(spans.size()), name.c_str(), X_OK, buffer,
                                        sizeof buffer, &length);
            return taken(found, buffer, length);
        });
        EXPECT_EQ(scanned.found, stored.found);
        EXPECT_EQ(scanned.candidates, stored.candidates);
        EXPECT_EQ(scanned.trace, stored.trace);
    }
}

TEST_F(SpanScanTest, ConversionTraceIsTheStoredListsOwn)
{
    for (const char *string : {"a:b/", "", ":", "x::y:"}) {
        SCOPED_TRACE(string);
        PrefixList list{};
        testing::internal::CaptureStderr();
        prefixes_from_string(string, &list);
        std::string stored = testing::internal::GetCapturedStderr();
        free_list(&list);
        testing::internal::CaptureStderr();
        trace_prefixes_of_string(string);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), stored);
    }
}

// A single prefix is used as it stands, or with the "/" a stored list would
// have been given, and is never split.
TEST_F(SpanScanTest, SinglePrefixIsNotSplit)
{
    ASSERT_EQ(mkdir(tmp.file("a:b").c_str(), 0755), 0);
    write_file(tmp.file("a:b/name"), "", 0755);
    struct Case {
        PrefixSpan span;
        const char *expected;
    };
    const Case cases[] = {
        {{"a:b", PrefixSpanKind::with_slash}, "a:b/name"},
        {{"a:b/", PrefixSpanKind::as_given}, "a:b/name"},
        {{"x", PrefixSpanKind::as_given}, "xname"},
        {{"", PrefixSpanKind::as_given}, "name"},
        {{"a:b", PrefixSpanKind::as_given}, "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.span.text) + " -> " + c.expected);
        char buffer[64];
        Lookup scanned = capture([&] {
            size_t length = NOT_ASKED;
            char *found = find_in_spans(&c.span, 1, "name", X_OK, buffer, sizeof buffer, &length);
            return taken(found, buffer, length);
        });
        EXPECT_EQ(scanned.found, c.expected);
    }
}

// A candidate that does not fit the caller's buffer gets a block of its
// own, which the caller frees; one that fits is built in the buffer.
TEST_F(SpanScanTest, CandidateLongerThanTheBufferIsStillFound)
{
    std::string deep = "x";
    for (int i = 0; i < 20; ++i)
        deep += "/.";
    const std::string string = "e:" + deep;
    PrefixSpan span = {string.c_str(), PrefixSpanKind::pieces};
    char buffer[16];
    reports.clear();
    size_t length = 0;
    char *found = find_in_spans(&span, 1, "name", X_OK, buffer, sizeof buffer, &length);
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found, buffer);
    EXPECT_EQ(std::string(found), deep + "/name");
    EXPECT_EQ(length, deep.size() + 5);
    std::free(found);

    const std::string short_after_long = deep + "/e:x";
    span.text = short_after_long.c_str();
    found = find_in_spans(&span, 1, "name", X_OK, buffer, sizeof buffer);
    EXPECT_EQ(found, buffer);
    EXPECT_STREQ(buffer, "x/name");
}

TEST_F(SpanScanTest, NoSpansIsAnEmptyList)
{
    PrefixList empty{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(find_in_prefixes(&empty, "name", X_OK), nullptr);
    std::string stored = testing::internal::GetCapturedStderr();
    char buffer[64];
    testing::internal::CaptureStderr();
    EXPECT_EQ(find_in_spans(nullptr, 0, "name", X_OK, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), stored);
    EXPECT_NE(stored.find("no entries"), std::string::npos);
}

}  // namespace
