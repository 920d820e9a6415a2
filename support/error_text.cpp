#include "support/error_text.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

static_assert(sizeof("undocumented error #") - 1 + sizeof("-2147483648") <= ERROR_TEXT_BUFFER_SIZE,
              "the fallback text fits the buffer");
static_assert(INT_MIN == -2147483647 - 1, "int is 32 bits");

char error_text_buffer[ERROR_TEXT_BUFFER_SIZE];

const char *error_text(int error_number)
{
    const char *text = strerror(error_number);
    if (text != nullptr)
        return text;
    snprintf(error_text_buffer, sizeof error_text_buffer, "undocumented error #%d", error_number);
    return error_text_buffer;
}
