// SPDX-License-Identifier: BSD-2-Clause
#include "support/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/alloc.h"
#include "support/join.h"
#include "vorn_platform.h"

// Picks a directory for temporary files once and makes uniquely named empty files in it. The
// creating functions all go through open_new_temp_file, which joins directory, prefix, six X's and
// suffix into a heap string that is then rewritten in place with the unique name. Once
// cached_temp_dir is set, a later change of TMPDIR has no effect.
char *cached_temp_dir = nullptr;

static bool usable_temp_dir(const char *dir)
{
    struct stat st;
    // access alone would also accept an ordinary file with all three permissions, so the type is
    // checked as well.
    return dir != nullptr && access(dir, R_OK | W_OK | X_OK) == 0 && stat(dir, &st) == 0 &&
           S_ISDIR(st.st_mode);
}

const char *pick_temp_dir()
{
    if (cached_temp_dir != nullptr)
        return cached_temp_dir;

    const char *const candidates[] = {
        getenv("TMPDIR"), getenv("TMP"), getenv("TEMP"), "/tmp/", "/var/tmp", "/tmp",
    };
    // With no usable candidate the current directory serves, cached as "./".
    const char *chosen = ".";
    for (const char *candidate : candidates) {
        if (usable_temp_dir(candidate)) {
            chosen = candidate;
            break;
        }
    }
    // The separator is appended even after a trailing "/": "/tmp/" is kept
    // as "/tmp//".
    cached_temp_dir = join_strings(chosen, "/");
    return cached_temp_dir;
}

int make_temp_descriptor(char *name_template, int suffix_length)
{
#if VORN_HAVE_MKOSTEMPS
    return mkostemps(name_template, suffix_length, O_CLOEXEC);
#else
    int fd = mkstemps(name_template, suffix_length);
    if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        // close and remove may change errno, and the caller prints the reason fcntl failed.
        int saved_errno = errno;
        close(fd);
        remove(name_template);
        errno = saved_errno;
        return -1;
    }
    return fd;
#endif
}

namespace {

// The new file's name; its descriptor goes to *keep (close-on-exec) when
// keep is not null, else it is closed.
char *open_new_temp_file(const char *prefix, const char *suffix, int *keep)
{
    const char *dir = pick_temp_dir();
    if (prefix == nullptr)
        prefix = "cc";
    if (suffix == nullptr)
        suffix = "";

    char *name = join_strings(dir, prefix, "XXXXXX", suffix);
    // The X's are found by counting back from the end: for the suffix ".o" the length is 2, and
    // the six characters before it are replaced.
    int suffix_length = static_cast<int>(strlen(suffix));
    int fd = keep != nullptr ? make_temp_descriptor(name, suffix_length) : mkstemps(name, suffix_length);
    if (fd < 0) {
        fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, strerror(errno));
        exit_with_cleanup(1);
    }
    if (keep != nullptr) {
        *keep = fd;
        return name;
    }
    if (close(fd) != 0)
        exit_with_cleanup(1);
    return name;
}

}  // namespace

char *create_temp_file_with_prefix(const char *prefix, const char *suffix)
{
    return open_new_temp_file(prefix, suffix, nullptr);
}

char *create_temp_file(const char *suffix)
{
    return open_new_temp_file(nullptr, suffix, nullptr);
}

char *create_open_temp_file(const char *suffix, int *fd)
{
    return open_new_temp_file(nullptr, suffix, fd);
}
