// SPDX-License-Identifier: BSD-2-Clause
#include "support/join.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/c_string.h"
#include "support/alloc.h"

TEST(JoinTest, ListsJoinInOrder)
{
    struct Case {
        const char *what;
        char *(*join)();
        // Runs on the same list as join, so the length and the joined string are checked against
        // one expected text.
        std::size_t (*length)();
        const char *expected;
    } cases[] = {
        {"empty list", [] { return join_strings(); }, [] { return joined_length(); }, ""},
        {"one string", [] { return join_strings("a"); }, [] { return joined_length("a"); }, "a"},
        {"empty strings", [] { return join_strings("", ""); }, [] { return joined_length("", ""); }, ""},
        {"ab, empty, c", [] { return join_strings("ab", "", "c"); },
         [] { return joined_length("ab", "", "c"); }, "abc"},
        {"null ends the list", [] { return join_strings("ab", nullptr, "c"); },
         [] { return joined_length("ab", nullptr, "c"); }, "ab"},
        {"null first", [] { return join_strings(nullptr, "c"); }, [] { return joined_length(nullptr, "c"); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The length leaves out the terminator: "ab", "" and "c" give 3.
        EXPECT_EQ(c.length(), std::strlen(c.expected));
        EXPECT_EQ(take_string(c.join()), c.expected);
    }
}

TEST(JoinTest, JoinIntoWritesExactlyTheJoinedLengthPlusTheTerminator)
{
    char buffer[16];
    // The filler makes a write past the terminator visible.
    std::memset(buffer, '#', sizeof buffer);
    std::size_t length = joined_length("ab", "", "c");
    EXPECT_EQ(join_into(buffer, "ab", "", "c"), buffer);
    // The 5 bytes compared are three characters, the terminator and one untouched filler byte. The
    // explicit size is needed because a string built from the bare literal would stop at the
    // embedded null.
    EXPECT_EQ(std::string(buffer, length + 2), std::string("abc\0#", 5));

    std::memset(buffer, '#', sizeof buffer);
    // An empty list still writes the terminator, and nothing else.
    EXPECT_EQ(join_into(buffer), buffer);
    EXPECT_EQ(std::string(buffer, 2), std::string("\0#", 2));
}

TEST(JoinTest, JoinIntoScratchUsesTheScratchBuffer)
{
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    scratch_join_buffer = buffer;
    char *joined = join_into_scratch("dir/", "name", ".o");
    scratch_join_buffer = nullptr;
    EXPECT_EQ(joined, buffer);
    // "dir/name.o" has 10 characters, so 12 bytes take in the terminator and one filler byte.
    EXPECT_EQ(std::string(buffer, 12), std::string("dir/name.o\0#", 12));
}

TEST(JoinTest, RejoinMayUseTheOldStringInItsList)
{
    char *old = strdup_or_die("ab");
    // The call frees the old string, so the pointer must not be used afterwards.
    EXPECT_EQ(take_string(rejoin_strings(old, old, "x")), "abx");

    char *appended = strdup_or_die("lib");
    // The old string is read twice, first and last in the list, so it has to outlive the whole
    // copy. Assigning the result replaces the freed pointer.
    appended = rejoin_strings(appended, appended, "/", appended);
    EXPECT_EQ(take_string(appended), "lib/lib");

    // A null first argument means there is no old string; it does not end the list.
    EXPECT_EQ(take_string(rejoin_strings(nullptr, "a")), "a");
}
