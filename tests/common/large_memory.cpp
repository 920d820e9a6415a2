// SPDX-License-Identifier: BSD-2-Clause
#include "common/large_memory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <gtest/gtest.h>

namespace {

// Set by the turn once it is held; the alarm then ends the process.
volatile sig_atomic_t turn_held = 0;
char overrun_line[256];
std::size_t overrun_length = 0;

void on_alarm(int)
{
    if (!turn_held)
        return;  // the wait's limit: flock returns with EINTR
    if (write(2, overrun_line, overrun_length) < 0) {
        // The process ends all the same.
    }
    _exit(1);
}

std::string error_of(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The processes /proc/locks shows holding or waiting for a flock on the
// file of st, as "holder 123, waiting 456 789"; empty where it shows none.
std::string lock_users(const struct stat &st)
{
#ifdef __linux__
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string holders, waiters;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind;
        bool waiting = kind == "->";
        if (waiting)
            fields >> kind;
        if (fields >> mode >> access >> pid >> file && kind == "FLOCK" && file == device)
            (waiting ? waiters : holders) += " " + pid;
    }
    std::string users;
    if (!holders.empty())
        users += "held by" + holders;
    if (!waiters.empty())
        users += (users.empty() ? "" : ", ") + std::string("waited for by") + waiters;
    return users;
#else
    (void)st;
    return "";
#endif
}

// What the system can give without swapping, in bytes; 0 when unknown.
std::size_t available_memory()
{
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1)
            return static_cast<std::size_t>(kib) * 1024;
    }
#ifdef _SC_AVPHYS_PAGES
    long pages = sysconf(_SC_AVPHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    return pages > 0 && page_size > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) : 0;
#else
    return 0;
#endif
}

}  // namespace

LargeMemoryTurn::LargeMemoryTurn(const char *lock_path) : path_(lock_path)
{
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "";
    bool shared = std::strcmp(path_, LARGE_MEMORY_LOCK_PATH) == 0;
    if (shared && name.find(LARGE_MEMORY_NAME_TAG) == std::string::npos) {
        problem_ = "the test " + name + " takes a turn for memory without \"" LARGE_MEMORY_NAME_TAG
                   "\" in its name, by which CTest gives it the time to wait for one";
        return;
    }
    problem_ = open_lock_file();
    if (problem_.empty())
        problem_ = wait_for_turn();
}

LargeMemoryTurn::~LargeMemoryTurn()
{
    if (turn_held) {
        alarm(0);
        turn_held = 0;
        sigaction(SIGALRM, &saved_action_, nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    }
    if (fd_ >= 0)
        close(fd_);  // and with it the lock
}

// Opens the lock file for reading, which is all that flock needs, so that
// a file another user made serves as well.  An existing file is opened
// without O_CREAT: in a sticky folder such as /tmp, the kernel may refuse
// O_CREAT on a file of another user's (fs.protected_regular), even to root.
// A new one is made with O_EXCL, readable by everyone whatever the umask.
std::string LargeMemoryTurn::open_lock_file()
{
    // O_NONBLOCK: a FIFO put at the path must not stop the open.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; fd_ < 0; ++attempt) {
        fd_ = open(path_, flags);
        if (fd_ >= 0 || errno != ENOENT)
            break;
        fd_ = open(path_, flags | O_CREAT | O_EXCL, 0666);
        if (fd_ >= 0 || errno != EEXIST || attempt == 100)
            break;
        // Another process made it in between: open that one.
    }
    if (fd_ < 0) {
        bool denied = errno == EACCES;
        std::string problem = error_of(std::string("cannot open the lock file ") + path_);
        struct stat st;
        if (denied && lstat(path_, &st) == 0) {
            char owner[64];
            std::snprintf(owner, sizeof owner, " (user %ld's, mode %04o)", static_cast<long>(st.st_uid),
                          static_cast<unsigned>(st.st_mode & 07777));
            problem += owner;
        }
        return problem;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0)
        return error_of(std::string("fstat of ") + path_);
    if (!S_ISREG(st.st_mode))
        return std::string(path_) + " is not a regular file";
    // A file of this user's that the umask kept from others is opened up,
    // made now or left so before.
    if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0666 && fchmod(fd_, 0666) != 0)
        return error_of(std::string("cannot make ") + path_ + " readable by everyone");
    return "";
}

std::string LargeMemoryTurn::wait_for_turn()
{
    struct sigaction action = {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the alarm ends a wait in flock
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    if (sigaction(SIGALRM, &action, &saved_action_) != 0)
        return error_of("sigaction");
    sigprocmask(SIG_UNBLOCK, &alarm_only, &saved_mask_);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point began = Clock::now();
    const Clock::time_point deadline = began + std::chrono::seconds(LARGE_MEMORY_WAIT_SECONDS);
    std::string problem;
    while (problem.empty()) {
        auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
        int locked = -1;
        errno = EINTR;
        if (left > 0) {
            alarm(static_cast<unsigned>(left));
            locked = flock(fd_, LOCK_EX);
            int error = errno;
            alarm(0);
            errno = error;
        }
        struct stat held, named;
        if (locked != 0 && errno == EINTR && Clock::now() < deadline)
            continue;  // another signal
        if (locked != 0 && errno == EINTR) {
            fstat(fd_, &held);
            problem = "no turn for memory after " + std::to_string(LARGE_MEMORY_WAIT_SECONDS) +
                      " s of waiting on " + path_ + " (" + lock_users(held) + ")";
        } else if (locked != 0) {
            problem = error_of(std::string("flock of ") + path_);
        } else if (fstat(fd_, &held) == 0 && stat(path_, &named) == 0 &&
                   held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            break;
        } else {
            // Removed or replaced while this test waited: the lock that
            // counts is the one on the file the path names now.
            close(fd_);
            fd_ = -1;
            problem = open_lock_file();
        }
    }
    if (!problem.empty()) {
        sigaction(SIGALRM, &saved_action_, nullptr);
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
        return problem;
    }

    // The test's own time limit starts now, with the turn.
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    int length = std::snprintf(overrun_line, sizeof overrun_line,
                               "\n%s.%s: still running %d s after its turn for memory began; ended\n",
                               test->test_suite_name(), test->name(), LARGE_MEMORY_RUN_SECONDS);
    overrun_length = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof overrun_line - 1) : 0;
    turn_held = 1;
    alarm(LARGE_MEMORY_RUN_SECONDS);
    double waited = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("waited %.1f s for the turn for memory\n", waited);
    std::fflush(stdout);  // an overrun ends the process without flushing
    testing::Test::RecordProperty("seconds_waited_for_memory", std::to_string(waited));
    return "";
}

std::string LargeMemoryTurn::shortage(std::size_t bytes) const
{
    if (!problem_.empty())
        return "no turn for memory: " + problem_;
    void *probe = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED)
        return "cannot map " + std::to_string(bytes) + " bytes: " + std::strerror(errno);
    munmap(probe, bytes);
    constexpr std::size_t reserve = std::size_t{1} << 30;
    std::size_t available = available_memory();
    if (available == 0)
        return "the system does not tell how much memory is free";
    if (available < bytes || available - bytes < reserve)
        return "needs " + std::to_string(bytes) + " bytes of memory and one more gigabyte, " +
               std::to_string(available) + " bytes are available";
    return "";
}
