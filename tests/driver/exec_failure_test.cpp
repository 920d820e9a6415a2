// SPDX-License-Identifier: BSD-2-Clause
// Tools that pass the lookup but that the system refuses to start, each for
// its own reason: the front-end reports "Error running <tool>: execvp" with
// status 1 and leaves no child behind; the one-shot run under it gives the
// error number of the refused exec.  A tool of no executable format is
// refused too, rather than handed to the shell as a script.

#include <cerrno>
#include <cstring>
#include <elf.h>
#if __has_include(<linux/binfmts.h>)
#include <linux/binfmts.h>
#endif
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/emulator.h"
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

// Linux's exec limit of one argument, its terminating NUL included: 32
// pages.
std::size_t max_argument()
{
    return 32 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Where the program interpreter's name lies in an ELF image of either
// class, read from its PT_INTERP entry: the offset and the length without
// the NUL; npos when the image names none.
template <typename Header, typename ProgramHeader>
std::pair<std::size_t, std::size_t> interpreter_in(const std::string &image)
{
    constexpr std::size_t none = std::string::npos;
    Header header;
    if (image.size() < sizeof header)
        return {none, 0};
    std::memcpy(&header, image.data(), sizeof header);
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ProgramHeader entry;
        const std::size_t at = header.e_phoff + i * header.e_phentsize;
        if (at + sizeof entry > image.size())
            break;
        std::memcpy(&entry, image.data() + at, sizeof entry);
        if (entry.p_type == PT_INTERP && entry.p_filesz > 1 && entry.p_offset + entry.p_filesz <= image.size())
            return {entry.p_offset, entry.p_filesz - 1};
    }
    return {none, 0};
}

// A copy of the fake tool whose program interpreter (the dynamic loader)
// names a file that does not exist: a name of the same length, so that
// nothing else in the image moves.
void write_tool_without_loader(const std::string &path)
{
    std::string image = read_file(FAKE_TOOL_PATH);
    auto [at, length] = image.size() > EI_CLASS && image[EI_CLASS] == ELFCLASS32
                            ? interpreter_in<Elf32_Ehdr, Elf32_Phdr>(image)
                            : interpreter_in<Elf64_Ehdr, Elf64_Phdr>(image);
    ASSERT_NE(at, std::string::npos) << "no loader named in " << FAKE_TOOL_PATH;
    std::string missing = "/nonexistent/loader";
    missing.resize(length, 'x');
    image.replace(at, length, missing);
    write_file(path, image, 0755);
}

// The 64-byte header of an ELF program for a machine other than this one,
// in this machine's byte order, and nothing after it.  The machine, IA-64,
// is one that no user-mode emulator runs: a system that hands the programs
// of other machines to one, as binfmt_misc hands them to qemu-user, still
// has no handler for it.
std::string foreign_elf_header()
{
    Elf64_Ehdr header = {};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_machine = EM_IA_64;
    header.e_type = ET_EXEC;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    return std::string(reinterpret_cast<const char *>(&header), sizeof header);
}
static_assert(sizeof(Elf64_Ehdr) == 64);

enum Fault { INTERPRETER_MISSING, INTERPRETER_FOLDER_MISSING, LOADER_MISSING, INTERPRETER_IS_DIRECTORY, INTERPRETER_NOT_EXECUTABLE,
             INTERPRETER_LOOPS, INTERPRETER_NAME_TOO_LONG, ARGUMENT_TOO_LONG };

struct Case {
    const char *name;
    Fault fault;
    int error_number;
    bool nm_too;  // the argument that is too long exists only in vorn-ar
};

// Refused by the kernel itself, for the interpreter that a script names.
const Case interpreter_cases[] = {
    {"interpreter missing", INTERPRETER_MISSING, ENOENT, true},
    {"interpreter's folder missing", INTERPRETER_FOLDER_MISSING, ENOENT, true},
    {"interpreter is a folder", INTERPRETER_IS_DIRECTORY, EACCES, true},
    {"interpreter lacks execute bits", INTERPRETER_NOT_EXECUTABLE, EACCES, true},
    {"interpreter is a symbolic link loop", INTERPRETER_LOOPS, ELOOP, true},
    {"interpreter's name too long", INTERPRETER_NAME_TOO_LONG, ENAMETOOLONG, true},
};
const Case loader_case = {"dynamic loader missing", LOADER_MISSING, ENOENT, true};
const Case argument_case = {"dashed key letters too long for exec", ARGUMENT_TOO_LONG, E2BIG, false};

class ExecFailureTest : public front_end::FrontEndTest {
protected:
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
        case INTERPRETER_FOLDER_MISSING:
            interpreter = "/nonexistent/interpreter";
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
            return std::string(max_argument() - 1, 'r');
        }
        for (const char *tool : {"/ar", "/nm"})
            write_file(dir + tool, "#!" + interpreter + "\n", 0755);
        return "t";
    }

    // Both front-ends report the case's refused exec; the one-shot run of the
    // same vector gives its error number.
    void expect_reported(const Case &c)
    {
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
};

TEST_F(ExecFailureTest, ReportedWithTheFailedCall)
{
    for (const Case &c : interpreter_cases)
        expect_reported(c);
}

TEST_F(ExecFailureTest, MissingLoaderReportedWithTheFailedCall)
{
    SKIP_UNDER_EMULATOR("the kernel starts the emulator in place of a program whose loader is missing, so the "
                        "exec succeeds and the emulator reports the missing loader itself");
    expect_reported(loader_case);
}

TEST_F(ExecFailureTest, ArgumentTooLongReportedWithTheFailedCall)
{
#if !defined(MAX_ARG_STRLEN)
    GTEST_SKIP() << "no exec limit of one argument: not on this platform";
#endif
    expect_reported(argument_case);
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
