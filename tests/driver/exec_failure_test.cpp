// SPDX-License-Identifier: BSD-2-Clause
// Tools that pass the lookup but that the system refuses to start, each for
// its own reason: the front-end reports "Error running <tool>: execvp" with
// status 1 and leaves no child behind; the one-shot run under it gives the
// error number of the refused exec.  A tool of no executable format is
// refused too, rather than handed to the shell as a script.

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "driver/c_library_texts.h"
#include "driver/front_end_harness.h"
#include "pipeline/pipeline.h"
#include "pipeline/run_once.h"
#include "vorn_config.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;

// The exec limit of one argument, its terminating NUL included.
constexpr std::size_t MAX_ARGUMENT = 32 * 4096;

// A copy of the fake tool whose program interpreter (the dynamic loader)
// names a file that does not exist.
void write_tool_without_loader(const std::string &path)
{
    std::string image = read_file(FAKE_TOOL_PATH);
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    std::size_t at = image.find(loader);
    ASSERT_NE(at, std::string::npos) << "no loader named in " << FAKE_TOOL_PATH;
    image.replace(at, loader.size(), std::string("/nonexistent/ld-x86-64.so.2").substr(0, loader.size()));
    write_file(path, image, 0755);
}

// The 64-byte header of an ELF program for a machine other than this one,
// in this machine's byte order, and nothing after it.
std::string foreign_elf_header()
{
    Elf64_Ehdr header = {};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
#if defined(__riscv)
    header.e_machine = EM_AARCH64;
#else
    header.e_machine = EM_RISCV;
#endif
    header.e_type = ET_EXEC;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    return std::string(reinterpret_cast<const char *>(&header), sizeof header);
}
static_assert(sizeof(Elf64_Ehdr) == 64);

enum Fault { INTERPRETER_MISSING, LOADER_MISSING, INTERPRETER_IS_DIRECTORY, INTERPRETER_NOT_EXECUTABLE,
             INTERPRETER_LOOPS, INTERPRETER_NAME_TOO_LONG, ARGUMENT_TOO_LONG };

struct Case {
    const char *name;
    Fault fault;
    int error_number;
    bool nm_too;  // the argument that is too long exists only in vorn-ar
};

const Case cases[] = {
    {"interpreter missing", INTERPRETER_MISSING, ENOENT, true},
    {"dynamic loader missing", LOADER_MISSING, ENOENT, true},
    {"interpreter is a folder", INTERPRETER_IS_DIRECTORY, EACCES, true},
    {"interpreter lacks execute bits", INTERPRETER_NOT_EXECUTABLE, EACCES, true},
    {"interpreter is a symbolic link loop", INTERPRETER_LOOPS, ELOOP, true},
    {"interpreter's name too long", INTERPRETER_NAME_TOO_LONG, ENAMETOOLONG, true},
    {"dashed key letters too long for exec", ARGUMENT_TOO_LONG, E2BIG, false},
};

class ExecFailureTest : public ::testing::Test {
protected:
    ScopedTempDir tmp;
    const std::string root = front_end::canonical_path(tmp.path());
    const std::string dir = root + "/b";
    const std::string record = root + "/record";

    // Puts the plug-in and both tools in dir, the tools broken as the case
    // says; returns the first user argument.
    std::string prepare(Fault fault)
    {
        run_shell("rm -rf '" + dir + "'");
        front_end::make_dirs(dir);
        write_file(dir + "/" + CONFIG_PLUGIN_NAME, "");
        std::string interpreter = dir + "/interpreter";
        switch (fault) {
        case INTERPRETER_MISSING:
            break;
        case LOADER_MISSING:
            write_tool_without_loader(dir + "/ar");
            write_tool_without_loader(dir + "/nm");
            return "t";
        case INTERPRETER_IS_DIRECTORY:
            front_end::make_dirs(interpreter);
            break;
        case INTERPRETER_NOT_EXECUTABLE:
            front_end::copy_file(FAKE_TOOL_PATH, interpreter, 0644);
            break;
        case INTERPRETER_LOOPS:
            front_end::make_symlink(interpreter, interpreter);
            break;
        case INTERPRETER_NAME_TOO_LONG:
            front_end::make_symlink(dir + "/" + std::string(300, 'n'), interpreter);
            break;
        case ARGUMENT_TOO_LONG:
            front_end::make_symlink(FAKE_TOOL_PATH, dir + "/ar");
            // Fits the front-end's own exec; the dash put before it does not.
            return std::string(MAX_ARGUMENT - 1, 'r');
        }
        for (const char *tool : {"/ar", "/nm"})
            write_file(dir + tool, "#!" + interpreter + "\n", 0755);
        return "t";
    }
};

