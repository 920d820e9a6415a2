// SPDX-License-Identifier: BSD-2-Clause
#include "support/error_text.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "vorn_platform.h"

namespace {

constexpr char FALLBACK_TEXT[] = "undocumented error #";

static_assert(sizeof(FALLBACK_TEXT) - 1 + sizeof("-2147483648") <= ERROR_TEXT_BUFFER_SIZE,
              "the fallback text fits the buffer");
static_assert(INT_MIN == -2147483647 - 1, "int is 32 bits");

// The fallback text, formatted by hand: the C library's formatting is not
// promised to allocate nothing.
const char *format_fallback(int error_number, char (&buffer)[ERROR_TEXT_BUFFER_SIZE])
{
    char *at = buffer;
    for (const char *c = FALLBACK_TEXT; *c != '\0'; ++c)
        *at++ = *c;
    // Digits of the magnitude in an unsigned type, where INT_MIN has one.
    unsigned magnitude = error_number < 0 ? 0u - static_cast<unsigned>(error_number)
                                          : static_cast<unsigned>(error_number);
    if (error_number < 0)
        *at++ = '-';
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0)
        *at++ = digits[--count];
    *at = '\0';
    return buffer;
}

}  // namespace

char error_text_buffer[ERROR_TEXT_BUFFER_SIZE];

const char *error_text(int error_number)
{
    const char *text = strerror(error_number);
    if (text != nullptr)
        return text;
    snprintf(error_text_buffer, sizeof error_text_buffer, "%s%d", FALLBACK_TEXT, error_number);
    return error_text_buffer;
}

const char *error_text_unallocated(int error_number, char (&buffer)[ERROR_TEXT_BUFFER_SIZE])
{
#if VORN_HAVE_STRERRORDESC_NP
    const char *text = strerrordesc_np(error_number);
#elif VORN_HAVE_SYS_ERRLIST
    const char *text = error_number >= 0 && error_number < sys_nerr ? sys_errlist[error_number] : nullptr;
#else
    // A C library with neither is taken to keep its texts in a table of its
    // own, from which its strerror answers without translating or
    // allocating.
    const char *text = strerror(error_number);
#endif
    return text != nullptr ? text : format_fallback(error_number, buffer);
}
