// SPDX-License-Identifier: BSD-2-Clause
#include "common/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/scoped_temp_dir.h"
#include "vorn_platform.h"

// Runs checks in forked children, inspects this process's children and descriptors, and undoes
// changes to the environment, working directory and standard streams. A ForkedCheck forks in its
// constructor, the child writes its failure text into a pipe, and result() reads that pipe to its
// end before it collects the child. The guards save the old state before a change and put it back
// when they go away. Buffered output is flushed before each fork and each switch of a standard
// descriptor, so that text is neither printed twice nor sent to the wrong place.
testing::AssertionResult no_child_left()
{
    std::string found;
    // With WNOHANG, waitpid gives the pid of an ended child, 0 while only running ones remain, and
    // -1 with ECHILD when there are none; the last two end the loop.
    for (;;) {
        int status;
        errno = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            found += ' ';
            found += std::to_string(pid);
            found += " (ended)";
            continue;
        }
        if (pid == 0) {
            found += " one still running";
            break;
        }
        if (errno != ECHILD)
            return testing::AssertionFailure() << "waitpid: " << std::strerror(errno);
        break;
    }
    if (found.empty())
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "children left behind:" << found;
}

int run_in_child(const std::function<int()> &body)
{
    // What is still buffered would otherwise be written by both processes.
    std::fflush(nullptr);
    pid_t pid = fork();
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // program.
    if (pid == 0)
        _exit(body());
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid) << std::strerror(errno);
    return status;
}

ForkedCheck::ForkedCheck(const std::function<std::string()> &body)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        std::string failure = body();
        // write may take only part of the text, so the loop goes on from where it stopped.
        for (std::size_t at = 0; at < failure.size();) {
            ssize_t n = write(report[1], failure.data() + at, failure.size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        _exit(failure.empty() ? 0 : 1);
    }
    // While the parent held this end, result() would never see the pipe end, and the child of a
    // later ForkedCheck would inherit it too.
    close(report[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(report[0]);
        return;
    }
    pid_ = pid;
    report_ = report[0];
    started_ = std::chrono::steady_clock::now();
}

ForkedCheck::~ForkedCheck()
{
    if (pid_ > 0)
        result();
}

std::string ForkedCheck::result(int limit_seconds)
{
    if (pid_ <= 0)
        return "the forked process could not be started";
    // The report pipe ends when the process does: nothing else holds its
    // write end.  Only that end is waited for, and the report, written
    // just before it, is in the pipe by then.
    bool hung = false;
    // Counted from the fork, not from this call: with a limit of 10, a call made 4 seconds after
    // the start waits at most 6 more.
    auto deadline = started_ + std::chrono::seconds(limit_seconds);
    for (;;) {
        int wait_ms = -1;
        if (limit_seconds > 0) {
            // Rounded up, since 0.4 ms cut down to 0 would report a hang too early. A time already
            // past becomes 0, because poll takes a negative timeout as no limit.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        // No events are asked for, yet poll still reports a hang-up, so arriving text does not
        // wake it but the closing of the last write end does.
        pollfd end = {report_, 0, 0};
        int ready = poll(&end, 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            hung = true;
            kill(pid_, SIGKILL);
        }
        break;
    }
    std::string failure = read_to_end(report_);
    // read_to_end has closed the descriptor.
    report_ = -1;
    int status = -1;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Exit 1 with text is how the child reports a failure, so the status is added only where it
    // tells more: after a signal, or when a nonzero exit left no text, as when the body itself
    // calls _exit(3).
    if (hung)
        failure += " (still running after " + std::to_string(limit_seconds) + " s, killed)";
    else if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && failure.empty()))
        failure += " (the forked process ended with " + describe_status(status) + ")";
    return failure;
}

std::string failure_in_child(const std::function<std::string()> &body)
{
    return ForkedCheck(body).result();
}

std::string children_left()
{
    testing::AssertionResult none = no_child_left();
    return none ? "" : std::string(none.message()) + "; ";
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

bool is_close_on_exec(int fd)
{
    // fd must be open: the -1 that fcntl gives for a closed one has the FD_CLOEXEC bit set too.
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

int closed_descriptor()
{
    // New descriptors take the lowest free number, so one from 900 up is unlikely to come into use
    // while the test opens a few more.
    int fd = 900;
    while (is_open(fd))
        ++fd;
    return fd;
}

namespace {

// This process's open descriptors: the listing of /proc/self/fd where the
// system has one, without the listing's own descriptor, else every number
// below the descriptor limit that is open.
std::set<int> open_descriptors()
{
    std::set<int> found;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != dirfd(dir))
                found.insert(fd);
        }
        closedir(dir);
        return found;
    }
    struct rlimit limit;
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
    for (rlim_t fd = 0; fd < limit.rlim_cur && fd <= INT_MAX; ++fd) {
        if (is_open(static_cast<int>(fd)))
            found.insert(static_cast<int>(fd));
    }
    return found;
}

}  // namespace

std::set<int> inheritable_descriptors()
{
    std::set<int> found;
    for (int fd : open_descriptors()) {
        if (fd > 2 && !is_close_on_exec(fd))
            found.insert(fd);
    }
    return found;
}

