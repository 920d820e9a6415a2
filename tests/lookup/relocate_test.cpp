// SPDX-License-Identifier: BSD-2-Clause
#include "lookup/relocate.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/c_string.h"
#include "common/large_memory.h"
#include "common/process.h"
#include "common/scoped_temp_dir.h"

namespace {

// BIN and LIB share "/usr/local/", and BIN has one component below that. A relocated LIB is
// therefore the program's directory, one "../" and "lib/vorn/".
constexpr const char *BIN = "/usr/local/bin/";
constexpr const char *LIB = "/usr/local/lib/vorn/";

std::string real_path_of(const std::string &path)
{
    char resolved[PATH_MAX];
    // The fallback text is no valid resolved path, so a failed realpath shows up as a mismatch in
    // the comparison that uses it.
    return realpath(path.c_str(), resolved) != nullptr ? resolved : "(unresolved)";
}

// Each test may change PATH and the working directory; both come back.
class RelocateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_.save("PATH");
        // The temporary folder may itself lie behind a symbolic link. Results with links followed
        // are compared with real_tmp, those with links kept with tmp.
        real_tmp = real_path_of(tmp.path());
    }

    // Folders are given relative to tmp, and -p creates their parents too. A failed ASSERT returns
    // from this helper only, so the calling test still runs on.
    void make_dirs(const std::vector<std::string> &dirs)
    {
        for (const std::string &dir : dirs)
            ASSERT_EQ(run_shell("mkdir -p '" + tmp.file(dir) + "'"), 0) << dir;
    }

    ScopedTempDir tmp;
    std::string real_tmp;

private:
    // Made after tmp, so that the test leaves the folder before it goes.
    ScopedSetenv path_;
    ScopedWorkingDirectory cwd_;
};

