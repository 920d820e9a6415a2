// SPDX-License-Identifier: BSD-2-Clause
// Concatenation of string lists.
//
// A list is given as the strings themselves, join_strings(a, b, c); the
// templates below end it with a null pointer and hand it to the functions
// that walk it.  As in any null-terminated list, a null string among the
// arguments ends the list there.
#pragma once

#include <stddef.h>
#include <string.h>

// Set by whoever calls join_into_scratch; it must hold the joined text.
extern char *scratch_join_buffer;

size_t joined_length_of_list(const char *const *list);
char *join_list_into(char *destination, const char *const *list);
// One allocation of exactly the joined length plus the terminator.
char *join_list(const char *const *list);
// Into buffer, which holds size bytes, when the joined text and its
// terminator fit there; else as join_list.
char *join_list_bounded(char *buffer, size_t size, const char *const *list);
// Joins first, then frees old_string, which may be one of the list's strings.
char *rejoin_list(char *old_string, const char *const *list);

// What a list element may be: anything that converts to a string pointer
// without a cast.
template <typename T>
concept StringArgument = requires(T value, void (*take)(const char *)) { take(value); };

template <StringArgument... Strings>
size_t joined_length(Strings... strings)
{
    const char *const list[] = {strings..., nullptr};
    return joined_length_of_list(list);
}

template <StringArgument... Strings>
char *join_into(char *destination, Strings... strings)
{
    const char *const list[] = {strings..., nullptr};
    return join_list_into(destination, list);
}

template <StringArgument... Strings>
char *join_into_scratch(Strings... strings)
{
    const char *const list[] = {strings..., nullptr};
    return join_list_into(scratch_join_buffer, list);
}

template <StringArgument... Strings>
char *join_strings(Strings... strings)
{
    const char *const list[] = {strings..., nullptr};
    return join_list(list);
}

template <StringArgument... Strings>
char *join_bounded(char *buffer, size_t size, Strings... strings)
{
    const char *const list[] = {strings..., nullptr};
    return join_list_bounded(buffer, size, list);
}

template <StringArgument... Strings>
char *rejoin_strings(char *old_string, Strings... strings)
{
    const char *const list[] = {strings..., nullptr};
    return rejoin_list(old_string, list);
}

// join_bounded(buffer, size, literal, string) for a literal, whose length
// is known when the program is built and so is never measured, and a
// string of length bytes.
template <size_t Size>
char *join_literal_bounded(char *buffer, size_t size, const char (&literal)[Size], const char *string,
                           size_t length)
{
    if (size < Size || length > size - Size)  // Size counts the terminator the result ends with
        return join_strings(literal, string);
    memcpy(buffer, literal, Size - 1);
    memcpy(buffer + Size - 1, string, length + 1);
    return buffer;
}

template <size_t Size>
char *join_literal_bounded(char *buffer, size_t size, const char (&literal)[Size], const char *string)
{
    return join_literal_bounded(buffer, size, literal, string, strlen(string));
}
