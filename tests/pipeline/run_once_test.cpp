// SPDX-License-Identifier: BSD-2-Clause
// Tests of pex_run_once: one program run to its end through a POSIX
// Pipeline, with the fake tool as the program.
#include "pipeline/run_once.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "pipeline/pipeline.h"

namespace {

const char *const PROGRAM_NAME = "run-once-test";
// Put into status before each call, so a test can tell a stored wait status from an argument left
// alone. Its low seven bits are 0x3c, not zero, so on Linux it cannot be mistaken for the status
// of a normal exit.
const int NOT_WRITTEN = 0x7abc;

// Cuts the path before its last slash, so "/a/b/fake_tool" gives "/a/b". A path with no slash
// comes back whole, because rfind then returns npos.
std::string directory_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// Temporary files and named output files get a directory each, so a test can check either for
// leftovers. The tests' own files (record, stderr, programs) go directly into dir_, where they do
// not disturb those checks.
class RunOnceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        temp_ = dir_.file("tmp");
        work_ = dir_.file("work");
        ASSERT_EQ(0, mkdir(temp_.c_str(), 0755));
        ASSERT_EQ(0, mkdir(work_.c_str(), 0755));
        env_.set("TMPDIR", temp_);
    }

    ScopedTempDir dir_;
    std::string temp_;  // TMPDIR while the test runs
    std::string work_;  // where output and error files go
    ScopedSetenv env_;
};

TEST_F(RunOnceTest, ProgramThatRunsGivesItsRawWaitStatus)
{
    struct Case {
        const char *label;
        int flags;
        bool bare_name;  // found along PATH
        std::vector<std::pair<std::string, std::string>> tool_env;
        const char *outname;
        const char *errname;
        int exit_code;  // -1: killed by signal
        int signal;
    };
    const Case cases[] = {
        {"exit 0", PEX_FINAL_STAGE, false, {}, nullptr, nullptr, 0, 0},
        {"exit 3", PEX_FINAL_STAGE, false, {{"FAKE_TOOL_EXIT", "3"}}, nullptr, nullptr, 3, 0},
        {"exit 3, found along PATH", PEX_FINAL_STAGE | PEX_PATH_LOOKUP, true,
         {{"FAKE_TOOL_EXIT", "3"}}, nullptr, nullptr, 3, 0},
        {"killed by a signal", PEX_FINAL_STAGE | PEX_PATH_LOOKUP, false,
         {{"FAKE_TOOL_SIGNAL", std::to_string(SIGUSR1)}}, nullptr, nullptr, -1, SIGUSR1},
        {"output and errors into files", PEX_FINAL_STAGE | PEX_PATH_LOOKUP, false,
         {{"FAKE_TOOL_STDOUT", "to-out"}, {"FAKE_TOOL_STDERR", "to-err"}, {"FAKE_TOOL_EXIT", "4"}},
         "out", "err", 4, 0},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ScopedSetenv tool_env;
        for (const auto &variable : c.tool_env)
            tool_env.set(variable.first, variable.second);
        tool_env.set("FAKE_TOOL_RECORD", dir_.file("record"));
        if (c.bare_name)
            tool_env.set("PATH", directory_of(FAKE_TOOL_PATH));
        std::string executable = c.bare_name ? "fake_tool" : FAKE_TOOL_PATH;
        std::string outname = c.outname != nullptr ? work_ + "/" + c.outname : "";
        std::string errname = c.errname != nullptr ? work_ + "/" + c.errname : "";
        const char *argv[] = {executable.c_str(), "first", nullptr};
        int status = NOT_WRITTEN;
        int err = -1;

        const char *message = pex_run_once(c.flags, executable.c_str(), argv, PROGRAM_NAME,
                                           c.outname != nullptr ? outname.c_str() : nullptr,
                                           c.errname != nullptr ? errname.c_str() : nullptr,
                                           &status, &err);
        ASSERT_EQ(nullptr, message) << message << ": " << std::strerror(err);
        ASSERT_NE(NOT_WRITTEN, status);
        if (c.exit_code >= 0) {
            EXPECT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(c.exit_code, WEXITSTATUS(status));
        } else {
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(c.signal, WTERMSIG(status));
        }
        EXPECT_EQ(std::string("2\n") + executable + '\0' + "first" + '\0',
                  read_file(dir_.file("record")));
        unlink(dir_.file("record").c_str());
        if (c.outname != nullptr) {
            EXPECT_EQ("to-out", read_file(outname));
            EXPECT_EQ("to-err", read_file(errname));
            unlink(outname.c_str());
            unlink(errname.c_str());
        }
        EXPECT_TRUE(directory_entries(temp_).empty());
        EXPECT_TRUE(directory_entries(work_).empty());
        EXPECT_TRUE(no_child_left());
    }
}

