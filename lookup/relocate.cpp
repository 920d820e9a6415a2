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

// Candidates of the PATH search up to this size are built on the stack.
constexpr size_t STACK_CANDIDATE_SIZE = 4031;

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

// Tries each PATH component joined with name, in buffer, which is large
// enough for every candidate; true when one was accepted.
static bool search_path(const char *path_value, const char *name, char *buffer)
{
    const char *component = path_value;
    for (;;) {
        const char *end = strchr(component, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - component) : strlen(component);
        strcpy(buffer + path_piece_prefix(component, length, buffer), name);
        if (executable_regular_file(buffer))
            return true;
        if (end == nullptr)
            return false;
        component = end + 1;
    }
}

static char *copy_program_file(const char *program_file, int follow_links)
{
    return follow_links ? resolve_real_path(program_file) : strdup(program_file);
}

char *find_program_file(const char *program_path, int follow_links, bool *found_along_path)
{
    if (found_along_path != nullptr)
        *found_along_path = false;
    const char *path_value = getenv("PATH");
    if (path_base_name(program_path) != program_path || path_value == nullptr)
        return copy_program_file(program_path, follow_links);

    size_t path_size = strlen(path_value) + 1;
    size_t size = strlen(program_path) + (path_size > 2 ? path_size : 2) + 1;
    char stack_buffer[STACK_CANDIDATE_SIZE];
    char *heap_buffer = nullptr;
    if (size > sizeof stack_buffer) {
        // Without room for the candidates there is no search; the caller
        // keeps the configured directory, as on any allocation failure.
        heap_buffer = static_cast<char *>(malloc(size));
        if (heap_buffer == nullptr)
            return nullptr;
    }
    char *buffer = heap_buffer != nullptr ? heap_buffer : stack_buffer;
    bool found = search_path(path_value, program_path, buffer);
    char *copy = copy_program_file(found ? buffer : program_path, follow_links);
    free(heap_buffer);
    if (found_along_path != nullptr)
        *found_along_path = found;
    return copy;
}

char *running_program_file()
{
#if VORN_HAVE_PROC_SELF_EXE
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path)
        return nullptr;
    path[length] = '\0';
    return strdup(path);
#elif VORN_HAVE_KERN_PROC_PATHNAME
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
    char path[PATH_MAX];
    size_t length = sizeof path;
    if (sysctl(name, 4, path, &length, nullptr, 0) != 0 || length <= 1)
        return nullptr;
    return strdup(path);
#else
    return nullptr;
#endif
}

static bool same_components(char *const *a, size_t na, char *const *b, size_t nb)
{
    if (na != nb)
        return false;
    for (size_t i = 0; i < na; ++i) {
        if (strcmp(a[i], b[i]) != 0)
            return false;
    }
    return true;
}

static size_t common_leading_components(char *const *a, size_t na, char *const *b, size_t nb)
{
    size_t limit = na < nb ? na : nb;
    size_t common = 0;
    while (common < limit && strcmp(a[common], b[common]) == 0)
        ++common;
    return common;
}

// The directory components, then ups times "../", then the tail components.
// The length cannot wrap: the strings it counts all lie in memory at once,
// and each "../" stands for a component of the bin directory, which takes
// more than three bytes with its terminator and its pointer.
static char *join_relocated(char *const *directory, size_t nd, size_t ups, char *const *tail)
{
    size_t length = 3 * ups + 1;
    for (size_t i = 0; i < nd; ++i)
        length += strlen(directory[i]);
    for (char *const *component = tail; *component != nullptr; ++component)
        length += strlen(*component);

    char *result = static_cast<char *>(malloc(length));
    if (result == nullptr)
        return nullptr;
    char *end = result;
    for (size_t i = 0; i < nd; ++i)
        end = stpcpy(end, directory[i]);
    for (size_t i = 0; i < ups; ++i)
        end = stpcpy(end, "../");
    for (char *const *component = tail; *component != nullptr; ++component)
        end = stpcpy(end, *component);
    *end = '\0';
    return result;
}

static char *relocate_components(char *const *program, size_t nd, char *const *bin, size_t nb,
                                 const char *target_dir)
{
    if (same_components(program, nd, bin, nb))
        return nullptr;
    size_t nt = 0;
    char **target = split_components(target_dir, SIZE_MAX, &nt);
    if (target == nullptr)
        return nullptr;
    size_t common = common_leading_components(bin, nb, target, nt);
    char *result = common > 0 ? join_relocated(program, nd, nb - common, target + common) : nullptr;
    free_components(target);
    return result;
}

char *relocate_prefix_core(const char *program_path, const char *bin_dir, const char *target_dir,
                           int follow_links)
{
    if (program_path == nullptr || bin_dir == nullptr || target_dir == nullptr)
        return nullptr;
    char *program_file = find_program_file(program_path, follow_links, nullptr);
    if (program_file == nullptr)
        return nullptr;

    size_t np = 0;
    char **program = split_components(program_file, SIZE_MAX, &np);
    free(program_file);
    if (program == nullptr)
        return nullptr;
    size_t nb = 0;
    char **bin = split_components(bin_dir, SIZE_MAX, &nb);
    char *result = bin != nullptr ? relocate_components(program, np - 1, bin, nb, target_dir) : nullptr;
    free_components(bin);
    free_components(program);
    return result;
}