// The relocation of a program path through every entry point: the
// allocating ones, resolving links or keeping them, and relocate_into, which
// is handed the file that the others find (with PATH unset, the path itself)
// and writes into a room of the caller's.  None of these programs exists
// where resolves_alike is set, so resolving links leaves them as they are and
// relocate_prefix gives the same answer; a row without it may name a file
// that an installation left on the machine, or a relative path.
TEST_F(RelocateTest, RelocatesAgainstTheBinDirectory)
{
    struct Case {
        const char *program;
        const char *bin;
        const char *target;
        bool resolves_alike;
        const char *expected;  // null: no relocation
    };
    const Case cases[] = {
        {"/usr/local/bin/vorn-ar", BIN, LIB, true, nullptr},
        {"/opt/x/bin/vorn-ar", BIN, LIB, true, "/opt/x/bin/../lib/vorn/"},
        {"/opt/x/bin/vorn-ar", BIN, "/usr/local/libexec/vorn/", true, "/opt/x/bin/../libexec/vorn/"},
        {"/usr//local/bin/vorn-ar", BIN, LIB, false, "/usr//local/bin/../lib/vorn/"},
        {"/usr/local/bin/sub/vorn-ar", BIN, LIB, true, "/usr/local/bin/sub/../lib/vorn/"},
        {"/opt/x/lib/vorn/vorn-ar", BIN, LIB, true, "/opt/x/lib/vorn/../lib/vorn/"},
        {"/usr/local/bin/vorn-ar", "/usr/local/bin", LIB, true, "/usr/local/bin/../lib/vorn/"},
        {"/usr/bin/vorn-ar", BIN, LIB, false, "/usr/bin/../lib/vorn/"},
        {"/opt/x/bin/vorn-ar", BIN, BIN, true, "/opt/x/bin/"},
        {"/opt/x/bin/vorn-ar", BIN, "/usr/local/", true, "/opt/x/bin/../"},
        {"/opt/x/bin/vorn-ar", BIN, "/srv/", true, "/opt/x/bin/../../../srv/"},
        {"/opt/x/bin/vorn-ar", "usr/local/bin/", "/usr/local/lib/", true, nullptr},
        {"/opt/x/bin/vorn-ar", "/usr/bin/", "usr/lib/", true, nullptr},
        {"bin/vorn-ar", BIN, LIB, false, "bin/../lib/vorn/"},
        // With PATH unset a bare name is used as it is: no directory at all.
        {"vorn-ar", BIN, LIB, false, "../lib/vorn/"},
        {"vorn-ar", BIN, BIN, false, ""},
        {"no-such-program.", "/usr/bin/", "/usr/lib/", false, "../lib/"},
        {"/usr/local/bin/vorn-ar", BIN, "/usr/local/lib/", false, nullptr},  // not moved
        {"/opt//bin/vorn-ar", "/usr//bin/", "/usr//lib/", true, "/opt//bin/../lib/"},      // runs of '/'
        {"/opt/bin/vorn-ar", "/usr//bin/", "/usr/lib/", true, "/opt/bin/../../usr/lib/"},  // "usr//" is not "usr/"
        {"/opt/b/vorn-ar", "/usr/bin", "/usr/bin/x/", true, "/opt/b/../bin/x/"},           // "bin" is not "bin/"
        {"/opt/b/vorn-ar", "/usr/bin", "/usr/bin", true, "/opt/b/"},                       // nothing to climb
        {"/a/b/", "/x/y/", "/x/z/", true, "/a/../z/"},  // a final '/' ends a component
        {"/opt/x/bin/vorn-ar", "/usr/bin/", "/opt/lib/", true, "/opt/x/bin/../../opt/lib/"},  // only "/" shared
        {"/opt/x/bin/vorn-ar", "usr/bin/", "/usr/lib/", true, nullptr},  // no component shared
        {nullptr, BIN, LIB, true, nullptr},
        {"/opt/x/bin/vorn-ar", nullptr, LIB, true, nullptr},
        {"/opt/x/bin/vorn-ar", BIN, nullptr, true, nullptr},
        {"", BIN, LIB, true, nullptr},
        {"", "/usr/bin/", "/usr/lib/", true, nullptr},
        {"/opt/x/bin/vorn-ar", "", LIB, true, nullptr},
        {"/opt/x/bin/vorn-ar", BIN, "", true, nullptr},
    };
    unsetenv("PATH");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program ? c.program : "(null)") + " " + (c.bin ? c.bin : "(null)") + " " +
                     (c.target ? c.target : "(null)"));
        const std::string expected = c.expected ? c.expected : "(null)";
        EXPECT_EQ(take_string(relocate_prefix_keep_links(c.program, c.bin, c.target)), expected);
        EXPECT_EQ(take_string(relocate_prefix_core(c.program, c.bin, c.target, 0)), expected);
        if (c.resolves_alike) {
            EXPECT_EQ(take_string(relocate_prefix(c.program, c.bin, c.target)), expected);
            EXPECT_EQ(take_string(relocate_prefix_core(c.program, c.bin, c.target, 1)), expected);
        }
        if (c.program == nullptr || c.bin == nullptr || c.target == nullptr)
            continue;  // relocate_into is handed a file found, never null

        // A room too small is told the length and left as it is, down to a
        // room that lacks the terminator's byte alone; one byte more holds it.
        const std::size_t length = c.expected ? std::strlen(c.expected) : 0;
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, length, length + 1}) {
            SCOPED_TRACE("a room of " + std::to_string(size) + " bytes");
            std::string room(length + 2, '#');
            std::size_t told = 0;
            bool relocated = relocate_into(c.program, c.bin, c.target, room.data(), size, &told);
            EXPECT_EQ(relocated, c.expected != nullptr);
            if (relocated) {
                EXPECT_EQ(told, length);
            }
            std::string written = std::string(length + 2, '#');
            if (relocated && size > length)
                written.replace(0, length + 1, std::string(c.expected) + '\0');
            EXPECT_EQ(room, written);
        }
    }
}

TEST_F(RelocateTest, BareNameIsSearchedAlongPath)
{
    make_dirs({"dir/vorn-ar", "plain", "x/bin", "elsewhere"});
    write_file(tmp.file("plain/vorn-ar"), "#!/bin/sh\n", 0644);
    write_file(tmp.file("x/bin/vorn-ar"), "#!/bin/sh\n", 0755);
    // This folder holds no vorn-ar, so a name that stays bare cannot be resolved against the
    // working directory by accident.
    ASSERT_EQ(chdir(tmp.file("elsewhere").c_str()), 0);

    // A directory and a file without execute bits are passed over, and a
    // component's own final "/" is not doubled.
    std::string path = tmp.file("missing") + ":" + tmp.file("dir") + ":" + tmp.file("plain") + ":" +
                       tmp.file("x/bin/");
    setenv("PATH", path.c_str(), 1);
    // The first three components fail in turn: no such folder, a directory of that name, a file
    // without execute bits. The match keeps the spelling it has in PATH; with links followed, the
    // next call gives the resolved folder instead.
    EXPECT_EQ(take_string(relocate_prefix_keep_links("vorn-ar", BIN, LIB)), tmp.file("x/bin/../lib/vorn/"));
    EXPECT_EQ(take_string(relocate_prefix("vorn-ar", BIN, LIB)), real_tmp + "/x/bin/../lib/vorn/");

    // Found nowhere, the bare name stays and the result is relative.
    setenv("PATH", (tmp.file("dir") + ":" + tmp.file("plain")).c_str(), 1);
    EXPECT_EQ(take_string(relocate_prefix("vorn-ar", BIN, LIB)), "../lib/vorn/");
    EXPECT_EQ(take_string(relocate_prefix_keep_links("vorn-ar", BIN, LIB)), "../lib/vorn/");

    // A name with a slash is never searched for.
    setenv("PATH", tmp.file("x/bin").c_str(), 1);
    // PATH holds a vorn-ar that would match, yet the result starts from "./", the directory
    // written in the name itself.
    EXPECT_EQ(take_string(relocate_prefix_keep_links("./vorn-ar", BIN, LIB)), "./../lib/vorn/");
}

