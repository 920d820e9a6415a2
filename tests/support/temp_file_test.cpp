// SPDX-License-Identifier: BSD-2-Clause
#include "support/temp_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <grp.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "support/alloc.h"
#include "vorn_platform.h"

#if VORN_HAVE_CLONE_NEWNS
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#endif

namespace {

constexpr uid_t nobody = 65534;

struct ChildResult {
    int status;
    std::string output;  // what the child wrote on standard output
};

// Runs body in a forked child, since the chosen directory is cached for the
// life of a process.  The child ends with status 0 unless body ends it.
ChildResult run_child(const std::function<void()> &body)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, "pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        close(fds[1]);
        body();
        _exit(0);
    }
    close(fds[1]);
    std::string output;
    char chunk[512];
    ssize_t got;
    while ((got = read(fds[0], chunk, sizeof chunk)) > 0)
        output.append(chunk, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    return {status, output};
}

void say(const std::string &line)
{
    std::string text = line + "\n";
    if (write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(20);
}

// Root passes every access check, so the test's folders are given to
// nobody, whom root's child becomes before it chooses; refusals are seen
// only after this.  Any other user owns the folders already and gives up
// only the capabilities that a user namespace of its own gave it; where
// there are no such namespaces it holds none.
void drop_privilege()
{
    if (geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(21);
        return;
    }
#if VORN_HAVE_CLONE_NEWNS
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0)
        _exit(21);
#endif
}

void set_or_unset(const char *name, const std::string *value)
{
    if (value != nullptr ? setenv(name, value->c_str(), 1) != 0 : unsetenv(name) != 0)
        _exit(22);
}

#if VORN_HAVE_CLONE_NEWNS
void unset_temp_variables()
{
    set_or_unset("TMPDIR", nullptr);
    set_or_unset("TMP", nullptr);
    set_or_unset("TEMP", nullptr);
}
#endif

std::string regex_escape(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The lowest free descriptor: it moves up when a descriptor is left open.
int lowest_free_fd()
{
    int fd = dup(0);
    close(fd);
    return fd;
}

bool is_empty_regular_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

// A test directory in which the unprivileged user owns usable directories
// and unusable candidates of every kind: nobody under root, otherwise the
// user running the test.
class TempDirChoiceTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        make_owned_dir("good1", 0700);
        make_owned_dir("good2", 0700);
        make_owned_dir("good3", 0700);
        make_owned_dir("no_r", 0300);
        make_owned_dir("no_w", 0500);
        make_owned_dir("no_x", 0600);
        write_file(dir_.file("file"), "", 0777);
        give_to_unprivileged_user(dir_.file("file"));
        ASSERT_EQ(symlink(dir_.file("good1").c_str(), dir_.file("link").c_str()), 0);
    }

    void make_owned_dir(const std::string &name, mode_t mode)
    {
        std::string path = dir_.file(name);
        ASSERT_EQ(mkdir(path.c_str(), mode), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        give_to_unprivileged_user(path);
    }

    static void give_to_unprivileged_user(const std::string &path)
    {
        if (geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0) << path;
        }
    }

    ScopedTempDir dir_;
};

}  // namespace

