// SPDX-License-Identifier: BSD-2-Clause
#include "driver/arguments.h"

#include <string.h>
#include <sys/stat.h>

#include "support/alloc.h"
#include "support/join.h"

// Drops count elements of the vector from index on; the rest, with its
// terminating null, moves up count places in one pass.  The places it
// leaves behind the new end are nulled, as removing the elements one at a
// time would leave them.
static void remove_arguments(char **argv, int index, int count)
{
    int i = index;
    while ((argv[i] = argv[i + count]) != nullptr)
        ++i;
    for (int k = 1; k < count; ++k)
        argv[i + k] = nullptr;
}

SearchPrefix take_search_prefix(int *argc, char **argv, const char **prefix, PrefixOwnerTest owner_test)
{
    for (int i = 0; i < *argc; ++i) {
        if (strncmp(argv[i], "-B", 2) != 0)
            continue;
        const char *value = argv[i] + 2;
        int removed = 1;
        if (*value == '\0') {
            value = argv[i + 1];
            removed = value != nullptr ? 2 : 1;
        }
        // The value is judged as written, before a "/" is added.
        if (owner_test != nullptr && !owner_test(value))
            return SearchPrefix::tools_own;
        remove_arguments(argv, i, removed);
        *argc -= removed;
        if (value == nullptr)
            return SearchPrefix::missing_value;
        // A one-character value gets no separator: the threshold is two.
        size_t length = strlen(value);
        *prefix = length >= 2 && value[length - 1] != '/' ? join_strings(value, "/") : value;
        return SearchPrefix::taken;
    }
    return SearchPrefix::absent;
}

bool names_existing_folder(const char *value)
{
    struct stat st;
    return value != nullptr && stat(*value != '\0' ? value : ".", &st) == 0 && S_ISDIR(st.st_mode);
}

void add_dash_to_first_argument(int argc, char **argv)
{
    if (argc >= 2 && argv[1][0] != '-' && argv[1][0] != '@')
        argv[1] = join_strings("-", argv[1]);
}

const char *const *tool_arguments(const char *tool, const char *plugin, int argc, char *const *argv)
{
    const char **args = static_cast<const char **>(calloc_or_die(argc + 4, sizeof *args));
    args[0] = tool;
    args[1] = "--plugin";
    args[2] = plugin;
    for (int i = 1; i < argc; ++i)
        args[i + 2] = argv[i];
    return args;
}