int open_descriptor_count()
{
    return static_cast<int>(open_descriptors().size());
}

std::set<int> read_descriptor_list(const std::string &path)
{
    std::set<int> fds;
    std::string text = read_file(path);
    std::size_t start = 0;
    // Only text ended by a newline counts: "3\n7" gives 3 alone. std::stoi throws on a line that
    // does not start with a number.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        fds.insert(std::stoi(text.substr(start, end - start)));
    return fds;
}

std::vector<std::string> read_nul_strings(const std::string &path)
{
    std::vector<std::string> strings;
    std::string text = read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        // Empty strings are kept: the bytes a, NUL, NUL, b give "a", "" and "b".
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        strings.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

std::vector<std::string> program_environment(std::vector<std::string> env)
{
#if VORN_SANITIZED
    auto given = [&env](const std::string &name) {
        for (const std::string &entry : env) {
            // The "=" is compared too, so that a longer name with the same beginning does not
            // match.
            if (entry.compare(0, name.size() + 1, name + "=") == 0)
                return true;
        }
        return false;
    };
    const char *asan = getenv("ASAN_OPTIONS");
    if (!given("ASAN_OPTIONS"))
        env.push_back("ASAN_OPTIONS=" + (asan != nullptr ? std::string(asan) + ":" : std::string()) + "detect_leaks=0");
    const char *ubsan = getenv("UBSAN_OPTIONS");
    if (ubsan != nullptr && !given("UBSAN_OPTIONS"))
        env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
#endif
    return env;
}

ScopedSetenv::~ScopedSetenv()
{
    // Backwards, so that a variable saved twice ends with its first value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->had)
            setenv(it->name.c_str(), it->value.c_str(), 1);
        else
            unsetenv(it->name.c_str());
    }
}

void ScopedSetenv::save(const std::string &name)
{
    const char *old = getenv(name.c_str());
    // had tells a variable that was unset from one that was empty, as both are stored with an
    // empty value.
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
}

void ScopedSetenv::set(const std::string &name, const std::string &value)
{
    save(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void ScopedSetenv::unset(const std::string &name)
{
    save(name);
    unsetenv(name.c_str());
}

ScopedWorkingDirectory::ScopedWorkingDirectory()
{
    // Given a null buffer, getcwd allocates one of the size it needs, which is freed below.
    char *cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        ADD_FAILURE() << "getcwd: " << std::strerror(errno);
        return;
    }
    saved_ = cwd;
    std::free(cwd);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory()
{
    // Empty when getcwd failed, and then there is no directory to return to.
    if (!saved_.empty()) {
        EXPECT_EQ(chdir(saved_.c_str()), 0) << saved_ << ": " << std::strerror(errno);
    }
}

StandardRedirect::StandardRedirect(int standard_fd, const std::string &path, int flags)
    : standard_fd_(standard_fd), saved_(fcntl(standard_fd, F_DUPFD_CLOEXEC, 3))
{
    std::fflush(nullptr);
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    // The copy that dup2 makes carries no close-on-exec mark, so programs the test starts write to
    // or read from the file as well.
    dup2(fd, standard_fd);
    close(fd);
}

void StandardRedirect::restore()
{
    if (saved_ < 0)
        return;
    std::fflush(nullptr);
    dup2(saved_, standard_fd_);
    close(saved_);
    // Makes a second call do nothing, such as the destructor's after an explicit restore().
    saved_ = -1;
}

// All pointers are taken anew, because a growing vector moves its strings, and a short string
// keeps its characters inside the object. What get() returned before an add() must therefore not
// be used after it.
void StringVector::rebuild()
{
    pointers_.clear();
    for (std::string &item : items_)
        pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
}

std::string read_line(int fd)
{
    std::string line;
    char c;
    for (;;) {
        // One byte at a time, so that whatever follows the newline stays in the pipe for the next
        // reader.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "";
        if (c == '\n')
            return line;
        line += c;
    }
}

std::string read_to_end(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

bool pipe_has_ended(int fd, std::string &text)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    fcntl(fd, F_SETFL, flags);
    return n == 0;
}

#if VORN_HAVE_CLONE_NEWNS
namespace {

bool write_whole_file(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel wants an id map in a single write, so a short write counts as failure and is not
    // continued.
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

}  // namespace
#endif

std::string enter_private_mount_namespace()
{
#if !VORN_HAVE_CLONE_NEWNS
    return "no mount namespaces: not on this platform";
#else
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("unshare of a user namespace: ") + std::strerror(errno);
        // An unprivileged process may map its group only once it gave up
        // setgroups in the namespace.
        if (!write_whole_file("/proc/self/setgroups", "deny") ||
            !write_whole_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_whole_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return std::string("mapping the user namespace: ") + std::strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making the mounts private: ") + std::strerror(errno);
    return "";
#endif
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    // A status of -1, which run_in_child gives when fork fails, is neither of the two and reads
    // "raw status -1".
    return "raw status " + std::to_string(status);
}
