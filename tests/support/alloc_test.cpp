// SPDX-License-Identifier: BSD-2-Clause
#include "support/alloc.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vorn_platform.h"

extern char **environ;

namespace {

constexpr std::size_t huge = SIZE_MAX;

// Calloc requests that the C library refuses, and the size the report gives
// for each: count × size in 64 bits, which wraps modulo 2^64 where size_t
// has 64 bits and is whole where it has 32.
struct HugeCalloc {
    const char *what;
    std::size_t count, size;
    const char *size_text;
};
#if SIZE_MAX > UINT32_MAX
const char huge_text[] = "18446744073709551615";
const HugeCalloc huge_callocs[] = {
    {"calloc 2^40 x 2^10", std::size_t{1} << 40, 1024, "1125899906842624"},
    {"calloc 2^63 x 4", std::size_t{1} << 63, 4, "0"},
    {"calloc SIZE_MAX x SIZE_MAX", huge, huge, "1"},
};
#else
const char huge_text[] = "4294967295";
// The first fits in size_t but is beyond what a 32-bit process may hold.
const HugeCalloc huge_callocs[] = {
    {"calloc 2^20 x 3 KiB", std::size_t{1} << 20, 3072, "3221225472"},
    {"calloc 2^31 x 4", std::size_t{1} << 31, 4, "8589934592"},
    {"calloc SIZE_MAX x SIZE_MAX", huge, huge, "18446744065119617025"},
};
#endif

// The out-of-memory line for a request of size_text bytes, the total left
// open; name_part is what stands between the newline and "out of memory".
std::string oom_regex(const std::string &name_part, const std::string &size_text,
                      const std::string &after = "")
{
    return "^\n" + name_part + "out of memory allocating " + size_text +
           " bytes after a total of [0-9]+ bytes\n" + after + "$";
}

std::uint64_t break_minus(const void *base)
{
#if VORN_HAVE_SBRK
    return reinterpret_cast<std::uintptr_t>(sbrk(0)) - reinterpret_cast<std::uintptr_t>(base);
#else
    (void)base;
    return 0;
#endif
}

// Writes "total=N\n" on standard error without allocating, so that the
// break the report reads right after is the one N was computed from.
void announce_total(const void *base)
{
    char line[64];
    int length = std::snprintf(line, sizeof line, "total=%" PRIu64 "\n", break_minus(base));
    if (write(2, line, static_cast<std::size_t>(length)) != length)
        _exit(3);
}

// Matches "total=N\n" followed by exactly the out-of-memory line for
// size_text bytes with the total N.
class AnnouncedTotalReport : public testing::MatcherInterface<const std::string &> {
public:
    explicit AnnouncedTotalReport(std::string size_text) : size_text_(std::move(size_text)) {}

    bool MatchAndExplain(const std::string &output, testing::MatchResultListener *listener) const override
    {
        std::size_t end = output.find('\n');
        if (output.compare(0, 6, "total=") != 0 || end == std::string::npos) {
            *listener << "no announced total";
            return false;
        }
        std::string total = output.substr(6, end - 6);
        std::string expected = "\nout of memory allocating " + size_text_ + " bytes after a total of " +
                               total + " bytes\n";
        *listener << "expected the total " << total;
        return output.substr(end + 1) == expected;
    }

    void DescribeTo(std::ostream *os) const override
    {
        *os << "the out-of-memory line for " << size_text_ << " bytes with the announced total";
    }

private:
    std::string size_text_;
};

testing::Matcher<const std::string &> reports_announced_total(const std::string &size_text)
{
    return testing::MakeMatcher(new AnnouncedTotalReport(size_text));
}

void write_marker(const char *marker)
{
    if (write(2, marker, std::strlen(marker)) < 0)
        _exit(3);
}

void hook_marker()
{
    write_marker("hook\n");
}

void atexit_marker()
{
    write_marker("atexit\n");
}

}  // namespace

TEST(AllocTest, ZeroSizesStillGiveUsableDistinctBlocks)
{
    char *first = static_cast<char *>(malloc_or_die(0));
    char *second = static_cast<char *>(malloc_or_die(0));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    first[0] = 'a';
    second[0] = 'b';
    EXPECT_EQ(first[0], 'a');

    char *fresh = static_cast<char *>(realloc_or_die(nullptr, 0));
    ASSERT_NE(fresh, nullptr);
    fresh[0] = 'c';

    // The C library's realloc frees the block and returns null for a size
    // of 0, so only the replaced size keeps a block alive here.
    char *shrunk = static_cast<char *>(realloc_or_die(first, 0));
    ASSERT_NE(shrunk, nullptr);
    shrunk[0] = 'd';
    EXPECT_EQ(shrunk[0], 'd');

    std::free(shrunk);
    std::free(second);
    std::free(fresh);
}

TEST(AllocTest, CallocWithZeroCountOrSizeGivesOneZeroByte)
{
    struct Case {
        std::size_t count, size;
    } cases[] = {{0, 16}, {16, 0}, {0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
        unsigned char *block = static_cast<unsigned char *>(calloc_or_die(c.count, c.size));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block[0], 0);
        std::free(block);
    }
}

