// SPDX-License-Identifier: BSD-2-Clause
#include "support/join.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/alloc.h"
#include "support/interpose.h"

TEST(JoinAllocationTest, JoinStringsAllocatesOnceTheExactSize)
{
    struct Case {
        const char *what;
        // Argument lists of different lengths cannot sit in one table, so each is wrapped in a
        // lambda without captures, which converts to a plain function pointer.
        char *(*join)();
        // Counts the terminator: "ab", "" and "c" need 2 + 0 + 1 + 1 = 4 bytes.
        std::size_t size;
    } cases[] = {
        {"empty list", [] { return join_strings(); }, 1},
        {"ab, empty, c", [] { return join_strings("ab", "", "c"); }, 4},
        {"null ends the list", [] { return join_strings("ab", nullptr, "long tail"); }, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Recording spans the join alone, which keeps the test's own allocations out of the log.
        start_recording();
        char *joined = c.join();
        stop_recording();
        ASSERT_EQ(alloc_log.count, 1);
        EXPECT_EQ(alloc_log.calls[0].kind, CallKind::malloc);
        EXPECT_EQ(alloc_log.calls[0].first, c.size);
        EXPECT_EQ(std::strlen(joined) + 1, c.size);
        std::free(joined);
    }
}

TEST(JoinAllocationTest, RejoinFreesTheOldStringAfterTheOneAllocation)
{
    // Made before recording starts, so its own allocation is not logged.
    char *old = strdup_or_die("ab");
    start_recording();
    // The old string is also the first list item, so it must be copied before it is freed; the
    // logged order, malloc then free, shows this.
    char *joined = rejoin_strings(old, old, "x");
    stop_recording();
    EXPECT_STREQ(joined, "abx");
    ASSERT_EQ(alloc_log.count, 2);
    EXPECT_EQ(alloc_log.calls[0].kind, CallKind::malloc);
    EXPECT_EQ(alloc_log.calls[0].first, 4u);
    EXPECT_EQ(alloc_log.calls[1].kind, CallKind::free);
    EXPECT_EQ(alloc_log.calls[1].block, old);
    std::free(joined);

    // Without an old string the only thing released, if anything, is null.
    start_recording();
    joined = rejoin_strings(nullptr, "a");
    stop_recording();
    EXPECT_STREQ(joined, "a");
    ASSERT_GE(alloc_log.count, 1);
    EXPECT_EQ(alloc_log.calls[0].kind, CallKind::malloc);
    EXPECT_EQ(alloc_log.calls[0].first, 2u);
    // A free of null is allowed but not required, hence the lower bound above and this check of
    // whatever follows the malloc.
    for (int i = 1; i < alloc_log.count; ++i)
        EXPECT_TRUE(alloc_log.calls[i].kind == CallKind::free && alloc_log.calls[i].block == nullptr);
    std::free(joined);
}

TEST(JoinAllocationTest, JoiningIntoABufferAllocatesNothing)
{
    char buffer[8];
    start_recording();
    EXPECT_EQ(joined_length("ab", "c"), 3u);
    join_into(buffer, "ab", "c");
    // join_into_scratch takes its destination from this global, so it must be set before the call;
    // it is reset because later tests share it.
    scratch_join_buffer = buffer;
    join_into_scratch("d");
    scratch_join_buffer = nullptr;
    stop_recording();
    // Reading "d" and not "abcd" shows that the scratch join starts at the front of the buffer.
    EXPECT_STREQ(buffer, "d");
    EXPECT_EQ(alloc_log.count, 0);
}

// The bounded joins build in the caller's buffer when the text and its
// terminator fit, and otherwise make one block of the exact size; the
// literal's form gives the same text as the general one at every size.
TEST(JoinAllocationTest, BoundedJoinsUseTheBufferExactlyWhenTheTextFits)
{
    const std::string expected = "vorn-/a/b/ar";
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5}, expected.size(), expected.size() + 1,
                             expected.size() + 2}) {
        SCOPED_TRACE(size);
        bool fits = size >= expected.size() + 1;
        for (int literal_form = 0; literal_form < 2; ++literal_form) {
            SCOPED_TRACE(literal_form ? "join_literal_bounded" : "join_bounded");
            char buffer[64];
            std::memset(buffer, 'x', sizeof buffer);
            start_recording();
            char *joined = literal_form ? join_literal_bounded(buffer, size, "vorn-", "/a/b/ar")
                                        : join_bounded(buffer, size, "vorn-", "/a/b/ar");
            stop_recording();
            EXPECT_EQ(std::string(joined), expected);
            if (fits) {
                EXPECT_EQ(joined, buffer);
                EXPECT_EQ(alloc_log.count, 0);
            } else {
                EXPECT_NE(joined, buffer);
                ASSERT_EQ(alloc_log.count, 1);
                EXPECT_EQ(alloc_log.calls[0].first, expected.size() + 1);
                std::free(joined);
            }
            // Nothing is written past the size given.
            EXPECT_EQ(std::string(buffer + size, 8), std::string(8, 'x'));
        }
    }
}
