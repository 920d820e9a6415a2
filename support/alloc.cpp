// SPDX-License-Identifier: BSD-2-Clause
#include "support/alloc.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vorn_platform.h"

extern char **environ;

const char *alloc_program_name = "";
void *initial_break = nullptr;
void (*exit_cleanup_hook)() = nullptr;

// Where the platform has no program break, the break is taken to stand at
// the base of the measurement, so the report's total reads 0.
static void *current_break(const void *base)
{
#if VORN_HAVE_SBRK
    (void)base;
    return sbrk(0);
#else
    return const_cast<void *>(base);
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
        initial_break = current_break(&environ);
}

void report_out_of_memory(uint64_t size)
{
    // Where the linker copies environ into the program's own data area, as
    // it does on x86_64, it is a fair base when no break was recorded at
    // start-up.  Elsewhere it lies in the C library's data, above the break:
    // a base that is not below the break measures nothing, and the total is
    // 0 rather than a wrapped number that is no size.
    const void *base = initial_break != nullptr ? initial_break : static_cast<const void *>(&environ);
    uintptr_t from = reinterpret_cast<uintptr_t>(base);
    uintptr_t to = reinterpret_cast<uintptr_t>(current_break(base));
    uint64_t total = to > from ? to - from : 0;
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
