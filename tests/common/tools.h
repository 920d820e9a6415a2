// SPDX-License-Identifier: BSD-2-Clause
// Tools a test looks for on the machine.  A test that would skip without
// one asks here: with VORN_REQUIRE_TEST_TOOLS set to a value other than 0
// (CI sets it to 1) a missing tool fails the test instead, and the failure
// names the tool.  Skips for the platform or the emulator (emulator.h) are
// not decided here and stay skips.
#pragma once

#include <string>

#include <gtest/gtest.h>

// The program is an executable file in a folder of the test's PATH.
bool tool_installed(const std::string &name);

// VORN_REQUIRE_TEST_TOOLS asks for every tool the tests look for.
bool tools_required();

// "<name> is not installed", and why that fails the test where it does.
std::string missing_tool_reason(const std::string &name);

// Skips the test when the tool is not installed, or fails it when tools
// are required.  Statements, for a test body.
#define REQUIRE_TOOL(name)                                  \
    do {                                                    \
        if (!tool_installed(name)) {                        \
            if (tools_required())                           \
                FAIL() << missing_tool_reason(name);        \
            GTEST_SKIP() << missing_tool_reason(name);      \
        }                                                   \
    } while (0)
