// SPDX-License-Identifier: BSD-2-Clause
#include "support/alloc.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vorn_platform.h"

const char *alloc_program_name = "";
void *initial_break = nullptr;
void (*exit_cleanup_hook)() = nullptr;

// The program break, or null where the platform has none: no break is
// recorded then, and the report's total reads 0.
static void *current_break()
{
#if VORN_HAVE_SBRK
    return sbrk(0);
#else
    return nullptr;
#endif
}

void *malloc_or_die(size_t size)
{
    if (size == 0)
        size = 1;
    void *block = malloc(size);
    if (block == nullptr)
        report_out_of_memory(size);
    return block;
}

void *calloc_or_die(size_t count, size_t size)
{
    if (count == 0 || size == 0)
        count = size = 1;
    void *block = calloc(count, size);
    if (block == nullptr)
        report_out_of_memory(static_cast<uint64_t>(count) * size);  // wraps modulo 2^64, as reported
    return block;
}

void *realloc_or_die(void *old_block, size_t size)
{
    if (size == 0)
        size = 1;
    void *block = realloc(old_block, size);
    if (block == nullptr)
        report_out_of_memory(size);
    return block;
}

char *strdup_or_die(const char *string)
{
    size_t size = strlen(string) + 1;
    return static_cast<char *>(memcpy(malloc_or_die(size), string, size));
}

void set_alloc_program_name(const char *name)
{
    alloc_program_name = name;
    if (initial_break == nullptr)
        initial_break = current_break();
}

#if VORN_HAVE_PROC_SELF_STAT
// Reads what fits of /proc/self/stat into text; 0 when it cannot be read.
static size_t read_own_stat(char *text, size_t capacity)
{
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t length = 0;
    while (length < capacity) {
        ssize_t got = read(fd, text + length, capacity - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
    }
    close(fd);
    return length;
}

// Field 47 of the text, start_brk, or 0 where it has none.  The command
// name, field 2, is in parentheses and may hold spaces and parentheses
// itself, so the fields are counted after the last ')'.
static uintptr_t start_brk_field(const char *text, size_t length)
{
    size_t at = length;
    while (at > 0 && text[at - 1] != ')')
        --at;
    if (at == 0)
        return 0;
    for (int field = 3; field <= 47; ++field) {
        while (at < length && text[at] == ' ')
            ++at;
        if (field == 47)
            break;
        while (at < length && text[at] != ' ')
            ++at;
    }
    uintptr_t start = 0;
    size_t end = at;
    for (; end < length && text[end] >= '0' && text[end] <= '9'; ++end)
        start = start * 10 + static_cast<uintptr_t>(text[end] - '0');
    // A number cut short by the end of what was read is no address.
    bool whole = end > at && end < length && (text[end] == ' ' || text[end] == '\n');
    return whole ? start : 0;
}

// Where the kernel put the program break when it started the program; 0
// when /proc/self/stat cannot be read or has no such field (a kernel
// before 3.5, an emulator's own copy of the file) or shows 0 there.  Read
// only when the report is printed, so that a run that never runs out of
// memory pays nothing; nothing is allocated, and stdio is not used.
static uintptr_t heap_start()
{
    // Up to field 47: a name of at most 64 bytes and 46 numbers of at most
    // 20 digits, with their spaces.
    char text[1536];
    return start_brk_field(text, read_own_stat(text, sizeof text));
}
#else
// No other platform tells it for the price of a read: FreeBSD keeps where
// the data segment begins in the kernel's map of the process, which takes
// a sysctl that copies out every map entry, and its allocator takes
// memory by mmap rather than from the break anyway.
static uintptr_t heap_start()
{
    return 0;
}
#endif

void report_out_of_memory(uint64_t size)
{
    // Without a break recorded at start-up, the total is measured from where
    // the platform says the heap began; where it cannot say, the total is 0.
    // Any other base, such as the address of a variable of the program's
    // own, lies at a random distance below the break in a position-
    // independent program.  A base that is not below the break measures
    // nothing: the total is 0 then too, never a wrapped number.
    uintptr_t from = initial_break != nullptr ? reinterpret_cast<uintptr_t>(initial_break) : heap_start();
    uintptr_t to = reinterpret_cast<uintptr_t>(current_break());
    uint64_t total = from != 0 && to > from ? to - from : 0;
    fprintf(stderr, "\n%s%sout of memory allocating %" PRIu64 " bytes after a total of %" PRIu64 " bytes\n",
                 alloc_program_name, *alloc_program_name != '\0' ? ": " : "",
                 size, total);
    exit_with_cleanup(1);
}

void exit_with_cleanup(int status)
{
    if (exit_cleanup_hook != nullptr)
        exit_cleanup_hook();
    exit(status);
}
