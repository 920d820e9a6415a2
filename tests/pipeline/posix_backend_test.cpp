// SPDX-License-Identifier: BSD-2-Clause
// Tests of the POSIX backend's operations, called through its table with a
// Pipeline record set up by hand, against real children (the fake tool).
#include "pipeline/posix_backend.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/emulator.h"
#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "common/signals.h"
#include "pipeline/run_once.h"

extern char **environ;

namespace {

const char *const PROGRAM_NAME = "backend-test";

// Opened without O_CLOEXEC on purpose: a child inherits such a descriptor
// unless someone closes it.
int open_plain(const std::string &path, int flags)
{
    return open(path.c_str(), flags, 0644);
}

class PosixBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&pipeline_, 0, sizeof pipeline_);
        pipeline_.program_name = PROGRAM_NAME;
        pipeline_.ops = &posix_pipeline_ops;
        inherited_ = inheritable_descriptors();
    }

    int spawn(int flags, const char *executable, const char *const *argv, const char *const *env,
              int in_fd, int out_fd, int err_fd, int close_in_child)
    {
        err_msg_ = nullptr;
        err_ = 0;
        return posix_pipeline_ops.spawn(&pipeline_, flags, executable, argv, env, in_fd, out_fd,
                                        err_fd, close_in_child, &err_msg_, &err_);
    }

    int reap(int pid, int *status, StageTimes *times, int kill_first)
    {
        err_msg_ = nullptr;
        err_ = 0;
        return posix_pipeline_ops.reap(&pipeline_, pid, status, times, kill_first, &err_msg_, &err_);
    }

    // What a child should see: the standard descriptors and whatever this
    // process had open for inheritance before the test began.
    std::set<int> expected_child_descriptors() const
    {
        std::set<int> fds = inherited_;
        fds.insert({0, 1, 2});
        return fds;
    }

    std::string msg() const { return err_msg_ != nullptr ? err_msg_ : "(null)"; }

    Pipeline pipeline_;
    ScopedTempDir dir_;
    std::set<int> inherited_;
    const char *err_msg_ = nullptr;
    int err_ = 0;
};

// The number of members of the aggregate T that a pointer initialises, in
// order: a member of any other type ends the count.
struct AnyPointer {
    template <typename P>
    operator P *() const
    {
        return nullptr;
    }
};

template <typename T, typename... Members>
constexpr std::size_t pointer_members()
{
    if constexpr (requires { T{Members{}..., AnyPointer{}}; })
        return pointer_members<T, Members..., AnyPointer>();
    else
        return sizeof...(Members);
}

// The slots of the table, in the order PipelineOps declares them: a slot
// added there and not here fails to compile.
constexpr const char *SLOT_NAMES[] = {
    "open_input", "open_output", "spawn", "close_fd", "reap", "make_pipe", "stream_from_read_end",
    "stream_from_write_end", "teardown", "make_pipe_cloexec", "open_own_file",
};
constexpr std::size_t SLOT_COUNT = pointer_members<PipelineOps>();
static_assert(SLOT_COUNT == std::size(SLOT_NAMES), "a slot of PipelineOps is not named here");
static_assert(sizeof(PipelineOps) == SLOT_COUNT * sizeof(void (*)()), "PipelineOps holds only its slots");

// Each slot read as it lies in the table, so that one left out, wherever
// it stands, is seen by this test alone and not as another test's crash;
// the optional ones are set too, since the POSIX backend is the one the
// front-ends use.
TEST_F(PosixBackendTest, TableFillsEverySlot)
{
    void (*slots[SLOT_COUNT])();
    std::memcpy(slots, &posix_pipeline_ops, sizeof slots);
    for (std::size_t i = 0; i < SLOT_COUNT; ++i)
        EXPECT_NE(slots[i], nullptr) << SLOT_NAMES[i] << " is not set";
    ASSERT_NE(nullptr, posix_pipeline_ops.teardown);
    posix_pipeline_ops.teardown(&pipeline_);
}

