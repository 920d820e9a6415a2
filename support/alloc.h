// Allocation that never hands back a null pointer, and the one way out
// when memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "request sizes are reported as unsigned 64-bit numbers");

// Put in front of the out-of-memory line; "" until set_alloc_program_name.
extern const char *alloc_program_name;
// The program break when set_alloc_program_name was first called, or null.
extern void *initial_break;
// Runs once before exit_with_cleanup ends the process, when set.
extern void (*exit_cleanup_hook)();

// A size of 0 is requested as 1, so each call returns a distinct block.
void *malloc_or_die(std::size_t size);
// A count or size of 0 turns the request into one element of one byte.
void *calloc_or_die(std::size_t count, std::size_t size);
void *realloc_or_die(void *old_block, std::size_t size);
char *strdup_or_die(const char *string);

void set_alloc_program_name(const char *name);
[[noreturn]] void report_out_of_memory(std::size_t size);
[[noreturn]] void exit_with_cleanup(int status);
