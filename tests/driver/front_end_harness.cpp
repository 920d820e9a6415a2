// SPDX-License-Identifier: BSD-2-Clause
#include "driver/front_end_harness.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "common/signals.h"
#include "vorn_config.h"

// Runs one program at a time for the driver tests and stages the folders, links and paths those
// tests expect. Control goes from run through start, which forks and leaves the child to
// exec_child, then back through drain, waitpid and a last look for leftover children. That order
// matters: the test process must be a subreaper before the program starts, and the pipes are read
// to their end before the wait. Failures are recorded through GoogleTest rather than thrown, so
// callers still get a value back. The other helpers decode the fake tool's record and work out
// where a moved installation's folders lie.
extern char **environ;

namespace front_end {
namespace {

// Only a hang takes this long, even for a run under strace that sleeps
// through all of spawn's retries.
constexpr auto RUN_LIMIT = std::chrono::seconds(120);

// Orphans of the programs run here are handed to the test process, so that a
// child the program failed to wait for shows up in check_no_children; false
// under an emulator that refuses it, where the runs keep a witness instead.
bool orphans_come_back()
{
    static const ScopedSubreaper subreaper(ScopedSubreaper::UNLESS_EMULATED);
    return subreaper.held();
}

// The program's orphans are handed over as it ends, before it can be
// waited for, so none can be on its way still.
void check_no_children(const std::string &what)
{
    EXPECT_TRUE(no_child_left()) << what;
}

// For the length of a run SIGCHLD is blocked, and caught only while the run
// waits in ppoll, so that the wait for the program's output ends the moment
// the program does.  The program gets the test's own disposition and mask
// back before it execs.
class ChildEndWakeup {
public:
    ChildEndWakeup()
    {
        struct sigaction catching = {};
        catching.sa_handler = [](int) {};
        catching.sa_flags = SA_NOCLDSTOP;
        sigemptyset(&catching.sa_mask);
        sigaction(SIGCHLD, &catching, &saved_action_);
        sigset_t child_only;
        sigemptyset(&child_only);
        sigaddset(&child_only, SIGCHLD);
        sigprocmask(SIG_BLOCK, &child_only, &saved_mask_);
        waiting_mask_ = saved_mask_;
        sigdelset(&waiting_mask_, SIGCHLD);
    }
    ~ChildEndWakeup()
    {
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
        sigaction(SIGCHLD, &saved_action_, nullptr);
    }
    ChildEndWakeup(const ChildEndWakeup &) = delete;
    ChildEndWakeup &operator=(const ChildEndWakeup &) = delete;

