// SPDX-License-Identifier: BSD-2-Clause
// Strings that the code under test hands over to its caller.
#pragma once

#include <cstdlib>
#include <string>

// The string as a copy, the block freed; "(null)" for a null result.
inline std::string take_string(char *result)
{
    if (result == nullptr)
        return "(null)";
    std::string text = result;
    std::free(result);
    return text;
}
