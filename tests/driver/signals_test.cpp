// SPDX-License-Identifier: BSD-2-Clause
// The front-ends between a caller that interrupts them and the tool: a
// hangup, interrupt, quit or termination that a process sends the
// front-end reaches the tool once; one that a terminal sends the whole
// foreground group reaches the tool from the terminal alone; and the
// front-end then ends as the tool did, by the same signal when the tool
// died of it.
//
// Each run is stepped by the tool's own reports: the tool writes its pid,
// then "held" once it has caught a signal, and it cleans up and ends only
// when the test releases it.  await_at_rest says why no second signal can
// slip past that order unseen.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/core_files.h"
#include "common/emulator.h"
#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "common/signals.h"
#include "common/tools.h"
#include "driver/c_library_texts.h"
#include "driver/front_end_harness.h"
#include "vorn_platform.h"

namespace {

using front_end::Invocation;
using front_end::Started;

// Long enough that a tool whose sleep ended was certainly ended by a
// signal; it bounds how long a failure takes.
const char *const TOOL_SLEEP_MS = "60000";

const std::vector<int> RELAYED_SIGNALS = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The tests that wait for the front-end to be at rest see it in Linux's
// /proc/<pid>/status, which under an emulator shows the emulator's signal
// state instead.
#if VORN_HAVE_PROC_SELF_EXE
#define SKIP_WHERE_REST_IS_UNSEEN()                                                                             \
    SKIP_UNDER_EMULATOR("/proc/<pid>/status shows the emulator's signal state, not the front-end's, so the " \
                        "test cannot see when the front-end is at rest")
#else
#define SKIP_WHERE_REST_IS_UNSEEN() GTEST_SKIP() << "no /proc/<pid>/status: not on this platform"
#endif

std::string signal_list(const std::vector<int> &signals)
{
    std::string list;
    for (int signal_number : signals) {
        if (!list.empty())
            list += ",";
        list += std::to_string(signal_number);
    }
    return list;
}

std::string caught_line(int signal_number)
{
    return "caught " + std::to_string(signal_number) + "\n";
}

bool read_exact(int fd, void *data, std::size_t size)
{
    char *at = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads /proc/<pid>/status until done, given the state letter and the
// whole text, says so, or the process has ended.  The limit is one that
// only a hang reaches.
void watch_status(pid_t pid, const char *awaited, const std::function<bool(char, const std::string &)> &done)
{
    const std::time_t give_up = std::time(nullptr) + 60;
    for (;;) {
        std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
        std::size_t at = status.find("\nState:\t");
        char state = at != std::string::npos ? status[at + 8] : 'X';
        if (state == 'Z' || state == 'X' || done(state, status))
            return;
        if (std::time(nullptr) > give_up) {
            ADD_FAILURE() << "process " << pid << " never came to be " << awaited << ":\n" << status;
            return;
        }
        const timespec poll_interval = {0, 1000000};
        nanosleep(&poll_interval, nullptr);
    }
}

// Waits until process pid is asleep with none of signals pending or
// blocked, or has ended.
//
// Nothing the front-end does can tell the test that it has finished with a
// signal, so the test watches its /proc status instead.  A front-end passes
// a signal on, if at all, from its handler or its loop, while it runs; once
// it is asleep again (back in its wait for the tool) with the signal
// neither pending nor blocked, anything it sent the tool is already queued
// there.  The held tool takes in every signal queued to it before it
// returns from the wait the test releases it from, and marks each, so one
// sent twice shows as two lines.  The status file is not read atomically:
// its state may be older than its pending set, so the process must be at
// rest in two readings in a row.
void await_at_rest(pid_t pid, const std::vector<int> &signals)
{
    int readings = 0;
    watch_status(pid, "at rest", [&](char state, const std::string &status) {
        SignalSet busy = status_signal_set(status, "SigPnd").value_or(0) |
                         status_signal_set(status, "ShdPnd").value_or(0) |
                         status_signal_set(status, "SigBlk").value_or(0);
        bool open = true;
        for (int signal_number : signals)
            open = open && !in_signal_set(busy, signal_number);
        readings = (state == 'S' || state == 'D') && open ? readings + 1 : 0;
        return readings == 2;
    });
}

// Waits until signal_number is pending in process pid, or it has ended.
void await_pending_or_gone(pid_t pid, int signal_number)
{
    watch_status(pid, "given the signal", [&](char, const std::string &status) {
        SignalSet pending = status_signal_set(status, "SigPnd").value_or(0) |
                            status_signal_set(status, "ShdPnd").value_or(0);
        return in_signal_set(pending, signal_number);
    });
}

void await_stopped(pid_t pid)
{
    watch_status(pid, "stopped", [](char state, const std::string &) { return state == 'T'; });
}

// A pipe the test keeps one end of.
struct Channel {
    int read_end = -1;
    int write_end = -1;
    Channel()
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Channel()
    {
        close_end(read_end);
        close_end(write_end);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;
    static void close_end(int &fd)
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// The pipe a held tool waits on: the tool has the read end, and the test
// releases it by closing the write end.
class Gate {
public:
    int hold_end() const { return pipe_.read_end; }
    int release_end() const { return pipe_.write_end; }
    // Once the program has its own copy.
    void close_hold_end() { Channel::close_end(pipe_.read_end); }
    void release() { Channel::close_end(pipe_.write_end); }

private:
    Channel pipe_;
};

// The soft core limit raised to the hard one for a scope, when the system
// writes cores into the working folder: a front-end that ended by SIGQUIT
// with its caller's limit would then leave a core there.
class ScopedCoreLimit {
public:
    ScopedCoreLimit()
    {
        if (!cores_in_working_folder() || getrlimit(RLIMIT_CORE, &saved_) != 0)
            return;
        struct rlimit lifted = {saved_.rlim_max, saved_.rlim_max};
        changed_ = setrlimit(RLIMIT_CORE, &lifted) == 0;
    }
    ~ScopedCoreLimit()
    {
        if (changed_)
            setrlimit(RLIMIT_CORE, &saved_);
    }
    ScopedCoreLimit(const ScopedCoreLimit &) = delete;
    ScopedCoreLimit &operator=(const ScopedCoreLimit &) = delete;

private:
    struct rlimit saved_ = {};
    bool changed_ = false;
};

// A front-end started with a held tool.
struct Running {
    pid_t front_end = -1;
    int out = -1;  // the front-end's standard output: the tool's pid, then "held"
    int err = -1;
    Gate *gate = nullptr;
    std::function<int()> wait;  // waits for the front-end; its raw status
    // On a terminal: the next state the session leader saw the front-end
    // in (its raw wait status), stopped and continued ones included; -1
    // once there is none.
    std::function<int()> next_state;
    // The stops wait passed over on the way to the end.
    std::shared_ptr<int> later_stops = std::make_shared<int>(0);
};

// How the session leader of a terminal run treats the front-end's job, as
// a shell would: in the foreground or not, and whether a stopped job is
// brought to the foreground and continued at once, as "fg" does.
struct JobControl {
    bool foreground = true;
    bool fg_when_stopped = false;
};

// How a run ended, once the front-end had.
struct Ending {
    bool held = false;
    int status = -1;
    std::string out;  // after the tool's two reports
    std::string err;
    std::string marks;
};

// How the front-end is to end: by a signal, or with an exit code and, for
// a tool ended by a signal of its own, the message about it.
struct Expected {
    int by_signal;
    int exit_code;
    int reported_signal;
};

Running start_directly(const Invocation &inv, Gate &gate)
{
    Started started = front_end::start(inv);
    gate.close_hold_end();
    Running run;
    run.front_end = started.pid;
    run.out = started.out;
    run.err = started.err;
    run.gate = &gate;
    run.wait = [pid = started.pid] {
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid) << std::strerror(errno);
        return status;
    };
    return run;
}

// The master side of a new pseudo-terminal, close-on-exec; -1 with errno
// set when there is none.
int open_terminal()
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && (grantpt(master) != 0 || unlockpt(master) != 0)) {
        int error = errno;
        close(master);
        errno = error;
        return -1;
    }
    return master;
}

// The front-end in the foreground process group of a terminal of its own.
// A session leader forked here takes the pseudo-terminal's slave as its
// controlling terminal and starts the front-end, with the slave as its
// standard input, in a new group that it makes the foreground one before
// the front-end execs; it then waits for the front-end and reports its pid
// and every state it comes to over a pipe, as waitpid with WUNTRACED and
// WCONTINUED gives them.  The session leader is not in the foreground
// group, so the terminal's signals reach the front-end and the tool alone.
Running start_on_terminal(const Invocation &inv, Gate &gate, int master, JobControl job = {})
{
    Running run;
    const char *slave_name = ptsname(master);
    int out[2], err[2], report[2];
    if (slave_name == nullptr || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the terminal's run: " << std::strerror(errno);
        return run;
    }
    const std::string slave_path = slave_name;
    StringVector argv(inv.argv);
    StringVector envp(program_environment(inv.env));
    std::fflush(nullptr);
    pid_t leader = fork();
    if (leader == 0) {
        close(out[0]);
        close(err[0]);
        close(report[0]);
        close(master);
        close(gate.release_end());
        struct termios settings;
        int go[2];
        int slave = -1;
        if (setsid() < 0 || (slave = open(slave_path.c_str(), O_RDWR | O_CLOEXEC)) < 0 ||
            ioctl(slave, TIOCSCTTY, 0) != 0 || tcgetattr(slave, &settings) != 0)
            _exit(120);
        settings.c_lflag |= ISIG;
        settings.c_cc[VINTR] = 0x03;
        settings.c_cc[VQUIT] = 0x1c;
        settings.c_cc[VSUSP] = 0x1a;
        // A shell moves jobs to the foreground from the background.
        signal(SIGTTOU, SIG_IGN);
        if (tcsetattr(slave, TCSANOW, &settings) != 0 || pipe2(go, O_CLOEXEC) != 0)
            _exit(121);
        pid_t pid = fork();
        if (pid == 0) {
            // The front-end waits until its group is the foreground one.
            setpgid(0, 0);
            close(go[1]);
            char byte;
            while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
            if (dup2(slave, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
                !front_end::close_on_exec_above_standard() ||
                fcntl(gate.hold_end(), F_SETFD, 0) != 0 || (!inv.cwd.empty() && chdir(inv.cwd.c_str()) != 0))
                _exit(126);
            for (int fd : inv.inherited_fds) {
                if (fcntl(fd, F_SETFD, 0) != 0)
                    _exit(126);
            }
            execve(inv.executable.c_str(), argv.get(), envp.get());
            _exit(127);
        }
        if (pid < 0 || (setpgid(pid, pid) != 0 && errno != EACCES) || (job.foreground && tcsetpgrp(slave, pid) != 0)) {
            if (pid > 0)
                kill(pid, SIGKILL);
            _exit(122);
        }
        close(go[1]);
        close(out[1]);
        close(err[1]);
        close(gate.hold_end());
        if (write(report[1], &pid, sizeof pid) != sizeof pid)
            _exit(123);
        for (;;) {
            int status = -1;
            while (waitpid(pid, &status, WUNTRACED | WCONTINUED) < 0 && errno == EINTR) {
            }
            if (write(report[1], &status, sizeof status) != sizeof status)
                _exit(124);
            if (WIFSTOPPED(status) && job.fg_when_stopped) {
                if (tcsetpgrp(slave, pid) != 0 || kill(-pid, SIGCONT) != 0)
                    _exit(125);
            } else if (!WIFSTOPPED(status) && !WIFCONTINUED(status)) {
                _exit(0);
            }
        }
    }
    close(out[1]);
    close(err[1]);
    close(report[1]);
    gate.close_hold_end();
    run.out = out[0];
    run.err = err[0];
    run.gate = &gate;
    if (leader < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(report[0]);
        return run;
    }
    if (!read_exact(report[0], &run.front_end, sizeof run.front_end))
        run.front_end = -1;
    // A state that does not come within a time only a hang reaches is none.
    run.next_state = [report = report[0]] {
        struct pollfd ready = {report, POLLIN, 0};
        int status = -1;
        return poll(&ready, 1, 30000) == 1 && read_exact(report, &status, sizeof status) ? status : -1;
    };
    run.wait = [leader, report = report[0], later_stops = run.later_stops] {
        int status = -1;
        bool reported = false;
        while ((reported = read_exact(report, &status, sizeof status)) && (WIFSTOPPED(status) || WIFCONTINUED(status))) {
            if (WIFSTOPPED(status))
                ++*later_stops;
        }
        close(report);
        int leader_status = -1;
        EXPECT_EQ(waitpid(leader, &leader_status, 0), leader);
        EXPECT_TRUE(reported && WIFEXITED(leader_status) && WEXITSTATUS(leader_status) == 0)
            << "the session leader ended with " << describe_status(leader_status);
        return status;
    };
    return run;
}

class SignalsTest : public front_end::FrontEndTest {
protected:
    const std::string marks = root + "/marks";

    // The fake tool catches signals and marks them, reports its pid and
    // that it is held on standard output, and, held, waits on hold_fd (-1:
    // it is not held).
    std::vector<std::string> tool_env(const std::vector<int> &caught, int hold_fd) const
    {
        std::vector<std::string> env = {"PATH=/nonexistent",
                                        "FAKE_TOOL_CATCH=" + signal_list(caught),
                                        "FAKE_TOOL_MARKS=" + marks,
                                        "FAKE_TOOL_PID_FD=1",
                                        std::string("FAKE_TOOL_SLEEP=") + TOOL_SLEEP_MS};
        if (hold_fd >= 0)
            env.push_back("FAKE_TOOL_HOLD_FD=" + std::to_string(hold_fd));
        return env;
    }

    // The front-end with the fake tool held on gate.
    Invocation front_end_run(const char *program, const std::vector<int> &caught, const Gate &gate) const
    {
        Invocation inv;
        inv.executable = program;
        inv.argv = {"front-end", "-B" + dir, "t"};
        inv.env = tool_env(caught, gate.hold_end());
        inv.cwd = root;
        inv.inherited_fds = {gate.hold_end()};
        return inv;
    }

    std::string tool_path(const char *program) const
    {
        return dir + (program == std::string(VORN_AR_PATH) ? "/ar" : "/nm");
    }

    // Lets the tool start, calls send once it has reported, and on_held
    // once it has caught a signal (or ended without); releases it once the
    // front-end has come to rest with signals deliverable, then collects
    // everything.
    Ending interrupt(Running &run, const std::vector<int> &signals, const std::function<void()> &send,
                     const std::function<void()> &on_held = {}) const
    {
        Ending ending;
        pid_t tool = -1;
        if (run.front_end < 0) {
            ADD_FAILURE() << "the front-end never started";
        } else if (std::string pid_line = read_line(run.out); pid_line.empty()) {
            ADD_FAILURE() << "the tool never reported its pid";
        } else {
            tool = std::atoi(pid_line.c_str());
            send();
            ending.held = read_line(run.out) == "held";
            EXPECT_TRUE(ending.held) << "the tool caught no signal before it ended";
            if (on_held)
                on_held();
            if (ending.held)
                await_at_rest(run.front_end, signals);
        }
        run.gate->release();
        if (run.wait)
            ending.status = run.wait();
        // The tool was the front-end's to collect; handed to the test, it
        // outlived the front-end.
        int tool_status = -1;
        if (tool > 0) {
            EXPECT_EQ(waitpid(tool, &tool_status, 0), -1)
                << "the tool outlived the front-end and ended with " << describe_status(tool_status);
        }
        ending.out = read_to_end(run.out);
        ending.err = read_to_end(run.err);
        ending.marks = read_file(marks);
        EXPECT_TRUE(no_child_left());
        return ending;
    }

    void expect_ending(const Ending &ending, const Expected &expected, int signal_number, const char *program,
                       const std::string &reported_text) const
    {
        if (expected.by_signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(ending.status) && WTERMSIG(ending.status) == expected.by_signal &&
                        !WCOREDUMP(ending.status))
                << describe_status(ending.status) << (WCOREDUMP(ending.status) ? ", core dumped" : "");
        } else {
            EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == expected.exit_code)
                << describe_status(ending.status);
        }
        std::string message;
        if (expected.reported_signal != 0) {
            message = tool_path(program) + " terminated with signal " + std::to_string(expected.reported_signal) +
                      " [" + reported_text + "]\n";
        }
        EXPECT_EQ(ending.err, message);
        EXPECT_EQ(ending.out, "");
        EXPECT_EQ(ending.marks, caught_line(signal_number) + "cleanup\n");
        // Removed once seen, so that it fails no later case.
        for (const std::string &name : directory_entries(root)) {
            if (name.compare(0, 4, "core") == 0) {
                ADD_FAILURE() << "a core was left: " << name;
                std::remove((root + "/" + name).c_str());
            }
        }
    }
};

