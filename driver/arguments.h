// SPDX-License-Identifier: BSD-2-Clause
// The front-end's command line: the one option of its own, "-B", and the
// vector the tool is run with.
#pragma once

#include <stddef.h>

enum class SearchPrefix {
    absent,         // no "-B" anywhere
    taken,          // the front-end's: its value names the folder
    missing_value,  // "-B" was the last element
    tools_own,      // the first "-B" belongs to the tool and stays in place
};

// Whether the value of a "-B" (null when "-B" was the last element) makes
// it the front-end's option.
using PrefixOwnerTest = bool (*)(const char *value);

// Where the first "-Bdir" or "-B dir" stands, the program name included,
// and what it takes out of the vector, which is left as it is: "removed"
// elements from "at" on (none unless the outcome is taken or
// missing_value), and the value as written when it is taken.  With
// owner_test, only the first "-B" is examined still, and when its value
// fails the test the option is the tool's.
struct SearchPrefixOption {
    SearchPrefix outcome;
    int at;
    int removed;
    const char *value;
};
SearchPrefixOption find_search_prefix(int argc, char *const *argv, PrefixOwnerTest owner_test = nullptr);

// Whether the folder of a taken value, of the given length, gets a "/"
// after it: when it is at least two characters long and lacks one.
bool search_prefix_needs_slash(const char *value, size_t length);

// The owner test of a tool that has a "-B" of its own: the value must name
// an existing folder (links followed), the empty one naming the current
// folder.
bool names_existing_folder(const char *value);

// The vector without the option's elements, read where it lies: element i
// of it is argv[i] before the option, argv[i + removed] from it on.
struct EditedArguments {
    char *const *argv;
    int argc;  // the count without the option's elements
    int at;
    int removed;
};
EditedArguments edited_arguments(int argc, char *const *argv, const SearchPrefixOption &option);
const char *edited_argument(const EditedArguments &args, int i);

// The archiver's rule: a first argument that lacks a dash gets one, except
// a response file ("@file").  The argument itself when it keeps its form,
// else "-" and the argument in buffer (size bytes) when that fits, else in a
// new allocation.
const char *dashed_first_argument(const char *argument, char *buffer, size_t size);

// The tool's path, "--plugin", the plug-in's path, first, then elements 2
// onwards of args, and a null, written to vector, which has room for
// args.argc + 4 pointers.  first stands for element 1, and is not read
// when there is none.
void fill_tool_arguments(const char **vector, const char *tool, const char *plugin,
                         const EditedArguments &args, const char *first);
