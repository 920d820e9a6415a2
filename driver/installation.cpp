// SPDX-License-Identifier: BSD-2-Clause
#include "driver/installation.h"

#include <stdlib.h>
#include <string.h>

#include "driver/trace.h"
#include "lookup/relocate.h"
#include "support/alloc.h"
#include "support/environment.h"
#include "support/join.h"

namespace {

// Whether path names an existing file, links followed.
bool names_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// The program's own file, absolute and with its links resolved, or null.
// An absolute path joined from VORN_EXEC_PREFIX is the caller's word for
// where the installation lies, and is used whether or not a file is there.
// Any other path that still depends on the working directory is never
// used: an argv[0] that names no file (as a launcher or "exec -a" may
// give), or a bare name that PATH does not hold, would make the
// installation whatever surrounds the working directory; and an absolute
// argv[0] that names no file says nothing of where the program lies.  The
// platform's record of the running program takes the place of those.
const char *locate_program_file(Installation *installation, const char *invoked_as, TextArena *texts)
{
    const char *exec_prefix = environment_value("VORN_EXEC_PREFIX");
    if (exec_prefix != nullptr) {
        char *room = arena_open(texts, PATH_ROOM);
        const char *joined = join_bounded(room, PATH_ROOM, exec_prefix, WRAPPER_NAME);
        installation->program_path = arena_keep(texts, joined, strlen(joined));
    } else {
        installation->program_path = invoked_as;
    }
    const char *program_path = installation->program_path;
    bool found_along_path = false;
    const char *file = nullptr;
    bool resolved = false;
    if (program_path != nullptr) {
        const char *path_value = environment_value("PATH");
        const char *candidate = program_path;
        if (strchr(program_path, '/') == nullptr && path_value != nullptr) {
            char *room = arena_open(texts, PATH_ROOM);
            const char *found = find_along_path(path_value, program_path, room, PATH_ROOM);
            found_along_path = found != nullptr;
            if (found_along_path)
                candidate = arena_keep(texts, found, strlen(found));
            else
                arena_close(texts);
        }
        // The platform's record, or else the resolved path, in one room.
        char *room = arena_open(texts, PATH_ROOM);
        file = resolve_program_file(candidate, room, PATH_ROOM, room);
        resolved = file != nullptr;
        if (resolved) {
            file = arena_keep(texts, file, strlen(file));
        } else {
            arena_close(texts);
            file = candidate;
        }
    }
    bool bare_name = file == nullptr || strchr(program_path, '/') == nullptr;
    bool caller_named_it = exec_prefix != nullptr && program_path[0] == '/';
    if (file != nullptr && file[0] == '/' &&
        (caller_named_it || ((found_along_path || !bare_name) && (resolved || names_file(file))))) {
        trace_program_file(file, found_along_path   ? ProgramFileSource::path_search
                                 : exec_prefix != nullptr ? ProgramFileSource::exec_prefix
                                                          : ProgramFileSource::first_argument);
        return file;
    }
    char *record = arena_open(texts, PATH_ROOM);
    size_t length = read_running_program_file(record, PATH_ROOM);
    trace_unusable_program_path(program_path);
    if (length == 0) {
        arena_close(texts);
        return nullptr;
    }
    trace_program_file(record, ProgramFileSource::platform_record);
    return arena_keep(texts, record, length);
}

// The folder that stands to the program's as target does to the configured
// bin folder, and its length in *length; null when there is none, or when
// the block for a longer one cannot be had, which leaves the configured
// folder.
const char *relocated_folder(const char *program_file, const char *target, size_t *length, TextArena *texts)
{
    char *room = arena_open(texts, FOLDER_ROOM);
    if (!relocate_into(program_file, CONFIG_BINDIR, target, room, FOLDER_ROOM, length)) {
        arena_close(texts);
        return nullptr;
    }
    if (*length < FOLDER_ROOM)
        return arena_keep(texts, room, *length);
    arena_close(texts);
    char *block = static_cast<char *>(malloc(*length + 1));
    if (block != nullptr)
        relocate_into(program_file, CONFIG_BINDIR, target, block, *length + 1, length);
    return block;
}

// An installation entry: the folder, relocated or as configured, then the
// tail.  Each part's length is known already.
template <size_t Size, size_t ConfiguredSize>
const char *entry_of(const char *relocated, size_t relocated_length, const char (&configured)[ConfiguredSize],
                     const FixedText<Size> &tail, TextArena *texts)
{
    const char *folder = relocated != nullptr ? relocated : configured;
    size_t length = relocated != nullptr ? relocated_length : ConfiguredSize - 1;
    if (length > FOLDER_ROOM)
        return join_strings(folder, tail.text);
    char *room = arena_open(texts, FOLDER_ROOM + Size);
    memcpy(room, folder, length);
    memcpy(room + length, tail.text, Size);
    return arena_keep(texts, room, length + Size - 1);
}

}  // namespace

// The configured folders, or where they now lie relative to the program
// when the installation was moved as a whole.  The program's file is
// resolved once, for both.
void locate_installation(Installation *installation, const char *invoked_as, TextArena *texts)
{
    if (const char *program_file = locate_program_file(installation, invoked_as, texts)) {
        installation->libdir = relocated_folder(program_file, CONFIG_LIBDIR, &installation->libdir_length, texts);
        installation->libexecdir =
            relocated_folder(program_file, CONFIG_LIBEXECDIR, &installation->libexecdir_length, texts);
    }
    trace_install_dir("library", installation->libdir, CONFIG_LIBDIR);
    trace_install_dir("libexec", installation->libexecdir, CONFIG_LIBEXECDIR);
    installation->tool_dir_entry =
        entry_of(installation->libdir, installation->libdir_length, CONFIG_LIBDIR, TOOL_DIR_TAIL, texts);
    installation->libexec_entry =
        entry_of(installation->libexecdir, installation->libexecdir_length, CONFIG_LIBEXECDIR, LIBEXEC_TAIL, texts);
    trace_prefixes_of_string(installation->tool_dir_entry);
    trace_prefixes_of_string(installation->libexec_entry);
    installation->spans[0] = {installation->tool_dir_entry, PrefixSpanKind::pieces};
    installation->spans[1] = {installation->libexec_entry, PrefixSpanKind::pieces};
}

// A front-end found under the tool's name (a link named after the tool in
// a folder that is searched, as a build's folder of such links puts first
// in PATH) would run itself, and that run itself again, without end: the
// front-end's own file is never its tool.  Its identity is asked for at the
// first candidate that passes every other check.
bool is_own_file(const struct stat *candidate, void *own_file)
{
    auto *own = static_cast<OwnFile *>(own_file);
    if (own->state == OwnFile::State::unknown)
        own->state = running_program_identity(&own->device, &own->inode) ? OwnFile::State::known
                                                                         : OwnFile::State::unknowable;
    return own->state == OwnFile::State::known && candidate->st_dev == own->device &&
           candidate->st_ino == own->inode;
}
