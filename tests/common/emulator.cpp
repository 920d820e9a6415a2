// SPDX-License-Identifier: BSD-2-Clause
#include "common/emulator.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/utsname.h>

#include "common/scoped_temp_dir.h"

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

namespace {

// Bytes from their hexadecimal digits, two a byte; nullopt for anything else.
std::optional<std::string> from_hex(const std::string &digits)
{
    if (digits.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        char *end = nullptr;
        std::string pair = digits.substr(i, 2);
        long value = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2)
            return std::nullopt;
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// Whether the entry, as its file in binfmt_misc reads, is enabled and
// serves a program with this name and these first bytes; its flags then.
std::optional<std::string> entry_flags(const std::string &entry, const std::string &program,
                                       const std::string &head)
{
    std::istringstream lines(entry);
    std::string line, flags, magic, mask, extension;
    std::size_t offset = 0;
    bool enabled = false;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key >> value;
        if (key == "enabled")
            enabled = true;
        else if (key == "flags:")
            flags = value;
        else if (key == "offset")
            offset = std::strtoul(value.c_str(), nullptr, 10);
        else if (key == "magic")
            magic = value;
        else if (key == "mask")
            mask = value;
        else if (key == "extension")
            extension = value;
    }
    if (!enabled)
        return std::nullopt;
    if (!extension.empty()) {
        std::string name = program.substr(program.find_last_of('/') + 1);
        bool ends = name.size() > extension.size() &&
                    name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
        return ends ? std::optional<std::string>(flags) : std::nullopt;
    }
    std::optional<std::string> bytes = from_hex(magic);
    std::optional<std::string> bits = mask.empty() ? std::string(bytes ? bytes->size() : 0, '\xff') : from_hex(mask);
    if (!bytes || bytes->empty() || !bits || bits->size() != bytes->size() || head.size() < offset + bytes->size())
        return std::nullopt;
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        auto byte = [](const std::string &text, std::size_t at) { return static_cast<unsigned char>(text[at]); };
        if ((byte(head, offset + i) & byte(*bits, i)) != byte(*bytes, i))
            return std::nullopt;
    }
    return flags;
}

}  // namespace

std::optional<std::string> binfmt_flags(const std::string &program, const std::string &folder)
{
    if (read_file(folder + "/status").rfind("enabled", 0) != 0)
        return std::nullopt;
    // The kernel looks at no more than the first 256 bytes.
    std::ifstream file(program, std::ios::binary);
    std::string head(256, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(file.gcount()));
    std::optional<std::string> found;
    for (const std::string &name : directory_entries(folder)) {
        if (name == "register" || name == "status")
            continue;
        if (std::optional<std::string> flags = entry_flags(read_file(folder + "/" + name), program, head))
            found = found.value_or("") + *flags;
    }
    return found;
}

std::string emulator_opens_program(const std::string &program)
{
    if (!under_emulator())
        return "";
    std::optional<std::string> flags = binfmt_flags(program);
    if (!flags)
        return "no binfmt_misc entry is seen to serve " + program +
               ", so whether the kernel opens it for the emulator cannot be told";
    if (flags->find_first_of("OC") != std::string::npos)
        return "the binfmt_misc entry that hands the program to the emulator has the flags " + *flags +
               ": with O the kernel opens each program for the emulator on its lowest free descriptor, so a "
               "program started with 0, 1 or 2 closed finds its own file there";
    return "";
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