// A signal sent to the front-end's pid alone reaches the tool once, and the
// front-end ends as the tool then ended: by the same signal, with the
// tool's exit code, or reporting another signal.
TEST_F(SignalsTest, SignalSentToTheFrontEndReachesTheToolOnce)
{
    struct Case {
        const char *label;
        int signal_number;
        std::vector<std::string> tool_end;
        Expected expected;
    };
    const Case cases[] = {
        {"HUP, re-raised", SIGHUP, {"FAKE_TOOL_ON_SIGNAL=raise"}, {SIGHUP, -1, 0}},
        {"INT, re-raised", SIGINT, {"FAKE_TOOL_ON_SIGNAL=raise"}, {SIGINT, -1, 0}},
        {"QUIT, re-raised", SIGQUIT, {"FAKE_TOOL_ON_SIGNAL=raise"}, {SIGQUIT, -1, 0}},
        {"TERM, re-raised", SIGTERM, {"FAKE_TOOL_ON_SIGNAL=raise"}, {SIGTERM, -1, 0}},
        {"INT, the tool exits 3", SIGINT, {"FAKE_TOOL_ON_SIGNAL=exit:3"}, {0, 3, 0}},
        {"TERM, the tool exits 0", SIGTERM, {"FAKE_TOOL_ON_SIGNAL=exit:0"}, {0, 0, 0}},
        {"HUP, the tool then killed", SIGHUP, {"FAKE_TOOL_SIGNAL=" + std::to_string(SIGKILL)}, {0, 1, SIGKILL}},
    };
    SKIP_WHERE_REST_IS_UNSEEN();
    const std::string killed_text = front_end::programs_strsignal(SIGKILL);
    ScopedSubreaper subreaper;
    for (const Case &c : cases) {
        for (const char *program : {VORN_AR_PATH, VORN_NM_PATH}) {
            SCOPED_TRACE(std::string(c.label) + ", " + program);
            std::remove(marks.c_str());
            Gate gate;
            Invocation inv = front_end_run(program, RELAYED_SIGNALS, gate);
            inv.env.insert(inv.env.end(), c.tool_end.begin(), c.tool_end.end());
            Running run;
            {
                ScopedDefaultSignals defaults(RELAYED_SIGNALS);
                ScopedCoreLimit core_limit;
                run = start_directly(inv, gate);
            }
            Ending ending = interrupt(run, {c.signal_number}, [&] {
                EXPECT_EQ(kill(run.front_end, c.signal_number), 0) << std::strerror(errno);
            });
            expect_ending(ending, c.expected, c.signal_number, program, killed_text);
            // A tool the signal never reached sleeps out its whole sleep,
            // and so would every case after it.
            if (!ending.held)
                return;
        }
    }
}