// An exec that fails comes back from spawn itself, with the call and its
// error number; the child has printed nothing, is already collected, and
// the three descriptors are still the caller's.
TEST_F(PosixBackendTest, ExecFailureIsReportedBySpawn)
{
    enum Target { MISSING_PATH, NOT_EXECUTABLE, NAME_NOT_ON_PATH };
    struct Case {
        const char *label;
        int flags;
        Target target;
        const char *call;
        int error_number;
    };
    const Case cases[] = {
        {"missing file, PATH lookup", PEX_PATH_LOOKUP, MISSING_PATH, "execvp", ENOENT},
        {"missing file", 0, MISSING_PATH, "execv", ENOENT},
        {"no execute bits, PATH lookup", PEX_PATH_LOOKUP, NOT_EXECUTABLE, "execvp", EACCES},
        {"no execute bits", 0, NOT_EXECUTABLE, "execv", EACCES},
        {"name not on PATH", PEX_PATH_LOOKUP, NAME_NOT_ON_PATH, "execvp", ENOENT},
        {"ERR_INTO_OUT changes nothing", PEX_PATH_LOOKUP | PEX_ERR_INTO_OUT, MISSING_PATH,
         "execvp", ENOENT},
    };
    std::string empty_dir = dir_.file("empty");
    ASSERT_EQ(0, mkdir(empty_dir.c_str(), 0755));
    ScopedSetenv path("PATH", empty_dir);
    std::string plain_file = dir_.file("plain");
    write_file(plain_file, "#!/bin/sh\nexit 0\n", 0644);
    write_file(dir_.file("input"), "input");

    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string executable = c.target == MISSING_PATH     ? dir_.file("no-such-program")
                                 : c.target == NOT_EXECUTABLE ? plain_file
                                                              : std::string("vorn-no-such-program");
        StringVector argv{executable};
        int in_fd = open_plain(dir_.file("input"), O_RDONLY);
        int out_fd = open_plain(dir_.file("out"), O_WRONLY | O_CREAT | O_TRUNC);
        int err_fd = open_plain(dir_.file("err"), O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_GT(in_fd, 2);
        ASSERT_GT(out_fd, 2);
        ASSERT_GT(err_fd, 2);
        char **environ_before = environ;
        int pid;
        {
            StandardRedirect quiet(2, dir_.file("own-stderr"), O_WRONLY | O_CREAT | O_TRUNC);
            pid = spawn(c.flags, executable.c_str(), argv.get(), nullptr, in_fd, out_fd, err_fd, -1);
        }
        EXPECT_EQ(PEX_SPAWN_FAILED, pid);
        EXPECT_EQ(c.call, msg());
        EXPECT_EQ(c.error_number, err_) << std::strerror(err_);
        EXPECT_EQ(environ_before, environ);
        environ = environ_before;
        EXPECT_TRUE(is_open(in_fd));
        EXPECT_TRUE(is_open(out_fd));
        EXPECT_TRUE(is_open(err_fd));
        EXPECT_TRUE(no_child_left());
        close(in_fd);
        close(out_fd);
        close(err_fd);
        EXPECT_EQ("", read_file(dir_.file("out")));
        EXPECT_EQ("", read_file(dir_.file("err")));
        EXPECT_EQ("", read_file(dir_.file("own-stderr")));
    }
}