TEST(AllocTest, ReallocKeepsContentsAndStrdupCopiesTheTerminator)
{
    char *copy = strdup_or_die("hello");
    ASSERT_STREQ(copy, "hello");
    char *grown = static_cast<char *>(realloc_or_die(copy, 1 << 20));
    EXPECT_STREQ(grown, "hello");
    std::free(grown);

    const char original[] = "";
    char *empty = strdup_or_die(original);
    EXPECT_NE(empty, original);
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

TEST(AllocDeathTest, FailedRequestReportsItsSizeAndExitsWithOne)
{
    // Sizes are reported as requested after 0 became 1.
    struct Case {
        const char *what;
        void (*request)();
    } cases[] = {
        {"malloc SIZE_MAX", [] { malloc_or_die(huge); }},
        {"realloc null SIZE_MAX", [] { realloc_or_die(nullptr, huge); }},
        {"realloc block SIZE_MAX", [] { realloc_or_die(malloc_or_die(8), huge); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(c.request(), testing::ExitedWithCode(1), oom_regex("", huge_text));
    }
    for (const HugeCalloc &c : huge_callocs) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(calloc_or_die(c.count, c.size), testing::ExitedWithCode(1), oom_regex("", c.size_text));
    }
}

TEST(AllocTest, TheHugeCallocRequestsReallyFailInTheCLibrary)
{
    // Without this the size reported above could come from a request that
    // the C library satisfies or rejects for another reason.
    for (const HugeCalloc &c : huge_callocs) {
        volatile std::size_t count = c.count, size = c.size;
        void *block = std::calloc(count, size);
        EXPECT_EQ(block, nullptr) << c.what;
        std::free(block);
    }
}

TEST(AllocDeathTest, ProgramNameIsFollowedByASeparatorOnlyWhenNotEmpty)
{
    struct Case {
        const char *what;
        void (*name)();
        const char *name_part;
    } cases[] = {
        {"never set", [] {}, ""},
        {"tool", [] { set_alloc_program_name("tool"); }, "tool: "},
        {"replaced by empty", [] { set_alloc_program_name("tool"); set_alloc_program_name(""); }, ""},
        {"replaced", [] { set_alloc_program_name("first"); set_alloc_program_name("second"); }, "second: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT((c.name(), malloc_or_die(huge)), testing::ExitedWithCode(1),
                    oom_regex(c.name_part, huge_text));
    }
}

// Holds only where the platform puts environ in the program's own data,
// below the break: on x86_64, where the linker copies it there.  A
// position-independent program for i686 or riscv64 reaches it through its
// address table in the C library's data instead, which lies above the
// break.
TEST(AllocDeathTest, TotalIsMeasuredFromEnvironWhenNoBreakWasRecorded)
{
    ASSERT_EQ(initial_break, nullptr);
#if VORN_HAVE_SBRK
    if (reinterpret_cast<std::uintptr_t>(&environ) >= reinterpret_cast<std::uintptr_t>(sbrk(0)))
        GTEST_SKIP() << "environ lies above the program break here, in the C library's data";
#endif
    EXPECT_EXIT((announce_total(&environ), malloc_or_die(huge)), testing::ExitedWithCode(1),
                reports_announced_total(huge_text));
}

TEST(AllocDeathTest, TotalIsMeasuredFromTheBreakRecordedByTheFirstNaming)
{
    auto statement = [] {
        set_alloc_program_name("tool");
#if VORN_HAVE_SBRK
        if (initial_break != sbrk(0))
            _exit(2);
        if (sbrk(4096) == reinterpret_cast<void *>(-1))
            _exit(3);
#endif
        // A second naming must keep the break recorded by the first.
        set_alloc_program_name("tool");
        malloc_or_die(huge);
    };
#if VORN_HAVE_SBRK
    const char *total = "4096";
#else
    const char *total = "0";
#endif
    EXPECT_EXIT(statement(), testing::ExitedWithCode(1),
                std::string("^\ntool: out of memory allocating ") + huge_text + " bytes after a total of " +
                    total + " bytes\n$");
}

// A base above the break (environ in the C library's data, or a break that
// shrank) measures nothing: the total is 0, never a wrapped number.
TEST(AllocDeathTest, BaseAboveTheBreakGivesATotalOfZero)
{
    auto statement = [] {
#if VORN_HAVE_SBRK
        initial_break = static_cast<char *>(sbrk(0)) + (1 << 20);
#endif
        malloc_or_die(huge);
    };
    EXPECT_EXIT(statement(), testing::ExitedWithCode(1),
                std::string("^\nout of memory allocating ") + huge_text + " bytes after a total of 0 bytes\n$");
}

TEST(AllocDeathTest, CleanupHookRunsOnceBeforeExit)
{
    auto out_of_memory = [] {
        std::atexit(atexit_marker);
        exit_cleanup_hook = hook_marker;
        malloc_or_die(huge);
    };
    EXPECT_EXIT(out_of_memory(), testing::ExitedWithCode(1), oom_regex("", huge_text, "hook\natexit\n"));

    auto hooked_exit = [] {
        exit_cleanup_hook = hook_marker;
        exit_with_cleanup(7);
    };
    EXPECT_EXIT(hooked_exit(), testing::ExitedWithCode(7), "^hook\n$");
    EXPECT_EXIT(exit_with_cleanup(0), testing::ExitedWithCode(0), "^$");
}
