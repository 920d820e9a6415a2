// SPDX-License-Identifier: BSD-2-Clause
#include "lookup/relocate.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lookup/prefix_list.h"
#include "vorn_platform.h"

#if VORN_HAVE_KERN_PROC_PATHNAME
#include <sys/types.h>
#include <sys/sysctl.h>
#endif
#if VORN_HAVE_AT_EXECFN || VORN_HAVE_ELF_AUX_INFO
#include <sys/auxv.h>
#endif

char *relocate_prefix(const char *program_path, const char *bin_dir, const char *target_dir)
{
    return relocate_prefix_core(program_path, bin_dir, target_dir, 1);
}

char *relocate_prefix_keep_links(const char *program_path, const char *bin_dir, const char *target_dir)
{
    return relocate_prefix_core(program_path, bin_dir, target_dir, 0);
}

static void free_components(char **components)
{
    if (components == nullptr)
        return;
    for (char **component = components; *component != nullptr; ++component)
        free(*component);
    free(components);
}

static char *copy_range(const char *start, const char *end)
{
    size_t length = static_cast<size_t>(end - start);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy != nullptr) {
        memcpy(copy, start, length);
        copy[length] = '\0';
    }
    return copy;
}

static size_t count_separator_runs(const char *path)
{
    size_t runs = 0;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/' && (p == path || p[-1] != '/'))
            ++runs;
    }
    return runs;
}

// Stores each component of path in components; false when a copy fails.
static bool fill_components(const char *path, char **components, size_t *count)
{
    size_t n = 0;
    const char *start = path;
    for (const char *p = path; *p != '\0';) {
        if (*p++ != '/')
            continue;
        while (*p == '/')
            ++p;
        if ((components[n++] = copy_range(start, p)) == nullptr)
            return false;
        start = p;
    }
    if (*start != '\0' && (components[n++] = copy_range(start, start + strlen(start))) == nullptr)
        return false;
    *count = n;
    return true;
}

// split_path_components with a size_t count, for a path of at most
// max_count components; a longer one is refused before anything is
// allocated.
static char **split_components(const char *path, size_t max_count, size_t *count)
{
    if (*path == '\0')
        return nullptr;
    // Each separator run ends a component, and text after the last run
    // makes one more.
    size_t runs = count_separator_runs(path);
    if (runs + (path[strlen(path) - 1] != '/' ? 1 : 0) > max_count)
        return nullptr;
    // The array starts zeroed, so it stays null-terminated for
    // free_components whichever copy fails.
    char **components = static_cast<char **>(calloc(runs + 2, sizeof *components));
    if (components == nullptr)
        return nullptr;
    if (!fill_components(path, components, count)) {
        free_components(components);
        return nullptr;
    }
    return components;
}

char **split_path_components(const char *path, int *count)
{
    size_t n = 0;
    char **components = split_components(path, INT_MAX, &n);
    if (components != nullptr && count != nullptr)
        *count = static_cast<int>(n);
    return components;
}

const char *path_base_name(const char *path)
{
    const char *last_slash = strrchr(path, '/');
    return last_slash != nullptr ? last_slash + 1 : path;
}