// A descriptor step in the child that fails is reported like an exec
// failure, and the program is never run.
TEST_F(PosixBackendTest, DescriptorStepFailureInChildIsReported)
{
    enum Role { IN, OUT, ERR, CLOSE_IN_CHILD };
    struct Case {
        const char *label;
        Role invalid;
        const char *call;
    };
    const Case cases[] = {
        {"in_fd not open", IN, "dup2"},
        {"out_fd not open", OUT, "dup2"},
        {"err_fd not open", ERR, "dup2"},
        {"close_in_child not open", CLOSE_IN_CHILD, "close"},
    };
    write_file(dir_.file("input"), "input");
    std::string record = dir_.file("record");
    StringVector env{"FAKE_TOOL_RECORD=" + record};
    StringVector argv{FAKE_TOOL_PATH};

    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int fds[3] = {
            open_plain(dir_.file("input"), O_RDONLY),
            open_plain(dir_.file("out"), O_WRONLY | O_CREAT | O_TRUNC),
            open_plain(dir_.file("err"), O_WRONLY | O_CREAT | O_TRUNC),
        };
        int bad = closed_descriptor();
        int in_fd = c.invalid == IN ? bad : fds[0];
        int out_fd = c.invalid == OUT ? bad : fds[1];
        int err_fd = c.invalid == ERR ? bad : fds[2];
        int close_in_child = c.invalid == CLOSE_IN_CHILD ? bad : -1;
        int pid;
        {
            StandardRedirect quiet(2, dir_.file("own-stderr"), O_WRONLY | O_CREAT | O_TRUNC);
            pid = spawn(0, FAKE_TOOL_PATH, argv.get(), env.get(), in_fd, out_fd, err_fd,
                        close_in_child);
        }
        EXPECT_EQ(PEX_SPAWN_FAILED, pid);
        EXPECT_EQ(c.call, msg());
        EXPECT_EQ(EBADF, err_) << std::strerror(err_);
        for (int fd : fds) {
            EXPECT_TRUE(is_open(fd)) << fd;
            close(fd);
        }
        EXPECT_TRUE(no_child_left());
        EXPECT_FALSE(file_exists(record));
        EXPECT_EQ("", read_file(dir_.file("err")));
        EXPECT_EQ("", read_file(dir_.file("own-stderr")));
    }
}

// in_fd, out_fd and err_fd become the child's 0, 1 and 2 and are closed
// here; close_in_child is closed in the child only; nothing else of this
// process, the report pipe least of all, reaches the program.
TEST_F(PosixBackendTest, DescriptorsAreMovedIntoPlace)
{
    struct Case {
        const char *label;
        int flags;
        const char *out;
        const char *err;
    };
    // The tool writes its error text unbuffered and its output at exit.
    const Case cases[] = {
        {"separate error file", 0, "to-out:payload", "to-err:"},
        {"errors into output", PEX_ERR_INTO_OUT, "to-err:to-out:payload", ""},
    };
    write_file(dir_.file("input"), "payload");
    std::string fds_file = dir_.file("fds");
    StringVector env{"FAKE_TOOL_CAT=1", "FAKE_TOOL_STDOUT=to-out:", "FAKE_TOOL_STDERR=to-err:",
                     "FAKE_TOOL_FDS=" + fds_file};
    StringVector argv{FAKE_TOOL_PATH};

    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int in_fd = open_plain(dir_.file("input"), O_RDONLY);
        int out_fd = open_plain(dir_.file("out"), O_WRONLY | O_CREAT | O_TRUNC);
        int err_fd = open_plain(dir_.file("err"), O_WRONLY | O_CREAT | O_TRUNC);
        // The read end is handed over to be closed in the child; the write
        // end is the test's own and must not be inherited.
        int other_pipe[2];
        ASSERT_EQ(0, pipe(other_pipe));
        fcntl(other_pipe[1], F_SETFD, FD_CLOEXEC);

        int pid = spawn(c.flags, FAKE_TOOL_PATH, argv.get(), env.get(), in_fd, out_fd, err_fd,
                        other_pipe[0]);
        ASSERT_GT(pid, 0) << msg() << ": " << std::strerror(err_);
        EXPECT_FALSE(is_open(in_fd));
        EXPECT_FALSE(is_open(out_fd));
        EXPECT_FALSE(is_open(err_fd));
        EXPECT_TRUE(is_open(other_pipe[0]));
        int status = -1;
        ASSERT_EQ(0, reap(pid, &status, nullptr, 0)) << msg();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        close(other_pipe[0]);
        close(other_pipe[1]);

        EXPECT_EQ(c.out, read_file(dir_.file("out")));
        EXPECT_EQ(c.err, read_file(dir_.file("err")));
        EXPECT_EQ(expected_child_descriptors(), read_descriptor_list(fds_file));
        EXPECT_TRUE(no_child_left());
    }
}

