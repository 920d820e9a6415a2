// SPDX-License-Identifier: BSD-2-Clause
// Ordered lists of directory prefixes, and the search for a file along one.
#pragma once

#include <stddef.h>

struct stat;

struct PrefixNode {
    char *prefix;  // the list's own copy
    PrefixNode *next;
};

// A zero-initialised list is empty and valid.  Entries are never removed.
struct PrefixList {
    PrefixNode *head;
    size_t longest_len;  // of every prefix ever added; sizes lookups
};

// Switches the lookup trace on standard error; it starts off.
void set_lookup_trace(bool on);

// How the trace writes a name it shows (a name looked for, a list of
// folders, a prefix), for a caller that must keep a name from breaking its
// line: quoted tells that the line puts the name in single quotes.  Null,
// the start, writes the name as it stands.
using LookupNameWriter = void (*)(const char *name, bool quoted);
void set_lookup_name_writer(LookupNameWriter writer);

// A finer report than the trace, for a caller that prints its own: told
// each candidate a lookup tries, with 0 when it was taken, LOOKUP_FOLDER
// when it is a folder, else the errno of the stat or access that refused
// it.  Null, the start, reports nothing.
constexpr int LOOKUP_FOLDER = -1;
constexpr int LOOKUP_SKIPPED = -2;  // refused by the lookup's LookupSkip
using LookupDetail = void (*)(const char *candidate, int refusal);
void set_lookup_detail(LookupDetail detail);

// The first candidate, prefix + name (or the name alone when it is
// absolute), that is no directory and passes access(candidate, mode).
// Returns a newly allocated path for the caller to free, or null.
char *find_in_prefixes(const PrefixList *list, const char *name, int mode);

// Store a copy of prefix as given; no "/" is added.
void prefix_list_add(PrefixList *list, const char *prefix, bool at_front);
void prefix_list_append(PrefixList *list, const char *prefix);
void prefix_list_prepend(PrefixList *list, const char *prefix);

// Writes the directory prefix that the length bytes at piece (one piece of a
// ":"-separated list) stand for into out, unterminated, and returns its
// length: "./" for an empty piece, else the piece ending in "/".  out has
// room for length + 2 bytes.
size_t path_piece_prefix(const char *piece, size_t length, char *out);

// Appends one directory for each ":"-separated piece of string, each ending
// in "/"; an empty piece stands for "./".
void prefixes_from_string(const char *string, PrefixList *list);
// prefixes_from_string on the variable's value; nothing when it is unset.
void prefixes_from_env(const char *name, PrefixList *list);

// A list that is read where it lies instead of being stored: the entries
// that prefixes_from_string makes of ':'-separated pieces, or one prefix as
// given, or as given with a "/" after it.
// A single prefix may come with its length, measured once by a caller
// that searches it more than once.
enum class PrefixSpanKind { pieces, as_given, with_slash };
constexpr size_t PREFIX_SPAN_UNMEASURED = static_cast<size_t>(-1);
struct PrefixSpan {
    const char *text;
    PrefixSpanKind kind;
    size_t length = PREFIX_SPAN_UNMEASURED;  // strlen(text) when given; not read for pieces
};

// What prefixes_from_string traces for string, for a caller that reads the
// string in place.
void trace_prefixes_of_string(const char *string);

// Asked of a candidate that passed every other check, with what stat
// found for it (links followed) and its context: true when the lookup must
// pass over it and go on.  A program that looks for another one by name
// must never find its own file under that name.
struct LookupSkip {
    bool (*skips)(const struct stat *candidate, void *context);
    void *context;
};

// find_in_prefixes over the entries of count spans in order, the list
// being empty when count is 0, with the same checks and the same trace.
// The path found is built in buffer, which holds size bytes, or, when it
// does not fit there, in a new allocation for the caller to free; null
// when none is found.  Nothing is allocated for a candidate that fits.
// The path's length goes to *length when length is not null.  A candidate
// that skip, when not null, passes over is refused as LOOKUP_SKIPPED.
char *find_in_spans(const PrefixSpan *spans, int count, const char *name, int mode, char *buffer,
                    size_t size, size_t *length = nullptr, const LookupSkip *skip = nullptr);
