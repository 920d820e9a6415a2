// SPDX-License-Identifier: BSD-2-Clause
// Shared helpers of the tests: a temporary directory per test, and small
// file utilities.
#pragma once

#include <dirent.h>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class ScopedTempDir {
public:
    ScopedTempDir();
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir &) = delete;
    ScopedTempDir &operator=(const ScopedTempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

void write_file(const std::string &path, const std::string &contents, int mode = 0644);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// Runs a shell command and returns its exit status (-1 when it did not exit).
int run_shell(const std::string &command);
// The names in a directory, "." and ".." left out, sorted.  A directory
// that cannot be opened, or read to its end, fails the test by an exception
// that names it and the error, rather than looking empty or shorter.
std::vector<std::string> directory_entries(const std::string &path);
// The same from a directory stream already open, which it closes; path
// names the directory in the failure.
std::vector<std::string> directory_entries(DIR *dir, const std::string &path);
