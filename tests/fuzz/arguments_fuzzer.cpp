// SPDX-License-Identifier: BSD-2-Clause
// The driver's argument handling over arbitrary vectors: find_search_prefix,
// the edited vector, dashed_first_argument and fill_tool_arguments, checked
// against a plain restatement of the rules.
//
// Input: one byte of flags, then the vector's elements separated by NULs (no
// bytes after the flags: an empty vector, not even a program name):
//   flags bit 0     apply the archiver's dash rule

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/arguments.h"
#include "fuzz_support.h"

namespace {

struct Expected {
    SearchPrefix outcome = SearchPrefix::absent;
    std::vector<std::string> vector;  // without the option's elements
    std::string value;                // the option's value as written
    bool needs_slash = false;         // the folder gets a "/" after it
    int value_index = -1;             // where the value stands in the input
    std::size_t value_offset = 0;
};

Expected expected_search_prefix(const std::vector<std::string> &input)
{
    Expected e;
    e.vector = input;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i].compare(0, 2, "-B") != 0)
            continue;
        e.vector.erase(e.vector.begin() + static_cast<long>(i));
        if (input[i].size() > 2) {
            e.value = input[i].substr(2);
            e.value_index = static_cast<int>(i);
            e.value_offset = 2;
        } else if (i + 1 < input.size()) {
            e.value = input[i + 1];
            e.vector.erase(e.vector.begin() + static_cast<long>(i));
            e.value_index = static_cast<int>(i + 1);
        } else {
            e.outcome = SearchPrefix::missing_value;
            return e;
        }
        e.outcome = SearchPrefix::taken;
        e.needs_slash = e.value.size() >= 2 && e.value.back() != '/';
        return e;
    }
    return e;
}

// The vector as a process gets it: each element its own block, then null.
char **make_vector(const std::vector<std::string> &elements)
{
    char **argv = static_cast<char **>(std::calloc(elements.size() + 1, sizeof *argv));
    for (std::size_t i = 0; i < elements.size(); ++i)
        argv[i] = strdup(elements[i].c_str());
    return argv;
}

std::vector<std::string> vector_of(const EditedArguments &args)
{
    std::vector<std::string> elements;
    for (int i = 0; i < args.argc; ++i)
        elements.push_back(edited_argument(args, i));
    return elements;
}

void check_search_prefix(const Expected &want, const SearchPrefixOption &got, const EditedArguments &args,
                         const std::vector<char *> &original)
{
    fuzz::check(got.outcome == want.outcome, "outcome");
    if (got.outcome == SearchPrefix::missing_value)
        return;
    fuzz::check(vector_of(args) == want.vector, "vector without the option");
    if (got.outcome != SearchPrefix::taken)
        return;
    fuzz::check(got.value == original[static_cast<std::size_t>(want.value_index)] + want.value_offset,
                "the value is read where it lies");
    fuzz::check(search_prefix_needs_slash(got.value, strlen(got.value)) == want.needs_slash, "separator after the folder", got.value);
}

// The tool's vector: the three leading elements, then the edited vector
// from element 1 on, element 1 as given by first.
void check_tool_vector(const char *const *tool_args, const EditedArguments &args, const char *first)
{
    fuzz::check(std::strcmp(tool_args[0], "tool") == 0 && std::strcmp(tool_args[1], "--plugin") == 0 &&
                    std::strcmp(tool_args[2], "plugin") == 0,
                "tool vector head");
    for (int i = 1; i < args.argc; ++i) {
        const char *want = i == 1 ? first : edited_argument(args, i);
        fuzz::check(tool_args[i + 2] == want, "tool vector element", std::to_string(i));
    }
    fuzz::check(tool_args[args.argc > 1 ? args.argc + 2 : 3] == nullptr, "tool vector end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool dash_rule = (data[0] & 1) != 0;
    const std::vector<std::string> input = fuzz::split_at_nuls(data + 1, size - 1);
    char **argv = make_vector(input);
    // The elements as made: nothing may move or replace them.
    const std::vector<char *> original(argv, argv + input.size() + 1);

    const int argc = static_cast<int>(input.size());
    const Expected want = expected_search_prefix(input);
    const SearchPrefixOption option = find_search_prefix(argc, argv);
    const EditedArguments args = edited_arguments(argc, argv, option);
    check_search_prefix(want, option, args, original);

    if (option.outcome != SearchPrefix::missing_value) {
        const char *first = args.argc >= 2 ? edited_argument(args, 1) : nullptr;
        // A room too small for some first arguments, so that both the
        // room and the block it falls back to are used.
        char room[8];
        const char *dashed = first;
        if (dash_rule && first != nullptr)
            dashed = dashed_first_argument(first, room, sizeof room);
        const bool wants_dash = dash_rule && first != nullptr && first[0] != '-' && first[0] != '@';
        fuzz::check(wants_dash ? dashed != first && dashed == "-" + std::string(first) : dashed == first,
                    "the dash rule");

        std::vector<const char *> tool_args(static_cast<std::size_t>(args.argc) + 4);
        fill_tool_arguments(tool_args.data(), "tool", "plugin", args, dashed);
        check_tool_vector(tool_args.data(), args, dashed);
        // The driver keeps these until it exits; here they are freed, so
        // that anything else left behind is a leak of the code under test.
        if (dashed != first && dashed != room)
            std::free(const_cast<char *>(dashed));
    }
    fuzz::check(std::equal(original.begin(), original.end(), argv), "the vector was changed");
    for (std::size_t i = 0; i < input.size(); ++i)
        std::free(original[i]);
    std::free(argv);
    return 0;
}