// The backend's own report comes back; status is left as it was and the
// program prints nothing.
TEST_F(RunOnceTest, ProgramThatCannotStartGivesTheBackendsMessage)
{
    struct Case {
        const char *label;
        int flags;
        // True picks the file that exists with mode 0644; false picks a path that is never
        // created.
        bool executable_bits;
        // The message is the name of the exec call that failed: execvp with PEX_PATH_LOOKUP, execv
        // without it.
        const char *message;
        int error_number;
    };
    const Case cases[] = {
        {"missing, PATH lookup", PEX_FINAL_STAGE | PEX_PATH_LOOKUP, false, "execvp", ENOENT},
        {"missing, plain path", PEX_FINAL_STAGE, false, "execv", ENOENT},
        {"not executable", PEX_FINAL_STAGE | PEX_PATH_LOOKUP, true, "execvp", EACCES},
    };
    std::string not_executable = dir_.file("not-executable");
    // A valid script, so the missing execute permission is the one thing that stops it and the
    // error is EACCES.
    write_file(not_executable, "#!/bin/sh\nexit 0\n", 0644);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string executable = c.executable_bits ? not_executable : dir_.file("no-such-program");
        const char *argv[] = {executable.c_str(), nullptr};
        int status = NOT_WRITTEN;
        int err = -1;
        const char *message;
        {
            // The redirection ends with this block, before the checks, so that gtest's own failure
            // messages do not land in the file that is read below.
            StandardRedirect quiet(2, dir_.file("stderr"), O_WRONLY | O_CREAT | O_TRUNC);
            message = pex_run_once(c.flags, executable.c_str(), argv, PROGRAM_NAME, nullptr,
                                   nullptr, &status, &err);
        }
        ASSERT_NE(nullptr, message);
        EXPECT_STREQ(c.message, message);
        EXPECT_EQ(c.error_number, err) << std::strerror(err);
        EXPECT_EQ(NOT_WRITTEN, status);
        EXPECT_EQ("", read_file(dir_.file("stderr")));
        EXPECT_TRUE(directory_entries(temp_).empty());
        EXPECT_TRUE(no_child_left());
    }
}

// With SIGCHLD ignored the system collects the child itself, so the wait
// for it fails.
TEST_F(RunOnceTest, FailedWaitIsReported)
{
    const char *argv[] = {FAKE_TOOL_PATH, nullptr};
    int status = NOT_WRITTEN;
    int err = -1;
    struct sigaction ignore = {}, old;
    ignore.sa_handler = SIG_IGN;
    // The disposition belongs to the whole process, so it is put back right after the call and
    // before any check; later tests need their waits to work.
    ASSERT_EQ(0, sigaction(SIGCHLD, &ignore, &old));
    const char *message = pex_run_once(PEX_FINAL_STAGE, FAKE_TOOL_PATH, argv, PROGRAM_NAME, nullptr,
                                       nullptr, &status, &err);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_STREQ("pex_get_status failed", message);
    // The -1 set above is overwritten with 0: this failure is told by its message alone, without
    // an error number.
    EXPECT_EQ(0, err);
    EXPECT_EQ(NOT_WRITTEN, status);
    EXPECT_TRUE(no_child_left());
}

// Run in a forked process of the test with no room for spawn's report
// pipe, so that the child's own message shows the program name.  Returns
// the forked process's exit code: 0, or the number of the step that failed.
int run_once_without_report_pipe(const std::string &executable, const std::string &stderr_path)
{
    int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0 || close(fd) < 0)
        return 1;
    // Frees the descriptors inherited from the test, leaving 0, 1 and 2 open.
    for (int extra = 3; extra < 1024; ++extra)
        close(extra);
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // A limit of 3 allows only descriptors 0 to 2, all in use, so any new pipe fails with EMFILE.
    // Descriptors already open keep working, including the redirected standard error.
    limit.rlim_cur = 3;
    if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
        return 2;
    const char *argv[] = {executable.c_str(), nullptr};
    int status = NOT_WRITTEN;
    int err = 0;
    // Without the report pipe the parent cannot learn that exec failed, so the call counts as a
    // success and the failure shows only in the child's exit status, 255.
    if (pex_run_once(PEX_FINAL_STAGE | PEX_PATH_LOOKUP, executable.c_str(), argv, PROGRAM_NAME,
                     nullptr, nullptr, &status, &err) != nullptr)
        return 3;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 255)
        return 4;
    return 0;
}

TEST_F(RunOnceTest, ChildMessageCarriesTheProgramName)
{
    std::string executable = dir_.file("no-such-program");
    std::string stderr_path = dir_.file("child-stderr");
    // Forked because closing descriptors and lowering the limit would cripple the test process
    // itself.
    int status = run_in_child([&] { return run_once_without_report_pipe(executable, stderr_path); });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status)) << "step that failed in the forked process";
    EXPECT_EQ(std::string(PROGRAM_NAME) + ": error trying to exec '" + executable +
                  "': execvp: " + std::strerror(ENOENT) + "\n",
              read_file(stderr_path));
    EXPECT_TRUE(no_child_left());
}

}  // namespace
