// SPDX-License-Identifier: BSD-2-Clause
#include "support/interpose.h"

#include <cerrno>
#include <unistd.h>

extern "C" {
// These names follow the linker's --wrap option: a call to malloc lands in __wrap_malloc, and
// __real_malloc reaches the original.
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);
void *__real_realloc(void *block, std::size_t size);
void __real_free(void *block);
char *__real_strerror(int error_number);
int __real_close(int fd);
}

bool alloc_recording = false;
AllocLog alloc_log;
bool fail_next_allocation = false;
bool strerror_returns_null = false;
bool fail_next_close = false;
int fail_close_fd = -1;
int fail_close_pid = -1;

void start_recording()
{
    // Old entries stay in place, so only those below the new count are valid.
    alloc_log.count = 0;
    alloc_recording = true;
}

void stop_recording()
{
    alloc_recording = false;
}

static void record(CallKind kind, std::size_t first, std::size_t second, void *block)
{
    if (!alloc_recording)
        return;
    // After 20 calls the count is 20 but only the first 16 are stored, so the count alone does not
    // bound an index.
    if (alloc_log.count < AllocLog::capacity)
        alloc_log.calls[alloc_log.count] = AllocCall{kind, first, second, block};
    ++alloc_log.count;
}

static bool take_injected_failure()
{
    if (!fail_next_allocation)
        return false;
    // One flag serves malloc, calloc and realloc; whichever comes first uses it up.
    fail_next_allocation = false;
    errno = ENOMEM;
    return true;
}

extern "C" {

void *__wrap_malloc(std::size_t size)
{
    record(CallKind::malloc, size, 0, nullptr);
    return take_injected_failure() ? nullptr : __real_malloc(size);
}

void *__wrap_calloc(std::size_t count, std::size_t size)
{
    record(CallKind::calloc, count, size, nullptr);
    return take_injected_failure() ? nullptr : __real_calloc(count, size);
}

void *__wrap_realloc(void *block, std::size_t size)
{
    // Logging comes before the outcome, so a failed call is listed too. An injected failure leaves
    // the old block allocated.
    record(CallKind::realloc, size, 0, block);
    return take_injected_failure() ? nullptr : __real_realloc(block, size);
}

void __wrap_free(void *block)
{
    record(CallKind::free, 0, 0, block);
    __real_free(block);
}

char *__wrap_strerror(int error_number)
{
    return strerror_returns_null ? nullptr : __real_strerror(error_number);
}

int __wrap_close(int fd)
{
    int result = __real_close(fd);
    // The sign test keeps close(-1) from matching the idle value -1. A match returns before
    // fail_next_close is looked at, so that flag stays set.
    if (fd >= 0 && fd == fail_close_fd && getpid() == fail_close_pid) {
        fail_close_fd = -1;
        errno = EIO;
        return -1;
    }
    if (!fail_next_close)
        return result;
    fail_next_close = false;
    errno = EIO;
    return -1;
}

}
