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

// 0 when the candidate is taken, LOOKUP_FOLDER, LOOKUP_SKIPPED or the
// errno of the call that refused it.  stat follows symbolic links, so a
// link to a directory is refused too.
static int candidate_refusal(const char *candidate, int mode, const LookupSkip *skip)
{
    struct stat st;
    if (stat(candidate, &st) != 0)
        return errno;
    if ((st.st_mode & S_IFMT) == S_IFDIR)
        return LOOKUP_FOLDER;
    if (access(candidate, mode) != 0)
        return errno;
    return skip != nullptr && skip->skips(&st, skip->context) ? LOOKUP_SKIPPED : 0;
}

static bool acceptable_candidate(const char *candidate, int mode, const LookupSkip *skip)
{
    int refusal = candidate_refusal(candidate, mode, skip);
    if (lookup_detail != nullptr)
        lookup_detail(candidate, refusal);
    return refusal == 0;
}

// The lookup of a name that is absolute: it is taken or refused as it is.
static bool check_absolute(const char *name, int mode)
{
    bool taken = access(name, mode) == 0;
    if (lookup_detail != nullptr)
        lookup_detail(name, taken ? 0 : errno);
    if (lookup_trace)
        fputs(taken ? "  - found: absolute path\n" : "  - failed to locate using absolute path\n", stderr);
    return taken;
}

static void trace_no_entries()
{
    if (lookup_trace)
        fputs("  - failed: no entries in prefix list\n", stderr);
}

// Where the candidates of a lookup over spans are built: the caller's
// buffer, or a block of their own size for those that do not fit there.
struct CandidateRoom {
    char *buffer;
    size_t size;
    char *block;    // the last one that did not fit, or null
    size_t length;  // of the last one built
};

static char *room_for(CandidateRoom *room, size_t needed)
{
    if (needed <= room->size)
        return room->buffer;
    free(room->block);
    room->block = static_cast<char *>(malloc_or_die(needed));
    return room->block;
}

// The candidate of each entry of one span in turn; the one taken, or null.
static char *search_span(const PrefixSpan *span, const char *name, size_t name_size, int mode,
                         const LookupSkip *skip, CandidateRoom *room)
{
    const char *text = span->text;
    if (span->kind != PrefixSpanKind::pieces) {
        size_t length = span->length != PREFIX_SPAN_UNMEASURED ? span->length : strlen(text);
        bool slash = span->kind == PrefixSpanKind::with_slash;
        char *candidate = room_for(room, length + slash + name_size);
        memcpy(candidate, text, length);
        if (slash)
            candidate[length++] = '/';
        memcpy(candidate + length, name, name_size);
        room->length = length + name_size - 1;
        return acceptable_candidate(candidate, mode, skip) ? candidate : nullptr;
    }
    for (const char *piece = text;;) {
        const char *end = strchr(piece, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - piece) : strlen(piece);
        // The piece's prefix: "./" for an empty one, else the piece with a
        // "/" after it unless it ends in one.
        size_t prefix_size = length == 0 ? 2 : length + (piece[length - 1] != '/');
        char *candidate = room_for(room, prefix_size + name_size);
        size_t prefix_length = path_piece_prefix(piece, length, candidate);
        memcpy(candidate + prefix_length, name, name_size);
        room->length = prefix_length + name_size - 1;
        if (acceptable_candidate(candidate, mode, skip))
            return candidate;
        if (end == nullptr)
            return nullptr;
        piece = end + 1;
    }
}

char *find_in_spans(const PrefixSpan *spans, int count, const char *name, int mode, char *buffer,
                    size_t size, size_t *length, const LookupSkip *skip)
{
    size_t name_size = strlen(name) + 1;
    if (lookup_trace)
        trace_line("Looking for ", name, true, "\n");
    CandidateRoom room = {buffer, size, nullptr, name_size - 1};
    char *found = nullptr;
    if (name[0] == '/') {
        if (check_absolute(name, mode))
            found = static_cast<char *>(memcpy(room_for(&room, name_size), name, name_size));
    } else {
        for (int i = 0; i < count && found == nullptr; ++i)
            found = search_span(&spans[i], name, name_size, mode, skip, &room);
    }
    if (found == nullptr && count == 0)
        trace_no_entries();
    if (room.block != nullptr && found != room.block)
        free(room.block);
    if (found != nullptr && length != nullptr)
        *length = room.length;
    return found;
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

// Hands take the length of each prefix that a ':'-separated piece of
// string stands for, the prefix terminated in scratch, which has room for
// strlen(string) + 3 bytes: the longest piece, a "/" and the terminator,
// and "./".
template <typename Take>
static void each_piece_prefix(const char *string, char *scratch, Take take)
{
    for (const char *piece = string;;) {
        const char *end = strchr(piece, ':');
        size_t length = end != nullptr ? static_cast<size_t>(end - piece) : strlen(piece);
        size_t prefix_length = path_piece_prefix(piece, length, scratch);
        scratch[prefix_length] = '\0';
        take(prefix_length);
        if (end == nullptr)
            return;
        piece = end + 1;
    }
}

static void trace_conversion(const char *string)
{
    trace_line("Convert string ", string, true, " into prefixes, separator = ':'\n");
}

void prefixes_from_string(const char *string, PrefixList *list)
{
    char *scratch = static_cast<char *>(malloc_or_die(strlen(string) + 3));
    if (lookup_trace)
        trace_conversion(string);
    // Every entry goes at the back, which is found once: walking the list
    // for each entry would make a long PATH cost its square.
    PrefixNode **back = list_end(list);
    each_piece_prefix(string, scratch, [&](size_t prefix_length) {
        if (lookup_trace)
            trace_line("  - add prefix: ", scratch, false, "\n");
        back = insert_prefix(list, back, scratch, prefix_length);
    });
    free(scratch);
}

void trace_prefixes_of_string(const char *string)
{
    if (!lookup_trace)
        return;
    char *scratch = static_cast<char *>(malloc_or_die(strlen(string) + 3));
    trace_conversion(string);
    each_piece_prefix(string, scratch, [&](size_t) { trace_line("  - add prefix: ", scratch, false, "\n"); });
    free(scratch);
}

void prefixes_from_env(const char *name, PrefixList *list)
{
    const char *value = getenv(name);
    if (value != nullptr)
        prefixes_from_string(value, list);
}

// The list's entries are searched as spans, each a prefix as given.  No
// prefix is longer than longest_len, so the buffer holds every candidate;
// both terms measure objects, which are at most PTRDIFF_MAX bytes each, so
// the sum cannot wrap.
char *find_in_prefixes(const PrefixList *list, const char *name, int mode)
{
    int count = 0;
    for (const PrefixNode *node = list->head; node != nullptr; node = node->next)
        ++count;
    auto *spans = static_cast<PrefixSpan *>(malloc_or_die(count * sizeof(PrefixSpan)));
    int i = 0;
    for (const PrefixNode *node = list->head; node != nullptr; node = node->next)
        spans[i++] = {node->prefix, PrefixSpanKind::as_given};
    size_t size = list->longest_len + strlen(name) + 1;
    char *buffer = static_cast<char *>(malloc_or_die(size));
    char *found = find_in_spans(spans, count, name, mode, buffer, size);
    free(spans);
    if (found != buffer)
        free(buffer);
    return found;
}
