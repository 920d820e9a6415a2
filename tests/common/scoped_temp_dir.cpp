// SPDX-License-Identifier: BSD-2-Clause
#include "common/scoped_temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The folders and files the tests look at are read with the types the
// library has (vorn_platform_definitions): a 32-bit readdir or stat fails
// with EOVERFLOW on a file system with 64-bit inode numbers.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "test built without the library's 64-bit file types");

// Gives a test its own directory and the file helpers to fill and inspect it. The constructor
// creates a unique directory and keeps its path, file() joins names onto that path, and the
// destructor deletes the tree through run_shell(). Failing to create the directory, open a file
// for writing or list a folder throws, while read_file() gives an empty string for a file it
// cannot open.
ScopedTempDir::ScopedTempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorn-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

ScopedTempDir::~ScopedTempDir()
{
    // A folder left without write or search permission could not be emptied, so the owner's rights
    // come back before rm runs.
    run_shell("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'");
}

std::string ScopedTempDir::file(const std::string &name) const
{
    return path_ + "/" + name;
}

void write_file(const std::string &path, const std::string &contents, int mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            throw std::runtime_error("cannot write " + path);
        out << contents;
    }
    // The block above has closed the stream, so even a read-only mode cannot hinder the write, and
    // chmod ignores the umask.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

int run_shell(const std::string &command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> directory_entries(const std::string &path)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        throw std::runtime_error("cannot list " + path + ": " + std::strerror(errno));
    return directory_entries(dir, path);
}

// readdir ends with null both at the end and on a failure, which only
// errno tells apart.
std::vector<std::string> directory_entries(DIR *dir, const std::string &path)
{
    std::vector<std::string> names;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    if (error != 0)
        throw std::runtime_error("cannot read all of " + path + ": " + std::strerror(error));
    std::sort(names.begin(), names.end());
    return names;
}
