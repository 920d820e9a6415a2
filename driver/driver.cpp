// SPDX-License-Identifier: BSD-2-Clause
// The front-end: finds the compiler suite's plug-in and the real tool, runs
// the tool with the plug-in in front of the user's arguments, and ends with
// the tool's exit status.
//
// The installation folders and PATH are worked out only when a lookup
// reaches them: a -B folder that holds both plug-in and tool needs neither.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/arguments.h"
#include "driver/trace.h"
#include "lookup/prefix_list.h"
#include "lookup/relocate.h"
#include "pipeline/pipeline.h"
#include "pipeline/run_once.h"
#include "pipeline/signal_relay.h"
#include "support/alloc.h"
#include "support/error_text.h"
#include "support/join.h"
#include "vorn_config.h"

#if !defined(WRAPPED_TOOL) || !defined(WRAPPER_NAME) || !defined(DASH_FIRST_ARGUMENT) || \
    !defined(TOOL_HAS_B_OPTION)
#error "the build gives each front-end its personality"
#endif

namespace {

// Every front-end prints this same line.
constexpr char USAGE[] = "Usage: vorn-ar [-B prefix] ar arguments ...\n";

// Everything the run makes.  Nothing is freed before the process ends, and
// every block is held here, so that all of it stays reachable to the end.
struct FrontEnd {
    const char *invoked_as;         // argv[0] as the program was started
    const char *program_path;       // from VORN_EXEC_PREFIX or the first argument
    char *program_file;             // what that path names, links resolved
    char *recorded_program_file;    // the platform's record, when needed
    const char *libdir;             // relocated, or null for the configured one
    const char *libexecdir;
    const char *tool_dir_entry;     // the installation's two search entries
    const char *libexec_entry;
    // The lists are searched in this order.  The installation's and PATH's
    // are filled when a lookup first needs them.
    PrefixList search_prefixes;     // the "-B" folder, when given
    PrefixList install_prefixes;
    PrefixList path_prefixes;
    bool install_prefixes_filled;
    bool path_prefixes_filled;
    const char *search_prefix;
    char *found_plugin;             // as the lookup returned them
    char *found_tool;
    const char *plugin_path;        // as handed to the tool
    const char *tool_path;
    const char *prefixed_tool_name;
    const char *const *tool_args;
    const char *pipeline_name;
};

FrontEnd front_end;

// Whether path names an existing file, links followed.
bool names_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// The program's own file, absolute and with its links resolved, or null.
// A path that still depends on the working directory is never used: an
// argv[0] that names no file (as a launcher or "exec -a" may give), or a
// bare name that PATH does not hold, would make the installation whatever
// surrounds the working directory.  An absolute path that names no file
// says nothing of where the program lies either.  The platform's record of
// the running program takes the place of both.
const char *locate_program_file()
{
    const char *exec_prefix = getenv("VORN_EXEC_PREFIX");
    front_end.program_path =
        exec_prefix != nullptr ? join_strings(exec_prefix, WRAPPER_NAME) : front_end.invoked_as;
    bool found_along_path = false;
    if (front_end.program_path != nullptr)
        front_end.program_file = find_program_file(front_end.program_path, 1, &found_along_path);
    const char *file = front_end.program_file;
    bool bare_name = file == nullptr || strchr(front_end.program_path, '/') == nullptr;
    if (file != nullptr && file[0] == '/' && (found_along_path || !bare_name) && names_file(file)) {
        trace_program_file(file, found_along_path   ? ProgramFileSource::path_search
                                 : exec_prefix != nullptr ? ProgramFileSource::exec_prefix
                                                          : ProgramFileSource::first_argument);
        return file;
    }
    front_end.recorded_program_file = running_program_file();
    trace_unusable_program_path(front_end.program_path);
    if (front_end.recorded_program_file != nullptr)
        trace_program_file(front_end.recorded_program_file, ProgramFileSource::platform_record);
    return front_end.recorded_program_file;
}

// The configured directories, or where they now lie relative to the
// program when the installation was moved as a whole.  The program's file
// is resolved once, for both.
void locate_install_dirs()
{
    if (const char *program_file = locate_program_file()) {
        front_end.libdir = relocate_prefix_keep_links(program_file, CONFIG_BINDIR, CONFIG_LIBDIR);
        front_end.libexecdir = relocate_prefix_keep_links(program_file, CONFIG_BINDIR, CONFIG_LIBEXECDIR);
    }
    trace_install_dir("library", front_end.libdir, CONFIG_LIBDIR);
    trace_install_dir("libexec", front_end.libexecdir, CONFIG_LIBEXECDIR);
}

const PrefixList *installation_prefixes()
{
    if (front_end.install_prefixes_filled)
        return &front_end.install_prefixes;
    front_end.install_prefixes_filled = true;
    locate_install_dirs();
    const char *libdir = front_end.libdir != nullptr ? front_end.libdir : CONFIG_LIBDIR;
    const char *libexecdir = front_end.libexecdir != nullptr ? front_end.libexecdir : CONFIG_LIBEXECDIR;
    front_end.tool_dir_entry = join_strings(libdir, CONFIG_TARGET, "/", CONFIG_VERSION, "/",
                                            CONFIG_TOOLDIR_UP, CONFIG_TARGET, "/", "bin");
    front_end.libexec_entry = join_strings(libexecdir, CONFIG_TARGET, "/", CONFIG_VERSION, "/");
    prefixes_from_string(front_end.tool_dir_entry, &front_end.install_prefixes);
    prefixes_from_string(front_end.libexec_entry, &front_end.install_prefixes);
    return &front_end.install_prefixes;
}

const PrefixList *path_prefix_list()
{
    if (!front_end.path_prefixes_filled) {
        front_end.path_prefixes_filled = true;
        prefixes_from_env("PATH", &front_end.path_prefixes);
    }
    return &front_end.path_prefixes;
}

// The first "-B" folder is searched before all others.  A tool with a -B of
// its own (nm's output format) keeps the first -B when its value names no
// folder.
void take_search_prefix_option(int *argc, char **argv)
{
    PrefixOwnerTest owner_test = TOOL_HAS_B_OPTION ? names_existing_folder : nullptr;
    switch (take_search_prefix(argc, argv, &front_end.search_prefix, owner_test)) {
    case SearchPrefix::absent:
    case SearchPrefix::tools_own:
        return;
    case SearchPrefix::missing_value:
        fputs(USAGE, stderr);
        exit(1);
    case SearchPrefix::taken:
        prefix_list_prepend(&front_end.search_prefixes, front_end.search_prefix);
        return;
    }
}

char *find_in_search_prefix(const char *name, int mode)
{
    return front_end.search_prefix != nullptr ? find_in_prefixes(&front_end.search_prefixes, name, mode)
                                              : nullptr;
}

// The name the driver's messages begin with.  An exec with no arguments at
// all reaches the program here as a single empty name.
const char *invoked_name(int argc, char **argv)
{
    return argc > 0 && argv[0][0] != '\0' ? argv[0] : WRAPPER_NAME;
}

// A path found in the working directory through an empty or one-character
// prefix has no '/' ("ar", "xlibweft.so"), and both execvp and the tool's
// plug-in loader would search for such a name elsewhere.  "./" keeps it
// naming the file that was found.
const char *as_found_path(const char *found)
{
    return strchr(found, '/') != nullptr ? found : join_strings("./", found);
}

void find_plugin(int argc, char **argv)
{
    char *found = find_in_search_prefix(CONFIG_PLUGIN_NAME, R_OK);
    if (found == nullptr)
        found = find_in_prefixes(installation_prefixes(), CONFIG_PLUGIN_NAME, R_OK);
    if (found == nullptr) {
        fprintf(stderr, "%s: Cannot find plugin '%s'\n", invoked_name(argc, argv), CONFIG_PLUGIN_NAME);
        exit(1);
    }
    front_end.found_plugin = found;
    front_end.plugin_path = as_found_path(found);
}

// The bare tool name in the installation, else the target-prefixed name
// along PATH: a plain "ar" on PATH belongs to the host, not to the suite.
void find_tool(int argc, char **argv)
{
    char *found = find_in_search_prefix(WRAPPED_TOOL, X_OK);
    if (found == nullptr)
        found = find_in_prefixes(installation_prefixes(), WRAPPED_TOOL, X_OK);
    if (found == nullptr) {
        front_end.prefixed_tool_name = join_strings(CONFIG_TARGET, "-", WRAPPED_TOOL);
        found = find_in_search_prefix(front_end.prefixed_tool_name, X_OK);
        if (found == nullptr)
            found = find_in_prefixes(path_prefix_list(), front_end.prefixed_tool_name, X_OK);
    }
    if (found == nullptr) {
        fprintf(stderr, "%s: Cannot find binary '%s'\n", invoked_name(argc, argv),
                     front_end.prefixed_tool_name);
        exit(1);
    }
    front_end.found_tool = found;
    front_end.tool_path = as_found_path(found);
}

// The tool was ended by a signal that reached the front-end too, sent to it
// alone and relayed, or sent by the terminal to both: the front-end ends
// the same way, so that a shell or make sees the interrupted command it
// would have seen had it run the tool itself.  It leaves no core of its own.
void end_by_signal(int signal_number)
{
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
}

int exit_code_for(const char *tool_path, int status)
{
    if (status == 0)
        return 0;
    if (WIFSTOPPED(status) || WIFCONTINUED(status))
        return 1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    int signal_number = WTERMSIG(status);
    if (relay_received(signal_number))
        end_by_signal(signal_number);
    fprintf(stderr, "%s terminated with signal %d [%s]%s\n", tool_path, signal_number,
                 strsignal(signal_number), WCOREDUMP(status) ? ", core dumped" : "");
    return 1;
}

// A caller that ignores SIGCHLD hands that on across exec, and with it the
// kernel reaps the tool unasked, so the wait for it would fail.  The wait
// gets the default disposition back, and the tool the caller's setting.
int take_back_sigchld()
{
    struct sigaction action;
    if (sigaction(SIGCHLD, nullptr, &action) != 0 || action.sa_handler != SIG_IGN)
        return 0;
    action.sa_handler = SIG_DFL;
    if (sigaction(SIGCHLD, &action, nullptr) != 0)
        return 0;
    return PEX_IGNORE_SIGCHLD;
}

int run_tool()
{
    const char *tool_path = front_end.tool_path;
    front_end.pipeline_name = join_strings("vorn-", tool_path);
    // The front-end has no signal handlers while the tool starts; the tool
    // must not outlive it, gets the signals a process sends the front-end,
    // and is a program, never a script for the shell.
    int flags = PEX_FINAL_STAGE | PEX_PATH_LOOKUP | PEX_END_WITH_CALLER | PEX_NO_SIGNAL_HANDLERS |
                PEX_RELAY_SIGNALS | PEX_NO_SHELL_FALLBACK | take_back_sigchld();
    trace_command_line(front_end.tool_args);
    int status = 0;
    int err = 0;
    const char *message = pex_run_once(flags, tool_path, front_end.tool_args, front_end.pipeline_name,
                                       nullptr, nullptr, &status, &err);
    if (message != nullptr) {
        fprintf(stderr, "Error running %s: %s\n", tool_path, message);
        trace_run_failure(message, err);
        return 1;
    }
    return exit_code_for(tool_path, status);
}

}  // namespace

int main(int argc, char **argv)
{
    front_end.invoked_as = argv[0];
    start_trace(invoked_name(argc, argv));
    take_search_prefix_option(&argc, argv);
    find_plugin(argc, argv);
    find_tool(argc, argv);
    if (DASH_FIRST_ARGUMENT)
        add_dash_to_first_argument(argc, argv);
    front_end.tool_args = tool_arguments(front_end.tool_path, front_end.plugin_path, argc, argv);
    return run_tool();
}
