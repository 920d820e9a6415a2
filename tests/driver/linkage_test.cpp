// SPDX-License-Identifier: BSD-2-Clause
// The shipped programs depend on the C library alone, and a static build on
// nothing at all.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/front_end_harness.h"

namespace {

std::vector<std::string> needed_libraries(const std::string &program)
{
    front_end::Invocation inv;
    inv.executable = front_end::host_program("readelf");
    inv.argv = {"readelf", "-l", "-d", program};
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
    std::vector<std::string> needed;
    std::istringstream in(outcome.out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("(NEEDED)") == std::string::npos)
            continue;
        std::size_t open = line.find('[');
        std::size_t close = line.find(']', open);
        EXPECT_NE(close, std::string::npos) << line;
        if (close != std::string::npos)
            needed.push_back(line.substr(open + 1, close - open - 1));
    }
    return needed;
}

TEST(LinkageTest, ProgramsNeedOnlyTheCLibrary)
{
#if VORN_STATIC_PROGRAMS
    const std::vector<std::string> expected;
#else
    const std::vector<std::string> expected = {"libc.so.6"};
#endif
    for (const char *program : {VORN_AR_PATH, VORN_NM_PATH, VORN_RANLIB_PATH}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(needed_libraries(program), expected);
    }
}

}  // namespace
