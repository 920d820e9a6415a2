// SPDX-License-Identifier: BSD-2-Clause
// Allocation that never hands back a null pointer, and the one way out
// when memory runs out.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Put in front of the out-of-memory line; "" until set_alloc_program_name.
extern const char *alloc_program_name;
// The program break when set_alloc_program_name was first called, or null.
extern void *initial_break;
// Runs once before exit_with_cleanup ends the process, when set.
extern void (*exit_cleanup_hook)();

// A size of 0 is requested as 1, so each call returns a distinct block.
void *malloc_or_die(size_t size);
// A count or size of 0 turns the request into one element of one byte.
void *calloc_or_die(size_t count, size_t size);
void *realloc_or_die(void *old_block, size_t size);
char *strdup_or_die(const char *string);

void set_alloc_program_name(const char *name);
// The size is the request's in 64 bits, so that a calloc's count × size is
// reported whole where size_t is 32 bits.  The total after it is the
// program break's distance from initial_break, or, with none recorded,
// from where the platform says the heap began; 0 where it cannot say.
[[noreturn]] void report_out_of_memory(uint64_t size);
[[noreturn]] void exit_with_cleanup(int status);