// Ctrl-C and Ctrl-\ reach the front-end and the tool alike, from the
// terminal; the front-end sends the tool no second one, waits for it and
// ends as it ended.  The key is pressed only once the front-end waits with
// the signal deliverable: one that comes while the tool is being started
// cannot be told from one the tool never got.  The front-end is stopped
// meanwhile and continued once the tool has taken its signal, so that a
// second one it sent could not merge into the first while that was still
// pending, and go unseen.
TEST_F(SignalsTest, TerminalSignalReachesTheToolFromTheTerminalAlone)
{
    struct Case {
        const char *label;
        int signal_number;
        char key;
        const char *tool_end;
        Expected expected;
    };
    const Case cases[] = {
        {"Ctrl-C, re-raised", SIGINT, 0x03, "FAKE_TOOL_ON_SIGNAL=raise", {SIGINT, -1, 0}},
        {"Ctrl-\\, re-raised", SIGQUIT, 0x1c, "FAKE_TOOL_ON_SIGNAL=raise", {SIGQUIT, -1, 0}},
        {"Ctrl-C, the tool exits 3", SIGINT, 0x03, "FAKE_TOOL_ON_SIGNAL=exit:3", {0, 3, 0}},
        {"Ctrl-\\, the tool exits 0", SIGQUIT, 0x1c, "FAKE_TOOL_ON_SIGNAL=exit:0", {0, 0, 0}},
    };
    SKIP_WHERE_REST_IS_UNSEEN();
    ScopedSubreaper subreaper;
    for (const Case &c : cases) {
        for (const char *program : {VORN_AR_PATH, VORN_NM_PATH}) {
            SCOPED_TRACE(std::string(c.label) + ", " + program);
            int master = open_terminal();
            if (master < 0)
                GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
            std::remove(marks.c_str());
            Gate gate;
            Invocation inv = front_end_run(program, RELAYED_SIGNALS, gate);
            inv.env.push_back(c.tool_end);
            Running run;
            {
                ScopedDefaultSignals defaults(RELAYED_SIGNALS);
                ScopedCoreLimit core_limit;
                run = start_on_terminal(inv, gate, master);
            }
            Ending ending = interrupt(
                run, {c.signal_number},
                [&] {
                    await_at_rest(run.front_end, {c.signal_number});
                    EXPECT_EQ(kill(run.front_end, SIGSTOP), 0) << std::strerror(errno);
                    await_stopped(run.front_end);
                    EXPECT_EQ(write(master, &c.key, 1), 1) << std::strerror(errno);
                },
                [&] { kill(run.front_end, SIGCONT); });
            close(master);
            expect_ending(ending, c.expected, c.signal_number, program, "");
            if (!ending.held)
                return;
        }
    }
}