    const sigset_t *waiting_mask() const { return &waiting_mask_; }
    // In the forked child.
    bool give_back() const
    {
        return sigaction(SIGCHLD, &saved_action_, nullptr) == 0 && sigprocmask(SIG_SETMASK, &saved_mask_, nullptr) == 0;
    }

private:
    struct sigaction saved_action_ = {};
    sigset_t saved_mask_;
    sigset_t waiting_mask_;
};

// What the child is given besides the invocation: the write end of the
// witness pipe (-1: none) and the signal state to restore (null: none).
struct ChildExtras {
    int witness = -1;
    const ChildEndWakeup *wakeup = nullptr;
};

// After fork: only async-signal-safe calls, then exec or _exit.
[[noreturn]] void exec_child(const Invocation &inv, const ChildExtras &extras, int in, int out, int err,
                             char *const *argv, char *const *envp)
{
    if (!inv.cwd.empty() && chdir(inv.cwd.c_str()) != 0)
        _exit(126);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    if (!close_on_exec_above_standard())
        _exit(126);
    for (int fd : inv.inherited_fds) {
        if (fcntl(fd, F_SETFD, 0) != 0)
            _exit(126);
    }
    if (extras.witness >= 0 && fcntl(extras.witness, F_SETFD, 0) != 0)
        _exit(126);
    if (extras.wakeup != nullptr && !extras.wakeup->give_back())
        _exit(126);
    for (int signal_number : inv.ignored_signals) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        if (sigaction(signal_number, &ignore, nullptr) != 0)
            _exit(126);
    }
    execve(inv.executable.c_str(), argv, envp);
    _exit(127);
}

Started start_with(const Invocation &inv, const ChildExtras &extras)
{
    Started started;
    const std::vector<std::string> no_arguments;
    StringVector argv(inv.empty_vector ? no_arguments : inv.argv);
    StringVector envp(program_environment(inv.env));
    int in = open(inv.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
    int out[2];
    int err[2];
    if (in < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the start of " << inv.executable << ": " << std::strerror(errno);
        return started;
    }
    pid_t pid = fork();
    if (pid == 0)
        exec_child(inv, extras, in, out[1], err[1], argv.get(), envp.get());
    close(in);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(out[0]);
        close(err[0]);
        return started;
    }
    started.pid = pid;
    started.out = out[0];
    started.err = err[0];
    return started;
}

// The pipe whose write end every process of a run holds, where no
// subreaper collects the run's orphans.
class Witness {
public:
    Witness()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot make the witness pipe: " << std::strerror(errno);
            return;
        }
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Witness()
    {
        close_write_end();
        if (read_ >= 0)
            close(read_);
    }
    Witness(const Witness &) = delete;
    Witness &operator=(const Witness &) = delete;

