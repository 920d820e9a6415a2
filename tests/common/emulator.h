// SPDX-License-Identifier: BSD-2-Clause
// Where a test runs: under a user-mode emulator (a program built for
// another machine, run by qemu-user through the kernel's binfmt_misc or
// by ctest's emulator), or in a build made for another machine than the
// one that builds it.  A test that needs what the emulator cannot give, or
// what only a native build has, skips with the reason these give; nothing
// else is decided elsewhere.
#pragma once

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
#define SKIP_IN_CROSS_BUILD(what)                                 \
    do {                                                          \
        if (cross_build())                                        \
            GTEST_SKIP() << cross_build_reason(what);             \
    } while (0)
