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
