// SPDX-License-Identifier: BSD-2-Clause
// prefixes_from_string and find_in_prefixes on arbitrary strings, checked
// against a plain restatement of the rules, in the scratch tree.
//
// Input: one byte of flags, then NUL-separated pieces:
//   flags bits 0-1  access mode of the lookup (F_OK, R_OK, W_OK, X_OK)
//   flags bit 2     put the third piece in front of the list at the end
//   flags bit 3     put the third piece at the back of the list at the end
//   flags bit 4     start the list with the third piece, so that the
//                   string's entries go behind an existing one
//   flags bit 5     add the string's entries twice
//   piece 0         the ":"-separated string
//   piece 1         the name looked up
//   piece 2         the extra prefix, stored as given

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz_support.h"
#include "lookup/prefix_list.h"

namespace {

std::vector<std::string> pieces_as_prefixes(const std::string &string)
{
    std::vector<std::string> prefixes;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = string.find(':', start);
        std::string component = string.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty())
            component = "./";
        else if (component.back() != '/')
            component += '/';
        prefixes.push_back(component);
        if (end == std::string::npos)
            return prefixes;
        start = end + 1;
    }
}

std::vector<std::string> entries_of(const PrefixList &list)
{
    std::vector<std::string> entries;
    for (const PrefixNode *node = list.head; node != nullptr; node = node->next)
        entries.push_back(node->prefix);
    return entries;
}

// The library never frees a list; the target must, or every run would leak.
void free_list(PrefixList *list)
{
    PrefixNode *node = list->head;
    while (node != nullptr) {
        PrefixNode *next = node->next;
        std::free(node->prefix);
        std::free(node);
        node = next;
    }
    *list = PrefixList{};
}

bool acceptable(const std::string &candidate, int mode)
{
    struct stat st;
    return stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && access(candidate.c_str(), mode) == 0;
}

// What the lookup must give: the name itself for an absolute name that
// passes access, else the first prefix + name that is usable.
bool expected_lookup(const std::vector<std::string> &prefixes, const std::string &name, int mode,
                     std::string *found)
{
    if (!name.empty() && name[0] == '/') {
        *found = name;
        return access(name.c_str(), mode) == 0;
    }
    for (const std::string &prefix : prefixes) {
        if (acceptable(prefix + name, mode)) {
            *found = prefix + name;
            return true;
        }
    }
    return false;
}

void check_longest(const PrefixList &list, const std::vector<std::string> &entries)
{
    std::size_t longest = 0;
    for (const std::string &entry : entries)
        longest = entry.size() > longest ? entry.size() : longest;
    fuzz::check(list.longest_len == longest, "longest_len",
                std::to_string(list.longest_len) + " for " + std::to_string(longest));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::make_scratch_tree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const int modes[] = {F_OK, R_OK, W_OK, X_OK};
    const int flags = data[0];
    const int mode = modes[flags & 3];
    std::vector<std::string> pieces = fuzz::split_at_nuls(data + 1, size - 1);
    const std::string string = fuzz::piece(pieces, 0);
    const std::string name = fuzz::piece(pieces, 1);
    const std::string extra = fuzz::piece(pieces, 2);

    PrefixList list{};
    std::vector<std::string> expected;
    if (flags & 16) {
        prefix_list_append(&list, extra.c_str());
        expected.push_back(extra);
    }
    const std::vector<std::string> pieces_of_string = pieces_as_prefixes(string);
    for (int round = 0; round < ((flags & 32) ? 2 : 1); ++round) {
        prefixes_from_string(string.c_str(), &list);
        expected.insert(expected.end(), pieces_of_string.begin(), pieces_of_string.end());
        fuzz::check(entries_of(list) == expected, "entries of the string", string);
    }
    if (flags & 4) {
        prefix_list_prepend(&list, extra.c_str());
        expected.insert(expected.begin(), extra);
    }
    if (flags & 8) {
        prefix_list_append(&list, extra.c_str());
        expected.push_back(extra);
    }
    fuzz::check(entries_of(list) == expected, "entries after adding", extra);
    check_longest(list, expected);

    std::string want;
    bool should_find = expected_lookup(expected, name, mode, &want);
    char *found = find_in_prefixes(&list, name.c_str(), mode);
    fuzz::check((found != nullptr) == should_find, "lookup outcome", name);
    if (found != nullptr)
        fuzz::check(want == found, "lookup result", std::string(found) + " instead of " + want);
    std::free(found);
    free_list(&list);
    return 0;
}
