// SPDX-License-Identifier: BSD-2-Clause
// Relocation of configured installation directories to where the running
// program really lives, and the path utilities it is made of.
//
// Nothing here ends the process: allocation failure gives a null result.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// The directory that stands to program_path's directory as target_dir
// stands to bin_dir, newly allocated; null when the program runs from
// bin_dir itself or no relocation is possible.  relocate_prefix resolves
// symbolic links in the program's path first; the _keep_links form does not.
char *relocate_prefix(const char *program_path, const char *bin_dir, const char *target_dir);
char *relocate_prefix_keep_links(const char *program_path, const char *bin_dir, const char *target_dir);
char *relocate_prefix_core(const char *program_path, const char *bin_dir, const char *target_dir,
                           int follow_links);

// The relocation of a program file already found, its links as they are:
// false when there is none; else *length is the directory's length, and
// the directory with its terminator is in out when *length < size.  out is
// not written otherwise.  Nothing is allocated.
bool relocate_into(const char *program_file, const char *bin_dir, const char *target_dir, char *out,
                   size_t size, size_t *length);

// Splits path into components that each end in their run of '/' (the last
// one may have none).  Returns a null-terminated array of newly allocated
// strings and stores their number in *count when count is not null; null
// for an empty path, for one of more components than an int holds, or when
// memory runs out.
char **split_path_components(const char *path, int *count);

// Points just after the last '/' of path, or at path when it has none.
const char *path_base_name(const char *path);
// The same, after an optional drive letter and colon, with '\\' also a separator.
const char *path_base_name_with_drive(const char *path);

// The file relocation starts from: program_path when it holds a '/', else
// the first executable regular file of that name along PATH, else
// program_path itself; resolved by realpath when follow_links is set.
// *found_along_path, when not null, tells whether PATH supplied it.  A new
// copy; null when memory runs out.
char *find_program_file(const char *program_path, int follow_links, bool *found_along_path);

// The search of find_program_file without the copy or the resolution: the
// executable regular file that program_path, a bare name, names along the
// PATH value, built in buffer, which holds size bytes; null when none is.
// A candidate of size bytes or more is passed over: no lookup can take it.
const char *find_along_path(const char *path_value, const char *program_path, char *buffer, size_t size);

// A canonical path for the program file: the platform's record of the
// running program, read into record (size bytes), when it is that same
// text, with no lookup; else realpath's result in resolved, which holds
// PATH_MAX bytes; null when neither resolves it.
const char *resolve_program_file(const char *file, char *record, size_t size, char *resolved);

// The path of the running program as the platform records it, newly
// allocated; null where the platform keeps no record or it cannot be read.
char *running_program_file();
// The same, read into buffer, which holds size bytes; its length, or 0.
size_t read_running_program_file(char *buffer, size_t size);

// The device and inode of the running program's own file, links followed:
// of the file the kernel was asked to run, as it tells the program at
// start, or else of the platform's record of the running program.  One
// stat where the first is there.  False when neither can be had.
bool running_program_identity(dev_t *device, ino_t *inode);

// A new copy of the canonical absolute path, or of path itself when it
// cannot be resolved; null only when the copy cannot be allocated.
char *resolve_real_path(const char *path);
