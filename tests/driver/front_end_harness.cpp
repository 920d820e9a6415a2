// SPDX-License-Identifier: BSD-2-Clause
#include "driver/front_end_harness.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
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
// child the program failed to wait for shows up in check_no_children.
void become_subreaper()
{
    static const bool done = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    ASSERT_TRUE(done) << std::strerror(errno);
}

// The program's orphans are handed over as it ends, before it can be
// waited for, so none can be on its way still.
void check_no_children(const std::string &what)
{
    EXPECT_TRUE(no_child_left()) << what;
}

// After fork: only async-signal-safe calls, then exec or _exit.
[[noreturn]] void exec_child(const Invocation &inv, int in, int out, int err, char *const *argv, char *const *envp)
{
    // The directory changes before the exec, so a relative executable is looked up from inv.cwd,
    // while stdin_path was already opened from the test's own directory. Failed setup exits with
    // 126 and a failed exec with 127, which the caller sees as ordinary exit codes.
    if (!inv.cwd.empty() && chdir(inv.cwd.c_str()) != 0)
        _exit(126);
    // A duplicate made by dup2 does not carry the close-on-exec flag, so the three standard
    // descriptors survive the exec although their sources were opened with O_CLOEXEC.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    // Marks descriptors from 3 upwards for closing at exec instead of closing them now, so the
    // loop below can still clear the flag on those the program keeps. Run after that loop, it
    // would mark them again.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        _exit(126);
    for (int fd : inv.inherited_fds) {
        if (fcntl(fd, F_SETFD, 0) != 0)
            _exit(126);
    }
    // An ignored signal stays ignored across execve, whereas a handler would be reset to the
    // default.
    for (int signal_number : inv.ignored_signals) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        if (sigaction(signal_number, &ignore, nullptr) != 0)
            _exit(126);
    }
    execve(inv.executable.c_str(), argv, envp);
    _exit(127);
}

// Reads both pipes to their end; false when the time ran out first.
bool drain(int out, int err, Outcome &outcome)
{
    // One deadline covers the whole drain, so a program that keeps printing cannot extend its
    // time.
    const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from poll, which would take it as a wait without limit.
        // Less than a millisecond left rounds down to 0 and counts as expired.
        if (left.count() <= 0)
            return false;
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a pipe whose last writer closed it without
            // leaving data reports only POLLHUP, and the read below must still see its end.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips an entry with a negative descriptor, so the other pipe can be awaited
                // alone.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

}  // namespace

Outcome run(const Invocation &inv)
{
    Outcome outcome;
    become_subreaper();
    check_no_children("before " + inv.executable);
    Started started = start(inv);
    if (started.pid < 0)
        return outcome;
    outcome.pid = started.pid;
    if (!drain(started.out, started.err, outcome)) {
        ADD_FAILURE() << inv.executable << " did not finish in time";
        // Without the kill, the waitpid below could block for as long as the program hangs.
        kill(started.pid, SIGKILL);
        close(started.out);
        close(started.err);
    }
    // Waiting only after the pipes are drained keeps a program with much output from blocking on a
    // full pipe. The program is itself a child until reaped here, so this must precede the second
    // check.
    EXPECT_EQ(waitpid(started.pid, &outcome.status, 0), started.pid);
    check_no_children("after " + inv.executable);
    return outcome;
}

Started start(const Invocation &inv)
{
    Started started;
    const std::vector<std::string> no_arguments;
    // Both vectors are built before the fork because the child may not allocate memory.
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
        exec_child(inv, in, out[1], err[1], argv.get(), envp.get());
    close(in);
    // The parent must drop its write ends, or drain would never see the end of either pipe.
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

int exit_code(const Outcome &outcome)
{
    // A raw status of 256 gives 1. The initial -1 has all its low seven bits set, which is not a
    // normal exit, so a program that never started gives -1 too.
    return WIFEXITED(outcome.status) ? WEXITSTATUS(outcome.status) : -1;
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
        // Drops the "/" that joined puts after the last name, or the one after root when dir has
        // no names.
        path.pop_back();
        return path;
    };
    Installation inst;
    inst.root = root;
    inst.bin = below_root(CONFIG_BINDIR);
    // Skips root and its "/": with root "/r", "/r/usr/local/bin" gives "usr/local/bin".
    // CONFIG_BINDIR must name a folder below "/", or substr would throw.
    inst.bin_from_root = inst.bin.substr(root.size() + 1);
    inst.tool_dir = below_root(CONFIG_LIBDIR + spelled_tool_dir);
    inst.libexec_dir = below_root(CONFIG_LIBEXECDIR + versioned);
    // Unlike tool_dir, where path_names has folded the ".." steps away, this keeps them as
    // spelled, because tests compare it with the tool's argv as text.
    inst.searched_tool_dir = inst.bin + "/" + relative_dir(CONFIG_BINDIR, CONFIG_LIBDIR) + spelled_tool_dir;
    inst.searched_libexec_dir = inst.bin + "/" + relative_dir(CONFIG_BINDIR, CONFIG_LIBEXECDIR) + versioned;
    make_dirs(inst.bin);
    make_dirs(inst.tool_dir);
    make_dirs(inst.libexec_dir);
    make_dirs(below_root(CONFIG_LIBDIR + versioned));
    return inst;
}

}  // namespace front_end
