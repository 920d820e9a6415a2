// SPDX-License-Identifier: BSD-2-Clause
// The front-end: finds the compiler suite's plug-in and the real tool, runs
// the tool with the plug-in in front of the user's arguments, and ends with
// the tool's exit status.
//
// The installation and PATH are worked out only when a lookup reaches them:
// a -B folder that holds both plug-in and tool needs neither.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/arguments.h"
#include "driver/fixed_text.h"
#include "driver/installation.h"
#include "driver/text_arena.h"
#include "driver/trace.h"
#include "lookup/prefix_list.h"
#include "pipeline/pipeline.h"
#include "pipeline/run_once.h"
#include "pipeline/signal_relay.h"
#include "support/environment.h"
#include "support/join.h"
#include "vorn_config.h"

#if !defined(WRAPPED_TOOL) || !defined(WRAPPER_NAME) || !defined(DASH_FIRST_ARGUMENT) || \
    !defined(TOOL_HAS_B_OPTION)
#error "the build gives each front-end its personality"
#endif

namespace {

// Every front-end prints this same line.
constexpr char USAGE[] = "Usage: vorn-ar [-B prefix] ar arguments ...\n";

// The tool's name along PATH.
constexpr auto PREFIXED_TOOL_NAME = fixed_join(CONFIG_TARGET, "-", WRAPPED_TOOL);

// The most a run keeps of its texts: one of each at its longest (a lookup
// that misses keeps nothing), so that the block never falls short of a
// text that fits its room.  Longer ones go to the heap.
constexpr size_t TEXTS_MOST = INSTALLATION_TEXTS_MOST
                              + 2 * FOUND_ROOM                 // plug-in and tool
                              + PATH_ROOM                      // the dashed first argument
                              + alignof(const char *) + VECTOR_ROOM * sizeof(const char *)
                              + sizeof "vorn-" + FOUND_ROOM;   // the pipeline's name

// Everything the run makes.  Nothing is freed before the process ends, and
// every block is held here, so that all of it stays reachable to the end.
// The texts' block comes last: a run writes only its first few hundred
// bytes.
struct FrontEnd {
    EditedArguments arguments;      // the vector without the "-B" option
    // The lists are searched in this order, each read where it lies.
    PrefixSpan search_prefix;       // the "-B" folder, when given
    bool has_search_prefix;
    Installation installation;      // located when a lookup first needs it
    bool installation_located;
    PrefixSpan path_span;
    int path_span_count;            // 0: PATH is unset; -1 until read
    OwnFile own_file;               // the tool is never this file
    const char *plugin_path;        // as handed to the tool
    const char *tool_path;
    size_t tool_path_length;
    const char *const *tool_args;
    TextArena texts;
    alignas(const char *) char text_block[TEXTS_MOST];
};

FrontEnd front_end;

// The first "-B" folder is searched before all others.  A tool with a -B of
// its own (nm's output format) keeps the first -B when its value names no
// folder.  The vector is read from here on without the option's elements.
void take_search_prefix_option(int argc, char **argv)
{
    PrefixOwnerTest owner_test = TOOL_HAS_B_OPTION ? names_existing_folder : nullptr;
    SearchPrefixOption option = find_search_prefix(argc, argv, owner_test);
    front_end.arguments = edited_arguments(argc, argv, option);
    switch (option.outcome) {
    case SearchPrefix::absent:
    case SearchPrefix::tools_own:
        return;
    case SearchPrefix::missing_value:
        fputs(USAGE, stderr);
        exit(1);
    case SearchPrefix::taken: {
        // Measured once for both lookups.
        size_t length = strlen(option.value);
        front_end.has_search_prefix = true;
        front_end.search_prefix = {option.value,
                                   search_prefix_needs_slash(option.value, length) ? PrefixSpanKind::with_slash
                                                                                   : PrefixSpanKind::as_given,
                                   length};
        return;
    }
    }
}

// The installation's two entries, worked out the first time.
const PrefixSpan *installation_spans()
{
    if (!front_end.installation_located) {
        front_end.installation_located = true;
        // The first argument as the program was started, the option
        // still in it: argv[argc] is null when there is none.
        locate_installation(&front_end.installation, front_end.arguments.argv[0], &front_end.texts);
    }
    return front_end.installation.spans;
}

// PATH's entries, read the first time; no PATH makes an empty list.
int path_span_count()
{
    if (front_end.path_span_count < 0) {
        front_end.path_span_count = 0;
        if (const char *path_value = environment_value("PATH")) {
            trace_prefixes_of_string(path_value);
            front_end.path_span = {path_value, PrefixSpanKind::pieces};
            front_end.path_span_count = 1;
        }
    }
    return front_end.path_span_count;
}

// A lookup along count spans, its result built in room opened after the
// run's kept texts, behind two bytes for "./" (see keep_found).
char *find_along(const PrefixSpan *spans, int count, const char *name, int mode, size_t *length,
                 const LookupSkip *skip = nullptr)
{
    char *room = arena_open(&front_end.texts, FOUND_ROOM);
    char *found = find_in_spans(spans, count, name, mode, room + 2, FOUND_ROOM - 2, length, skip);
    if (found == nullptr)
        arena_close(&front_end.texts);
    return found;
}

char *find_in_search_prefix(const char *name, int mode, size_t *length, const LookupSkip *skip = nullptr)
{
    return front_end.has_search_prefix ? find_along(&front_end.search_prefix, 1, name, mode, length, skip)
                                       : nullptr;
}

// Keeps what a lookup found.  A path found in the working directory
// through an empty or one-character prefix has no '/' ("ar",
// "xlibweft.so"), and both execvp and the tool's plug-in loader would
// search for such a name elsewhere: "./" keeps it naming the file that was
// found, written in the two bytes find_along left in front of it.
// *length is found's length, and becomes the path's.
const char *keep_found(char *found, size_t *length)
{
    if (strchr(found, '/') != nullptr)
        return arena_keep(&front_end.texts, found, *length);
    // Such a path is a prefix of one character and a configured name, and
    // always fits its room; a longer one would lie elsewhere.
    if (*length + 2 >= FOUND_ROOM) {
        arena_close(&front_end.texts);
        *length += 2;
        return join_strings("./", found);
    }
    *length += 2;
    found -= 2;
    found[0] = '.';
    found[1] = '/';
    return arena_keep(&front_end.texts, found, *length);
}

// The name the driver's messages begin with.  An exec with no arguments at
// all reaches the program here as a single empty name.
const char *invoked_name(int argc, const char *first)
{
    return argc > 0 && first[0] != '\0' ? first : WRAPPER_NAME;
}

const char *invoked_name()
{
    const EditedArguments &args = front_end.arguments;
    return invoked_name(args.argc, args.argc > 0 ? edited_argument(args, 0) : nullptr);
}

void find_plugin()
{
    size_t length = 0;
    char *found = find_in_search_prefix(CONFIG_PLUGIN_NAME, R_OK, &length);
    if (found == nullptr) {
        const PrefixSpan *installation = installation_spans();
        found = find_along(installation, 2, CONFIG_PLUGIN_NAME, R_OK, &length);
    }
    if (found == nullptr) {
        fprintf(stderr, "%s: Cannot find plugin '%s'\n", invoked_name(), CONFIG_PLUGIN_NAME);
        exit(1);
    }
    front_end.plugin_path = keep_found(found, &length);
}

// The bare tool name in the installation, else the target-prefixed name
// along PATH: a plain "ar" on PATH belongs to the host, not to the suite.
// The front-end itself is never taken, under either name.
void find_tool()
{
    const LookupSkip not_itself = {is_own_file, &front_end.own_file};
    size_t length = 0;
    char *found = find_in_search_prefix(WRAPPED_TOOL, X_OK, &length, &not_itself);
    if (found == nullptr) {
        const PrefixSpan *installation = installation_spans();
        found = find_along(installation, 2, WRAPPED_TOOL, X_OK, &length, &not_itself);
    }
    if (found == nullptr)
        found = find_in_search_prefix(PREFIXED_TOOL_NAME.text, X_OK, &length, &not_itself);
    if (found == nullptr) {
        int count = path_span_count();
        found = find_along(&front_end.path_span, count, PREFIXED_TOOL_NAME.text, X_OK, &length, &not_itself);
    }
    if (found == nullptr) {
        fprintf(stderr, "%s: Cannot find binary '%s'\n", invoked_name(), PREFIXED_TOOL_NAME.text);
        exit(1);
    }
    front_end.tool_path = keep_found(found, &length);
    front_end.tool_path_length = length;
}

// The tool's vector, made once from the vector as given, the option's
// elements left out and the archiver's dash put in on the way.
void make_tool_arguments()
{
    const EditedArguments &args = front_end.arguments;
    const char *first = args.argc >= 2 ? edited_argument(args, 1) : nullptr;
    if (DASH_FIRST_ARGUMENT && first != nullptr) {
        char *room = arena_open(&front_end.texts, PATH_ROOM);
        first = dashed_first_argument(first, room, PATH_ROOM);
        first = arena_keep(&front_end.texts, first, strlen(first));
    }
    const char **vector = arena_vector(&front_end.texts, static_cast<size_t>(args.argc) + 4);
    fill_tool_arguments(vector, front_end.tool_path, front_end.plugin_path, args, first);
    front_end.tool_args = vector;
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

// A stopped or continued status cannot come from a relayed run, which
// stops the front-end with its tool; the mapping keeps them for what it
// may be handed.
int exit_code_for(const char *tool_path, int status, const SignalRelay &relay)
{
    if (status == 0)
        return 0;
    if (WIFSTOPPED(status) || WIFCONTINUED(status))
        return 1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    int signal_number = WTERMSIG(status);
    if (relay_received(&relay, signal_number))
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
    constexpr size_t name_room = sizeof "vorn-" + FOUND_ROOM;
    char *room = arena_open(&front_end.texts, name_room);
    const char *pipeline_name = arena_keep(
        &front_end.texts, join_literal_bounded(room, name_room, "vorn-", tool_path, front_end.tool_path_length),
        sizeof "vorn-" - 1 + front_end.tool_path_length);
    // The front-end has no signal handlers; the tool must not outlive it,
    // gets the signals a process sends the front-end, stops and goes on
    // with it, and is a program, never a script for the shell.
    int flags = PEX_FINAL_STAGE | PEX_PATH_LOOKUP | PEX_END_WITH_CALLER | PEX_NO_SIGNAL_HANDLERS |
                PEX_RELAY_SIGNALS | PEX_NO_SHELL_FALLBACK | take_back_sigchld();
    trace_command_line(front_end.tool_args);
    int status = 0;
    int err = 0;
    SignalRelay relay;
    const char *message =
        pex_run_once(flags, tool_path, front_end.tool_args, pipeline_name, nullptr, nullptr, &status, &err, &relay);
    if (message != nullptr) {
        fprintf(stderr, "Error running %s: %s\n", tool_path, message);
        trace_run_failure(message, err);
        return 1;
    }
    return exit_code_for(tool_path, status, relay);
}

}  // namespace

int main(int argc, char **argv)
{
    front_end.texts = {front_end.text_block, sizeof front_end.text_block, 0, false};
    front_end.path_span_count = -1;
    start_trace(invoked_name(argc, argv[0]));
    take_search_prefix_option(argc, argv);
    find_plugin();
    find_tool();
    make_tool_arguments();
    return run_tool();
}