// With 0, 1, 2 and no close_in_child the child does no descriptor work: it
// uses this process's own standard streams, which stay open here, and it
// inherits the environment when env is null.
TEST_F(PosixBackendTest, StandardDescriptorsAreLeftAlone)
{
    write_file(dir_.file("input"), "payload");
    std::string fds_file = dir_.file("fds");
    ScopedSetenv cat("FAKE_TOOL_CAT", "1");
    ScopedSetenv out_text("FAKE_TOOL_STDOUT", "to-out:");
    ScopedSetenv err_text("FAKE_TOOL_STDERR", "to-err:");
    ScopedSetenv fds("FAKE_TOOL_FDS", fds_file);
    StringVector argv{FAKE_TOOL_PATH};
    int pid, status = -1, reaped;
    bool standard_open_after_spawn;
    {
        StandardRedirect in(0, dir_.file("input"), O_RDONLY);
        StandardRedirect out(1, dir_.file("out"), O_WRONLY | O_CREAT | O_TRUNC);
        StandardRedirect err(2, dir_.file("err"), O_WRONLY | O_CREAT | O_TRUNC);
        pid = spawn(0, FAKE_TOOL_PATH, argv.get(), nullptr, 0, 1, 2, -1);
        standard_open_after_spawn = is_open(0) && is_open(1) && is_open(2);
        reaped = pid > 0 ? reap(pid, &status, nullptr, 0) : -1;
    }
    ASSERT_GT(pid, 0) << msg() << ": " << std::strerror(err_);
    EXPECT_TRUE(standard_open_after_spawn);
    ASSERT_EQ(0, reaped) << msg();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ("to-out:payload", read_file(dir_.file("out")));
    EXPECT_EQ("to-err:", read_file(dir_.file("err")));
    EXPECT_EQ(expected_child_descriptors(), read_descriptor_list(fds_file));
}

// The child's environment is exactly env; this process's environ is the
// same afterwards, whether the exec worked or not.
TEST_F(PosixBackendTest, OwnEnvironmentStaysWithTheChild)
{
    struct Case {
        const char *label;
        bool runs;
    };
    const Case cases[] = {{"program runs", true}, {"exec fails", false}};
    std::string env_file = dir_.file("env");
    StringVector env{"VORN_TEST_ALPHA=1", "VORN_TEST_BETA=two words", "FAKE_TOOL_ENV=" + env_file};

    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string executable = c.runs ? FAKE_TOOL_PATH : dir_.file("no-such-program");
        StringVector argv{executable};
        char **environ_before = environ;
        int pid = spawn(0, executable.c_str(), argv.get(), env.get(), 0, 1, 2, -1);
        EXPECT_EQ(environ_before, environ);
        environ = environ_before;  // keeps a fault from spreading to later tests
        EXPECT_EQ(nullptr, getenv("VORN_TEST_ALPHA"));
        if (!c.runs) {
            EXPECT_EQ(PEX_SPAWN_FAILED, pid);
            EXPECT_EQ("execv", msg());
            EXPECT_EQ(ENOENT, err_);
            EXPECT_FALSE(file_exists(env_file));
            EXPECT_TRUE(no_child_left());
            continue;
        }
        ASSERT_GT(pid, 0) << msg() << ": " << std::strerror(err_);
        int status = -1;
        ASSERT_EQ(0, reap(pid, &status, nullptr, 0)) << msg();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(comparable_environment(env.items()), comparable_environment(read_nul_strings(env_file)));
        unlink(env_file.c_str());
    }
}

// Where the forked process of the test below sends descriptor 2 of the
// child: the file, by inheritance or as err_fd, or nowhere.
enum ChildStderr { INHERITED_FILE, FILE_AS_ERR_FD, CLOSED };

