// SPDX-License-Identifier: BSD-2-Clause
#include "lookup/prefix_list.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/alloc.h"

static bool lookup_trace = false;

void set_lookup_trace(bool on)
{
    lookup_trace = on;
}

static LookupNameWriter lookup_name_writer = nullptr;

void set_lookup_name_writer(LookupNameWriter writer)
{
    lookup_name_writer = writer;
}

// One line of the trace: before, the name, after.
static void trace_line(const char *before, const char *name, bool quoted, const char *after)
{
    fputs(before, stderr);
    if (lookup_name_writer != nullptr) {
        lookup_name_writer(name, quoted);
    } else {
        if (quoted)
            fputc('\'', stderr);
        fputs(name, stderr);
        if (quoted)
            fputc('\'', stderr);
    }
    fputs(after, stderr);
}

static LookupDetail lookup_detail = nullptr;

void set_lookup_detail(LookupDetail detail)
{
    lookup_detail = detail;
}

// 0 when the candidate is taken, LOOKUP_FOLDER or the errno of the call
// that refused it.
static int candidate_refusal(const char *candidate, int mode)
{
    struct stat st;
    if (stat(candidate, &st) != 0)
        return errno;
    if ((st.st_mode & S_IFMT) == S_IFDIR)
        return LOOKUP_FOLDER;
    return access(candidate, mode) == 0 ? 0 : errno;
}

// stat follows symbolic links, so a link to a directory is refused too.
static bool acceptable_candidate(const char *candidate, int mode)
{
    if (lookup_detail == nullptr) {
        struct stat st;
        return stat(candidate, &st) == 0 && (st.st_mode & S_IFMT) != S_IFDIR && access(candidate, mode) == 0;
    }
    int refusal = candidate_refusal(candidate, mode);
    lookup_detail(candidate, refusal);
    return refusal == 0;
}

static bool search_prefixes(const PrefixList *list, const char *name, size_t name_size, int mode,
                            char *buffer)
{
    for (const PrefixNode *node = list->head; node != nullptr; node = node->next) {
        memcpy(stpcpy(buffer, node->prefix), name, name_size);
        if (acceptable_candidate(buffer, mode))
            return true;
    }
    return false;
}

static bool check_absolute(const char *name, size_t name_size, int mode, char *buffer)
{
    bool taken = access(name, mode) == 0;
    if (lookup_detail != nullptr)
        lookup_detail(name, taken ? 0 : errno);
    if (taken) {
        memcpy(buffer, name, name_size);
        if (lookup_trace)
            fprintf(stderr, "  - found: absolute path\n");
        return true;
    }
    if (lookup_trace)
        fprintf(stderr, "  - failed to locate using absolute path\n");
    return false;
}

char *find_in_prefixes(const PrefixList *list, const char *name, int mode)
{
    size_t name_size = strlen(name) + 1;
    // No prefix is longer than longest_len, so this holds every candidate.
    // Both terms measure objects, which are at most PTRDIFF_MAX bytes each,
    // so the sum cannot wrap.
    size_t buffer_size = list->longest_len + name_size;
    if (lookup_trace)
        trace_line("Looking for ", name, true, "\n");
    char *buffer = static_cast<char *>(malloc_or_die(buffer_size));

    bool found = name[0] == '/' ? check_absolute(name, name_size, mode, buffer)
                                : search_prefixes(list, name, name_size, mode, buffer);
    if (found)
        return buffer;
    if (lookup_trace && list->head == nullptr)
        fprintf(stderr, "  - failed: no entries in prefix list\n");
    free(buffer);
    return nullptr;
}

// Stores a new node holding a copy of prefix, of the given length, at
// insertion_point, which lies in list; returns where the node after it is
// linked.
static PrefixNode **insert_prefix(PrefixList *list, PrefixNode **insertion_point, const char *prefix,
                                  size_t length)
{
    if (length > list->longest_len)
        list->longest_len = length;

    PrefixNode *node = static_cast<PrefixNode *>(malloc_or_die(sizeof *node));
    node->prefix = strdup_or_die(prefix);
    node->next = *insertion_point;
    *insertion_point = node;
    return &node->next;
}

static PrefixNode **list_end(PrefixList *list)
{
    PrefixNode **end = &list->head;
    while (*end != nullptr)
        end = &(*end)->next;
    return end;
}

void prefix_list_add(PrefixList *list, const char *prefix, bool at_front)
{
    insert_prefix(list, at_front ? &list->head : list_end(list), prefix, strlen(prefix));
}

void prefix_list_append(PrefixList *list, const char *prefix)
{
    prefix_list_add(list, prefix, false);
}

void prefix_list_prepend(PrefixList *list, const char *prefix)
{
    prefix_list_add(list, prefix, true);
}

size_t path_piece_prefix(const char *piece, size_t length, char *out)
{
    if (length == 0) {
        memcpy(out, "./", 2);
        return 2;
    }
    memcpy(out, piece, length);
    if (piece[length - 1] != '/')
        out[length++] = '/';
    return length;
}

void prefixes_from_string(const char *string, PrefixList *list)
{
    constexpr char separator = ':';
    // Room for the longest component, a "/" and the terminator, and for "./".
    char *scratch = static_cast<char *>(malloc_or_die(strlen(string) + 3));
    if (lookup_trace)
        trace_line("Convert string ", string, true, " into prefixes, separator = ':'\n");

    // Every entry goes at the back, which is found once: walking the list
    // for each entry would make a long PATH cost its square.
    PrefixNode **back = list_end(list);
    const char *component = string;
    for (;;) {
        const char *end = strchr(component, separator);
        size_t length = end != nullptr ? static_cast<size_t>(end - component) : strlen(component);
        size_t prefix_length = path_piece_prefix(component, length, scratch);
        scratch[prefix_length] = '\0';
        if (lookup_trace)
            trace_line("  - add prefix: ", scratch, false, "\n");
        back = insert_prefix(list, back, scratch, prefix_length);
        if (end == nullptr)
            break;
        component = end + 1;
    }
    free(scratch);
}

void prefixes_from_env(const char *name, PrefixList *list)
{
    const char *value = getenv(name);
    if (value != nullptr)
        prefixes_from_string(value, list);
}