// GNU timeout sends its signal to the front-end's pid and then to the
// whole group, so the tool may get it twice; what counts is that the tool
// ran its handler and cleaned up before it ended, rather than being killed
// outright as its front-end ended.
TEST_F(SignalsTest, TimeoutLetsTheToolCleanUp)
{
    REQUIRE_TOOL("timeout");
    ScopedSubreaper subreaper(ScopedSubreaper::UNLESS_EMULATED);
    Invocation inv;
    inv.executable = front_end::host_program("timeout");
    // timeout counts its time with an alarm and takes a SIGALRM for the end
    // of it: the test sends one once the tool has reported, its handler in
    // place, so that the time never runs out before the tool is up.  The
    // time given bounds only a hang.
    inv.argv = {"timeout", "-s", "TERM", "600", VORN_AR_PATH, "-B" + dir, "t"};
    inv.env = tool_env({SIGTERM}, -1);
    inv.env.push_back("FAKE_TOOL_ON_SIGNAL=raise");
    inv.cwd = root;
    Started started;
    {
        ScopedDefaultSignals defaults({SIGTERM});
        started = front_end::start(inv);
    }
    ASSERT_GT(started.pid, 0);
    pid_t tool = std::atoi(read_line(started.out).c_str());
    EXPECT_EQ(kill(started.pid, SIGALRM), 0) << std::strerror(errno);
    int status = -1;
    ASSERT_EQ(waitpid(started.pid, &status, 0), started.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 124) << describe_status(status);
    EXPECT_GT(tool, 0) << "the tool never reported its pid";
    // timeout, the front-end and the tool hold standard output, and each
    // waits for the one it started: once timeout is collected, the pipe has
    // ended unless the tool outlived the front-end.
    std::string out;
    EXPECT_TRUE(pipe_has_ended(started.out, out)) << "the tool outlived the front-end";
    out += read_to_end(started.out);
    std::string err = read_to_end(started.err);
    int tool_status = -1;
    if (tool > 0 && subreaper.held()) {
        EXPECT_EQ(waitpid(tool, &tool_status, 0), -1)
            << "the tool outlived the front-end and ended with " << describe_status(tool_status);
    }
    std::string marked = read_file(marks);
    std::size_t caught_at = marked.find(caught_line(SIGTERM));
    EXPECT_TRUE(caught_at != std::string::npos && marked.find("cleanup\n") > caught_at) << marked;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(no_child_left());
}

