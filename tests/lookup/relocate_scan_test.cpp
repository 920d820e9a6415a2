// SPDX-License-Identifier: BSD-2-Clause
// Relocation worked out in place (relocate_into) against the allocating
// relocation, and the program's own path resolved through the platform's
// record only where that gives realpath's answer.
#include "lookup/relocate.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"

namespace {

// relocate_prefix_keep_links's answer, "(none)" for null.
std::string allocated(const char *program, const char *bin, const char *target)
{
    char *result = relocate_prefix_keep_links(program, bin, target);
    std::string text = result != nullptr ? result : "(none)";
    std::free(result);
    return text;
}

TEST(RelocateInto, AgreesWithTheAllocatingRelocation)
{
    struct Case {
        const char *program;
        const char *bin;
        const char *target;
        const char *expected;
    };
    const Case cases[] = {
        {"/opt/x/bin/vorn-ar", "/usr/local/bin/", "/usr/local/lib/vorn/", "/opt/x/bin/../lib/vorn/"},
        {"/opt/x/bin/vorn-ar", "/usr/local/bin/", "/usr/local/", "/opt/x/bin/../"},
        {"/usr/local/bin/vorn-ar", "/usr/local/bin/", "/usr/local/lib/", "(none)"},  // not moved
        {"/opt//bin/vorn-ar", "/usr//bin/", "/usr//lib/", "/opt//bin/../lib/"},       // runs of '/'
        {"/opt/bin/vorn-ar", "/usr//bin/", "/usr/lib/", "/opt/bin/../../usr/lib/"},   // "usr//" is not "usr/"
        {"/opt/b/vorn-ar", "/usr/bin", "/usr/bin/x/", "/opt/b/../bin/x/"},            // "bin" is not "bin/"
        {"/opt/b/vorn-ar", "/usr/bin", "/usr/bin", "/opt/b/"},                        // nothing to climb
        {"/a/b/", "/x/y/", "/x/z/", "/a/../z/"},                                      // a final '/' ends a component
        {"no-such-program.", "/usr/bin/", "/usr/lib/", "../lib/"},                   // no folder at all
        {"/opt/x/bin/vorn-ar", "/usr/bin/", "/opt/lib/", "/opt/x/bin/../../opt/lib/"},  // only "/" shared
        {"/opt/x/bin/vorn-ar", "usr/bin/", "/usr/lib/", "(none)"},                   // no component shared
        {"/opt/x/bin/vorn-ar", "/usr/local/bin/", "", "(none)"},
        {"", "/usr/bin/", "/usr/lib/", "(none)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.bin + " " + c.target);
        ASSERT_EQ(allocated(c.program, c.bin, c.target), c.expected);
        char out[256];
        size_t length = 0;
        bool relocated = relocate_into(c.program, c.bin, c.target, out, sizeof out, &length);
        EXPECT_EQ(relocated ? std::string(out) : "(none)", c.expected);
        if (relocated) {
            EXPECT_EQ(length, std::strlen(c.expected));
        }
    }
}

// A room too small is told the length and left as it is, down to a room
// that lacks the terminator's byte alone.
TEST(RelocateInto, RoomTooSmallIsToldTheLengthAndNotWritten)
{
    const char *program = "/opt/x/bin/vorn-ar";
    const std::string expected = "/opt/x/bin/../lib/vorn/";
    for (size_t size : {size_t{0}, size_t{1}, expected.size()}) {
        SCOPED_TRACE(size);
        std::string room(expected.size() + 1, '#');
        size_t length = 0;
        ASSERT_TRUE(relocate_into(program, "/usr/local/bin/", "/usr/local/lib/vorn/", room.data(), size, &length));
        EXPECT_EQ(length, expected.size());
        EXPECT_EQ(room, std::string(expected.size() + 1, '#'));
    }
    char out[64];
    size_t length = 0;
    ASSERT_TRUE(relocate_into(program, "/usr/local/bin/", "/usr/local/lib/vorn/", out, expected.size() + 1, &length));
    EXPECT_EQ(std::string(out), expected);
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
