// SPDX-License-Identifier: BSD-2-Clause
// What the fuzz targets share: cutting an input into strings, a check that
// stops the run with a message, and a scratch tree to look things up in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

// The input cut at every NUL: "a\0b" gives a and b, "a\0" gives a and an
// empty string, and no bytes at all give no strings.
inline std::vector<std::string> split_at_nuls(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> pieces;
    if (size == 0)
        return pieces;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            pieces.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    pieces.push_back(current);
    return pieces;
}

// The piece at index, or the empty string past the end.
inline std::string piece(const std::vector<std::string> &pieces, std::size_t index)
{
    return index < pieces.size() ? pieces[index] : std::string();
}

// A broken expectation is a finding like a crash: the engine keeps the input.
[[noreturn]] inline void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "fuzz check failed: %s: [%s]\n", what, detail.c_str());
    std::abort();
}

inline void check(bool condition, const char *what, const std::string &detail = std::string())
{
    if (!condition)
        fail(what, detail);
}

// A small tree under a new temporary folder, made once per run and removed
// when the process exits normally:
//
//   bin/vorn-ar        executable file        bin/plain      file, not executable
//   bin/sub/           folder                 lib/vorn/      folders
//   libexec/vorn/      folders                other/vorn-ar/ folder named like the program
//   link/vorn-ar       link to ../bin/vorn-ar link/loop      link to itself
//   link/dangling      link to nothing        binlink        link to bin
//   vorn-nm            executable file        libweft.so     readable file
//
// The working directory becomes the tree's root, and PATH lists folders of
// the tree only, one of them missing and one empty piece (the root itself).
// Nothing that the targets call writes to the file system or runs a program,
// so the tree stays as made.
const std::string &scratch_root();
void make_scratch_tree();

}  // namespace fuzz
