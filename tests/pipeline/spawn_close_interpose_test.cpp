// SPDX-License-Identifier: BSD-2-Clause
// A close in the calling process that fails once the child has started.
// spawn then closes every descriptor it was handed anyway, ends and reaps
// the child, and returns PEX_SPAWN_CLOSED, so that the core closes none of
// them a second time and no child is left running unowned.

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "pipeline/pipeline.h"
#include "pipeline/posix_backend.h"
#include "support/interpose.h"

namespace {

// Also for a program that ignores SIGTERM (inherited from this process):
// ending it must not wait for the program's own end, which a program that
// finished its sleep marks in a file.
TEST(SpawnCloseFailure, ClosesAllThreeAndReapsTheChild)
{
    ScopedTempDir dir;
    const std::string finished = dir.file("finished");
    // Longer than anything short of a hang takes to end the program.
    ScopedSetenv sleep("FAKE_TOOL_SLEEP", "120000");
    ScopedSetenv mark("FAKE_TOOL_FINISHED", finished);
    for (int run = 0; run < 6; ++run) {
        int failing = run % 3;
        bool term_ignored = run >= 3;
        SCOPED_TRACE(testing::Message() << "failing close " << failing << (term_ignored ? ", SIGTERM ignored" : ""));
        struct sigaction ignore = {}, saved = {};
        ignore.sa_handler = term_ignored ? SIG_IGN : SIG_DFL;
        sigaction(SIGTERM, &ignore, &saved);
        const int fds[] = {
            open("/dev/null", O_RDONLY | O_CLOEXEC),
            open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
            open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
        };
        ASSERT_TRUE(is_open(fds[0]) && is_open(fds[1]) && is_open(fds[2]));

        Pipeline pipeline{};
        pipeline.program_name = "spawn-test";
        const char *argv[] = {FAKE_TOOL_PATH, nullptr};
        const char *err_msg = nullptr;
        int err = 0;
        fail_close_fd = fds[failing];
        fail_close_pid = getpid();
        int result = posix_pipeline_ops.spawn(&pipeline, 0, FAKE_TOOL_PATH, argv, nullptr, fds[0], fds[1], fds[2],
                                              -1, &err_msg, &err);
        fail_close_fd = -1;
        sigaction(SIGTERM, &saved, nullptr);

        EXPECT_EQ(result, PEX_SPAWN_CLOSED);
        EXPECT_STREQ(err_msg, "close");
        EXPECT_EQ(err, EIO);
        for (int fd : fds)
            EXPECT_FALSE(is_open(fd)) << "descriptor " << fd << " was left open";
        EXPECT_TRUE(no_child_left()) << "a child was left behind";
        // Stops at the first failure: each one has waited out the sleep.
        ASSERT_FALSE(file_exists(finished)) << "the child was waited for, not ended";
    }
}

}  // namespace
