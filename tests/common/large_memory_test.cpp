// SPDX-License-Identifier: BSD-2-Clause
// The turn that tests of gigabytes take: one at a time on the whole
// machine, whoever runs them, from a lock file that serves every user.  A
// fault here shows only as the kernel ending a suite that ran beside
// another, or as a test killed while it waited.

#include "common/large_memory.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"

namespace {

// Whether /proc/locks shows process pid waiting for a flock on the file
// whose inode is inode.
bool waits_for_flock(pid_t pid, ino_t inode)
{
    std::ifstream locks("/proc/locks");
    std::string file_end = ":";
    file_end += std::to_string(inode);
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mode, access, holder, file;
        if (fields >> number >> arrow >> kind >> mode >> access >> holder >> file && arrow == "->" &&
            kind == "FLOCK" && holder == std::to_string(pid) && file.size() > file_end.size() &&
            file.compare(file.size() - file_end.size(), file_end.size(), file_end) == 0)
            return true;
    }
    return false;
}

// A forked process whose result comes back as text, and which the test
// must see waiting: unlike a ForkedCheck, its process and report are
// open to the test while it runs.
struct Child {
    pid_t pid = -1;
    int report = -1;  // read end: what body gave, then the end of the file
};

template <typename Body>
Child start_child(Body body)
{
    int ends[2];
    if (pipe(ends) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        std::string text = body();
        ssize_t written = write(ends[1], text.data(), text.size());
        _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(ends[1]);
    return {pid, ends[0]};
}

// Waits for the child to end and gives what it reported, with how it ended
// when that was other than a normal exit with 0.
std::string finish_child(Child child)
{
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(child.report, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(child.report);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += " (wait status " + std::to_string(status) + ")";
    return text;
}

// Another program's turn, held by a lock of this process's own on the
// lock file: a turn that a test of this program asks for meanwhile waits
// until it is released, and never runs beside it.
TEST(LargeMemoryTurnTest, GigabytesTestsOfEveryProgramTakeTurns)
{
#ifndef __linux__
    GTEST_SKIP() << "only /proc/locks shows that a process waits for a lock";
#endif
    {
        LargeMemoryTurn made;  // so that the file is there
        ASSERT_EQ(made.problem(), "");
    }
    int held = open(LARGE_MEMORY_LOCK_PATH, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    struct stat st;
    ASSERT_EQ(fstat(held, &st), 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0) << std::strerror(errno);

    ScopedTempDir tmp;
    const std::string released = tmp.file("released");
    Child waiter = start_child([&] {
        close(held);  // the lock stays with the parent's descriptor alone
        LargeMemoryTurn turn;
        std::string text = turn.problem();
        if (text.empty() && !file_exists(released))
            text = "the turn was taken while another process held it";
        return text;
    });
    ASSERT_GT(waiter.pid, 0);
    // Until the child either waits for the lock or reports.
    struct pollfd report = {waiter.report, POLLIN, 0};
    while (!waits_for_flock(waiter.pid, st.st_ino) && poll(&report, 1, 10) == 0) {
    }
    write_file(released, "");
    close(held);
    EXPECT_EQ(finish_child(waiter), "");
}

// Where the lock file comes from, and what lies at its path.  Each case
// has a folder of its own, in place of the shared one.
TEST(LargeMemoryTurnTest, LockFileIsMadeForEveryUserAndNothingElseIsTaken)
{
    ScopedTempDir tmp;
    const std::string path = tmp.file("lock");
    struct Case {
        const char *what;
        void (*lay)(const std::string &path);
        mode_t umask_value;
        const char *problem;  // null: the turn is held
    } cases[] = {
        {"absent, made under umask 077", [](const std::string &) {}, 077, nullptr},
        {"this user's, left 0600", [](const std::string &p) { write_file(p, "", 0600); }, 022, nullptr},
        {"a FIFO, which must not stop the open",
         [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, 022, "is not a regular file"},
        {"a folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }, 022,
         "is not a regular file"},
        {"a link to a file, not followed",
         [](const std::string &p) {
             write_file(p + ".target", "", 0666);
             ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
         },
         022, std::strerror(ELOOP)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        run_shell("rm -rf '" + path + "' '" + path + ".target'");
        c.lay(path);
        mode_t saved = umask(c.umask_value);
        std::string problem;
        {
            LargeMemoryTurn turn(path.c_str());
            problem = turn.problem();
        }
        umask(saved);
        if (c.problem == nullptr) {
            EXPECT_EQ(problem, "");
            struct stat st;
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0666u) << "readable by every user";
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        }
    }
}

// A file another user made serves this one, read-only to it, and is left
// as it is; one it cannot read is named with its owner and mode.  A user
// of its own is had only as root.
TEST(LargeMemoryTurnTest, LockFileOfAnotherUserServesWhenReadable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to be another user than the file's owner";
    // A folder every user may enter, in place of the system's /tmp: a
    // test's temporary folder may lie where others cannot.
    char folder[] = "/tmp/vorn-turn-test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr) << std::strerror(errno);
    ASSERT_EQ(chmod(folder, 01777), 0);
    const std::string path = std::string(folder) + "/lock";
    // The file's owner is neither the folder's nor the opener: where the
    // system guards sticky folders (fs.protected_regular), an open with
    // O_CREAT of such a file is refused, to root too.
    const uid_t owner = 65533, opener = 65534;
    struct Case {
        mode_t mode;
        const char *problem;  // null: the turn is held
    } cases[] = {
        {0644, nullptr},
        {0444, nullptr},
        {0600, "(user 65533's, mode 0600)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        std::remove(path.c_str());
        write_file(path, "", 0600);
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << std::strerror(errno);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string problem = failure_in_child([&] {
            if (setgid(opener) != 0 || setuid(opener) != 0)
                return std::string("cannot become another user: ") + std::strerror(errno);
            LargeMemoryTurn turn(path.c_str());
            return turn.problem();
        });
        if (c.problem == nullptr)
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "another user's file was changed";
    }
    std::remove(path.c_str());
    rmdir(folder);
}

}  // namespace
