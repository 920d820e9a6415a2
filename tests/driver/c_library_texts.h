// SPDX-License-Identifier: BSD-2-Clause
// The texts of the C library the front-ends are linked with, which may word
// an error or a signal otherwise than the tests' own: a fixture built
// against that library (fixtures/c_library_texts.c) prints them.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "driver/front_end_harness.h"

namespace front_end {

inline std::string c_library_text(const char *function, int number)
{
    Invocation inv;
    inv.executable = C_LIBRARY_TEXTS_PATH;
    inv.argv = {"c_library_texts", function, std::to_string(number)};
    Outcome outcome = run(inv);
    EXPECT_EQ(exit_code(outcome), 0) << outcome.err;
    return outcome.out;
}

// strerror(error_number) as the front-ends print it.
inline std::string programs_strerror(int error_number)
{
    return c_library_text("strerror", error_number);
}

// strsignal(signal_number) as the front-ends print it.
inline std::string programs_strsignal(int signal_number)
{
    return c_library_text("strsignal", signal_number);
}

}  // namespace front_end
