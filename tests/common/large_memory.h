// SPDX-License-Identifier: BSD-2-Clause
// Shared helpers of the tests that need gigabytes of memory at once, to
// show that a length beyond 32 bits is counted whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// Gigabytes at once need room in the address space: where pointers have 32
// bits, such a test skips with this reason, and its body, whose lengths do
// not fit in size_t there, is left out by #if LARGE_MEMORY_ADDRESSABLE.
#if UINTPTR_MAX > UINT32_MAX
#define LARGE_MEMORY_ADDRESSABLE 1
#else
#define LARGE_MEMORY_ADDRESSABLE 0
#endif
constexpr char LARGE_MEMORY_UNADDRESSABLE[] = "needs a 64-bit address space";

// A system without the flag sets no swap aside for an untouched mapping
// anyway.
#ifdef MAP_NORESERVE
constexpr int LARGE_MEMORY_NORESERVE = MAP_NORESERVE;
#else
constexpr int LARGE_MEMORY_NORESERVE = 0;
#endif

// A string of length copies of c, terminated, that a test may change.  Its
// pages are those of one small file mapped over and over, each page copied
// only when it is written, so that a string of gigabytes costs the test
// neither the time nor the memory of filling it; where the system cannot
// map it so, an ordinary block.  data() is null when neither can be had.
class LongString {
public:
    LongString(std::size_t length, char c)
    {
        constexpr std::size_t chunk = std::size_t{64} << 20;
        std::size_t size = (length / chunk + 1) * chunk;
#ifdef MFD_CLOEXEC
        int fd = memfd_create("long-string", MFD_CLOEXEC);
#else
        int fd = -1;
#endif
        if (fd >= 0 && fill(fd, chunk, c)) {
            void *area = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | LARGE_MEMORY_NORESERVE, -1, 0);
            if (area != MAP_FAILED) {
                data_ = static_cast<char *>(area);
                mapped_ = size;
            }
            for (std::size_t offset = 0; data_ != nullptr && offset < size; offset += chunk) {
                void *copy = mmap(data_ + offset, chunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0);
                if (copy == MAP_FAILED)
                    release();
            }
        }
        if (fd >= 0)
            close(fd);
        if (data_ == nullptr && (data_ = static_cast<char *>(std::malloc(length + 1))) != nullptr)
            std::memset(data_, c, length);
        if (data_ != nullptr)
            data_[length] = '\0';
    }
    ~LongString() { release(); }
    LongString(const LongString &) = delete;
    LongString &operator=(const LongString &) = delete;

    char *data() const { return data_; }

private:
    static bool fill(int fd, std::size_t size, char c)
    {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0)
            return false;
        void *shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (shared == MAP_FAILED)
            return false;
        std::memset(shared, c, size);
        return munmap(shared, size) == 0;
    }

    void release()
    {
        if (mapped_ != 0)
            munmap(data_, mapped_);
        else
            std::free(data_);
        data_ = nullptr;
        mapped_ = 0;
    }

    char *data_ = nullptr;
    std::size_t mapped_ = 0;  // 0 for an ordinary block
};

// Held for the whole of such a test, declared before anything large it
// makes.  Every such test on the machine takes turns with every other, of
// whatever user, build or test program, so that their needs never add up:
// each waits for an exclusive flock on one lock file at a fixed path
// (LARGE_MEMORY_LOCK_PATH), which none of them removes.  The wait is
// bounded; from the moment the turn is held the test has a time limit of
// its own, past which the process ends with a line that says so.  CTest's
// time limit for such a test covers both (tests/CMakeLists.txt), and finds
// such a test by LARGE_MEMORY_NAME_TAG in its name, which the turn checks.
// /tmp is there and writable by every user on every POSIX system, whatever
// TMPDIR a run has; /var/tmp is not required, and a minimal build root may
// lack it.
constexpr char LARGE_MEMORY_LOCK_PATH[] = "/tmp/vorn-large-memory.lock";

class LargeMemoryTurn {
public:
    // lock_path is for the tests of the turn itself, with a lock file of
    // their own.
    explicit LargeMemoryTurn(const char *lock_path = LARGE_MEMORY_LOCK_PATH);
    ~LargeMemoryTurn();
    LargeMemoryTurn(const LargeMemoryTurn &) = delete;
    LargeMemoryTurn &operator=(const LargeMemoryTurn &) = delete;

    // Empty when this process holds the turn; otherwise why it does not,
    // and a test must not go on without it.
    const std::string &problem() const { return problem_; }

    // Empty when the process may map bytes and the system has them to
    // spare, with a gigabyte left over for everything else; otherwise why a
    // test that needs them skips.  Asked while the turn is held, so that no
    // other such test's memory is counted as taken, nor freed memory that
    // another is about to take counted as free.  A mapping that succeeds is
    // no proof on its own: memory the kernel promised but cannot supply
    // would end the test process when it is touched.
    std::string shortage(std::size_t bytes) const;

private:
    std::string open_lock_file();
    std::string wait_for_turn();

    const char *path_;
    int fd_ = -1;
    std::string problem_ = "no turn taken";
    struct sigaction saved_action_ = {};
    sigset_t saved_mask_ = {};
};
