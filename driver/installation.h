// SPDX-License-Identifier: BSD-2-Clause
// Where the running front-end's installation lies: the program's own file,
// the installation folders relocated from it, and the two entries the
// installation adds to the search for the plug-in and the tool.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "driver/fixed_text.h"
#include "driver/text_arena.h"
#include "lookup/prefix_list.h"
#include "vorn_config.h"

// The most each kind of text takes of the run's texts (a longer one lies
// on the heap): a path, a relocated folder (which gains a "../" for each
// folder below the bin one), a lookup's result with room for "./" in front
// of it, and the tool's vector, in pointers.
constexpr size_t PATH_ROOM = PATH_MAX;
constexpr size_t FOLDER_ROOM = 2 * PATH_MAX;
constexpr size_t FOUND_ROOM = PATH_ROOM + 2;
constexpr size_t VECTOR_ROOM = 16384;

// What the installation's two entries add to its folders.
constexpr auto TOOL_DIR_TAIL =
    fixed_join(CONFIG_TARGET, "/", CONFIG_VERSION, "/", CONFIG_TOOLDIR_UP, CONFIG_TARGET, "/", "bin");
constexpr auto LIBEXEC_TAIL = fixed_join(CONFIG_TARGET, "/", CONFIG_VERSION, "/");

// The most that locate_installation keeps of the run's texts: one of each
// at its longest.
constexpr size_t INSTALLATION_TEXTS_MOST = PATH_ROOM                                  // VORN_EXEC_PREFIX's program
                                           + PATH_ROOM                                // the program along PATH
                                           + PATH_ROOM                                // the program's own file
                                           + 2 * FOLDER_ROOM                          // the relocated folders
                                           + FOLDER_ROOM + sizeof TOOL_DIR_TAIL.text  // the entries
                                           + FOLDER_ROOM + sizeof LIBEXEC_TAIL.text;

struct Installation {
    const char *program_path;    // from VORN_EXEC_PREFIX or the first argument
    const char *libdir;          // relocated, or null for the configured one
    const char *libexecdir;
    size_t libdir_length;        // of the relocated folders
    size_t libexecdir_length;
    const char *tool_dir_entry;  // the two search entries
    const char *libexec_entry;
    PrefixSpan spans[2];         // the entries, each split at its ':'s
};

// Works out the installation of the program started as invoked_as (argv[0],
// null when there was none) and its search entries, its texts kept in texts.
void locate_installation(Installation *installation, const char *invoked_as, TextArena *texts);

// The running program's own file, known by its identity once a lookup has
// asked.
struct OwnFile {
    enum class State { unknown, known, unknowable } state;
    dev_t device;
    ino_t inode;
};

// A lookup's skip (own_file an OwnFile): whether candidate is the running
// program's own file, links followed.
bool is_own_file(const struct stat *candidate, void *own_file);
