// SPDX-License-Identifier: BSD-2-Clause
// How the POSIX backend finds and starts a stage's program: the search
// along the program's own PATH, and a file that exec refuses as no
// executable format (a script without "#!", an empty file) run by the
// shell unless the caller forbids it, the same whichever C library the
// backend is built on.
#include "pipeline/exec_search.h"

#include <errno.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "pipeline/posix_backend.h"

extern char **environ;

namespace {

struct Outcome {
    const char *message = nullptr;
    int err = 0;
    std::string output;
};

// Runs one final stage with exactly env as its environment, its output
// into a file.
Outcome run_stage(const ScopedTempDir &tmp, int flags, const std::string &executable,
                  const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    StringVector argv(args);
    StringVector envp(env);
    Outcome outcome;
    std::string out = tmp.file("out");
    Pipeline *pipeline = pex_create(0, "exec-search-test", nullptr);
    outcome.message = pex_add_stage_env(pipeline, PEX_FINAL_STAGE | flags, executable.c_str(), argv.get(),
                                        envp.get(), out.c_str(), nullptr, &outcome.err);
    int status = -1;
    if (outcome.message == nullptr) {
        EXPECT_EQ(pex_get_status(pipeline, 1, &status), 1);
        EXPECT_EQ(status, 0);
    }
    pex_destroy(pipeline);
    // Empty after a failure unless something ran all the same.
    outcome.output = read_file(out);
    return outcome;
}

class ExecSearchTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Scripts without "#!" and an empty file, a folder where the
        // program may not be run, and one where it may.
        for (const char *folder : {"scripts", "denied", "bin"})
            mkdir(tmp_.file(folder).c_str(), 0755);
        write_file(tmp_.file("scripts/plain"), "echo plain \"$@\"\n", 0755);
        write_file(tmp_.file("scripts/tool"), "echo script-tool \"$@\"\n", 0755);
        write_file(tmp_.file("scripts/empty"), "", 0755);
        write_file(tmp_.file("denied/tool"), "#!/bin/sh\necho denied\n", 0644);
        write_file(tmp_.file("bin/tool"), "#!/bin/sh\necho bin-tool \"$@\"\n", 0755);
    }
    std::string at(const std::string &relative) const { return tmp_.file(relative); }

    ScopedTempDir tmp_;
};

