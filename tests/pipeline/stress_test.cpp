// SPDX-License-Identifier: BSD-2-Clause
// Pipelines under load and at the edges of the system: many at once, a
// temporary folder with no room left, a stage that stops reading early.
// Each case runs in a forked process of the test, which reports through its
// exit status: 0, or the number of the step that went wrong.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "pipeline/pipeline.h"
#include "pipeline/posix_backend.h"
#include "support/temp_file.h"
#include "vorn_platform.h"

#if VORN_HAVE_CLONE_NEWNS
#include <sys/mount.h>
#endif

namespace {

constexpr int SKIPPED = 77;

const char *add(Pipeline *pipeline, int flags, const std::string &script, const char *outname = nullptr)
{
    const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
    int err = 0;
    return pex_add_stage(pipeline, flags | PEX_PATH_LOOKUP, "sh", argv, outname, nullptr, &err);
}

// One pipeline of three stages joined by two temporary files, made from
// temp_base or, without one, in the temporary folder.  The names it used
// are written to names_path, one a line.
int run_file_pipeline(int index, const char *temp_base, const std::string &out, const std::string &names_path,
                      int start_fd)
{
    char go;
    if (read(start_fd, &go, 1) != 0)  // everyone starts when the test closes the pipe
        return 1;
    Pipeline *pipeline = pex_create(0, "vorn-stress", temp_base);
    if (add(pipeline, 0, "printf 'line %s\\n' " + std::to_string(index)) != nullptr)
        return 2;
    if (add(pipeline, 0, "tr a-z A-Z") != nullptr)
        return 3;
    if (add(pipeline, PEX_FINAL_STAGE, "cat", out.c_str()) != nullptr)
        return 4;
    std::string names;
    for (int i = 0; i < pipeline->removal_count; i++)
        names += std::string(pipeline->removal_list[i]) + "\n";
    write_file(names_path, names);
    int statuses[3] = {-1, -1, -1};
    if (pex_get_status(pipeline, 3, statuses) != 1 || statuses[0] != 0 || statuses[1] != 0 || statuses[2] != 0)
        return 5;
    pex_destroy(pipeline);
    return 0;
}

TEST(PipelineStress, ManyPipelinesJoinedByFilesAtOnce)
{
    constexpr int COUNT = 50;
    ScopedTempDir dir;
    const std::string temp_folder = dir.file("tmp");
    const std::string base = dir.file("base-");
    ASSERT_EQ(mkdir(temp_folder.c_str(), 0755), 0);
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> pids;
    std::fflush(nullptr);
    for (int i = 0; i < COUNT; i++) {
        pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            close(start[1]);
            // Half of them name their files from a base, half take the
            // temporary folder, which each chooses afresh.
            bool with_base = i % 2 == 0;
            cached_temp_dir = nullptr;
            setenv("TMPDIR", temp_folder.c_str(), 1);
            _exit(run_file_pipeline(i, with_base ? base.c_str() : nullptr, dir.file("out-" + std::to_string(i)),
                                    dir.file("names-" + std::to_string(i)), start[0]));
        }
        pids.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    for (int i = 0; i < COUNT; i++) {
        int status = -1;
        ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pipeline " << i << ", status " << status;
    }

    std::set<std::string> names;
    for (int i = 0; i < COUNT; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read_file(dir.file("out-" + std::to_string(i))), "LINE " + std::to_string(i) + "\n");
        std::string listed = read_file(dir.file("names-" + std::to_string(i)));
        std::size_t at = 0;
        int own = 0;
        for (std::size_t end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1, own++) {
            std::string name = listed.substr(at, end - at);
            EXPECT_EQ(name.rfind(i % 2 == 0 ? base : temp_folder + "/cc", 0), 0u) << name;
            EXPECT_TRUE(names.insert(name).second) << name << " used twice";
            EXPECT_FALSE(file_exists(name)) << name << " left behind";
        }
        EXPECT_EQ(own, 2);
    }
    EXPECT_EQ(directory_entries(temp_folder), std::vector<std::string>{});
    EXPECT_EQ(directory_entries(dir.path()).size(), 1u + 2 * COUNT) << "only the folder, outputs and name lists";
}

