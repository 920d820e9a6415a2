// SPDX-License-Identifier: BSD-2-Clause
#include "support/alloc.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/interpose.h"
#include "support/join.h"

namespace {

// Checks the sizes that the allocation wrappers pass on to the C library, by recording the calls
// they make and by making a call fail. The first test records one wrapper call per case and
// compares the log, rendered as text, with the expected string. The second arms
// fail_next_allocation in a death test and matches the size in the error message. Both expect a
// size of 0 to be requested as 1.
const char *kind_name(CallKind kind)
{
    switch (kind) {
    case CallKind::malloc:
        return "malloc";
    case CallKind::calloc:
        return "calloc";
    case CallKind::realloc:
        return "realloc";
    case CallKind::free:
        return "free";
    }
    return "?";
}

// The recorded calls as text: "malloc(1) calloc(4,8) realloc(old,1)".
std::string logged_calls(const void *old_block = nullptr)
{
    std::string text;
    // The count is not trusted as an index: entries are read only below the capacity of the calls
    // array.
    for (int i = 0; i < alloc_log.count && i < AllocLog::capacity; ++i) {
        const AllocCall &call = alloc_log.calls[i];
        text += text.empty() ? "" : " ";
        text += kind_name(call.kind);
        text += "(";
        if (call.kind == CallKind::realloc || call.kind == CallKind::free)
            text += call.block == nullptr ? "null" : call.block == old_block ? "old" : "other";
        if (call.kind == CallKind::realloc)
            text += ",";
        if (call.kind != CallKind::free)
            text += std::to_string(call.first);
        if (call.kind == CallKind::calloc) {
            text += ',';
            text += std::to_string(call.second);
        }
        text += ")";
    }
    return text;
}

// The size must match exactly, while the running total may be any number, since it depends on the
// process.
std::string oom_regex(const std::string &size_text)
{
    return "^\nout of memory allocating " + size_text + " bytes after a total of [0-9]+ bytes\n$";
}

}  // namespace

TEST(AllocRequestTest, ZeroSizesAreRequestedAsOne)
{
    struct Case {
        const char *what;
        void *(*call)(void *old_block);
        const char *expected;
    } cases[] = {
        {"malloc 0", [](void *) { return malloc_or_die(0); }, "malloc(1)"},
        {"malloc 5", [](void *) { return malloc_or_die(5); }, "malloc(5)"},
        {"calloc 0 x 16", [](void *) { return calloc_or_die(0, 16); }, "calloc(1,1)"},
        {"calloc 16 x 0", [](void *) { return calloc_or_die(16, 0); }, "calloc(1,1)"},
        {"calloc 4 x 8", [](void *) { return calloc_or_die(4, 8); }, "calloc(4,8)"},
        {"realloc null 0", [](void *) { return realloc_or_die(nullptr, 0); }, "realloc(null,1)"},
        {"realloc block 0", [](void *old) { return realloc_or_die(old, 0); }, "realloc(old,1)"},
        {"strdup abc", [](void *) { return static_cast<void *>(strdup_or_die("abc")); }, "malloc(4)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Allocated before recording starts, so that the log holds only what the case itself
        // requests.
        void *old_block = malloc_or_die(8);
        start_recording();
        void *block = c.call(old_block);
        // Recording ends before logged_calls builds its strings, whose own allocations would
        // otherwise mix into the log.
        stop_recording();
        EXPECT_EQ(logged_calls(old_block), c.expected);
        // A realloc of old_block has already released or reused it, so freeing it again would be a
        // double free. "realloc null 0" logs a null block, so there old_block is still freed here.
        bool old_taken = alloc_log.count > 0 && alloc_log.calls[0].kind == CallKind::realloc &&
                         alloc_log.calls[0].block == old_block;
        if (!old_taken)
            std::free(old_block);
        std::free(block);
    }
}

TEST(AllocRequestDeathTest, FailureReportsTheReplacedSize)
{
    // Sizes include the terminator: joining "ab", "" and "c" asks for 2 + 0 + 1 + 1 = 4 bytes.
    struct Case {
        const char *what;
        void (*call)();
        const char *size_text;
    } cases[] = {
        {"malloc 0", [] { fail_next_allocation = true; malloc_or_die(0); }, "1"},
        {"calloc 4 x 8", [] { fail_next_allocation = true; calloc_or_die(4, 8); }, "32"},
        {"calloc 0 x 16", [] { fail_next_allocation = true; calloc_or_die(0, 16); }, "1"},
        {"realloc null 0", [] { fail_next_allocation = true; realloc_or_die(nullptr, 0); }, "1"},
        {"realloc block 10",
         [] {
             // This block must exist before the flag is set, or the malloc would fail in place of
             // the realloc and report 4.
             void *block = malloc_or_die(4);
             fail_next_allocation = true;
             realloc_or_die(block, 10);
         },
         "10"},
        {"strdup abc", [] { fail_next_allocation = true; strdup_or_die("abc"); }, "4"},
        {"join ab, empty, c", [] { fail_next_allocation = true; join_strings("ab", "", "c"); }, "4"},
        {"rejoin", [] { fail_next_allocation = true; rejoin_strings(nullptr, "ab", "x"); }, "4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The statement runs in a child process, so neither the exit nor the armed flag reaches
        // the next case.
        EXPECT_EXIT(c.call(), testing::ExitedWithCode(1), oom_regex(c.size_text));
    }
}