// A caller that ignores SIGHUP (as nohup does) keeps it ignored in the
// front-end, which passes no hangup on, and in the tool.  The tool gets
// none of the front-end's handlers and the caller's mask as it was.
TEST_F(SignalsTest, SignalIgnoredByTheCallerStaysIgnored)
{
    SKIP_WHERE_REST_IS_UNSEEN();
    const std::string status_copy = root + "/status";
    ScopedSubreaper subreaper;
    for (const char *program : {VORN_AR_PATH, VORN_NM_PATH}) {
        SCOPED_TRACE(program);
        std::remove(marks.c_str());
        std::remove(status_copy.c_str());
        Gate gate;
        Invocation inv = front_end_run(program, {SIGHUP, SIGTERM}, gate);
        inv.env.push_back("FAKE_TOOL_STATUS=" + status_copy);
        inv.env.push_back("FAKE_TOOL_ON_SIGNAL=raise");
        inv.ignored_signals = {SIGHUP};
        // The caller's mask has a signal in it, so that one the front-end
        // cleared would show as well as one it added.
        sigset_t caller_mask;
        Running run;
        {
            ScopedDefaultSignals defaults({SIGTERM});
            sigset_t extra, saved;
            sigemptyset(&extra);
            sigaddset(&extra, SIGUSR2);
            sigprocmask(SIG_BLOCK, &extra, &saved);
            sigprocmask(SIG_SETMASK, nullptr, &caller_mask);
            run = start_directly(inv, gate);
            sigprocmask(SIG_SETMASK, &saved, nullptr);
        }
        std::string front_end_status;
        Ending ending = interrupt(run, {SIGHUP, SIGTERM}, [&] {
            await_at_rest(run.front_end, {SIGTERM});
            front_end_status = read_file("/proc/" + std::to_string(run.front_end) + "/status");
            EXPECT_EQ(kill(run.front_end, SIGHUP), 0) << std::strerror(errno);
            EXPECT_EQ(kill(run.front_end, SIGTERM), 0) << std::strerror(errno);
        });
        expect_ending(ending, {SIGTERM, -1, 0}, SIGTERM, program, "");
        EXPECT_TRUE(in_signal_set(status_signal_set(front_end_status, "SigIgn").value_or(0), SIGHUP))
            << front_end_status;

        std::string status = read_file(status_copy);
        SignalSet caller_blocked = 0;
        for (int signal_number = 1; signal_number <= 64; ++signal_number) {
            if (sigismember(&caller_mask, signal_number) == 1)
                caller_blocked |= signal_bit(signal_number);
        }
        EXPECT_TRUE(in_signal_set(status_signal_set(status, "SigIgn").value_or(0), SIGHUP)) << status;
        EXPECT_EQ(status_signal_set(status, "SigCgt").value_or(~SignalSet{0}), SignalSet{0}) << status;
        EXPECT_EQ(status_signal_set(status, "SigBlk").value_or(~SignalSet{0}), caller_blocked) << status;
    }
}


