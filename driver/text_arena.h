// SPDX-License-Identifier: BSD-2-Clause
// The texts one run makes, end to end in one block.
//
// A text is made in three steps: arena_open hands out room for at most
// `most` bytes where the last kept text ends; the caller writes the text
// there (or leaves it elsewhere: a text that lies elsewhere is left as it
// is); arena_keep keeps it, with its length, so that the next room begins
// after its terminator.  Room that is opened and not kept (a lookup that
// found nothing) is closed with arena_close and handed out again.  Room
// that does not fit in the block comes from the heap and is never given
// back: the front-end frees nothing.  Open and keep (or close) alternate,
// which a debug build checks.
//
// Packed this way, the texts of a run of the usual lengths, a few hundred
// bytes, lie on one or two pages of the block, where a block per text
// would make a page of each written.
#pragma once

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "support/alloc.h"

struct TextArena {
    char *block;      // capacity bytes, aligned for a pointer
    size_t capacity;
    size_t used;      // the bytes that hold kept texts
    bool is_open;
};

// Where size bytes at the given alignment fit after the kept texts: their
// offset in the block, or the capacity when they do not fit.  The one
// check of the arena's capacity.
inline size_t arena_fitting_offset(const TextArena *arena, size_t size, size_t alignment)
{
    size_t at = (arena->used + alignment - 1) & ~(alignment - 1);
    return at <= arena->capacity && size <= arena->capacity - at ? at : arena->capacity;
}

// Room for at most `most` bytes, the terminator included, after the kept
// texts, or from the heap.
inline char *arena_open(TextArena *arena, size_t most)
{
    assert(!arena->is_open);
    arena->is_open = true;
    size_t at = arena_fitting_offset(arena, most, 1);
    return at < arena->capacity ? arena->block + at : static_cast<char *>(malloc_or_die(most));
}

// Keeps the text of `length` bytes and its terminator, written in the room
// last opened, and returns it; a text that lies elsewhere is returned as
// it is.
inline const char *arena_keep(TextArena *arena, const char *text, size_t length)
{
    assert(arena->is_open);
    arena->is_open = false;
    uintptr_t offset = reinterpret_cast<uintptr_t>(text) - reinterpret_cast<uintptr_t>(arena->block + arena->used);
    if (offset < arena->capacity - arena->used)
        arena->used += offset + length + 1;
    return text;
}

// Keeps nothing of the room last opened.
inline void arena_close(TextArena *arena)
{
    assert(arena->is_open);
    arena->is_open = false;
}

// Room for count pointers, kept, at a pointer's alignment, for the caller
// to fill; from the heap when they do not fit.
inline const char **arena_vector(TextArena *arena, size_t count)
{
    assert(!arena->is_open);
    size_t at = count <= SIZE_MAX / sizeof(const char *)
                    ? arena_fitting_offset(arena, count * sizeof(const char *), alignof(const char *))
                    : arena->capacity;
    if (at == arena->capacity)
        return static_cast<const char **>(calloc_or_die(count, sizeof(const char *)));
    arena->used = at + count * sizeof(const char *);
    return reinterpret_cast<const char **>(arena->block + at);
}