TEST_F(RelocateTest, EmptyPathComponentIsTheWorkingDirectory)
{
    make_dirs({"work", "other"});
    write_file(tmp.file("work/vorn-ar"), "#!/bin/sh\n", 0755);
    ASSERT_EQ(chdir(tmp.file("work").c_str()), 0);
    std::string other = tmp.file("other");
    // Each value contains exactly one empty component: alone, in front, at the end or in the
    // middle. A PATH that is set but empty thus still searches the working directory, unlike an
    // unset one, which leaves the name bare.
    for (const std::string &path : {std::string(), ":" + other, other + ":", other + "::" + other}) {
        SCOPED_TRACE("PATH=" + path);
        setenv("PATH", path.c_str(), 1);
        // The hit counts as "./vorn-ar", so its directory is "./"; following links turns that into
        // the full path of work.
        EXPECT_EQ(take_string(relocate_prefix_keep_links("vorn-ar", BIN, LIB)), "./../lib/vorn/");
        EXPECT_EQ(take_string(relocate_prefix("vorn-ar", BIN, LIB)), real_tmp + "/work/../lib/vorn/");
    }
}

TEST_F(RelocateTest, PathLongerThanTheStackBufferStillFinds)
{
    make_dirs({"x/bin"});
    write_file(tmp.file("x/bin/vorn-ar"), "#!/bin/sh\n", 0755);
    std::string path;
    // The numbered folders are never created, so the search has to pass them all. The only match
    // starts after more than 4100 bytes, and a copy of PATH cut short before that would miss it.
    for (int i = 0; path.size() <= 4100; ++i)
        path += tmp.file("filler-" + std::to_string(i)) + ":";
    path += tmp.file("x/bin");
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(take_string(relocate_prefix_keep_links("vorn-ar", BIN, LIB)), tmp.file("x/bin/../lib/vorn/"));
}

TEST_F(RelocateTest, SymbolicLinksResolvedOrKept)
{
    make_dirs({"opt/x/bin", "usr/bin"});
    write_file(tmp.file("opt/x/bin/vorn-ar"), "#!/bin/sh\n", 0755);
    ASSERT_EQ(symlink(tmp.file("opt/x/bin/vorn-ar").c_str(), tmp.file("usr/bin/vorn-ar").c_str()), 0);
    std::string link = tmp.file("usr/bin/vorn-ar");

    // Resolving the link moves the starting directory from usr/bin to opt/x/bin. The
    // "../lib/vorn/" behind it comes from BIN and LIB alone and is the same in both results.
    EXPECT_EQ(take_string(relocate_prefix(link.c_str(), BIN, LIB)), real_tmp + "/opt/x/bin/../lib/vorn/");
    EXPECT_EQ(take_string(relocate_prefix_keep_links(link.c_str(), BIN, LIB)), tmp.file("usr/bin/../lib/vorn/"));

    // The same pair again with a bare name: the search finds the link first, and only then is it
    // resolved or kept.
    setenv("PATH", tmp.file("usr/bin").c_str(), 1);
    EXPECT_EQ(take_string(relocate_prefix("vorn-ar", BIN, LIB)), real_tmp + "/opt/x/bin/../lib/vorn/");
    EXPECT_EQ(take_string(relocate_prefix_keep_links("vorn-ar", BIN, LIB)), tmp.file("usr/bin/../lib/vorn/"));
}

