// SPDX-License-Identifier: BSD-2-Clause
// split_path_components, the two base-name functions and resolve_real_path
// on arbitrary paths, checked against a plain restatement of the rules.
//
// Input: the path, up to the first NUL.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "lookup/relocate.h"

namespace {

// Each component is a run of other characters followed by its whole run of
// '/'; only the last may lack the '/'.
std::vector<std::string> expected_components(const std::string &path)
{
    std::vector<std::string> components;
    // Traced on "usr//local": the first '/' is at 3 and the next other character at 5, so "usr//"
    // is pushed and start becomes 5; no '/' follows, so "local" ends the list. A leading '/' is
    // found at start itself, which makes the opening slashes a component of their own.
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            components.push_back(path.substr(start));
            break;
        }
        std::size_t end = path.find_first_not_of('/', slash);
        // A run of '/' that reaches the end of the path closes the last component; start then
        // equals the size and the loop ends without pushing an empty one.
        if (end == std::string::npos)
            end = path.size();
        components.push_back(path.substr(start, end - start));
        start = end;
    }
    return components;
}

void check_split(const std::string &path)
{
    // No split can give a count of -1, so finding it again after an empty path shows that the
    // count was left unwritten.
    int count = -1;
    char **components = split_path_components(path.c_str(), &count);
    if (path.empty()) {
        fuzz::check(components == nullptr && count == -1, "empty path");
        return;
    }
    fuzz::check(components != nullptr, "split gave null", path);
    std::vector<std::string> got;
    for (char **component = components; *component != nullptr; ++component) {
        // The text is copied before its block is freed. The components and the array that holds
        // them are separate allocations, so each needs its own free.
        got.push_back(*component);
        std::free(*component);
    }
    std::free(components);
    fuzz::check(got == expected_components(path), "components", path);
    fuzz::check(count == static_cast<int>(got.size()), "count", path);

    // A null count pointer changes nothing but the count.
    char **again = split_path_components(path.c_str(), nullptr);
    fuzz::check(again != nullptr, "split without count", path);
    for (char **component = again; *component != nullptr; ++component)
        std::free(*component);
    std::free(again);
}

void check_base_names(const std::string &path)
{
    const char *text = path.c_str();
    std::size_t slash = path.rfind('/');
    std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    // Addresses are compared, not text: the result must point into the caller's string. After a
    // final '/' it points at the terminating NUL.
    fuzz::check(path_base_name(text) == text + base, "path_base_name", path);

    // Only an ASCII letter followed by ':' at the very start counts as a drive; the size test
    // comes first so that path[1] is there to read.
    std::size_t start = path.size() >= 2 && path[1] == ':' &&
                                ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))
                            ? 2
                            : 0;
    std::size_t separator = path.find_last_of("/\\");
    // "c:ar" has no separator, so its base is at 2, behind the drive; in "d:/x/ar" the last
    // separator is at 4 and the base at 5.
    std::size_t drive_base = separator == std::string::npos || separator < start ? start : separator + 1;
    fuzz::check(path_base_name_with_drive(text) == text + drive_base, "path_base_name_with_drive", path);
}

void check_real_path(const std::string &path)
{
    char *resolved = resolve_real_path(path.c_str());
    fuzz::check(resolved != nullptr, "resolve_real_path gave null", path);
    char buffer[PATH_MAX];
    // When realpath fails the buffer holds nothing to compare with, and the function must give
    // back the path unchanged instead.
    const char *expected = realpath(path.c_str(), buffer) != nullptr ? buffer : path.c_str();
    fuzz::check(std::strcmp(resolved, expected) == 0, "resolve_real_path", path);
    std::free(resolved);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::make_scratch_tree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Cutting at the first NUL keeps path.size() equal to the length the C functions see;
    // otherwise the expected results would cover bytes they never read.
    const std::string path = fuzz::piece(fuzz::split_at_nuls(data, size), 0);
    check_split(path);
    check_base_names(path);
    check_real_path(path);
    return 0;
}
