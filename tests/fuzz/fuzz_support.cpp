// SPDX-License-Identifier: BSD-2-Clause
#include "fuzz_support.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

namespace {

// Empty until make_scratch_tree has resolved the new folder, which remove_tree takes to mean that
// there is nothing to remove.
std::string root;

// Leaves through exit, so once remove_tree is registered a half-built tree is still removed.
[[noreturn]] void setup_failed(const std::string &what)
{
    std::fprintf(stderr, "fuzz scratch tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

void make_dir(const std::string &relative)
{
    if (mkdir((root + "/" + relative).c_str(), 0755) != 0)
        setup_failed("mkdir " + relative);
}

void make_file(const std::string &relative, mode_t mode)
{
    std::string path = root + "/" + relative;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        setup_failed("create " + relative);
    // Never run: the targets only look at it.
    const char text[] = "#!/bin/false\n";
    if (write(fd, text, sizeof text - 1) != static_cast<ssize_t>(sizeof text - 1))
        setup_failed("write " + relative);
    close(fd);
    // The umask can take bits away from the mode given to open; chmod sets it exactly.
    if (chmod(path.c_str(), mode) != 0)
        setup_failed("chmod " + relative);
}

void make_link(const std::string &target, const std::string &relative)
{
    if (symlink(target.c_str(), (root + "/" + relative).c_str()) != 0)
        setup_failed("symlink " + relative);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Leaves the tree first, then removes contents before their folder (FTW_DEPTH) and links
// themselves rather than what they point to (FTW_PHYS).
void remove_tree()
{
    if (!root.empty() && chdir("/") == 0)
        nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string &scratch_root()
{
    return root;
}

void make_scratch_tree()
{
    const char *tmpdir = std::getenv("TMPDIR");
    std::string name = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/vorn-fuzz.XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        setup_failed("mkdtemp " + name);
    // TMPDIR may be relative or lead through links; an absolute root stays valid after the changes
    // of working directory.
    char resolved[PATH_MAX];
    if (realpath(buffer.data(), resolved) == nullptr)
        setup_failed("realpath");
    root = resolved;
    std::atexit(remove_tree);

    // Parents come before their subfolders, since mkdir makes one level only.
    for (const char *dir : {"bin", "bin/sub", "lib", "lib/vorn", "libexec", "libexec/vorn", "other",
                            "other/vorn-ar", "link"})
        make_dir(dir);
    make_file("bin/vorn-ar", 0755);
    make_file("bin/plain", 0644);
    make_file("vorn-nm", 0755);
    make_file("libweft.so", 0644);
    // Relative targets count from the link's own folder, so this one reaches bin/vorn-ar.
    make_link("../bin/vorn-ar", "link/vorn-ar");
    make_link("loop", "link/loop");
    make_link("../nowhere", "link/dangling");
    make_link("bin", "binlink");

    // A search for vorn-ar meets a folder in other, nothing in missing or the root, then the link
    // in link; vorn-nm is found only through the empty piece.
    std::string path = root + "/other:" + root + "/missing::" + root + "/link:" + root + "/binlink:" + root + "/bin";
    if (setenv("PATH", path.c_str(), 1) != 0 || chdir(root.c_str()) != 0)
        setup_failed("PATH or working directory");
}

}  // namespace fuzz