TEST(SplitPathComponents, Table)
{
    // No character is lost: the components joined in order give the path back. Leading slashes
    // form a component of their own, and a run such as "//" stays whole with the name before it.
    struct Case {
        const char *path;
        std::vector<std::string> components;
    };
    const Case cases[] = {
        {"/usr/local/bin/", {"/", "usr/", "local/", "bin/"}},
        {"/usr//local", {"/", "usr//", "local"}},
        {"a/b", {"a/", "b"}},
        {"///", {"///"}},
        {"abc", {"abc"}},
        {"//a//b//", {"//", "a//", "b//"}},
        {"./x", {"./", "x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        int count = -1;
        char **components = split_path_components(c.path, &count);
        // This has to be an ASSERT, since the loop below reads through the pointer.
        ASSERT_NE(components, nullptr);
        std::vector<std::string> got;
        for (char **component = components; *component != nullptr; ++component) {
            got.emplace_back(*component);
            std::free(*component);
        }
        std::free(components);
        EXPECT_EQ(got, c.components);
        // The count leaves out the null pointer that ends the array.
        EXPECT_EQ(count, static_cast<int>(c.components.size()));
    }
}

TEST(SplitPathComponents, EmptyPathAndNullCount)
{
    // An arbitrary value that must survive: an empty path gives null and does not write the count,
    // so a caller cannot rely on getting 0.
    int count = 42;
    EXPECT_EQ(split_path_components("", &count), nullptr);
    EXPECT_EQ(count, 42);

    char **components = split_path_components("/a", nullptr);
    ASSERT_NE(components, nullptr);
    EXPECT_STREQ(components[0], "/");
    EXPECT_STREQ(components[1], "a");
    // The closing null is there without a count pointer too; it is then the only way to find the
    // end.
    EXPECT_EQ(components[2], nullptr);
    std::free(components[0]);
    std::free(components[1]);
    std::free(components);
}

TEST(PathBaseName, PointsIntoThePath)
{
    // The offsets differ where only the second function acts: it also splits at '\\' and skips a
    // leading drive, so "C:\\tools\\ar.exe" gives 0 and 9. A drive needs one letter at the very
    // start: "1:ar" and "ab:c" stay at 0, and in "x/c:ar" the "c:" remains part of the base name.
    struct Case {
        const char *path;
        std::size_t plain_offset;
        std::size_t drive_offset;
    };
    const Case cases[] = {
        {"/usr/bin/ar", 9, 9},
        {"ar", 0, 0},
        {"/usr/bin/", 9, 9},
        {"", 0, 0},
        {"C:\\tools\\ar.exe", 0, 9},
        {"c:ar", 0, 2},
        {"Z:", 0, 2},
        {"d:/x/ar", 5, 5},
        {"dir\\sub/ar", 8, 8},
        {"a\\b\\", 0, 4},
        {"1:ar", 0, 0},
        {"ab:c", 0, 0},
        {"x/c:ar", 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // For const char pointers EXPECT_EQ compares addresses, so a copy with equal text would
        // fail.
        EXPECT_EQ(path_base_name(c.path), c.path + c.plain_offset);
        EXPECT_EQ(path_base_name_with_drive(c.path), c.path + c.drive_offset);
    }
}

TEST_F(RelocateTest, ResolveRealPath)
{
    // Nothing of this path exists, so it cannot be resolved, and the result is the text as given,
    // but in a block of its own that the caller frees.
    std::string missing = tmp.file("no/such/file");
    char *copy = resolve_real_path(missing.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, missing.c_str());
    EXPECT_EQ(take_string(copy), missing);

    make_dirs({"a"});
    write_file(tmp.file("a/f"), "x");
    // The link's target is relative and is read from the folder that holds the link, so it leads
    // to tmp/a wherever the test runs.
    ASSERT_EQ(symlink("a", tmp.file("link").c_str()), 0);
    // "link" becomes a, "." stays there, ".." goes up from a to the temporary folder, and "a//f"
    // then names the file: the parent is taken after the link is resolved.
    EXPECT_EQ(take_string(resolve_real_path(tmp.file("link/./../a//f").c_str())), real_tmp + "/a/f");
}

TEST_F(RelocateTest, ResolveRealPathBeyondOneKilobyte)
{
    std::string relative;
    // Each round adds 100 letters and a '/', so twelve rounds reach 1212 bytes. Separate folders
    // are needed because file systems commonly limit one name to 255 bytes.
    for (int i = 0; relative.size() <= 1200; ++i)
        relative += std::string(100, static_cast<char>('a' + i)) + "/";
    make_dirs({relative});
    write_file(tmp.file(relative + "prog"), "x");
    // The short name "deep/prog" grows past a kilobyte only when it is resolved, so the length of
    // the input says nothing about the space the result needs.
    ASSERT_EQ(symlink((tmp.path() + "/" + relative).c_str(), tmp.file("deep").c_str()), 0);

    std::string expected = real_tmp + "/" + relative + "prog";
    // Guards the premise of the test: with a shorter path the comparison below would pass without
    // showing anything about long results.
    ASSERT_GT(expected.size(), 1024u);
    EXPECT_EQ(take_string(resolve_real_path(tmp.file("deep/prog").c_str())), expected);
}

// A target whose last component is 2^31 bytes long: counted in int, the
// result's length would wrap, and the allocation be refused or too small.
TEST_F(RelocateTest, ComponentOfTwoGigabytes)
{
#if !LARGE_MEMORY_ADDRESSABLE
    GTEST_SKIP() << LARGE_MEMORY_UNADDRESSABLE;
#else
    constexpr std::size_t length = std::size_t{1} << 31;
    const std::string parent = "/usr/local/";
    const std::string relocated_parent = "/opt/x/bin/../";
    LargeMemoryTurn turn;
    ASSERT_EQ(turn.problem(), "");
    // The target, when it is an ordinary block, the copy of its last
    // component and the result.
    if (std::string why = turn.shortage(3 * length); !why.empty())
        GTEST_SKIP() << why;
    LongString target(parent.size() + length, 'a');
    if (target.data() == nullptr)
        GTEST_SKIP() << "cannot allocate a target of " << parent.size() + length << " bytes";
    std::memcpy(target.data(), parent.data(), parent.size());
    target.data()[parent.size() + length - 1] = '/';

    std::unique_ptr<char, void (*)(void *)> result(
        relocate_prefix_keep_links("/opt/x/bin/vorn-ar", BIN, target.data()), std::free);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(std::strlen(result.get()), relocated_parent.size() + length);
    EXPECT_EQ(std::string(result.get(), relocated_parent.size()), relocated_parent);
    // The length goes through a volatile object, so that the compiler cannot
    // see it as constant: Debian 12's s390x cross compiler compiles a memcmp
    // of the constant length 1 << 32 to "equal", and of 1 << 31 to a wrong
    // loop.
    const volatile std::size_t compared = length;
    EXPECT_EQ(std::memcmp(result.get() + relocated_parent.size(), target.data() + parent.size(), compared), 0);
#endif
}

std::string own_program()
{
    std::unique_ptr<char, void (*)(void *)> path(running_program_file(), std::free);
    return path != nullptr ? path.get() : "";
}

// The record answers only for its own text: a link to the program, or a
// hard link, another path to the same file, goes to realpath, which keeps
// the hard link's own path.
TEST(ResolveProgramFile, RecordAnswersOnlyForItsOwnText)
{
    std::string self = own_program();
    if (self.empty())
        GTEST_SKIP() << "the platform keeps no record of the running program";
    ScopedTempDir tmp;
    char real_tmp[PATH_MAX];
    ASSERT_NE(realpath(tmp.path().c_str(), real_tmp), nullptr);
    const std::string symlinked = tmp.file("link");
    ASSERT_EQ(symlink(self.c_str(), symlinked.c_str()), 0);
    const std::string hard = std::string(real_tmp) + "/hard";
    bool have_hard_link = link(self.c_str(), hard.c_str()) == 0;

    char record[PATH_MAX];
    char resolved[PATH_MAX];
    EXPECT_EQ(resolve_program_file(self.c_str(), record, sizeof record, resolved), record);
    EXPECT_EQ(std::string(record), self);

    const char *through_link = resolve_program_file(symlinked.c_str(), record, sizeof record, resolved);
    EXPECT_EQ(through_link, resolved);
    EXPECT_EQ(std::string(through_link), self);

    EXPECT_EQ(resolve_program_file(tmp.file("missing").c_str(), record, sizeof record, resolved), nullptr);
    if (!have_hard_link)
        GTEST_SKIP() << "no hard link to the test program can be made beside the temporary folder";
    const char *through_hard_link = resolve_program_file(hard.c_str(), record, sizeof record, resolved);
    EXPECT_EQ(through_hard_link, resolved);
    EXPECT_EQ(std::string(through_hard_link), hard);
}

}  // namespace