TEST_F(TempDirChoiceTest, FirstUsableCandidateIsTaken)
{
    // A value is a name in the test directory; an absolute expectation is a
    // fixed candidate.
    struct Case {
        const char *what;
        const char *tmpdir, *tmp, *temp;
        const char *expected;
    } cases[] = {
        {"TMPDIR before TMP and TEMP", "good1", "good2", "good3", "good1/"},
        {"TMPDIR empty", "", "good2", "good3", "good2/"},
        {"TMPDIR missing", "missing", "good2", "good3", "good2/"},
        {"TMPDIR a regular file with every permission", "file", "good2", "good3", "good2/"},
        {"TMPDIR lacks read", "no_r", "good2", "good3", "good2/"},
        {"TMPDIR lacks write", "no_w", "good2", "good3", "good2/"},
        {"TMPDIR lacks search", "no_x", "good2", "good3", "good2/"},
        {"TMP unusable too", "no_w", "no_x", "good3", "good3/"},
        {"only TEMP set", nullptr, nullptr, "good3", "good3/"},
        {"trailing slash gains another", "good1/", "good2", nullptr, "good1//"},
        {"symbolic link to a directory", "link", nullptr, nullptr, "link/"},
        {"nothing set", nullptr, nullptr, nullptr, "/tmp//"},
        {"nothing usable", "file", "missing", "no_r", "/tmp//"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto resolve = [&](const char *value) -> std::string {
            return *value == '\0' ? std::string() : dir_.file(value);
        };
        std::string expected = c.expected[0] == '/' ? c.expected : dir_.file(c.expected);
        ChildResult child = run_child([&] {
            std::string values[3];
            const char *names[3] = {"TMPDIR", "TMP", "TEMP"};
            const char *given[3] = {c.tmpdir, c.tmp, c.temp};
            for (int i = 0; i < 3; ++i) {
                if (given[i] != nullptr)
                    values[i] = resolve(given[i]);
                set_or_unset(names[i], given[i] != nullptr ? &values[i] : nullptr);
            }
            drop_privilege();
            const char *chosen = pick_temp_dir();
            say(chosen);
            say(chosen == cached_temp_dir ? "cached" : "not cached");
        });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.output, expected + "\ncached\n");
    }
}

