// SPDX-License-Identifier: BSD-2-Clause
#include "common/core_files.h"

#include <cstring>

#include "common/scoped_temp_dir.h"

#if VORN_TEST_HAVE_SYSCTLBYNAME
#include <sys/types.h>
#include <sys/sysctl.h>
#endif

std::string core_file_pattern()
{
#if VORN_TEST_HAVE_SYSCTLBYNAME
    char corefile[1024];
    size_t length = sizeof corefile;
    if (sysctlbyname("kern.corefile", corefile, &length, nullptr, 0) == 0 && length > 0)
        return std::string(corefile, strnlen(corefile, length));
#endif
    std::string pattern = read_file("/proc/sys/kernel/core_pattern");
    while (!pattern.empty() && pattern.back() == '\n')
        pattern.pop_back();
    return pattern;
}

bool cores_in_working_folder()
{
    std::string pattern = core_file_pattern();
    return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}
