// The front-end: finds the compiler suite's plug-in and the real tool, runs
// the tool with the plug-in in front of the user's arguments, and ends with
// the tool's exit status.
//
// Everything made here lives until the process ends; nothing is freed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/arguments.h"
#include "lookup/prefix_list.h"
#include "lookup/relocate.h"
#include "pipeline/pipeline.h"
#include "pipeline/run_once.h"
#include "support/alloc.h"
#include "support/join.h"
#include "vorn_config.h"

#if !defined(WRAPPED_TOOL) || !defined(WRAPPER_NAME) || !defined(DASH_FIRST_ARGUMENT)
#error "the build gives each front-end its personality"
#endif

namespace {

// Every front-end prints this same line.
constexpr char USAGE[] = "Usage: vorn-ar [-B prefix] ar arguments ...\n";

PrefixList install_prefixes;
PrefixList path_prefixes;

struct InstallDirs {
    const char *libdir;
    const char *libexecdir;
};

// The configured directories, or where they now lie relative to the
// program when the installation was moved as a whole.
InstallDirs locate_install_dirs(const char *invoked_as)
{
    const char *exec_prefix = std::getenv("VORN_EXEC_PREFIX");
    const char *program_path = exec_prefix != nullptr ? join_strings(exec_prefix, WRAPPER_NAME) : invoked_as;
    const char *libdir = relocate_prefix(program_path, CONFIG_BINDIR, CONFIG_LIBDIR);
    const char *libexecdir = relocate_prefix(program_path, CONFIG_BINDIR, CONFIG_LIBEXECDIR);
    return {libdir != nullptr ? libdir : CONFIG_LIBDIR, libexecdir != nullptr ? libexecdir : CONFIG_LIBEXECDIR};
}

void build_search_lists(const InstallDirs &dirs)
{
    prefixes_from_string(join_strings(dirs.libdir, CONFIG_TARGET, "/", CONFIG_VERSION, "/",
                                      CONFIG_TOOLDIR_UP, CONFIG_TARGET, "/", "bin"),
                         &install_prefixes);
    prefixes_from_string(join_strings(dirs.libexecdir, CONFIG_TARGET, "/", CONFIG_VERSION, "/"),
                         &install_prefixes);
    prefixes_from_env("PATH", &path_prefixes);
}

// The first "-B" folder goes in front of both lists.
void take_search_prefix_option(int *argc, char **argv)
{
    const char *prefix = nullptr;
    switch (take_search_prefix(argc, argv, &prefix)) {
    case SearchPrefix::absent:
        return;
    case SearchPrefix::missing_value:
        std::fputs(USAGE, stderr);
        std::exit(1);
    case SearchPrefix::taken:
        prefix_list_prepend(&path_prefixes, prefix);
        prefix_list_prepend(&install_prefixes, prefix);
        return;
    }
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
    return std::strchr(found, '/') != nullptr ? found : join_strings("./", found);
}

const char *find_plugin(int argc, char **argv)
{
    char *plugin = find_in_prefixes(&install_prefixes, CONFIG_PLUGIN_NAME, R_OK);
    if (plugin == nullptr) {
        std::fprintf(stderr, "%s: Cannot find plugin '%s'\n", invoked_name(argc, argv), CONFIG_PLUGIN_NAME);
        std::exit(1);
    }
    return as_found_path(plugin);
}

// The bare tool name in the installation, else the target-prefixed name
// along PATH: a plain "ar" on PATH belongs to the host, not to the suite.
const char *find_tool(int argc, char **argv)
{
    char *tool = find_in_prefixes(&install_prefixes, WRAPPED_TOOL, X_OK);
    if (tool != nullptr)
        return as_found_path(tool);
    const char *prefixed_name = join_strings(CONFIG_TARGET, "-", WRAPPED_TOOL);
    tool = find_in_prefixes(&path_prefixes, prefixed_name, X_OK);
    if (tool == nullptr) {
        std::fprintf(stderr, "%s: Cannot find binary '%s'\n", invoked_name(argc, argv), prefixed_name);
        std::exit(1);
    }
    return as_found_path(tool);
}

int exit_code_for(const char *tool, int status)
{
    if (status == 0)
        return 0;
    if (WIFSTOPPED(status) || WIFCONTINUED(status))
        return 1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    int signal_number = WTERMSIG(status);
    std::fprintf(stderr, "%s terminated with signal %d [%s]%s\n", tool, signal_number,
                 strsignal(signal_number), WCOREDUMP(status) ? ", core dumped" : "");
    return 1;
}

int run_tool(const char *tool, const char *const *args)
{
    int status = 0;
    int err = 0;
    const char *message = pex_run_once(PEX_FINAL_STAGE | PEX_PATH_LOOKUP, tool, args,
                                       join_strings("vorn-", tool), nullptr, nullptr, &status, &err);
    if (message != nullptr) {
        std::fprintf(stderr, "Error running %s: %s\n", tool, message);
        return 1;
    }
    return exit_code_for(tool, status);
}

}  // namespace

int main(int argc, char **argv)
{
    build_search_lists(locate_install_dirs(argv[0]));
    take_search_prefix_option(&argc, argv);
    const char *plugin = find_plugin(argc, argv);
    const char *tool = find_tool(argc, argv);
    if (DASH_FIRST_ARGUMENT)
        add_dash_to_first_argument(argc, argv);
    return run_tool(tool, tool_arguments(tool, plugin, argc, argv));
}
