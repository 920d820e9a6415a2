// SPDX-License-Identifier: BSD-2-Clause
// The folder listing that many tests compare: a read that fails must not
// pass for the folder's end.

#include "common/scoped_temp_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A folder's stream whose descriptor is swapped for a regular file's before
// the first read: readdir then ends with null and errno set, as a 32-bit
// readdir does at a 64-bit inode number.
TEST(DirectoryEntriesTest, FailedReadIsNoEnd)
{
    ScopedTempDir tmp;
    write_file(tmp.file("a"), "");
    DIR *dir = opendir(tmp.path().c_str());
    ASSERT_NE(dir, nullptr);
    int file = open(tmp.file("a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, dirfd(dir)), dirfd(dir));
    close(file);
    try {
        std::vector<std::string> names = directory_entries(dir, tmp.path());
        ADD_FAILURE() << "a folder that could not be read was listed, with " << names.size() << " names";
    } catch (const std::runtime_error &failure) {
        EXPECT_NE(std::string(failure.what()).find(tmp.path()), std::string::npos) << failure.what();
    }
}

// errno left set from before, as the test process's own calls leave it, is
// no failure of the listing.
TEST(DirectoryEntriesTest, ListsEveryNameSortedWhateverErrnoWas)
{
    ScopedTempDir tmp;
    for (const char *name : {"c", "a", ".hidden", "b"})
        write_file(tmp.file(name), "");
    errno = EOVERFLOW;
    EXPECT_EQ(directory_entries(tmp.path()), (std::vector<std::string>{".hidden", "a", "b", "c"}));
    EXPECT_THROW(directory_entries(tmp.file("missing")), std::runtime_error);
}

}  // namespace
