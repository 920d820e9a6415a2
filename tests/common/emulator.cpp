// SPDX-License-Identifier: BSD-2-Clause
#include "common/emulator.h"

#include <algorithm>
#include <fstream>

#include <sys/utsname.h>

namespace {

struct Machines {
    std::string emulated;  // what uname() says
    std::string kernel;    // what the kernel runs; empty when it does not say
};

const Machines &machines()
{
    static const Machines found = [] {
        Machines m;
        struct utsname name = {};
        if (uname(&name) == 0)
            m.emulated = name.machine;
        std::ifstream arch("/proc/sys/kernel/arch");
        std::getline(arch, m.kernel);
        return m;
    }();
    return found;
}

}  // namespace

bool under_emulator()
{
    const Machines &m = machines();
    return !m.kernel.empty() && !m.emulated.empty() && m.kernel != m.emulated;
}

std::string emulator_reason(const std::string &what)
{
    const Machines &m = machines();
    return "under an emulator (" + m.emulated + " on " + m.kernel + "): " + what;
}

std::vector<std::string> comparable_environment(std::vector<std::string> environment)
{
    if (under_emulator())
        std::sort(environment.begin(), environment.end());
    return environment;
}

bool cross_build()
{
#if VORN_CROSS_BUILD
    return true;
#else
    return false;
#endif
}

std::string cross_build_reason(const std::string &what)
{
    return "in a cross build: " + what;
}
