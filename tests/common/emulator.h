// SPDX-License-Identifier: BSD-2-Clause
// Where a test runs: under a user-mode emulator (a program built for
// another machine, run by qemu-user through the kernel's binfmt_misc or
// by ctest's emulator), or in a build made for another machine than the
// one that builds it.  A test that needs what the emulator cannot give, or
// what only a native build has, skips with the reason these give; nothing
// else is decided elsewhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The machine this program was built for, and the machine the kernel runs,
// differ: the program's system calls are translated by an emulator, which
// answers uname() with the emulated machine but leaves the kernel's own
// record (/proc/sys/kernel/arch) alone.  A 32-bit program run natively by a
// 64-bit kernel is not emulated.
bool under_emulator();

// "under an emulator (riscv64 on x86_64): <what>".
std::string emulator_reason(const std::string &what);

// An environment as a test compares it with the one a program it started
// recorded: as it is, or sorted under an emulator, which hands a program
// its environment in an order of its own (qemu-user reverses it).  Both
// sides of the comparison go through it.
std::vector<std::string> comparable_environment(std::vector<std::string> environment);

// The flags of the kernel's binfmt_misc entry that hands program to its
// interpreter, as its "flags:" line gives them: the enabled entry under
// folder whose magic, at its offset and through its mask, matches the
// program's first bytes, or whose extension ends the program's name.
// Where several match, the letters of all of them: the kernel takes the
// one made last, which the folder does not tell.  nullopt when none
// matches or binfmt_misc is not there or is off.
std::optional<std::string> binfmt_flags(const std::string &program,
                                        const std::string &folder = "/proc/sys/fs/binfmt_misc");

// Under an emulator, why the kernel would start program for it with a file
// the program never opened on its lowest free descriptor: the binfmt_misc
// entry that serves it has the flag O (open the program for the
// interpreter) or C, which implies O; or why that cannot be told.  Empty
// when it does not, or when no emulator is in use.
std::string emulator_opens_program(const std::string &program);

// The test suite was cross-built: its programs were made for another
// machine than the build machine, whose tools (ar, nm, their plug-in)
// the tests still use.
bool cross_build();

// "in a cross build: <what>".
std::string cross_build_reason(const std::string &what);

// Skips the test, with its reason, when it runs under an emulator, or when
// the suite was cross-built.  Statements, for a test body.
#define SKIP_UNDER_EMULATOR(what)                                 \
    do {                                                          \
        if (under_emulator())                                     \
            GTEST_SKIP() << emulator_reason(what);                \
    } while (0)
// Skips the test under an emulator that starts program with a file of its
// own on the program's lowest free descriptor (emulator_opens_program).
#define SKIP_IF_EMULATOR_OPENS(program)                                       \
    do {                                                                      \
        if (std::string why_ = emulator_opens_program(program); !why_.empty()) \
            GTEST_SKIP() << emulator_reason(why_);                            \
    } while (0)
#define SKIP_IN_CROSS_BUILD(what)                                 \
    do {                                                          \
        if (cross_build())                                        \
            GTEST_SKIP() << cross_build_reason(what);             \
    } while (0)