const char *path_base_name_with_drive(const char *path)
{
    char first = path[0];
    if (((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) && path[1] == ':')
        path += 2;
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

char *resolve_real_path(const char *path)
{
    // A resolved path may be as long as PATH_MAX here, so the buffer that
    // realpath fills must be that large.
    char resolved[PATH_MAX];
    return strdup(realpath(path, resolved) != nullptr ? resolved : path);
}

static bool executable_regular_file(const char *candidate)
{
    struct stat st;
    return access(candidate, X_OK) == 0 && stat(candidate, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

const char *find_along_path(const char *path_value, const char *program_path, char *buffer, size_t size)
{
    size_t name_size = strlen(program_path) + 1;
    for (const char *piece = path_value;;) {
        const char *end = strchr(piece, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - piece) : strlen(piece);
        // The piece's prefix takes at most its length and two bytes.
        if (length + 2 + name_size <= size) {
            memcpy(buffer + path_piece_prefix(piece, length, buffer), program_path, name_size);
            if (executable_regular_file(buffer))
                return buffer;
        }
        if (end == nullptr)
            return nullptr;
        piece = end + 1;
    }
}

char *find_program_file(const char *program_path, int follow_links, bool *found_along_path)
{
    const char *path_value = getenv("PATH");
    const char *found = nullptr;
    char candidate[PATH_MAX];
    if (path_base_name(program_path) == program_path && path_value != nullptr)
        found = find_along_path(path_value, program_path, candidate, sizeof candidate);
    if (found_along_path != nullptr)
        *found_along_path = found != nullptr;
    const char *file = found != nullptr ? found : program_path;
    return follow_links ? resolve_real_path(file) : strdup(file);
}

size_t read_running_program_file(char *buffer, size_t size)
{
#if VORN_HAVE_PROC_SELF_EXE
    ssize_t length = readlink("/proc/self/exe", buffer, size);
    if (length <= 0 || static_cast<size_t>(length) >= size)
        return 0;
    buffer[length] = '\0';
    return static_cast<size_t>(length);
#elif VORN_HAVE_KERN_PROC_PATHNAME
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
    size_t length = size;
    if (sysctl(name, 4, buffer, &length, nullptr, 0) != 0 || length <= 1)
        return 0;
    return length - 1;
#else
    (void)buffer;
    (void)size;
    return 0;
#endif
}

char *running_program_file()
{
    char path[PATH_MAX];
    return read_running_program_file(path, sizeof path) > 0 ? strdup(path) : nullptr;
}

// The path the program was started by is the kernel's word for the file it
// ran: a link resolves to the same file, and no lookup can be fooled by a
// changed PATH or working folder, since the process has changed neither.
// It comes before the kernel's link to the running program's file, which
// an emulator that runs the program (qemu-user) resolves to itself.
bool running_program_identity(dev_t *device, ino_t *inode)
{
    struct stat st;
    bool found = false;
#if VORN_HAVE_AT_EXECFN
    const char *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
    found = started != nullptr && stat(started, &st) == 0;
#elif VORN_HAVE_ELF_AUX_INFO
    char started[PATH_MAX];
    found = elf_aux_info(AT_EXECPATH, started, sizeof started) == 0 && stat(started, &st) == 0;
#endif
#if VORN_HAVE_PROC_SELF_EXE
    if (!found)
        found = stat("/proc/self/exe", &st) == 0;
#else
    if (!found) {
        char recorded[PATH_MAX];
        found = read_running_program_file(recorded, sizeof recorded) > 0 && stat(recorded, &st) == 0;
    }
#endif
    if (found) {
        *device = st.st_dev;
        *inode = st.st_ino;
    }
    return found;
}

// Whether the length bytes at a are the whole of b.
static bool same_text(const char *a, size_t length, const char *b)
{
    size_t i = 0;
    while (i < length && a[i] == b[i] && b[i] != '\0')
        ++i;
    return i == length && b[i] == '\0';
}

// The record names the file as the kernel reached it, through folders and
// no links, so a path of the same text is canonical already.  Any other
// text, a hard link's among them, is left to realpath.
const char *resolve_program_file(const char *file, char *record, size_t size, char *resolved)
{
    if (file[0] == '/') {
        size_t length = read_running_program_file(record, size);
        if (length > 0 && same_text(record, length, file))
            return record;
    }
    return realpath(file, resolved);
}

// Where the last component of a non-empty path starts: after the last
// '/' that a character other than '/' follows.
static size_t last_component_start(const char *path, size_t length)
{
    size_t start = length;
    while (start > 0 && path[start - 1] == '/')
        --start;
    while (start > 0 && path[start - 1] != '/')
        --start;
    return start;
}

// Whether a component of path ends just before position i (i > 0): its run
// of '/' is over, or the text is.
static bool component_ends_at(const char *path, size_t i)
{
    return path[i] != '/' && (path[i - 1] == '/' || path[i] == '\0');
}

// The length of the whole components that a and b begin with alike, and
// in *count their number.
static size_t common_components(const char *a, const char *b, size_t *count)
{
    size_t shared = 0;
    *count = 0;
    for (size_t i = 1; a[i - 1] != '\0' && a[i - 1] == b[i - 1]; ++i) {
        if (component_ends_at(a, i) && component_ends_at(b, i)) {
            shared = i;
            ++*count;
        }
    }
    return shared;
}

// Each component begins with a character other than '/', but the first of
// an absolute path; from is where one begins, or the end.
static size_t count_components(const char *from)
{
    size_t count = 0;
    for (const char *p = from; *p != '\0'; ++p) {
        if (*p != '/' && (p == from || p[-1] == '/'))
            ++count;
    }
    return count;
}

// The program's folder with the components of bin_dir that the target does
// not share replaced by "../", then the rest of the target.  The program's
// folder is the program file less its last component; when it is bin_dir
// itself there is nothing to relocate.  The length cannot wrap: the
// strings it counts all lie in memory at once, and each "../" stands for a
// component of bin_dir, which takes a byte or more with a terminator of its
// own.
bool relocate_into(const char *program_file, const char *bin_dir, const char *target_dir, char *out,
                   size_t size, size_t *length)
{
    if (*program_file == '\0' || *bin_dir == '\0' || *target_dir == '\0')
        return false;
    size_t folder_length = last_component_start(program_file, strlen(program_file));
    if (same_text(program_file, folder_length, bin_dir))
        return false;
    size_t common = 0;
    size_t shared = common_components(bin_dir, target_dir, &common);
    if (common == 0)
        return false;
    size_t ups = count_components(bin_dir + shared);
    const char *tail = target_dir + shared;
    size_t tail_size = strlen(tail) + 1;
    *length = folder_length + 3 * ups + tail_size - 1;
    if (*length >= size)
        return true;
    memcpy(out, program_file, folder_length);
    char *end = out + folder_length;
    for (size_t i = 0; i < ups; ++i, end += 3)
        memcpy(end, "../", 3);
    memcpy(end, tail, tail_size);
    return true;
}

char *relocate_prefix_core(const char *program_path, const char *bin_dir, const char *target_dir,
                           int follow_links)
{
    if (program_path == nullptr || bin_dir == nullptr || target_dir == nullptr)
        return nullptr;
    char *program_file = find_program_file(program_path, follow_links, nullptr);
    if (program_file == nullptr)
        return nullptr;
    size_t length = 0;
    char *result = nullptr;
    if (relocate_into(program_file, bin_dir, target_dir, nullptr, 0, &length)) {
        result = static_cast<char *>(malloc(length + 1));
        if (result != nullptr)
            relocate_into(program_file, bin_dir, target_dir, result, length + 1, &length);
    }
    free(program_file);
    return result;
}
