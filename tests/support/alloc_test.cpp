// SPDX-License-Identifier: BSD-2-Clause
#include "support/alloc.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include "common/emulator.h"
#include "vorn_platform.h"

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

// The program break's distance above start, or 0 where there is no break,
// no start or the break lies below it.
std::uint64_t break_above(std::uintptr_t start)
{
#if VORN_HAVE_SBRK
    std::uintptr_t now = reinterpret_cast<std::uintptr_t>(sbrk(0));
    return start != 0 && now > start ? now - start : 0;
#else
    (void)start;
    return 0;
#endif
}

// Field 47 of /proc/self/stat, start_brk, read before the test changes its
// command name; 0 when the file or the field is missing (no /proc, a kernel
// before 3.5, an emulator's copy of the file with 44 fields).
std::uintptr_t start_brk_field()
{
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    for (int number = 3; number <= 47 && fields >> field; ++number) {
        if (number == 47)
            return static_cast<std::uintptr_t>(std::stoull(field));
    }
    return 0;
}

#if VORN_HAVE_PROC_SELF_STAT
// The [heap] mapping of this process, whose start is start_brk and whose
// end is the break's page.  {0, 0} when it has none.
std::pair<std::uintptr_t, std::uintptr_t> heap_mapping()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::string label = "[heap]";
        if (line.size() >= label.size() && line.compare(line.size() - label.size(), label.size(), label) == 0) {
            std::size_t dash = line.find('-');
            return {std::stoull(line.substr(0, dash), nullptr, 16),
                    std::stoull(line.substr(dash + 1, line.find(' ') - dash - 1), nullptr, 16)};
        }
    }
    return {0, 0};
}
#endif

// Writes "total=N\n" on standard error without allocating, so that the
// break the report reads right after is the one N was computed from.
void announce_total(std::uintptr_t start)
{
    char line[64];
    int length = std::snprintf(line, sizeof line, "total=%" PRIu64 "\n", break_above(start));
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

// With no break recorded, the total is measured from where the kernel put
// the break when the program started, which its record of the process
// tells; the command name in that record may hold spaces and parentheses.
// A base in the program's own data, such as the address of environ, would
// lie a random distance below it in a position-independent program, up to
// a gigabyte on x86_64.
TEST(AllocDeathTest, TotalIsMeasuredFromTheHeapStartWhenNoBreakWasRecorded)
{
    ASSERT_EQ(initial_break, nullptr);
    std::uintptr_t start = start_brk_field();
#if VORN_HAVE_PROC_SELF_STAT
    if (under_emulator()) {
        // The emulator's /proc/self/stat ends before field 47: the total is
        // 0, as wherever the heap start cannot be had.
        EXPECT_EQ(start, 0u);
    } else {
        // The field read is start_brk and no other: the heap begins there.
        ASSERT_NE(start, 0u) << "the kernel does not show this process its heap start";
        std::pair<std::uintptr_t, std::uintptr_t> heap = heap_mapping();
        std::uintptr_t now = reinterpret_cast<std::uintptr_t>(sbrk(0));
        if (heap.second == 0) {
            // An allocator that maps all its memory (a sanitizer's) has
            // taken nothing from the break.
            EXPECT_EQ(start, now) << "no [heap] mapping, yet the break moved";
        } else {
            EXPECT_LE(heap.first, start);
            EXPECT_LE(start, now);
            EXPECT_LE(now, heap.second);
        }
    }
#else
    EXPECT_EQ(start, 0u) << "a /proc/self/stat that the build does not read";
#endif
    // Each name would shift the fields of a reader that counts from the
    // start of the line or from the first ')'.
    const char *const names[] = {nullptr, "a b c d e f g", ") 1 2 3 4 5 6 7", "(x) (y) z)"};
    for (const char *name : names) {
        SCOPED_TRACE(name != nullptr ? name : "the program's own name");
        auto statement = [name, start] {
#ifdef PR_SET_NAME
            if (name != nullptr && prctl(PR_SET_NAME, name, 0, 0, 0) != 0)
                _exit(2);
#else
            (void)name;
#endif
            announce_total(start);
            malloc_or_die(huge);
        };
        EXPECT_EXIT(statement(), testing::ExitedWithCode(1), reports_announced_total(huge_text));
    }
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

// Where no base below the break is known, the total is 0, never a wrapped
// number or a distance from some other address: a recorded break above the
// current one (the break shrank), or no break recorded and no heap start
// to be had, here because no file can be opened to read it from.
TEST(AllocDeathTest, TotalIsZeroWithoutABaseBelowTheBreak)
{
#if VORN_HAVE_PROC_SELF_STAT
    // Read, the heap start would give a total above 0 here.
    if (!under_emulator()) {
        ASSERT_GT(break_above(start_brk_field()), 0u);
    }
#endif
    struct Case {
        const char *what;
        void (*prepare)();
    } cases[] = {
        {"recorded break above the break",
         [] {
#if VORN_HAVE_SBRK
             initial_break = static_cast<char *>(sbrk(0)) + (1 << 20);
#endif
         }},
        {"heap start unreadable",
         [] {
             // Every descriptor number is at or above the limit: each open
             // fails with EMFILE, for root too.
             struct rlimit none = {0, 0};
             if (setrlimit(RLIMIT_NOFILE, &none) != 0)
                 _exit(2);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT((c.prepare(), malloc_or_die(huge)), testing::ExitedWithCode(1),
                    std::string("^\nout of memory allocating ") + huge_text + " bytes after a total of 0 bytes\n$");
    }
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
