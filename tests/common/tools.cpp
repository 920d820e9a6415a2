// SPDX-License-Identifier: BSD-2-Clause
#include "common/tools.h"

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

bool tool_installed(const std::string &name)
{
    const char *path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= folders.size()) {
        std::size_t end = folders.find(':', at);
        if (end == std::string::npos)
            end = folders.size();
        const std::string candidate = (end > at ? folders.substr(at, end - at) : ".") + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

bool tools_required()
{
    const char *value = std::getenv("VORN_REQUIRE_TEST_TOOLS");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

std::string missing_tool_reason(const std::string &name)
{
    std::string reason = name + " is not installed";
    if (tools_required())
        reason += ", and VORN_REQUIRE_TEST_TOOLS is set";
    return reason;
}