// Run in a forked process of the test whose descriptor limit leaves no
// room for the report pipe: the vfork child must then say itself what
// failed, on its descriptor 2.  Returns the forked process's exit code: 0,
// or the number of the step that went wrong.
int spawn_without_report_pipe(int flags, const char *executable, const std::string &stderr_path,
                              ChildStderr child_stderr, int expected_exit)
{
    int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0 || close(fd) < 0)
        return 1;
    for (int extra = 3; extra < 1024; ++extra)
        close(extra);
    int err_fd = 2;
    if (child_stderr == FILE_AS_ERR_FD) {
        err_fd = open(stderr_path.c_str(), O_WRONLY | O_TRUNC);
        int null_fd = open("/dev/null", O_WRONLY);
        if (err_fd != 3 || null_fd != 4 || dup2(null_fd, 2) < 0 || close(null_fd) < 0)
            return 2;
    } else if (child_stderr == CLOSED) {
        close(2);
    }
    // Room for what is open now and at most one more: none for a pipe.
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = child_stderr == FILE_AS_ERR_FD ? 4 : 3;
    if (setrlimit(RLIMIT_NOFILE, &limit) < 0)
        return 3;
    int probe[2];
    if (pipe2(probe, O_CLOEXEC) == 0 || errno != EMFILE)
        return 4;

    Pipeline pipeline;
    std::memset(&pipeline, 0, sizeof pipeline);
    pipeline.program_name = PROGRAM_NAME;
    const char *argv[] = {executable, nullptr};
    const char *err_msg = nullptr;
    int err = 0;
    int pid = posix_pipeline_ops.spawn(&pipeline, flags, executable, argv, nullptr, 0, 1, err_fd, -1,
                                       &err_msg, &err);
    if (pid <= 0)
        return 5;
    if (err_fd != 2 && is_open(err_fd))
        return 6;
    int status = 0;
    if (posix_pipeline_ops.reap(&pipeline, pid, &status, nullptr, 0, &err_msg, &err) < 0)
        return 7;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expected_exit)
        return 8;
    return 0;
}