TEST_F(ExecSearchTest, FindsAndStartsTheProgramAsAShellWould)
{
    struct Case {
        const char *what;
        int flags;
        std::string executable;
        std::vector<std::string> env;  // the stage's whole environment
        const char *message;           // null: the stage ran
        int err;
        std::string output;
    };
    const std::string scripts = "PATH=" + at("scripts");
    const Case cases[] = {
        {"script without #! found along PATH", PEX_PATH_LOOKUP, "plain", {scripts}, nullptr, 0,
         "plain a b\n"},
        {"script without #! named by its path", PEX_PATH_LOOKUP, at("scripts/plain"), {}, nullptr, 0,
         "plain a b\n"},
        {"script without #! and no lookup", 0, at("scripts/plain"), {}, "execv", ENOEXEC, ""},
        {"empty file found along PATH", PEX_PATH_LOOKUP, "empty", {scripts}, nullptr, 0, ""},
        {"script without #! ahead of a program along PATH", PEX_PATH_LOOKUP, "tool",
         {scripts + ":" + at("bin")}, nullptr, 0, "script-tool a b\n"},
        {"no shell: script without #! found along PATH", PEX_PATH_LOOKUP | PEX_NO_SHELL_FALLBACK, "plain",
         {scripts}, "execvp", ENOEXEC, ""},
        {"no shell: script without #! named by its path", PEX_PATH_LOOKUP | PEX_NO_SHELL_FALLBACK,
         at("scripts/plain"), {}, "execvp", ENOEXEC, ""},
        {"no shell: empty file named by its path", PEX_PATH_LOOKUP | PEX_NO_SHELL_FALLBACK, at("scripts/empty"),
         {}, "execvp", ENOEXEC, ""},
        {"no shell: the search ends at the refused file", PEX_PATH_LOOKUP | PEX_NO_SHELL_FALLBACK, "tool",
         {scripts + ":" + at("bin")}, "execvp", ENOEXEC, ""},
        {"no shell and no lookup", PEX_NO_SHELL_FALLBACK, at("scripts/plain"), {}, "execv", ENOEXEC, ""},
        {"denied folder passed over", PEX_PATH_LOOKUP, "tool", {"PATH=" + at("denied") + ":" + at("bin")},
         nullptr, 0, "bin-tool a b\n"},
        {"missing folder passed over", PEX_PATH_LOOKUP, "tool",
         {"PATH=" + at("none") + ":" + at("scripts/plain") + ":" + at("bin")}, nullptr, 0, "bin-tool a b\n"},
        {"denied everywhere", PEX_PATH_LOOKUP, "tool", {"PATH=" + at("denied") + ":" + at("none")}, "execvp",
         EACCES, ""},
        {"missing everywhere", PEX_PATH_LOOKUP, "tool", {"PATH=" + at("none")}, "execvp", ENOENT, ""},
        {"empty name", PEX_PATH_LOOKUP, "", {scripts}, "execvp", ENOENT, ""},
        {"name longer than a file name", PEX_PATH_LOOKUP, std::string(300, 'n'), {scripts}, "execvp",
         ENAMETOOLONG, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome outcome = run_stage(tmp_, c.flags, c.executable, {"name", "a", "b"}, c.env);
        if (c.message == nullptr) {
            EXPECT_EQ(outcome.message, nullptr) << outcome.message << ": " << outcome.err;
        } else {
            EXPECT_STREQ(outcome.message, c.message);
            EXPECT_EQ(outcome.err, c.err);
        }
        EXPECT_EQ(outcome.output, c.output);
        EXPECT_TRUE(no_child_left());
    }
}

// The program's own environment decides where it is searched for, not the
// caller's.
TEST_F(ExecSearchTest, SearchesThePathOfTheStagesEnvironment)
{
    ScopedSetenv path("PATH", at("none"));
    Outcome outcome = run_stage(tmp_, PEX_PATH_LOOKUP, "tool", {"tool"}, {"PATH=" + at("bin")});
    EXPECT_EQ(outcome.message, nullptr);
    EXPECT_EQ(outcome.output, "bin-tool\n");
}

// A script given more arguments than the shell's vector holds without an
// allocation still gets every one of them, in order.
TEST_F(ExecSearchTest, ScriptGetsEveryArgumentOfALongList)
{
    std::vector<std::string> args = {"plain"};
    std::string expected = "plain";
    for (int i = 0; i < 100; ++i) {
        args.push_back("arg" + std::to_string(i));
        expected += " arg" + std::to_string(i);
    }
    Outcome outcome = run_stage(tmp_, PEX_PATH_LOOKUP, "plain", args, {"PATH=" + at("scripts")});
    EXPECT_EQ(outcome.message, nullptr);
    EXPECT_EQ(outcome.output, expected + "\n");
}

// What the parent decides for the child, once: whether a name is searched
// for and along which folders, and whether the shell may run what exec
// refuses.  The environment handed to exec is the stage's, else the
// caller's own.
TEST(ExecPlanTest, DecidedOnceByTheParent)
{
    struct Case {
        const char *what;
        const char *executable;
        std::vector<std::string> env;  // empty: none given, the caller's
        bool path_lookup;
        bool no_shell;
        bool search;
        const char *folders;  // null: none
        bool shell;
    };
    ScopedSetenv path("PATH", "/callers/bin:/callers/sbin");
    const Case cases[] = {
        {"bare name, the stage's PATH", "tool", {"A=1", "PATH=/stage/bin"}, true, false, true, "/stage/bin", true},
        {"bare name, no PATH in the stage's environment", "tool", {"A=1"}, true, false, true, "/bin:/usr/bin", true},
        {"bare name, the caller's environment", "tool", {}, true, false, true, "/callers/bin:/callers/sbin", true},
        {"a path is used as it is", "./tool", {"PATH=/stage/bin"}, true, false, false, nullptr, true},
        {"the shell forbidden", "tool", {"PATH=/stage/bin"}, true, true, true, "/stage/bin", false},
        {"no lookup: no search, no shell", "tool", {"PATH=/stage/bin"}, false, false, false, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StringVector env(c.env);
        const char *const *envp = c.env.empty() ? nullptr : env.get();
        StringVector argv{"tool", "a"};
        ExecPlan plan = plan_exec(c.executable, argv.get(), envp, c.path_lookup, c.no_shell);
        EXPECT_STREQ(plan.file, c.executable);
        EXPECT_EQ(plan.argv, argv.get());
        EXPECT_EQ(plan.envp, envp != nullptr ? envp : environ);
        EXPECT_EQ(plan.search_folders, c.search);
        if (c.folders != nullptr)
            EXPECT_STREQ(plan.folders, c.folders);
        else
            EXPECT_EQ(plan.folders, nullptr);
        EXPECT_EQ(plan.shell_runs_scripts, c.shell);
    }
}

}  // namespace