TEST_F(TempDirChoiceTest, FixedCandidatesAndTheCurrentDirectory)
{
    // Hiding /tmp and /var/tmp behind mounts needs a mount namespace of
    // the child's own.
#if !VORN_HAVE_CLONE_NEWNS
    GTEST_SKIP() << "no mount namespace for the test: not on this platform";
#else
    std::string unable = failure_in_child(enter_private_mount_namespace);
    if (!unable.empty())
        GTEST_SKIP() << "no mount namespace for the test: " << unable;

    // A mounted folder belongs to whoever mounted it, root or the user in
    // a namespace of its own, so an unwritable one lacks the owner's write
    // permission too.
    struct Case {
        const char *what;
        const char *tmp_mode, *var_tmp_mode;
        const char *expected;
    } cases[] = {
        {"/tmp unwritable", "mode=0555", "mode=1777", "/var/tmp/"},
        {"/tmp and /var/tmp unwritable", "mode=0555", "mode=0555", "./"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string cwd = dir_.file("good1");
        ChildResult child = run_child([&] {
            // The current directory is entered before /tmp is covered, since
            // the test directory lies below it.
            if (chdir(cwd.c_str()) != 0 || !enter_private_mount_namespace().empty() ||
                mount("vorn-test", "/tmp", "tmpfs", 0, c.tmp_mode) != 0 ||
                mount("vorn-test", "/var/tmp", "tmpfs", 0, c.var_tmp_mode) != 0)
                _exit(23);
            unset_temp_variables();
            drop_privilege();
            say(pick_temp_dir());
            say(create_temp_file(nullptr));
        });
        EXPECT_EQ(child.status, 0);
        std::istringstream lines(child.output);
        std::string chosen, name;
        std::getline(lines, chosen);
        std::getline(lines, name);
        EXPECT_EQ(chosen, c.expected);
        EXPECT_EQ(name.substr(0, chosen.size() + 2), chosen + "cc");
        std::vector<std::string> made = directory_entries(dir_.file("good1"));
        if (chosen == "./") {
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ("./" + made[0], name);
            EXPECT_TRUE(is_empty_regular_file(dir_.file("good1/" + made[0])));
            std::remove(dir_.file("good1/" + made[0]).c_str());
        } else {
            EXPECT_TRUE(made.empty());
        }
    }
#endif
}

TEST_F(TempDirChoiceTest, ChoiceIsCachedForTheProcess)
{
    std::string first = dir_.file("good1"), second = dir_.file("good2");
    ChildResult child = run_child([&] {
        set_or_unset("TMPDIR", &first);
        const char *chosen = pick_temp_dir();
        set_or_unset("TMPDIR", &second);
        // Even a chosen directory that is gone is not examined again.
        if (rename(first.c_str(), (first + ".moved").c_str()) != 0)
            _exit(24);
        const char *again = pick_temp_dir();
        say(chosen);
        say(again == chosen ? "same" : "different");
        say(again);
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.output, first + "/\nsame\n" + first + "/\n");
}

TEST_F(TempDirChoiceTest, NamesAreUniqueAndLaidOutAsDirectoryPrefixSixCharactersSuffix)
{
    struct Case {
        const char *prefix, *suffix;
        const char *expected_prefix, *expected_suffix;
    } cases[] = {
        {nullptr, nullptr, "cc", ""},
        {nullptr, nullptr, "cc", ""},
        {"", "", "", ""},
        {nullptr, ".o", "cc", ".o"},
        {"pre", ".tar.gz", "pre", ".tar.gz"},
        {"pre", ".tar.gz", "pre", ".tar.gz"},
        {"XXXXXX", "XXXXXX", "XXXXXX", "XXXXXX"},
    };
    std::string dir = dir_.file("good1") + "/";
    std::string value = dir_.file("good1");
    ChildResult child = run_child([&] {
        set_or_unset("TMPDIR", &value);
        drop_privilege();
        int free_fd = lowest_free_fd();
        for (const Case &c : cases)
            say(c.prefix == nullptr ? create_temp_file(c.suffix) : create_temp_file_with_prefix(c.prefix, c.suffix));
        // Each new file's descriptor was closed again.
        say(lowest_free_fd() == free_fd ? "no descriptor left open" : "descriptor left open");
    });
    ASSERT_EQ(child.status, 0);
    std::istringstream lines(child.output);
    std::set<std::string> names;
    for (const Case &c : cases) {
        std::string name;
        std::getline(lines, name);
        SCOPED_TRACE(name);
        std::string head = dir + c.expected_prefix;
        ASSERT_EQ(name.size(), head.size() + 6 + std::strlen(c.expected_suffix));
        EXPECT_EQ(name.substr(0, head.size()), head);
        EXPECT_EQ(name.substr(head.size() + 6), c.expected_suffix);
        for (char unique : name.substr(head.size(), 6))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(unique))) << unique;
        EXPECT_TRUE(is_empty_regular_file(name));
        names.insert(name);
    }
    std::string last;
    std::getline(lines, last);
    EXPECT_EQ(last, "no descriptor left open");
    EXPECT_EQ(names.size(), std::size(cases));
    EXPECT_EQ(directory_entries(dir_.file("good1")).size(), std::size(cases));
}

TEST_F(TempDirChoiceTest, DirectoryThatFailsAfterTheChoiceEndsTheProcess)
{
    // Each case spoils a directory of its own: what a case does to it
    // outlives the process that did it.
    struct Case {
        const char *what;
        const char *dir;
        bool unprivileged;
        void (*spoil)(const std::string &dir);
        int error_number;
    } cases[] = {
        {"made read-only", "good1", true, [](const std::string &dir) { chmod(dir.c_str(), 0500); }, EACCES},
        {"removed", "good2", false, [](const std::string &dir) { rename(dir.c_str(), (dir + ".gone").c_str()); },
         ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string chosen = dir_.file(c.dir);
        auto statement = [&] {
            set_or_unset("TMPDIR", &chosen);
            if (c.unprivileged)
                drop_privilege();
            pick_temp_dir();
            c.spoil(chosen);
            exit_cleanup_hook = [] {
                if (write(2, "hook\n", 5) != 5)
                    _exit(25);
            };
            create_temp_file(".o");
            _exit(0);
        };
        EXPECT_EXIT(statement(), testing::ExitedWithCode(1),
                    "^Cannot create temporary file in " + regex_escape(chosen + "/") + ": " +
                        regex_escape(std::strerror(c.error_number)) + "\nhook\n$");
    }
}