    int write_end() const { return write_; }
    // Once the program has its own copy.
    void close_write_end()
    {
        if (write_ >= 0)
            close(write_);
        write_ = -1;
    }
    bool ended() const
    {
        std::string written;
        return pipe_has_ended(read_, written);
    }
    // Waits for the end until deadline; false when the time ran out.
    bool await_end(std::chrono::steady_clock::time_point deadline) const
    {
        while (!ended()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd end = {read_, POLLIN, 0};
            if (poll(&end, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return false;
        }
        return true;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

// Reads both pipes to their end and collects the program, in whichever
// order they come; false when the time ran out first.  A process of the run
// that has not ended when the program is collected still holds the
// witness, if there is one: the kernel closes a process's descriptors
// before its parent can collect it, so the program and every child it
// collected have let go of the witness by then.
bool finish(const Invocation &inv, const Started &started, const Witness *witness, const ChildEndWakeup &wakeup,
            Outcome &outcome)
{
    const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
    pollfd fds[2] = {{started.out, POLLIN, 0}, {started.err, POLLIN, 0}};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    bool ended = false;
    while (open_count > 0 || !ended) {
        if (!ended) {
            pid_t collected = waitpid(started.pid, &outcome.status, WNOHANG);
            if (collected == started.pid || (collected < 0 && errno != EINTR)) {
                EXPECT_EQ(collected, started.pid) << "waitpid: " << std::strerror(errno);
                ended = true;
                EXPECT_TRUE(witness == nullptr || witness->ended())
                    << "a process started by " << inv.executable << " outlived it";
                continue;
            }
        }
        auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const timespec timeout = {static_cast<time_t>(left.count() / 1000000000),
                                  static_cast<long>(left.count() % 1000000000)};
        int ready = ppoll(fds, 2, &timeout, wakeup.waiting_mask());
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (const pollfd &fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    if (!ended) {
        kill(started.pid, SIGKILL);
        EXPECT_EQ(waitpid(started.pid, &outcome.status, 0), started.pid);
        return false;
    }
    // A process that outlived the program is waited for here, so that it
    // is gone before the next run.
    if (witness != nullptr) {
        EXPECT_TRUE(witness->await_end(deadline)) << "a process started by " << inv.executable << " never ended";
    }
    return open_count == 0;
}

}  // namespace

bool close_on_exec_above_standard()
{
#ifdef CLOSE_RANGE_CLOEXEC
    return close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#else
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    for (rlim_t fd = 3; fd < limit.rlim_cur && fd <= INT_MAX; ++fd) {
        if (fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF)
            return false;
    }
    return true;
#endif
}

Outcome run(const Invocation &inv)
{
    Outcome outcome;
    check_no_children("before " + inv.executable);
    std::optional<Witness> witness;
    if (!orphans_come_back())
        witness.emplace();
    ChildEndWakeup wakeup;
    ChildExtras extras;
    extras.witness = witness ? witness->write_end() : -1;
    extras.wakeup = &wakeup;
    Started started = start_with(inv, extras);
    if (witness)
        witness->close_write_end();
    if (started.pid < 0)
        return outcome;
    outcome.pid = started.pid;
    outcome.witness = extras.witness;
    if (!finish(inv, started, witness ? &*witness : nullptr, wakeup, outcome))
        ADD_FAILURE() << inv.executable << " did not finish in time";
    check_no_children("after " + inv.executable);
    return outcome;
}

Started start(const Invocation &inv)
{
    return start_with(inv, ChildExtras());
}

int exit_code(const Outcome &outcome)
{
    // A raw status of 256 gives 1. The initial -1 has all its low seven bits set, which is not a
    // normal exit, so a program that never started gives -1 too.
    return WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : -1;
}

bool refuses_allocation(Invocation inv, long n, const std::string &report)
{
    inv.env.push_back("FAIL_ALLOC_AT=" + std::to_string(n));
    inv.env.push_back("FAIL_ALLOC_REPORT=" + report);
    if (!FAIL_ALLOC_LINKED)
        inv.env.push_back(std::string("LD_PRELOAD=") + FAIL_ALLOC_PATH);
    std::remove(report.c_str());
    run(inv);
    return !read_file(report).empty();
}

long allocation_count(const Invocation &inv, const std::string &report)
{
    long low = 0;  // refused: every n up to low
    long high = 1;
    while (refuses_allocation(inv, high, report)) {
        low = high;
        high *= 2;
        if (high > (1L << 20))
            return -1;
    }
    while (high - low > 1) {
        long middle = (low + high) / 2;
        (refuses_allocation(inv, middle, report) ? low : high) = middle;
    }
    return low;
}

std::vector<std::vector<std::string>> read_records(const std::string &path)
{
    // A record is a decimal count, a newline, then that many NUL-terminated strings: "2\nar\0x\0"
    // yields {"ar", "x"}.
    std::vector<std::vector<std::string>> runs;
    std::string data = read_file(path);
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t newline = data.find('\n', at);
        if (newline == std::string::npos)
            break;
        int count = std::atoi(data.substr(at, newline - at).c_str());
        at = newline + 1;
        std::vector<std::string> run;
        // A cut-off last string is taken up to the end of the data and moves at one past it; the
        // bound then stops the loop before substr would throw.
        for (int i = 0; i < count && at <= data.size(); ++i) {
            std::size_t end = data.find('\0', at);
            if (end == std::string::npos)
                end = data.size();
            run.push_back(data.substr(at, end - at));
            at = end + 1;
        }
        runs.push_back(run);
    }
    return runs;
}

std::string canonical_path(const std::string &path)
{
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        ADD_FAILURE() << "realpath " << path << ": " << std::strerror(errno);
        return path;
    }
    return resolved;
}

void make_dirs(const std::string &path)
{
    // The quoting requires a path without a single quote; "--" keeps a leading dash from being
    // read as an option.
    EXPECT_EQ(run_shell("mkdir -p -- '" + path + "'"), 0) << path;
}

void make_symlink(const std::string &target, const std::string &link)
{
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}

void copy_file(const std::string &from, const std::string &to, int mode)
{
    std::ifstream in(from, std::ios::binary);
    EXPECT_TRUE(in.good()) << from;
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write_file(to, contents, mode);
}

void make_fake_tool_folder(const std::string &dir)
{
    make_dirs(dir);
    write_file(dir + "/" + CONFIG_PLUGIN_NAME, "");
    make_symlink(FAKE_TOOL_PATH, dir + "/ar");
    make_symlink(FAKE_TOOL_PATH, dir + "/nm");
}

std::string host_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        struct stat st;
        // Skips empty PATH entries, which a shell would take as the current folder. The
        // regular-file test is needed because a directory can pass X_OK as well.
        if (end > at && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    ADD_FAILURE() << "no " << name << " on the test's PATH";
    return name;
}

std::vector<std::string> own_environment()
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    return env;
}

std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>> &values)
{
    for (const auto &[key, value] : values) {
        const std::string pattern = "{" + key + "}";
        // The search resumes behind the inserted value, so a value containing its own key is not
        // expanded endlessly. Keys that come later in values are still replaced inside it.
        for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + value.size()))
            text.replace(at, pattern.size(), value);
    }
    return text;
}