// The temporary folder is a tiny file system of a private mount namespace
// whose inodes are all taken.
int fill_and_add_stage(const std::string &mount_point, bool with_base, const std::string &stderr_path)
{
#if VORN_HAVE_CLONE_NEWNS
    if (!enter_private_mount_namespace().empty() ||
        mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k,nr_inodes=4") != 0)
        return SKIPPED;
#else
    return SKIPPED;
#endif
    for (int i = 0;; i++) {
        int fd = open((mount_point + "/filler" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            break;
        close(fd);
    }
    int err_fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_fd < 0 || dup2(err_fd, 2) < 0)
        return 1;
    cached_temp_dir = nullptr;
    setenv("TMPDIR", mount_point.c_str(), 1);
    std::string base = mount_point + "/t";
    Pipeline *pipeline = pex_create(0, "vorn-stress", with_base ? base.c_str() : nullptr);
    const char *const argv[] = {"true", nullptr};
    int err = -1;
    const char *message = pex_add_stage(pipeline, PEX_PATH_LOOKUP, "true", argv, nullptr, nullptr, &err);
    // Only a pipeline with its own base comes back here.
    if (message == nullptr || std::strcmp(message, "could not create temporary file") != 0 || err != 0)
        return 2;
    if (pipeline->stage_count != 0)
        return 3;
    pex_destroy(pipeline);
    return 0;
}

TEST(PipelineStress, FullTemporaryFolder)
{
    struct Case {
        const char *name;
        bool with_base;
        int exit_code;
        bool message;
    };
    const Case cases[] = {
        {"temporary folder: the process ends", false, 1, true},
        {"own base: the add fails", true, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTempDir dir;
        const std::string mount_point = dir.file("full");
        const std::string stderr_path = dir.file("stderr");
        ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
        int status = run_in_child([&] { return fill_and_add_stage(mount_point, c.with_base, stderr_path); });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        if (WEXITSTATUS(status) == SKIPPED)
            GTEST_SKIP() << "no private mount namespace with a tmpfs here";
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        EXPECT_EQ(read_file(stderr_path), c.message ? "Cannot create temporary file in " + mount_point +
                                                          "/: " + std::strerror(ENOSPC) + "\n"
                                                    : "");
        EXPECT_EQ(directory_entries(mount_point), std::vector<std::string>{}) << "the file system went with its namespace";
    }
}

// The middle stage stops reading after two lines.  The first stage must
// then get its broken pipe, and the last stage its end of input: neither
// may be kept waiting by a pipe end that someone else still holds.
int run_early_exit_pipeline(const std::string &out)
{
    alarm(120);  // a hang, and only a hang, ends the forked process by SIGALRM
    signal(SIGPIPE, SIG_DFL);
    Pipeline *pipeline = pex_create(PEX_PIPED, "vorn-stress", nullptr);
    if (add(pipeline, 0, "while echo data; do :; done") != nullptr)
        return 1;
    if (add(pipeline, 0, "head -n 2") != nullptr)
        return 2;
    if (add(pipeline, PEX_FINAL_STAGE, "cat", out.c_str()) != nullptr)
        return 3;
    int statuses[3] = {-1, -1, -1};
    if (pex_get_status(pipeline, 3, statuses) != 1)
        return 4;
    pex_destroy(pipeline);
    bool writer_stopped = (WIFSIGNALED(statuses[0]) && WTERMSIG(statuses[0]) == SIGPIPE) ||
                          (WIFEXITED(statuses[0]) && WEXITSTATUS(statuses[0]) != 0);
    if (!writer_stopped)
        return 5;
    if (statuses[1] != 0 || statuses[2] != 0)
        return 6;
    return 0;
}

TEST(PipelineStress, MiddleStageThatExitsEarlyEndsThePipeline)
{
    ScopedTempDir dir;
    const std::string out = dir.file("out");
    int status = run_in_child([&] { return run_early_exit_pipeline(out); });
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed in the forked process";
    EXPECT_EQ(read_file(out), "data\ndata\n");
}

}  // namespace