TEST_F(ExecFailureTest, ReportedWithTheFailedCall)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string first = prepare(c.fault);
        for (const char *program : {VORN_AR_PATH, VORN_NM_PATH}) {
            bool is_ar = program == std::string(VORN_AR_PATH);
            if (!is_ar && !c.nm_too)
                continue;
            SCOPED_TRACE(program);
            std::remove(record.c_str());
            Invocation inv;
            inv.executable = program;
            inv.argv = {"front-end", "-B" + dir, first, "x.o"};
            inv.env = {"PATH=/nonexistent", "FAKE_TOOL_RECORD=" + record};
            inv.cwd = root;
            // The harness fails the test when a child is left behind.
            Outcome outcome = front_end::run(inv);
            std::string tool = dir + (is_ar ? "/ar" : "/nm");
            EXPECT_EQ(front_end::exit_code(outcome), 1) << "raw status " << outcome.status;
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "Error running " + tool + ": execvp\n");
            EXPECT_FALSE(file_exists(record));

            // The same vector through the one-shot run, in this process.
            std::string plugin = dir + "/" + CONFIG_PLUGIN_NAME;
            std::string user_first = is_ar ? "-" + first : first;
            const char *argv[] = {tool.c_str(), "--plugin", plugin.c_str(), user_first.c_str(), "x.o", nullptr};
            int status = -12345;
            int err = 0;
            const char *message = pex_run_once(PEX_FINAL_STAGE | PEX_PATH_LOOKUP, tool.c_str(), argv,
                                               "vorn-test", nullptr, nullptr, &status, &err);
            EXPECT_STREQ(message, "execvp");
            EXPECT_EQ(err, c.error_number) << std::strerror(err);
            EXPECT_EQ(status, -12345) << "no status for a program that never ran";
            EXPECT_TRUE(no_child_left()) << "a child was left behind";
        }
    }
}

// The front-ends forbid the shell fallback: an empty tool would otherwise
// "succeed" having done nothing, and a program for another machine would be
// read as a script.
TEST_F(ExecFailureTest, ToolOfNoExecutableFormatIsNotRunByTheShell)
{
    struct Format {
        const char *name;
        std::string image;
    };
    const Format formats[] = {{"empty file", ""}, {"ELF program of another machine", foreign_elf_header()}};
    const std::string refused = "front-end: execvp: " + front_end::programs_strerror(ENOEXEC) + "\n";
    for (const Format &format : formats) {
        SCOPED_TRACE(format.name);
        run_shell("rm -rf '" + dir + "'");
        front_end::make_dirs(dir);
        write_file(dir + "/" + CONFIG_PLUGIN_NAME, "");
        for (const char *tool : {"/ar", "/nm"})
            write_file(dir + tool, format.image, 0755);
        // A system that hands such a file to an emulator of its own runs it:
        // an exec without lookup, which never falls back to the shell, tells.
        std::string ar = dir + "/ar";
        const char *probe_argv[] = {ar.c_str(), nullptr};
        int probe_status = 0;
        int probe_err = 0;
        const char *probe = pex_run_once(PEX_FINAL_STAGE, ar.c_str(), probe_argv, "vorn-test", nullptr, nullptr,
                                         &probe_status, &probe_err);
        if (probe == nullptr || probe_err != ENOEXEC)
            GTEST_SKIP() << "this system runs the " << format.name << " through a handler of its own";

        for (const char *program : {VORN_AR_PATH, VORN_NM_PATH}) {
            bool is_ar = program == std::string(VORN_AR_PATH);
            std::string tool = dir + (is_ar ? "/ar" : "/nm");
            for (bool traced : {false, true}) {
                SCOPED_TRACE(std::string(program) + (traced ? ", traced" : ""));
                Invocation inv;
                inv.executable = program;
                inv.argv = is_ar ? std::vector<std::string>{"front-end", "-B" + dir, "rcs", "lib.a", "x.o"}
                                 : std::vector<std::string>{"front-end", "-B" + dir, "x.o"};
                inv.env = {"PATH=/nonexistent"};
                if (traced)
                    inv.env.push_back("VORN_TRACE=1");
                inv.cwd = root;
                Outcome outcome = front_end::run(inv);
                EXPECT_EQ(front_end::exit_code(outcome), 1) << "raw status " << outcome.status;
                EXPECT_EQ(outcome.out, "");
                const std::string reported = "Error running " + tool + ": execvp\n";
                if (traced) {
                    EXPECT_TRUE(outcome.err.ends_with(reported + refused)) << outcome.err;
                } else {
                    EXPECT_EQ(outcome.err, reported);
                }
                EXPECT_FALSE(file_exists(root + "/lib.a"));
            }
        }
    }
}

}  // namespace
