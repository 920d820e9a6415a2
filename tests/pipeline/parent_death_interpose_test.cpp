// SPDX-License-Identifier: BSD-2-Clause
// A stage that is to end with its caller: the request for the parent-death
// signal is part of the start.  The request and the child's look at its
// parent are routed through wrappers here, so that the request can fail and
// the parent can seem gone, in the child alone.

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "pipeline/pipeline.h"
#include "pipeline/posix_backend.h"
#include "vorn_platform.h"

#if VORN_HAVE_PR_SET_PDEATHSIG
#include <sys/prctl.h>
#endif

namespace {

// Read in the vfork child, which shares this memory; the child is told
// apart by its pid.
pid_t test_pid = 0;
bool refuse_parent_death_request = false;
bool parent_seems_gone = false;

bool in_child()
{
    return test_pid != 0 && getpid() != test_pid;
}

}  // namespace

extern "C" {
#if VORN_HAVE_PR_SET_PDEATHSIG
int __real_prctl(int option, ...);

int __wrap_prctl(int option, unsigned long second, unsigned long third, unsigned long fourth,
                 unsigned long fifth)
{
    if (option == PR_SET_PDEATHSIG && refuse_parent_death_request && in_child()) {
        errno = EPERM;
        return -1;
    }
    return __real_prctl(option, second, third, fourth, fifth);
}
#endif

pid_t __real_getppid();

pid_t __wrap_getppid()
{
    return parent_seems_gone && in_child() ? 1 : __real_getppid();
}
}

namespace {

class ParentDeathTest : public testing::Test {
protected:
    void SetUp() override { test_pid = getpid(); }
    void TearDown() override
    {
        refuse_parent_death_request = false;
        parent_seems_gone = false;
        test_pid = 0;
    }

    int spawn(const char **err_msg, int *err)
    {
        Pipeline pipeline{};
        pipeline.program_name = "parent-death-test";
        return posix_pipeline_ops.spawn(&pipeline, PEX_END_WITH_CALLER, FAKE_TOOL_PATH, argv_.get(), env_.get(), 0,
                                        1, 2, -1, err_msg, err);
    }

    ScopedTempDir dir_;
    std::string record_ = dir_.file("record");
    StringVector argv_{FAKE_TOOL_PATH};
    StringVector env_{"FAKE_TOOL_RECORD=" + record_};
};

// A stage that cannot be tied to its caller is not started: it could
// outlive it.
TEST_F(ParentDeathTest, RefusedRequestFailsTheStart)
{
#if !VORN_HAVE_PR_SET_PDEATHSIG
    GTEST_SKIP() << "the request is made by another call than prctl, the one wrapped here: not on this platform";
#endif
    refuse_parent_death_request = true;
    const char *err_msg = nullptr;
    int err = 0;
    EXPECT_EQ(spawn(&err_msg, &err), PEX_SPAWN_FAILED);
    EXPECT_STREQ(err_msg, "prctl");
    EXPECT_EQ(err, EPERM);
    EXPECT_TRUE(no_child_left());
    EXPECT_FALSE(file_exists(record_));
}

// A child whose caller ended before the request took effect ends as the
// request would have ended it: by the signal, not with an exit status.
TEST_F(ParentDeathTest, OrphanedChildEndsByTheSignal)
{
    parent_seems_gone = true;
    const char *err_msg = nullptr;
    int err = 0;
    int pid = spawn(&err_msg, &err);
    ASSERT_GT(pid, 0) << (err_msg != nullptr ? err_msg : "");
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe_status(status);
    EXPECT_FALSE(file_exists(record_));
}

}  // namespace
