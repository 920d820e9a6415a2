// SPDX-License-Identifier: BSD-2-Clause
#include "support/error_text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

TEST(ErrorTextTest, KnownAndUnknownNumbersGiveTheCLibraryText)
{
    const int numbers[] = {0, EACCES, ENOENT, ENOEXEC, 123456, -1, INT_MIN};
    for (int number : numbers) {
        SCOPED_TRACE(number);
        std::memset(error_text_buffer, '#', sizeof error_text_buffer);
        std::string expected = std::strerror(number);
        const char *text = error_text(number);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, expected);
        // The fallback buffer is written only when the C library has no text.
        EXPECT_EQ(std::string(error_text_buffer, sizeof error_text_buffer),
                  std::string(sizeof error_text_buffer, '#'));
    }
}

// The vfork child's form: a number the C library knows gets its text, from
// its table; any other gets the fallback, written into the caller's buffer
// alone, never into the process-wide one, and not the C library's
// "unknown" text, which it formats (and allocates) on demand.
TEST(ErrorTextTest, UnallocatedFormUsesOnlyTheCallersBuffer)
{
    struct Case {
        int number;
        const char *fallback;  // null: the C library's text
    };
    const Case cases[] = {
        {EACCES, nullptr},
        {ENOEXEC, nullptr},
        {123456, "undocumented error #123456"},
        {-1, "undocumented error #-1"},
        {INT_MIN, "undocumented error #-2147483648"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        std::memset(error_text_buffer, '#', sizeof error_text_buffer);
        char buffer[ERROR_TEXT_BUFFER_SIZE];
        const char *text = error_text_unallocated(c.number, buffer);
        ASSERT_NE(text, nullptr);
        if (c.fallback == nullptr) {
            EXPECT_STREQ(text, std::strerror(c.number));
            EXPECT_NE(text, buffer);
        } else {
            EXPECT_EQ(text, buffer);
            EXPECT_STREQ(text, c.fallback);
        }
        EXPECT_EQ(std::string(error_text_buffer, sizeof error_text_buffer),
                  std::string(sizeof error_text_buffer, '#'));
    }
}
