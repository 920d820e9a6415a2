// SPDX-License-Identifier: BSD-2-Clause
// The front-end's command line: the one option of its own, "-B", and the
// vector the tool is run with.
#pragma once

enum class SearchPrefix {
    absent,         // no "-B" anywhere
    taken,          // removed from the vector; *prefix names the folder
    missing_value,  // "-B" was the last element
    tools_own,      // the first "-B" belongs to the tool and stays in place
};

// Whether the value of a "-B" (null when "-B" was the last element) makes
// it the front-end's option.
using PrefixOwnerTest = bool (*)(const char *value);

// Takes the first "-Bdir" or "-B dir" out of the vector, the program name
// included, and lowers *argc to match.  The folder gets a final "/" when it
// is at least two characters long and lacks one.  With owner_test, only the
// first "-B" is examined still, and when its value fails the test the
// vector is left as it is.
SearchPrefix take_search_prefix(int *argc, char **argv, const char **prefix,
                                PrefixOwnerTest owner_test = nullptr);

// The owner test of a tool that has a "-B" of its own: the value must name
// an existing folder (links followed), the empty one naming the current
// folder.
bool names_existing_folder(const char *value);

// The archiver's rule: a first argument that lacks a dash gets one, except
// a response file ("@file").
void add_dash_to_first_argument(int argc, char **argv);

// The tool's path, "--plugin", the plug-in's path, then argv[1] onwards.
const char *const *tool_arguments(const char *tool, const char *plugin, int argc, char *const *argv);
