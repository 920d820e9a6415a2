// SPDX-License-Identifier: BSD-2-Clause
// Control of the wrappers that the interposing test program puts between the
// support library and the C library's malloc, calloc, realloc, free,
// strerror and close.
#pragma once

#include <cstddef>

enum class CallKind { malloc, calloc, realloc, free };

struct AllocCall {
    CallKind kind;
    std::size_t first;   // malloc's and realloc's size, calloc's count
    std::size_t second;  // calloc's size
    void *block;         // realloc's and free's argument
};

struct AllocLog {
    static constexpr int capacity = 16;
    AllocCall calls[capacity];
    int count;
};

// While recording is set, every wrapped allocation call is appended to the
// log (calls past the capacity are counted only).
extern bool alloc_recording;
extern AllocLog alloc_log;
// When set, the next wrapped malloc, calloc or realloc returns null with
// errno ENOMEM instead of allocating; it is cleared by that call.
extern bool fail_next_allocation;
// While set, strerror returns null for every number.
extern bool strerror_returns_null;
// When set, the next wrapped close closes the descriptor and then reports
// failure with EIO.
extern bool fail_next_close;
// When not negative, a close of this descriptor made by the process
// fail_close_pid closes it and then reports failure with EIO, once.  The
// process is named because a vfork child shares these variables.
extern int fail_close_fd;
extern int fail_close_pid;

// Clears the log and starts recording.
void start_recording();
void stop_recording();
