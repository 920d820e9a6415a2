// SPDX-License-Identifier: BSD-2-Clause
#include "driver/arguments.h"

#include <string.h>
#include <sys/stat.h>

#include "support/join.h"

SearchPrefixOption find_search_prefix(int argc, char *const *argv, PrefixOwnerTest owner_test)
{
    for (int i = 0; i < argc; ++i) {
        if (argv[i][0] != '-' || argv[i][1] != 'B')
            continue;
        const char *value = argv[i] + 2;
        int removed = 1;
        if (*value == '\0') {
            value = argv[i + 1];
            removed = value != nullptr ? 2 : 1;
        }
        // The value is judged as written, before a "/" is added.
        if (owner_test != nullptr && !owner_test(value))
            return {SearchPrefix::tools_own, i, 0, nullptr};
        return {value != nullptr ? SearchPrefix::taken : SearchPrefix::missing_value, i, removed, value};
    }
    return {SearchPrefix::absent, argc, 0, nullptr};
}

// A one-character value gets no separator: the threshold is two.
bool search_prefix_needs_slash(const char *value, size_t length)
{
    return length >= 2 && value[length - 1] != '/';
}

bool names_existing_folder(const char *value)
{
    struct stat st;
    return value != nullptr && stat(*value != '\0' ? value : ".", &st) == 0 && S_ISDIR(st.st_mode);
}

EditedArguments edited_arguments(int argc, char *const *argv, const SearchPrefixOption &option)
{
    return {argv, argc - option.removed, option.at, option.removed};
}

const char *edited_argument(const EditedArguments &args, int i)
{
    return args.argv[i < args.at ? i : i + args.removed];
}

const char *dashed_first_argument(const char *argument, char *buffer, size_t size)
{
    if (argument[0] == '-' || argument[0] == '@')
        return argument;
    size_t length = strlen(argument);
    if (length + 2 > size)
        return join_strings("-", argument);
    buffer[0] = '-';
    memcpy(buffer + 1, argument, length + 1);
    return buffer;
}

// Elements 2 onwards go over in at most two runs, those before the
// option's elements and those after them.
void fill_tool_arguments(const char **vector, const char *tool, const char *plugin,
                         const EditedArguments &args, const char *first)
{
    vector[0] = tool;
    vector[1] = "--plugin";
    vector[2] = plugin;
    int next = 1;
    if (args.argc >= 2)
        vector[2 + next++] = first;
    if (next < args.at && next < args.argc) {
        int end = args.at < args.argc ? args.at : args.argc;
        memcpy(vector + 2 + next, args.argv + next, (end - next) * sizeof *vector);
        next = end;
    }
    if (next < args.argc) {
        memcpy(vector + 2 + next, args.argv + next + args.removed, (args.argc - next) * sizeof *vector);
        next = args.argc;
    }
    vector[2 + (next > 1 ? next : 1)] = nullptr;
}
