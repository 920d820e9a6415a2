// SPDX-License-Identifier: BSD-2-Clause
#include "support/temp_file.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"
#include "support/interpose.h"
#include "support/join.h"

namespace {

// Points the cached directory at a test directory for the test's length.
class CachedTempDirTest : public testing::Test {
protected:
    // The slash is part of the cached value, because file names are appended to it directly.
    void SetUp() override { cached_temp_dir = join_strings(dir_.path().c_str(), "/"); }
    void TearDown() override
    {
        std::free(cached_temp_dir);
        // Without this, later code in the process would find a freed directory string.
        cached_temp_dir = nullptr;
    }

    int entry_count()
    {
        int count = 0;
        DIR *listing = opendir(dir_.path().c_str());
        // Skipping names that start with a dot leaves out the "." and ".." entries.
        while (const dirent *entry = readdir(listing))
            count += entry->d_name[0] != '.';
        closedir(listing);
        return count;
    }

    ScopedTempDir dir_;
};

}  // namespace

TEST_F(CachedTempDirTest, NameIsOneAllocationOfExactlyItsSize)
{
    start_recording();
    char *name = create_temp_file_with_prefix("pre", ".o");
    stop_recording();
    // Copied after recording stops, so the copy's own allocation cannot upset the count of one.
    std::string made = name;
    std::remove(name);
    std::free(name);
    // After the directory come the slash, "pre", six generated characters and ".o": 12 more in
    // all.
    EXPECT_EQ(made.size(), dir_.path().size() + 1 + 3 + 6 + 2);
    ASSERT_EQ(alloc_log.count, 1);
    EXPECT_EQ(alloc_log.calls[0].kind, CallKind::malloc);
    EXPECT_EQ(alloc_log.calls[0].first, made.size() + 1);
}

TEST_F(CachedTempDirTest, FailedCloseEndsTheProcessSilentlyAndLeavesTheFile)
{
    auto statement = [] {
        // EXPECT_EXIT runs this in a child process, so the flag stays unset in the parent.
        fail_next_close = true;
        create_temp_file(".o");
        // Reached only if the failed close is ignored; status 0 then fails the test.
        _exit(0);
    };
    EXPECT_EXIT(statement(), testing::ExitedWithCode(1), "^$");
    EXPECT_EQ(entry_count(), 1);
}