namespace {

// The names of a path's components; "." and empty ones are dropped, and
// ".." takes back the name before it, as in folders without links.
std::vector<std::string> path_names(const std::string &path)
{
    std::vector<std::string> names;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(at, end - at);
        // "/usr/local/bin/../lib/" becomes usr, local, lib. A ".." with no name before it is kept
        // as a name.
        if (name == ".." && !names.empty())
            names.pop_back();
        else if (!name.empty() && name != ".")
            names.push_back(name);
        at = end + 1;
    }
    return names;
}

std::string joined(const std::vector<std::string> &names, std::size_t from = 0)
{
    std::string path;
    for (std::size_t i = from; i < names.size(); ++i)
        path += names[i] + "/";
    return path;
}

// The way from folder "from" to folder "to" as relocation spells it: up to
// their common folder, then down; ends in "/" unless empty.
std::string relative_dir(const std::string &from, const std::string &to)
{
    // From "/usr/local/bin/" to "/usr/local/libexec/" two names are common, one is left to climb,
    // and the result is "../libexec/". Equal folders give an empty string.
    const std::vector<std::string> a = path_names(from);
    const std::vector<std::string> b = path_names(to);
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && a[common] == b[common])
        ++common;
    std::string way;
    for (std::size_t i = common; i < a.size(); ++i)
        way += "../";
    return way + joined(b, common);
}

}  // namespace

Installation make_installation(const std::string &root)
{
    const std::string target = CONFIG_TARGET;
    const std::string versioned = target + "/" + CONFIG_VERSION + "/";
    // The tool folder lies where the climb from the versioned library
    // folder leads.
    const std::string spelled_tool_dir = versioned + CONFIG_TOOLDIR_UP + target + "/bin/";
    auto below_root = [&](const std::string &dir) {
        std::string path = root + "/" + joined(path_names(dir));
        path.pop_back();
        return path;
    };
    Installation inst;
    inst.root = root;
    inst.bin = below_root(CONFIG_BINDIR);
    inst.bin_from_root = inst.bin.substr(root.size() + 1);
    inst.tool_dir = below_root(CONFIG_LIBDIR + spelled_tool_dir);
    inst.libexec_dir = below_root(CONFIG_LIBEXECDIR + versioned);
    inst.searched_tool_dir = relocated_folder(inst.bin, CONFIG_LIBDIR) + spelled_tool_dir;
    inst.searched_libexec_dir = relocated_folder(inst.bin, CONFIG_LIBEXECDIR) + versioned;
    make_dirs(inst.bin);
    make_dirs(inst.tool_dir);
    make_dirs(inst.libexec_dir);
    make_dirs(below_root(CONFIG_LIBDIR + versioned));
    return inst;
}

std::string relocated_folder(const std::string &bin, const std::string &configured)
{
    return bin + "/" + relative_dir(CONFIG_BINDIR, configured);
}

}  // namespace front_end
