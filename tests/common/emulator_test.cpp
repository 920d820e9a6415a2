// SPDX-License-Identifier: BSD-2-Clause
// Which binfmt_misc entry serves a program, read from a folder laid out as
// the kernel shows its entries: it decides whether a test skips under an
// emulator, and a wrong answer would skip a test that could run, or run
// one that can only fail.

#include "common/emulator.h"

#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"

namespace {

// An entry as the kernel shows it.
std::string magic_entry(bool enabled, const char *flags, int offset, const char *magic, const char *mask)
{
    std::string text = std::string(enabled ? "enabled" : "disabled") +
                       "\ninterpreter /usr/libexec/emulator\nflags: " + flags + "\noffset " +
                       std::to_string(offset) + "\nmagic " + magic + "\n";
    if (*mask != '\0')
        text += std::string("mask ") + mask + "\n";
    return text;
}

TEST(BinfmtFlagsTest, TheEnabledEntryThatMatchesGivesItsFlags)
{
    ScopedTempDir tmp;
    const std::string folder = tmp.file("binfmt");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // "\x7f" "ELF", a byte the mask leaves out, then machine 0x12.
    write_file(tmp.file("program"), std::string("\x7f" "ELF\x02\x01\x12\x00", 8));
    write_file(tmp.file("script.wasm"), "#!\n");
    write_file(folder + "/register", "");
    struct Case {
        const char *label;
        const char *status;
        std::string entries[2];
        const char *program;
        std::optional<std::string> flags;
    };
    const Case cases[] = {
        {"magic and mask", "enabled", {magic_entry(true, "PF", 0, "7f454c4600", "ffffffff00")}, "program", "PF"},
        {"offset", "enabled", {magic_entry(true, "OP", 4, "02011200", "")}, "program", "OP"},
        {"masked byte differs", "enabled", {magic_entry(true, "OP", 0, "7f454c4603", "ffffffffff")}, "program",
         std::nullopt},
        {"magic beyond the file", "enabled", {magic_entry(true, "OP", 6, "120000", "")}, "program", std::nullopt},
        {"disabled entry", "enabled", {magic_entry(false, "OP", 0, "7f454c46", "")}, "program", std::nullopt},
        {"one disabled, one enabled", "enabled",
         {magic_entry(false, "OC", 0, "7f454c46", ""), magic_entry(true, "F", 0, "7f45", "")}, "program", "F"},
        {"two enabled", "enabled",
         {magic_entry(true, "OP", 0, "7f454c46", ""), magic_entry(true, "PF", 0, "7f45", "")}, "program", "OPPF"},
        {"binfmt_misc off", "disabled", {magic_entry(true, "PF", 0, "7f454c46", "")}, "program", std::nullopt},
        {"extension", "enabled", {"enabled\ninterpreter /usr/bin/run\nflags: O\nextension .wasm\n"},
         "script.wasm", "O"},
        {"other extension", "enabled", {"enabled\ninterpreter /usr/bin/run\nflags: O\nextension .wasm\n"},
         "program", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        write_file(folder + "/status", std::string(c.status) + "\n");
        for (int i = 0; i < 2; ++i) {
            std::string entry = folder + "/entry" + std::to_string(i);
            std::remove(entry.c_str());
            if (!c.entries[i].empty())
                write_file(entry, c.entries[i]);
        }
        EXPECT_EQ(binfmt_flags(tmp.file(c.program), folder), c.flags);
    }
}

}  // namespace