TEST_F(PosixBackendTest, ChildReportsItselfWithoutReportPipe)
{
    struct Case {
        const char *label;
        int flags;
        ChildStderr child_stderr;
        const char *call;  // null: no message can be written
        int exit_code;
    };
    const Case cases[] = {
        {"PATH lookup, inherited descriptor 2", PEX_PATH_LOOKUP, INHERITED_FILE, "execvp", 255},
        {"PATH lookup, into err_fd", PEX_PATH_LOOKUP, FILE_AS_ERR_FD, "execvp", 255},
        {"plain path, inherited descriptor 2", 0, INHERITED_FILE, "execv", 255},
        {"descriptor 2 closed", PEX_PATH_LOOKUP, CLOSED, nullptr, 254},
    };
    std::string executable = dir_.file("no-such-program");
    std::string stderr_path = dir_.file("child-stderr");

    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int status = run_in_child([&] {
            return spawn_without_report_pipe(c.flags, executable.c_str(), stderr_path, c.child_stderr, c.exit_code);
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(0, WEXITSTATUS(status)) << "step that failed in the forked process";
        std::string expected;
        if (c.call != nullptr)
            expected = std::string(PROGRAM_NAME) + ": error trying to exec '" + executable + "': " +
                       c.call + ": " + std::strerror(ENOENT) + "\n";
        EXPECT_EQ(expected, read_file(stderr_path));
        EXPECT_TRUE(no_child_left());
    }
}

// vfork then fails every time.  Root is exempt from RLIMIT_NPROC and
// becomes nobody first, with no process allowed; any other user lowers its
// own soft limit to 0, which the processes it has already exceed.  Gives
// why this process could not be made so, empty when it was.
std::string become_user_without_processes()
{
    constexpr uid_t NOBODY = 65534;
    struct rlimit limit;
    if (geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
            return std::string("cannot become nobody: ") + std::strerror(errno);
        limit = {0, 0};
    } else if (getrlimit(RLIMIT_NPROC, &limit) == 0) {
        limit.rlim_cur = 0;
    }
    if (setrlimit(RLIMIT_NPROC, &limit) != 0)
        return std::string("setrlimit: ") + std::strerror(errno);
    pid_t probe = fork();
    if (probe == 0)
        _exit(0);
    if (probe > 0) {
        waitpid(probe, nullptr, 0);
        return "the user may start processes whatever its limit";
    }
    return errno == EAGAIN ? "" : std::string("fork: ") + std::strerror(errno);
}

// Four attempts, each followed by its pause: 1 + 2 + 4 + 8 seconds.
constexpr int RETRY_PAUSES = 4;
constexpr double RETRY_SECONDS = 15.0;
// Only a hang takes this long: a pause that started over at each signal
// would never end.
constexpr int RETRY_LIMIT_SECONDS = 120;

enum class RetryCall { SPAWN, RUN_ONCE };

struct RetryCase {
    const char *label;
    RetryCall call;
    bool interrupted;  // SIGALRM every 20 ms, without SA_RESTART
};

// One case, run in a forked process of the test: the call must fail with
// vfork and EAGAIN after the whole of the pauses, leave this process's
// descriptors as they were (the report pipe closed again) and no child,
// and, when signals interrupt it, let them reach the handler during the
// pauses, so that each pause really was cut short and resumed.
std::string retry_until_given_up(const RetryCase &c)
{
    std::string found = become_user_without_processes();
    if (!found.empty())
        return found;
    int fds[3];
    for (int &fd : fds)
        fd = open("/dev/null", O_RDWR);
    std::vector<bool> open_before;
    for (int fd = 0; fd < 64; ++fd)
        open_before.push_back(is_open(fd));

    const char *argv[] = {FAKE_TOOL_PATH, nullptr};
    const char *err_msg = nullptr;
    int err = 0;
    int status = 12345;
    std::optional<ScopedInterruptingAlarms> alarms;
    if (c.interrupted)
        alarms.emplace();
    int alarms_before = ScopedInterruptingAlarms::count();
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (c.call == RetryCall::SPAWN) {
        Pipeline pipeline;
        std::memset(&pipeline, 0, sizeof pipeline);
        pipeline.program_name = PROGRAM_NAME;
        int pid = posix_pipeline_ops.spawn(&pipeline, 0, FAKE_TOOL_PATH, argv, nullptr, fds[0], fds[1], fds[2],
                                           -1, &err_msg, &err);
        if (pid != PEX_SPAWN_FAILED)
            found += "spawn gave " + std::to_string(pid) + "; ";
    } else {
        err_msg = pex_run_once(PEX_FINAL_STAGE, FAKE_TOOL_PATH, argv, PROGRAM_NAME, nullptr, nullptr, &status, &err);
        if (status != 12345)
            found += "the status was written: " + describe_status(status) + "; ";
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    int alarms_during = ScopedInterruptingAlarms::count() - alarms_before;
    alarms.reset();

    if (err_msg == nullptr || std::strcmp(err_msg, "vfork") != 0 || err != EAGAIN)
        found += std::string("reported ") + (err_msg != nullptr ? err_msg : "(null)") + ", " + std::strerror(err) +
                 "; ";
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    if (seconds < RETRY_SECONDS)
        found += "gave up after " + std::to_string(seconds) + " s; ";
    // One for each pause at least, and more than the one that a mask held
    // across all of them would let through as it is lifted.
    if (c.interrupted && alarms_during <= RETRY_PAUSES)
        found += "the handler ran " + std::to_string(alarms_during) + " times while the call went on; ";
    for (int fd = 0; fd < 64; ++fd) {
        if (is_open(fd) != open_before[fd])
            found += "descriptor " + std::to_string(fd) + (open_before[fd] ? " was closed; " : " was left open; ");
    }
    return found + children_left();
}

// Sleeps 15 seconds; ctest -E Slow leaves it out.  The cases run at the
// same time, each in a forked process of its own, so that the whole table
// takes the 15 seconds once.
TEST(PosixBackendSlowTest, VforkFailingEveryTimeGivesUpAfterFourAttempts)
{
    std::string unable = failure_in_child(become_user_without_processes);
    if (!unable.empty())
        GTEST_SKIP() << "no user allowed no process here: " << unable;
    const RetryCase cases[] = {
        {"spawn gives up after four attempts with vfork and EAGAIN", RetryCall::SPAWN, false},
        {"pauses slept whole through interrupting signals", RetryCall::SPAWN, true},
        {"pex_run_once reports vfork, through interrupting signals", RetryCall::RUN_ONCE, true},
    };
    std::vector<std::unique_ptr<ForkedCheck>> checks;
    for (const RetryCase &c : cases)
        checks.push_back(std::make_unique<ForkedCheck>([&c] { return retry_until_given_up(c); }));
    for (std::size_t i = 0; i < checks.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        EXPECT_EQ(checks[i]->result(RETRY_LIMIT_SECONDS), "");
    }
    EXPECT_TRUE(no_child_left());
}

TEST_F(PosixBackendTest, ReapCollectsTheChildsStatus)
{
    struct Case {
        const char *label;
        std::vector<std::string> env;
        bool let_it_end_first;
        int kill_first;
        bool with_times;
        int exit_code;  // -1: killed by signal
        int signal;
    };
    const Case cases[] = {
        {"exit code, waitpid", {"FAKE_TOOL_EXIT=5"}, false, 0, false, 5, 0},
        {"exit code, wait4", {"FAKE_TOOL_EXIT=6"}, false, 0, true, 6, 0},
        {"own signal passes through", {"FAKE_TOOL_SIGNAL=" + std::to_string(SIGUSR1)}, false, 0, false, -1, SIGUSR1},
        {"kill_first on a running child", {"FAKE_TOOL_SLEEP=120000"}, false, 1, false, -1, SIGTERM},
        {"kill_first on a running child, wait4", {"FAKE_TOOL_SLEEP=120000"}, false, 1, true, -1,
         SIGTERM},
        {"kill_first on an ended child", {"FAKE_TOOL_EXIT=7"}, true, 1, false, 7, 0},
    };
    StringVector argv{FAKE_TOOL_PATH};

    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        StringVector env{};
        for (const std::string &item : c.env)
            env.add(item);
        int pid = spawn(0, FAKE_TOOL_PATH, argv.get(), env.get(), 0, 1, 2, -1);
        ASSERT_GT(pid, 0) << msg() << ": " << std::strerror(err_);
        if (c.let_it_end_first) {
            siginfo_t info;
            ASSERT_EQ(0, waitid(P_PID, pid, &info, WEXITED | WNOWAIT));
        }
        StageTimes times = {-1, -1, -1, -1};
        int status = -1;
        ASSERT_EQ(0, reap(pid, &status, c.with_times ? &times : nullptr, c.kill_first)) << msg();
        if (c.exit_code >= 0) {
            EXPECT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(c.exit_code, WEXITSTATUS(status));
        } else {
            EXPECT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(c.signal, WTERMSIG(status));
        }
        if (c.with_times) {
            EXPECT_GE(times.user_sec, 0);
            EXPECT_GE(times.sys_sec, 0);
            EXPECT_TRUE(times.user_usec >= 0 && times.user_usec < 1000000) << times.user_usec;
            EXPECT_TRUE(times.sys_usec >= 0 && times.sys_usec < 1000000) << times.sys_usec;
        }
        EXPECT_TRUE(no_child_left());
    }
}

// The times are the child's: a child that burns CPU shows it.
TEST_F(PosixBackendTest, ReapWithTimesReportsCpuTime)
{
    StringVector env{"FAKE_TOOL_SPIN=300"};
    StringVector argv{FAKE_TOOL_PATH};
    int pid = spawn(0, FAKE_TOOL_PATH, argv.get(), env.get(), 0, 1, 2, -1);
    ASSERT_GT(pid, 0) << msg();
    StageTimes times = {-1, -1, -1, -1};
    int status = -1;
    ASSERT_EQ(0, reap(pid, &status, &times, 0)) << msg();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::int64_t total_usec = (times.user_sec + times.sys_sec) * 1000000 + times.user_usec + times.sys_usec;
    EXPECT_GE(total_usec, 250000);
    EXPECT_LT(total_usec, 30000000);
}

TEST_F(PosixBackendTest, ReapOfNonChildFails)
{
    for (bool with_times : {false, true}) {
        SCOPED_TRACE(with_times ? "wait4" : "waitpid");
        StageTimes times = {};
        int status = 12345;
        EXPECT_EQ(-1, reap(getpid(), &status, with_times ? &times : nullptr, 0));
        EXPECT_EQ("wait", msg());
        EXPECT_EQ(ECHILD, err_);
    }
}

TEST_F(PosixBackendTest, OpenOutputTruncatesOrAppends)
{
    struct Case {
        const char *label;
        bool exists;
        int append;
        mode_t umask_value;
        const char *contents;
        mode_t mode;
    };
    const Case cases[] = {
        {"existing, truncated", true, 0, 022, "new", 0640},
        {"existing, appended", true, 1, 022, "old-text|new", 0640},
        {"new, umask 022", false, 0, 022, "new", 0644},
        {"new, umask 077", false, 1, 077, "new", 0600},
        {"new, umask 0", false, 0, 0, "new", 0666},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = dir_.file("output");
        unlink(path.c_str());
        if (c.exists)
            write_file(path, "old-text|", 0640);
        mode_t old_umask = umask(c.umask_value);
        int fd = posix_pipeline_ops.open_output(&pipeline_, path.c_str(), 1, c.append);
        umask(old_umask);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Appending writes at the end whatever the offset.
        lseek(fd, 0, SEEK_SET);
        EXPECT_EQ(3, write(fd, "new", 3));
        char byte;
        EXPECT_EQ(-1, read(fd, &byte, 1));
        close(fd);
        EXPECT_EQ(c.contents, read_file(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 0777);
    }
}

TEST_F(PosixBackendTest, OpenInputAndCloseFd)
{
    write_file(dir_.file("input"), "abc");
    int fd = posix_pipeline_ops.open_input(&pipeline_, dir_.file("input").c_str(), 1);
    ASSERT_GE(fd, 0);
    char buffer[4] = {};
    EXPECT_EQ(3, read(fd, buffer, sizeof buffer));
    EXPECT_STREQ("abc", buffer);
    EXPECT_EQ(-1, write(fd, "x", 1));
    EXPECT_EQ(0, posix_pipeline_ops.close_fd(&pipeline_, fd));
    errno = 0;
    EXPECT_EQ(-1, posix_pipeline_ops.close_fd(&pipeline_, fd));
    EXPECT_EQ(EBADF, errno);

    errno = 0;
    EXPECT_EQ(-1, posix_pipeline_ops.open_input(&pipeline_, dir_.file("missing").c_str(), 0));
    EXPECT_EQ(ENOENT, errno);
}

// make_pipe leaves both ends inheritable; every descriptor the Pipeline
// keeps for itself is close-on-exec, so that none of them reaches a stage
// except as its 0, 1 or 2.  A write stream marks its end close-on-exec; a
// read stream leaves its end alone.
TEST_F(PosixBackendTest, PipesAndStreams)
{
    int fds[2];
    ASSERT_EQ(0, posix_pipeline_ops.make_pipe(&pipeline_, fds, 1));
    EXPECT_FALSE(is_close_on_exec(fds[0]));
    EXPECT_FALSE(is_close_on_exec(fds[1]));
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(0, posix_pipeline_ops.make_pipe_cloexec(&pipeline_, fds, 1));
    EXPECT_TRUE(is_close_on_exec(fds[0]));
    EXPECT_TRUE(is_close_on_exec(fds[1]));
    write_file(dir_.file("input"), "");
    int in = posix_pipeline_ops.open_input(&pipeline_, dir_.file("input").c_str(), 0);
    int out = posix_pipeline_ops.open_output(&pipeline_, dir_.file("output").c_str(), 0, 0);
    EXPECT_TRUE(is_close_on_exec(in));
    EXPECT_TRUE(is_close_on_exec(out));
    close(in);
    close(out);
    close(fds[0]);
    close(fds[1]);

    ASSERT_EQ(0, pipe(fds));
    FILE *writer = posix_pipeline_ops.stream_from_write_end(&pipeline_, fds[1], 0);
    ASSERT_NE(nullptr, writer);
    EXPECT_TRUE(is_close_on_exec(fds[1]));
    FILE *reader = posix_pipeline_ops.stream_from_read_end(&pipeline_, fds[0], 0);
    ASSERT_NE(nullptr, reader);
    EXPECT_FALSE(is_close_on_exec(fds[0]));

    EXPECT_GE(fputs("through the pipe", writer), 0);
    EXPECT_EQ(0, fclose(writer));
    char buffer[32] = {};
    EXPECT_NE(nullptr, fgets(buffer, sizeof buffer, reader));
    EXPECT_STREQ("through the pipe", buffer);
    EXPECT_EQ(0, fclose(reader));
}

TEST_F(PosixBackendTest, WriteStreamOnClosedDescriptorFails)
{
    errno = 0;
    EXPECT_EQ(nullptr, posix_pipeline_ops.stream_from_write_end(&pipeline_, closed_descriptor(), 0));
    EXPECT_EQ(EBADF, errno);
}

}  // namespace
