// SPDX-License-Identifier: BSD-2-Clause
// Shared helpers of the tests that need gigabytes of memory at once, to
// show that a length beyond 32 bits is counted whole.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lookup/relocate.h"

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

// Held for the whole of such a test.  The tests of one test program that
// hold it take turns, even when the runner starts them side by side, so
// that their needs do not add up: each waits for a lock on the program's
// own file.
class LargeMemoryTurn {
public:
    LargeMemoryTurn()
    {
        if (char *program = running_program_file()) {
            fd_ = open(program, O_RDONLY | O_CLOEXEC);
            std::free(program);
        }
        while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~LargeMemoryTurn()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    LargeMemoryTurn(const LargeMemoryTurn &) = delete;
    LargeMemoryTurn &operator=(const LargeMemoryTurn &) = delete;

    // Empty when the process may map bytes and the system has them to
    // spare, with a gigabyte left over for everything else; otherwise why a
    // test that needs them skips.  A mapping that succeeds is no proof on
    // its own: memory the kernel promised but cannot supply would end the
    // test process when it is touched.
    static std::string shortage(std::size_t bytes)
    {
        void *probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (probe == MAP_FAILED)
            return "cannot map " + std::to_string(bytes) + " bytes: " + std::strerror(errno);
        munmap(probe, bytes);
        constexpr std::size_t reserve = std::size_t{1} << 30;
        std::size_t available = available_memory();
        if (available == 0)
            return "the system does not tell how much memory is free";
        if (available < bytes || available - bytes < reserve)
            return "needs " + std::to_string(bytes) + " bytes of memory and one more gigabyte, " +
                   std::to_string(available) + " bytes are available";
        return "";
    }

private:
    // What the system can give without swapping, in bytes; 0 when unknown.
    static std::size_t available_memory()
    {
        std::ifstream meminfo("/proc/meminfo");
        for (std::string line; std::getline(meminfo, line);) {
            unsigned long long kib = 0;
            if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1)
                return static_cast<std::size_t>(kib) * 1024;
        }
        long pages = sysconf(_SC_AVPHYS_PAGES);
        long page_size = sysconf(_SC_PAGESIZE);
        return pages > 0 && page_size > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size)
                                          : 0;
    }

    int fd_ = -1;
};
