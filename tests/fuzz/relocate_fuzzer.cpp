// SPDX-License-Identifier: BSD-2-Clause
// relocate_prefix_core on arbitrary paths, in the scratch tree, checked
// against a plain restatement of the rules.
//
// Input: one byte of flags, then NUL-separated pieces:
//   flags bit 0     follow_links
//   flags bits 1-3  put the scratch root and "/" in front of the program
//                   path, the bin folder, the target folder
//   flags bits 4-5  1, 2 or 3: pass null for the program path, the bin
//                   folder or the target folder instead
//   flags bit 6     PATH is one folder of the tree spelled in over 4 KiB,
//                   so that the search's candidates no longer fit on the stack
//   flags bit 7     PATH is unset
//   piece 0         the program path
//   piece 1         the bin folder
//   piece 2         the target folder

#include <climits>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_support.h"
#include "lookup/relocate.h"

namespace {

// Each component is a run of other characters followed by its whole run of
// '/'; only the last may lack the '/'.
std::vector<std::string> components_of(const std::string &path)
{
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string::npos ? path.size() : path.find_first_not_of('/', slash);
        if (end == std::string::npos)
            end = path.size();
        components.push_back(path.substr(start, end - start));
        start = end;
    }
    return components;
}

bool executable_regular_file(const std::string &candidate)
{
    struct stat st;
    return access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A bare name is looked for along PATH; what is not found stays as it is.
std::string program_file(const std::string &program_path, bool follow_links)
{
    std::string file = program_path;
    const char *path_value = std::getenv("PATH");
    if (program_path.find('/') == std::string::npos && path_value != nullptr) {
        std::string path = path_value;
        std::size_t start = 0;
        for (;;) {
            std::size_t end = path.find(':', start);
            std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            folder = folder.empty() ? "./" : folder.back() == '/' ? folder : folder + "/";
            if (executable_regular_file(folder + program_path)) {
                file = folder + program_path;
                break;
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    char resolved[PATH_MAX];
    if (follow_links && realpath(file.c_str(), resolved) != nullptr)
        file = resolved;
    return file;
}

// The expected result, or false where relocation gives null.
bool expected_relocation(const std::string &program_path, const std::string &bin_dir, const std::string &target_dir,
                         bool follow_links, std::string *result)
{
    std::vector<std::string> program = components_of(program_file(program_path, follow_links));
    std::vector<std::string> bin = components_of(bin_dir);
    std::vector<std::string> target = components_of(target_dir);
    if (program.empty() || bin.empty())
        return false;
    program.pop_back();
    if (program == bin || target.empty())
        return false;
    std::size_t common = 0;
    while (common < bin.size() && common < target.size() && bin[common] == target[common])
        ++common;
    if (common == 0)
        return false;
    result->clear();
    for (const std::string &component : program)
        *result += component;
    for (std::size_t i = common; i < bin.size(); ++i)
        *result += "../";
    for (std::size_t i = common; i < target.size(); ++i)
        *result += target[i];
    return true;
}

std::string tree_path;
std::string long_path;

// PATH as the input asks for it; the tree's own PATH comes back after each run.
void set_path(int flags)
{
    if (flags & 0x80)
        unsetenv("PATH");
    else
        setenv("PATH", (flags & 0x40) ? long_path.c_str() : tree_path.c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::make_scratch_tree();
    tree_path = std::getenv("PATH");
    long_path = fuzz::scratch_root() + "/";
    for (int i = 0; i < 2100; ++i)
        long_path += "./";
    long_path += "bin";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int flags = data[0];
    std::vector<std::string> pieces = fuzz::split_at_nuls(data + 1, size - 1);
    std::string strings[3];
    for (int i = 0; i < 3; ++i) {
        strings[i] = fuzz::piece(pieces, static_cast<std::size_t>(i));
        if (flags & (2 << i))
            strings[i] = fuzz::scratch_root() + "/" + strings[i];
    }
    const bool follow_links = (flags & 1) != 0;
    const int null_one = (flags >> 4) & 3;
    const char *arguments[3] = {strings[0].c_str(), strings[1].c_str(), strings[2].c_str()};
    if (null_one != 0)
        arguments[null_one - 1] = nullptr;

    set_path(flags);
    char *result = relocate_prefix_core(arguments[0], arguments[1], arguments[2], follow_links ? 1 : 0);
    std::string want;
    bool relocates = null_one == 0 && expected_relocation(strings[0], strings[1], strings[2], follow_links, &want);
    set_path(0);
    std::string detail = strings[0] + "] [" + strings[1] + "] [" + strings[2];
    fuzz::check((result != nullptr) == relocates, "relocation outcome", detail);
    if (result != nullptr) {
        fuzz::check(want == result, "relocated folder", std::string(result) + " instead of " + want);
        fuzz::check(strings[2].back() != '/' || want.empty() || want.back() == '/', "final separator", detail);
    }
    std::free(result);
    return 0;
}
