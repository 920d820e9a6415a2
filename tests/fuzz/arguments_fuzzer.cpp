// SPDX-License-Identifier: BSD-2-Clause
// The driver's argument handling over arbitrary vectors: take_search_prefix,
// add_dash_to_first_argument and tool_arguments, checked against a plain
// restatement of the rules.
//
// Input: one byte of flags, then the vector's elements separated by NULs (no
// bytes after the flags: an empty vector, not even a program name):
//   flags bit 0     apply the archiver's dash rule

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/arguments.h"
#include "fuzz_support.h"

namespace {

struct Expected {
    SearchPrefix outcome = SearchPrefix::absent;
    std::vector<std::string> vector;  // after the option is taken
    std::string prefix;
    bool prefix_is_copy = false;  // a "/" was added
    int value_index = -1;         // where the value stands in the input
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
        std::string value;
        if (input[i].size() > 2) {
            value = input[i].substr(2);
            e.value_index = static_cast<int>(i);
            e.value_offset = 2;
        } else if (i + 1 < input.size()) {
            value = input[i + 1];
            e.vector.erase(e.vector.begin() + static_cast<long>(i));
            e.value_index = static_cast<int>(i + 1);
        } else {
            e.outcome = SearchPrefix::missing_value;
            return e;
        }
        e.outcome = SearchPrefix::taken;
        e.prefix_is_copy = value.size() >= 2 && value.back() != '/';
        e.prefix = e.prefix_is_copy ? value + "/" : value;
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

std::vector<std::string> vector_of(int argc, char *const *argv)
{
    std::vector<std::string> elements;
    for (int i = 0; i < argc; ++i)
        elements.push_back(argv[i]);
    fuzz::check(argv[argc] == nullptr, "vector not null-terminated");
    return elements;
}

void check_tool_vector(const char *const *args, int argc, char *const *argv)
{
    fuzz::check(std::strcmp(args[0], "tool") == 0 && std::strcmp(args[1], "--plugin") == 0 &&
                    std::strcmp(args[2], "plugin") == 0,
                "tool vector head");
    for (int i = 1; i < argc; ++i)
        fuzz::check(args[i + 2] == argv[i], "tool vector element", std::to_string(i));
    fuzz::check(args[argc > 1 ? argc + 2 : 3] == nullptr, "tool vector end");
}

void check_search_prefix(const Expected &want, SearchPrefix got, int argc, char *const *argv, const char *prefix,
                         const std::vector<char *> &original)
{
    fuzz::check(got == want.outcome, "outcome");
    if (got == SearchPrefix::missing_value)
        return;
    fuzz::check(vector_of(argc, argv) == want.vector, "vector after the option");
    if (got != SearchPrefix::taken)
        return;
    fuzz::check(want.prefix == prefix, "prefix", prefix);
    if (!want.prefix_is_copy)
        fuzz::check(prefix == original[static_cast<std::size_t>(want.value_index)] + want.value_offset, "prefix is the value itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool dash_rule = (data[0] & 1) != 0;
    const std::vector<std::string> input = fuzz::split_at_nuls(data + 1, size - 1);
    char **argv = make_vector(input);
    // The elements as made, before any is moved or replaced.
    const std::vector<char *> original(argv, argv + input.size() + 1);

    int argc = static_cast<int>(input.size());
    const char *prefix = nullptr;
    const Expected want = expected_search_prefix(input);
    SearchPrefix got = take_search_prefix(&argc, argv, &prefix);
    check_search_prefix(want, got, argc, argv, prefix, original);

    if (got != SearchPrefix::missing_value) {
        char *first = argc >= 2 ? argv[1] : nullptr;
        if (dash_rule)
            add_dash_to_first_argument(argc, argv);
        bool dashed = first != nullptr && first[0] != '-' && first[0] != '@' && dash_rule;
        std::vector<std::string> after = want.vector;
        if (dashed)
            after[1] = "-" + after[1];
        fuzz::check(vector_of(argc, argv) == after, "vector after the dash rule");
        fuzz::check(dashed || argc < 2 || argv[1] == first, "first argument replaced");

        const char *const *args = tool_arguments("tool", "plugin", argc, argv);
        check_tool_vector(args, argc, argv);
        // The driver keeps these until it exits; here they are freed, so
        // that anything else left behind is a leak of the code under test.
        std::free(const_cast<const char **>(args));
        if (dashed)
            std::free(argv[1]);
        if (want.outcome == SearchPrefix::taken && want.prefix_is_copy)
            std::free(const_cast<char *>(prefix));
    }
    for (std::size_t i = 0; i < input.size(); ++i)
        std::free(original[i]);
    std::free(argv);
    return 0;
}
