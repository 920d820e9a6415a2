// SPDX-License-Identifier: BSD-2-Clause
// The shipped programs depend on the C library alone, and a static build on
// nothing at all.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/front_end_harness.h"

namespace {

// What the program's ELF file says about its linking: the libraries it
// needs, its program interpreter (empty when none) and whether it takes
// the stack protector's guard from a library.
struct Linkage {
    std::vector<std::string> needed;
    std::string interpreter;
    bool imports_stack_guard = false;
};

// The text between open and close after at in line, empty when missing.
std::string between(const std::string &line, std::size_t at, char open, char close)
{
    std::size_t from = line.find(open, at);
    std::size_t to = line.find(close, from);
    EXPECT_NE(to, std::string::npos) << line;
    return to == std::string::npos ? "" : line.substr(from + 1, to - from - 1);
}

Linkage linkage_of(const std::string &program)
{
    front_end::Invocation inv;
    inv.executable = front_end::host_program("readelf");
    inv.argv = {"readelf", "-l", "-d", "--dyn-syms", "-W", program};
    inv.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    front_end::Outcome outcome = front_end::run(inv);
    EXPECT_EQ(front_end::exit_code(outcome), 0) << outcome.err;
#if VORN_STATIC_PROGRAMS
    // No loader runs it, whether or not it relocates itself (static-pie,
    // which keeps a dynamic section for that).
    EXPECT_EQ(outcome.out.find("program interpreter"), std::string::npos) << outcome.out;
#else
    EXPECT_NE(outcome.out.find("Dynamic section"), std::string::npos) << outcome.out;
#endif
    Linkage linkage;
    std::istringstream in(outcome.out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("(NEEDED)") != std::string::npos) {
            linkage.needed.push_back(between(line, 0, '[', ']'));
        } else if (std::size_t at = line.find("program interpreter: "); at != std::string::npos) {
            const std::string path = between(line, at, ' ', ']');
            linkage.interpreter = path.substr(path.rfind('/') + 1);
        } else if (line.find(" UND __stack_chk_guard") != std::string::npos) {
            linkage.imports_stack_guard = true;
        }
    }
    return linkage;
}

// Where the stack protector reads a global guard (riscv64, aarch64), the
// C library keeps that guard in its dynamic loader, which a hardened program
// then needs too: the loader is the C library's as much as libc.so.6.
TEST(LinkageTest, ProgramsNeedOnlyTheCLibrary)
{
    for (const char *program : {VORN_AR_PATH, VORN_NM_PATH, VORN_RANLIB_PATH}) {
        SCOPED_TRACE(program);
        const Linkage linkage = linkage_of(program);
#if VORN_STATIC_PROGRAMS
        const std::vector<std::string> expected;
#else
        std::vector<std::string> expected = {"libc.so.6"};
        if (linkage.imports_stack_guard)
            expected.push_back(linkage.interpreter);
#endif
        EXPECT_EQ(linkage.needed, expected);
    }
}

}  // namespace
