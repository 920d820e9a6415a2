// SPDX-License-Identifier: BSD-2-Clause
#include "support/error_text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/interpose.h"

namespace {

// Makes strerror return null for as long as the test runs.
class NullStrerrorTest : public testing::Test {
protected:
    void SetUp() override { strerror_returns_null = true; }
    // The flag is global to the program, so leaving it set would trip the opening assertion of
    // PassedStrerrorTest.
    void TearDown() override { strerror_returns_null = false; }
};

}  // namespace

TEST_F(NullStrerrorTest, FallbackNamesTheNumberInTheSharedBuffer)
{
    // INT_MIN gives the longest text: 20 characters before the number and 11 for it, so 32 bytes
    // with the terminator.
    struct Case {
        int number;
        const char *expected;
    } cases[] = {
        {EACCES, "undocumented error #13"},
        {0, "undocumented error #0"},
        {-1, "undocumented error #-1"},
        {INT_MAX, "undocumented error #2147483647"},
        {INT_MIN, "undocumented error #-2147483648"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        const char *text = error_text(c.number);
        // This compares addresses; the next check compares characters.
        EXPECT_EQ(text, error_text_buffer);
        EXPECT_STREQ(text, c.expected);
    }
}

TEST_F(NullStrerrorTest, NextFallbackOverwritesTheLastOne)
{
    // Only the pointer is kept, so after the second call it reads as the text for 22.
    const char *first = error_text(1);
    EXPECT_STREQ(error_text(22), "undocumented error #22");
    EXPECT_STREQ(first, "undocumented error #22");
}

TEST(PassedStrerrorTest, TextComesFromTheCLibraryWhenItHasOne)
{
    // With the flag still set, strerror itself would give null below.
    ASSERT_FALSE(strerror_returns_null);
    EXPECT_STREQ(error_text(EACCES), std::strerror(EACCES));
    EXPECT_NE(error_text(EACCES), error_text_buffer);
}
