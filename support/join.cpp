// SPDX-License-Identifier: BSD-2-Clause
#include "support/join.h"

#include <stdlib.h>
#include <string.h>

#include "support/alloc.h"

// Joins null-terminated string lists in two passes, one adding up the lengths and one copying, so
// the strings must not change in between.
char *scratch_join_buffer = nullptr;

size_t joined_length_of_list(const char *const *list)
{
    size_t length = 0;
    for (; *list != nullptr; ++list)
        length += strlen(*list);
    return length;
}

char *join_list_into(char *destination, const char *const *list)
{
    // end stays at the next byte to write, so earlier text is not rescanned; an empty list leaves
    // just the terminator.
    char *end = destination;
    for (; *list != nullptr; ++list) {
        size_t length = strlen(*list);
        memcpy(end, *list, length);
        end += length;
    }
    *end = '\0';
    return destination;
}

char *join_list(const char *const *list)
{
    char *joined = static_cast<char *>(malloc_or_die(joined_length_of_list(list) + 1));
    return join_list_into(joined, list);
}

// One pass over the pieces while they fit, each measured once; the heap
// only for a text that does not.
char *join_list_bounded(char *buffer, size_t size, const char *const *list)
{
    if (size == 0)
        return join_list(list);
    size_t room = size - 1;  // the terminator's byte kept back
    size_t at = 0;
    for (const char *const *piece = list; *piece != nullptr; ++piece) {
        size_t length = strlen(*piece);
        if (length > room - at)
            return join_list(list);
        memcpy(buffer + at, *piece, length);
        at += length;
    }
    buffer[at] = '\0';
    return buffer;
}

char *rejoin_list(char *old_string, const char *const *list)
{
    char *joined = join_list(list);
    free(old_string);
    return joined;
}