// The named steps of the start and the wait, each held open while a signal
// is sent (the front-ends built for the tests hold at them), by each kind
// of sender: a process to the front-end's pid, the terminal to the
// foreground group, a process to the whole group.  What the tool's handler
// saw and how the front-end ended are those of a direct call of the tool
// at the same moment, but where the table says otherwise: a terminal's
// signal between the block and the vfork reaches the front-end alone and
// is not passed on; a signal that comes once the tool has ended is the
// front-end's own.  Where the tool's handler must be in place before a
// signal is passed on, the front-end is also held once the tool has exec'd,
// until the tool has said it is ready.
TEST_F(SignalsTest, EveryStepOfTheStartAndTheWaitAgainstEverySender)
{
    enum class Sender { pid, terminal, group };
    enum class Ends { by_signal, tool_status };
    struct Case {
        const char *step;  // null: the front-end at rest in its wait
        Sender sender;
        int caught;        // how often the tool's handler ran; -1: the tool never ran
        Ends ends;
    };
    const Case cases[] = {
        {"before-block", Sender::pid, -1, Ends::by_signal},
        {"before-block", Sender::terminal, -1, Ends::by_signal},
        {"before-block", Sender::group, -1, Ends::by_signal},
        {"after-block", Sender::pid, 1, Ends::by_signal},
        {"after-block", Sender::terminal, 0, Ends::tool_status},
        {"after-block", Sender::group, 1, Ends::by_signal},
        {"child", Sender::pid, 1, Ends::by_signal},
        {"child", Sender::terminal, -1, Ends::by_signal},
        {"child", Sender::group, -1, Ends::by_signal},
        {"after-exec", Sender::pid, 1, Ends::by_signal},
        {"after-exec", Sender::terminal, 1, Ends::by_signal},
        {"after-exec", Sender::group, 2, Ends::by_signal},
        {nullptr, Sender::pid, 1, Ends::by_signal},
        {nullptr, Sender::terminal, 1, Ends::by_signal},
        {nullptr, Sender::group, 2, Ends::by_signal},
        {"exiting", Sender::pid, 0, Ends::by_signal},
        {"exiting", Sender::terminal, 0, Ends::by_signal},
        {"exiting", Sender::group, 0, Ends::by_signal},
        {"after-reap", Sender::pid, 0, Ends::by_signal},
        {"after-reap", Sender::terminal, 0, Ends::by_signal},
        {"after-reap", Sender::group, 0, Ends::by_signal},
    };
    SKIP_WHERE_REST_IS_UNSEEN();
    ScopedSubreaper subreaper;
    struct sigaction no_pipe_signal = {}, saved_pipe_action;
    no_pipe_signal.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &no_pipe_signal, &saved_pipe_action);
    for (const Case &c : cases) {
        for (const char *program : {STEPS_AR_PATH, STEPS_NM_PATH}) {
            const char *sender_name = c.sender == Sender::pid ? "to the pid" : c.sender == Sender::terminal
                                                                                    ? "from the terminal"
                                                                                    : "to the group";
            SCOPED_TRACE(std::string(c.step != nullptr ? c.step : "waiting") + ", " + sender_name + ", " + program);
            const int signal_number = c.sender == Sender::terminal ? SIGINT : SIGTERM;
            const bool tool_runs_long = c.caught > 0;
            // A tool held before it exec'd would not be ready when the
            // signal is passed on.
            const bool hold_after_exec =
                tool_runs_long && c.step != nullptr && std::string(c.step) != "after-exec";
            std::remove(marks.c_str());
            int master = open_terminal();
            if (master < 0)
                GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
            Gate gate;
            Channel steps, resume;
            Invocation inv = front_end_run(program, {signal_number}, gate);
            inv.env.push_back("FAKE_TOOL_ON_SIGNAL=raise");
            if (!tool_runs_long) {
                // A tool that gets no signal ends at once.
                std::erase_if(inv.env, [](const std::string &entry) {
                    return entry.rfind("FAKE_TOOL_SLEEP=", 0) == 0 || entry.rfind("FAKE_TOOL_HOLD_FD=", 0) == 0;
                });
            }
            std::string pause = c.step != nullptr ? c.step : "";
            if (hold_after_exec)
                pause += ",after-exec";
            inv.env.push_back("VORN_TEST_PAUSE=" + pause);
            inv.env.push_back("VORN_TEST_STEP_FD=" + std::to_string(steps.write_end));
            inv.env.push_back("VORN_TEST_RESUME_FD=" + std::to_string(resume.read_end));
            inv.inherited_fds = {gate.hold_end(), steps.write_end, resume.read_end};
            Running run;
            {
                ScopedDefaultSignals defaults({SIGINT, SIGTERM});
                run = start_on_terminal(inv, gate, master);
            }
            Channel::close_end(steps.write_end);
            Channel::close_end(resume.read_end);
            ASSERT_GT(run.front_end, 0);
            auto send = [&] {
                if (c.sender == Sender::pid)
                    EXPECT_EQ(kill(run.front_end, signal_number), 0) << std::strerror(errno);
                else if (c.sender == Sender::group)
                    EXPECT_EQ(kill(-run.front_end, signal_number), 0) << std::strerror(errno);
                else
                    EXPECT_EQ(write(master, "\x03", 1), 1) << std::strerror(errno);
            };
            // The front-end may have ended by the signal: then nobody reads.
            auto go_on = [&] {
                if (write(resume.write_end, "g", 1) != 1) {
                    EXPECT_EQ(errno, EPIPE) << std::strerror(errno);
                }
            };
            // The tool takes a group's signal before the front-end passes
            // its own on, so that the two cannot merge into one while the
            // first is still pending in the tool.
            std::string tool_pid;
            bool held = false;
            if (c.step != nullptr) {
                EXPECT_EQ(read_line(steps.read_end), c.step);
                bool tool_ready = std::string(c.step) == "after-exec";
                if (tool_ready)
                    tool_pid = read_line(run.out);
                send();
                // The signal is pending in the front-end, or has ended it,
                // before it goes on.
                await_pending_or_gone(run.front_end, signal_number);
                if (tool_ready && c.sender == Sender::group)
                    held = read_line(run.out) == "held";
                go_on();
                if (hold_after_exec) {
                    EXPECT_EQ(read_line(steps.read_end), "after-exec");
                    tool_pid = read_line(run.out);
                    go_on();
                }
            } else {
                tool_pid = read_line(run.out);
                await_at_rest(run.front_end, {signal_number});
                if (c.sender == Sender::group) {
                    EXPECT_EQ(kill(run.front_end, SIGSTOP), 0) << std::strerror(errno);
                    await_stopped(run.front_end);
                    send();
                    held = read_line(run.out) == "held";
                    EXPECT_EQ(kill(run.front_end, SIGCONT), 0) << std::strerror(errno);
                } else {
                    send();
                }
            }
            if (tool_runs_long) {
                if (tool_pid.empty())
                    tool_pid = read_line(run.out);
                if (!held)
                    held = read_line(run.out) == "held";
                EXPECT_TRUE(held) << "the tool caught no signal before it ended";
                await_at_rest(run.front_end, {signal_number});
            }
            gate.release();
            Channel::close_end(resume.write_end);
            int status = run.wait ? run.wait() : -1;
            close(master);
            std::string expected_marks;
            for (int i = 0; i < c.caught; ++i)
                expected_marks += caught_line(signal_number);
            if (c.caught > 0)
                expected_marks += "cleanup\n";
            EXPECT_EQ(read_file(marks), expected_marks);
            if (c.ends == Ends::by_signal)
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << describe_status(status);
            else
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe_status(status);
            read_to_end(run.out);
            EXPECT_EQ(read_to_end(run.err), "");
            EXPECT_TRUE(no_child_left());
        }
    }
    sigaction(SIGPIPE, &saved_pipe_action, nullptr);
}

