// SPDX-License-Identifier: BSD-2-Clause
// The temporary directory, chosen once per process, and empty temporary
// files with unique names in it.
#pragma once

#include <sys/types.h>

// Which file a name stood for when it was made: a later open by that name
// can tell whether it still reaches the same file.
struct FileIdentity {
    dev_t device;
    ino_t inode;
};

// Null until the first pick_temp_dir; then the directory and one "/".
extern char *cached_temp_dir;

// The chosen directory with a trailing "/"; never null, not to be freed.
const char *pick_temp_dir();
// A new empty file named directory + prefix ("cc" for null) + six unique
// characters + suffix ("" for null).  Returns its newly allocated name;
// when no file can be made, the process ends instead.
char *create_temp_file_with_prefix(const char *prefix, const char *suffix);
char *create_temp_file(const char *suffix);
// create_temp_file that keeps the new file open: *fd, close-on-exec, is
// the caller's to close.
char *create_open_temp_file(const char *suffix, int *fd);

// mkstemps with a descriptor that is close-on-exec from birth where the C
// library can make it so (mkostemps), else at once after.
int make_temp_descriptor(char *name_template, int suffix_length);
