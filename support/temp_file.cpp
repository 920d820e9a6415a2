#include "support/temp_file.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/alloc.h"
#include "support/join.h"

char *cached_temp_dir = nullptr;

static bool usable_temp_dir(const char *dir)
{
    struct stat st;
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

namespace {

char *make_temp_file(const char *prefix, const char *suffix, FileIdentity *made)
{
    const char *dir = pick_temp_dir();
    if (prefix == nullptr)
        prefix = "cc";
    if (suffix == nullptr)
        suffix = "";

    char *name = join_strings(dir, prefix, "XXXXXX", suffix);
    int fd = mkstemps(name, static_cast<int>(strlen(suffix)));
    if (fd < 0) {
        fprintf(stderr, "Cannot create temporary file in %s: %s\n", dir, strerror(errno));
        exit_with_cleanup(1);
    }
    struct stat st;
    if (made != nullptr) {
        if (fstat(fd, &st) != 0)
            exit_with_cleanup(1);
        made->device = st.st_dev;
        made->inode = st.st_ino;
    }
    if (close(fd) != 0)
        exit_with_cleanup(1);
    return name;
}

}  // namespace

char *create_temp_file_with_prefix(const char *prefix, const char *suffix)
{
    return make_temp_file(prefix, suffix, nullptr);
}

char *create_temp_file(const char *suffix)
{
    return make_temp_file(nullptr, suffix, nullptr);
}

char *create_identified_temp_file(const char *suffix, FileIdentity *made)
{
    return make_temp_file(nullptr, suffix, made);
}