std::string state_text(int status)
{
    if (status == -1)
        return "none";
    if (WIFSTOPPED(status))
        return "stopped by " + std::to_string(WSTOPSIG(status));
    if (WIFCONTINUED(status))
        return "continued";
    return describe_status(status);
}

char process_state(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("\nState:\t");
    return at != std::string::npos ? status[at + 8] : 'X';
}

// Job control on a terminal, as a shell sees it with the tool called
// directly: a stop sent to the front-end's pid, a tool in the background
// that reads the terminal, and Ctrl-Z followed by "fg", also with the
// front-end held at a step of the start.  The session leader reports each
// state the job comes to: one stop of the front-end by the tool's stop
// signal, with the tool stopped too, then the job goes on and runs to its
// end without stopping again.
//
// Held in the child before its exec, with the signals still blocked,
// Ctrl-Z stops the front-end once the child has exec'd: the child, whose
// parent cannot act while it waits in vfork, drops its copy.  Held after
// the exec, the tool stops at once and the front-end takes the news of the
// tool's stop and its own Ctrl-Z together.
TEST_F(SignalsTest, JobControlAsWithTheToolItself)
{
    enum class Stop { tstp_to_pid, stop_to_tool, background_read, ctrl_z };
    struct Case {
        const char *name;
        Stop stop;
        int stop_signal;
        const char *hold_at;  // the step the front-end is held at, or null
    };
    const Case cases[] = {
        {"TSTP sent to the front-end's pid", Stop::tstp_to_pid, SIGTSTP, nullptr},
        {"the tool stopped alone", Stop::stop_to_tool, SIGSTOP, nullptr},
        {"a tool in the background reads the terminal", Stop::background_read, SIGTTIN, nullptr},
        {"Ctrl-Z, then fg", Stop::ctrl_z, SIGTSTP, nullptr},
        {"Ctrl-Z in the child before its exec, then fg", Stop::ctrl_z, SIGTSTP, "child-blocked"},
        {"Ctrl-Z before the front-end waits, then fg", Stop::ctrl_z, SIGTSTP, "after-exec"},
    };
    // It watches no process at rest, so it runs under an emulator too,
    // which refuses to make the test a subreaper.
    ScopedSubreaper subreaper(ScopedSubreaper::UNLESS_EMULATED);
    for (const Case &c : cases) {
        // A held front-end is let go once the test sees the signals pending
        // in its status, which under an emulator shows the emulator's own.
        if (c.hold_at != nullptr && under_emulator())
            continue;
        const bool held_in_child = c.hold_at != nullptr && std::string(c.hold_at) == "child-blocked";
        const std::vector<const char *> programs =
            c.hold_at != nullptr ? std::vector<const char *>{STEPS_AR_PATH, STEPS_NM_PATH}
                                 : std::vector<const char *>{VORN_AR_PATH, VORN_NM_PATH};
        for (const char *program : programs) {
            SCOPED_TRACE(std::string(c.name) + ", " + program);
            int master = open_terminal();
            if (master < 0)
                GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
            Gate gate;
            Channel steps, resume;
            Invocation inv;
            inv.executable = program;
            inv.argv = {"front-end", "-B" + dir, "t"};
            inv.env = {"PATH=/nonexistent", "FAKE_TOOL_PID_FD=1"};
            if (c.stop == Stop::background_read) {
                inv.env.push_back("FAKE_TOOL_CAT=1");
            } else {
                // The tool sleeps until the test ends it, however late the
                // stop reaches it on a loaded machine.
                inv.env.insert(inv.env.end(), {"FAKE_TOOL_CATCH=" + signal_list({SIGUSR1}),
                                               "FAKE_TOOL_ON_SIGNAL=exit:0",
                                               std::string("FAKE_TOOL_SLEEP=") + TOOL_SLEEP_MS});
            }
            if (c.hold_at != nullptr) {
                inv.env.insert(inv.env.end(), {std::string("VORN_TEST_PAUSE=") + c.hold_at,
                                               "VORN_TEST_STEP_FD=" + std::to_string(steps.write_end),
                                               "VORN_TEST_RESUME_FD=" + std::to_string(resume.read_end)});
                inv.inherited_fds = {steps.write_end, resume.read_end};
            }
            inv.cwd = root;
            JobControl job;
            job.foreground = c.stop != Stop::background_read;
            job.fg_when_stopped = c.stop != Stop::tstp_to_pid;
            Running run;
            {
                ScopedDefaultSignals defaults({SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT});
                run = start_on_terminal(inv, gate, master, job);
            }
            Channel::close_end(steps.write_end);
            Channel::close_end(resume.read_end);
            ASSERT_GT(run.front_end, 0);
            if (c.hold_at != nullptr) {
                EXPECT_EQ(read_line(steps.read_end), c.hold_at);
            }
            pid_t tool = -1;
            // A child stopped before its exec would never report.
            if (c.stop != Stop::background_read && !held_in_child)
                tool = std::atoi(read_line(run.out).c_str());
            if (c.stop == Stop::tstp_to_pid) {
                EXPECT_EQ(kill(run.front_end, SIGTSTP), 0) << std::strerror(errno);
            } else if (c.stop == Stop::stop_to_tool) {
                EXPECT_EQ(kill(tool, SIGSTOP), 0) << std::strerror(errno);
            } else if (c.stop == Stop::ctrl_z) {
                EXPECT_EQ(write(master, "\x1a", 1), 1) << std::strerror(errno);
            }
            if (c.hold_at != nullptr) {
                await_pending_or_gone(run.front_end, SIGTSTP);
                if (!held_in_child) {
                    await_stopped(tool);
                    await_pending_or_gone(run.front_end, SIGCHLD);
                }
                EXPECT_EQ(write(resume.write_end, "g", 1), 1) << std::strerror(errno);
            }
            EXPECT_EQ(state_text(run.next_state()), "stopped by " + std::to_string(c.stop_signal));
            if (c.stop == Stop::tstp_to_pid) {
                EXPECT_EQ(process_state(tool), 'T') << "the tool runs on while its front-end is stopped";
                EXPECT_EQ(kill(-run.front_end, SIGCONT), 0) << std::strerror(errno);
            }
            const std::string continued = state_text(run.next_state());
            EXPECT_EQ(continued, "continued");
            if (continued == "none") {
                // Never stopped as a whole: the job would never go on.
                kill(-run.front_end, SIGKILL);
            }
            if (held_in_child)
                tool = std::atoi(read_line(run.out).c_str());
            if (c.stop == Stop::background_read) {
                // In the foreground now, the tool reads what is typed.
                EXPECT_EQ(write(master, "typed\n\x04", 7), 7) << std::strerror(errno);
                EXPECT_EQ(read_line(run.out), "typed");
            } else if (tool > 0) {
                EXPECT_EQ(kill(tool, SIGUSR1), 0) << std::strerror(errno);
            }
            // The next state is the end: the job did not stop again.
            int status = run.wait ? run.wait() : -1;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << state_text(status);
            EXPECT_EQ(*run.later_stops, 0) << "the job stopped again after it went on";
            close(master);
            read_to_end(run.out);
            EXPECT_EQ(read_to_end(run.err), "");
            EXPECT_TRUE(no_child_left());
        }
    }
}

}  // namespace

