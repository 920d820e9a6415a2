// SPDX-License-Identifier: BSD-2-Clause
// The front-end: finds the compiler suite's plug-in and the real tool, runs
// the tool with the plug-in in front of the user's arguments, and ends with
// the tool's exit status.
//
// The installation folders and PATH are worked out only when a lookup
// reaches them: a -B folder that holds both plug-in and tool needs neither.

#include <limits.h>
#include <stdint.h>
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

// What a run builds fits these; the never-fail allocator takes what does
// not.
constexpr size_t PATH_ROOM = PATH_MAX;
constexpr size_t FOLDER_ROOM = 2 * PATH_MAX;  // a relocated folder gains "../" for each bin folder
constexpr int VECTOR_ROOM = 16384;  // the tool's vector, in pointers

// Text that the configuration fixes, joined when the program is built.
template <size_t Size>
struct FixedText {
    char text[Size];
};

template <size_t... Sizes>
constexpr FixedText<(Sizes + ...) - sizeof...(Sizes) + 1> fixed_join(const char (&...parts)[Sizes])
{
    FixedText<(Sizes + ...) - sizeof...(Sizes) + 1> joined = {};
    size_t at = 0;
    auto append = [&](const char *part) {
        for (; *part != '\0'; ++part)
            joined.text[at++] = *part;
    };
    (append(parts), ...);
    return joined;
}

// What the installation's two entries add to its folders, and the tool's
// name along PATH.
constexpr auto TOOL_DIR_TAIL =
    fixed_join(CONFIG_TARGET, "/", CONFIG_VERSION, "/", CONFIG_TOOLDIR_UP, CONFIG_TARGET, "/", "bin");
constexpr auto LIBEXEC_TAIL = fixed_join(CONFIG_TARGET, "/", CONFIG_VERSION, "/");
constexpr auto PREFIXED_TOOL_NAME = fixed_join(CONFIG_TARGET, "-", WRAPPED_TOOL);

// A lookup's result, with room for "./" in front of it.
constexpr size_t FOUND_ROOM = PATH_ROOM + 2;

// The rooms of one run, each of the size that its text may take at most,
// in the order they are taken.  A run keeps one text in each at most (a
// lookup that misses takes its room again for the next), so that the block
// below, which holds them all at their full sizes, never falls short.
constexpr size_t ROOMS_SIZE = PATH_ROOM                                  // VORN_EXEC_PREFIX's program
                              + PATH_ROOM                                // the program along PATH
                              + PATH_ROOM                                // the program's own file
                              + 2 * FOLDER_ROOM                          // the relocated folders
                              + FOLDER_ROOM + sizeof TOOL_DIR_TAIL.text  // the installation's entries
                              + FOLDER_ROOM + sizeof LIBEXEC_TAIL.text
                              + 2 * FOUND_ROOM                           // plug-in and tool
                              + PATH_ROOM                                // the dashed first argument
                              + alignof(const char *) + VECTOR_ROOM * sizeof(const char *)
                              + sizeof "vorn-" + FOUND_ROOM;             // the pipeline's name

// What a run writes lies end to end in one block of static storage, each
// text in a room taken where the last kept one ends.  A page of static
// storage is made when it is first written, which costs a start about as
// much as a dozen system calls: a run's few hundred bytes touch a page or
// two of the block, where a room apiece would touch a page each.
//
// Where the compiler can make it a common symbol, the linker puts it after
// all other static storage, the C library's included: its first bytes then
// share the page of the C library's own variables, which every start writes
// anyway, and a run of the usual lengths makes no page of its own.
}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((common))
#endif
alignas(const char *) char vorn_rooms[ROOMS_SIZE];

namespace {

char *const rooms = vorn_rooms;

// Everything the run makes.  Nothing is freed before the process ends, and
// every block is held here, so that all of it stays reachable to the end.
struct FrontEnd {
    const char *invoked_as;         // argv[0] as the program was started
    const char *program_path;       // from VORN_EXEC_PREFIX or the first argument
    const char *libdir;             // relocated, or null for the configured one
    const char *libexecdir;
    size_t libdir_length;           // of the relocated folders
    size_t libexecdir_length;
    const char *tool_dir_entry;     // the installation's two search entries
    const char *libexec_entry;
    EditedArguments arguments;      // the vector without the "-B" option
    // The lists are searched in this order, each read where it lies.  The
    // installation's and PATH's are made when a lookup first needs them.
    PrefixSpan search_prefix;       // the "-B" folder, when given
    PrefixSpan install_spans[2];
    PrefixSpan path_span;
    int path_span_count;
    bool install_spans_made;
    bool path_span_made;
    bool has_search_prefix;
    const char *plugin_path;        // as handed to the tool
    const char *tool_path;
    size_t tool_path_length;
    const char *prefixed_tool_name;
    const char *const *tool_args;
    const char *pipeline_name;
    size_t rooms_kept;              // the bytes of rooms that hold kept texts
    // The front-end's own file, learnt at the first tool candidate that
    // passes every other check.
    enum class OwnFile { unknown, known, unknowable } own_file;
    dev_t own_device;
    ino_t own_inode;
};

FrontEnd front_end;

// Room for size bytes after the kept texts.  What is written there stays
// only once kept.  The block's size leaves the allocation to a room that a
// later change forgot to count.
__attribute__((always_inline)) inline char *take_room(size_t size)
{
    if (size > ROOMS_SIZE - front_end.rooms_kept)
        return static_cast<char *>(malloc_or_die(size));
    return rooms + front_end.rooms_kept;
}

// How far into the room last taken text begins: no less than the room's
// free size when text lies elsewhere.
__attribute__((always_inline)) inline size_t offset_in_room(const char *text)
{
    return reinterpret_cast<uintptr_t>(text) - reinterpret_cast<uintptr_t>(rooms + front_end.rooms_kept);
}

// Keeps text, of length bytes, when it was written in the room last taken,
// with its terminating null; a text elsewhere is left where it is.
__attribute__((always_inline)) inline const char *keep_measured(const char *text, size_t length)
{
    size_t at = offset_in_room(text);
    if (at < ROOMS_SIZE - front_end.rooms_kept)
        front_end.rooms_kept += at + length + 1;
    return text;
}

// keep_measured for a text whose length the caller was not told.
const char *keep(const char *text)
{
    return offset_in_room(text) < ROOMS_SIZE - front_end.rooms_kept ? keep_measured(text, strlen(text)) : text;
}

// Whether path names an existing file, links followed.
bool names_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// The program's own file, absolute and with its links resolved, or null.
// An absolute path joined from VORN_EXEC_PREFIX is the caller's word for
// where the installation lies, and is used whether or not a file is there.
// Any other path that still depends on the working directory is never
// used: an argv[0] that names no file (as a launcher or "exec -a" may
// give), or a bare name that PATH does not hold, would make the
// installation whatever surrounds the working directory; and an absolute
// argv[0] that names no file says nothing of where the program lies.  The
// platform's record of the running program takes the place of those.
const char *locate_program_file()
{
    const char *exec_prefix = environment_value("VORN_EXEC_PREFIX");
    front_end.program_path = exec_prefix != nullptr
                                 ? keep(join_bounded(take_room(PATH_ROOM), PATH_ROOM, exec_prefix, WRAPPER_NAME))
                                 : front_end.invoked_as;
    const char *program_path = front_end.program_path;
    bool found_along_path = false;
    const char *file = nullptr;
    bool resolved = false;
    if (program_path != nullptr) {
        const char *path_value = environment_value("PATH");
        const char *candidate = program_path;
        if (strchr(program_path, '/') == nullptr && path_value != nullptr) {
            const char *found = find_along_path(path_value, program_path, take_room(PATH_ROOM), PATH_ROOM);
            found_along_path = found != nullptr;
            if (found_along_path)
                candidate = keep(found);
        }
        // The platform's record, or else the resolved path, in one room.
        char *room = take_room(PATH_ROOM);
        file = resolve_program_file(candidate, room, PATH_ROOM, room);
        resolved = file != nullptr;
        if (!resolved)
            file = candidate;
    }
    bool bare_name = file == nullptr || strchr(program_path, '/') == nullptr;
    bool caller_named_it = exec_prefix != nullptr && program_path[0] == '/';
    if (file != nullptr && file[0] == '/' &&
        (caller_named_it || ((found_along_path || !bare_name) && (resolved || names_file(file))))) {
        trace_program_file(file, found_along_path   ? ProgramFileSource::path_search
                                 : exec_prefix != nullptr ? ProgramFileSource::exec_prefix
                                                          : ProgramFileSource::first_argument);
        return keep(file);
    }
    char *record = take_room(PATH_ROOM);
    bool recorded = read_running_program_file(record, PATH_ROOM) > 0;
    trace_unusable_program_path(program_path);
    if (!recorded)
        return nullptr;
    trace_program_file(record, ProgramFileSource::platform_record);
    return keep(record);
}

// The folder that stands to the program's as target does to the configured
// bin folder, in a room when it fits, and its length in *length; null when
// there is none, or when the block for a longer one cannot be had, which
// leaves the configured folder.
const char *relocated_folder(const char *program_file, const char *target, size_t *length)
{
    char *room = take_room(FOLDER_ROOM);
    if (!relocate_into(program_file, CONFIG_BINDIR, target, room, FOLDER_ROOM, length))
        return nullptr;
    if (*length < FOLDER_ROOM)
        return keep_measured(room, *length);
    char *block = static_cast<char *>(malloc(*length + 1));
    if (block != nullptr)
        relocate_into(program_file, CONFIG_BINDIR, target, block, *length + 1, length);
    return block;
}

// The configured directories, or where they now lie relative to the
// program when the installation was moved as a whole.  The program's file
// is resolved once, for both.
void locate_install_dirs()
{
    if (const char *program_file = locate_program_file()) {
        front_end.libdir = relocated_folder(program_file, CONFIG_LIBDIR, &front_end.libdir_length);
        front_end.libexecdir = relocated_folder(program_file, CONFIG_LIBEXECDIR, &front_end.libexecdir_length);
    }
    trace_install_dir("library", front_end.libdir, CONFIG_LIBDIR);
    trace_install_dir("libexec", front_end.libexecdir, CONFIG_LIBEXECDIR);
}

// An installation entry: the folder, relocated or as configured, then the
// tail.  Each part's length is known already.
template <size_t Size, size_t ConfiguredSize>
const char *entry_of(const char *relocated, size_t relocated_length, const char (&configured)[ConfiguredSize],
                     const FixedText<Size> &tail)
{
    const char *folder = relocated != nullptr ? relocated : configured;
    size_t length = relocated != nullptr ? relocated_length : ConfiguredSize - 1;
    if (length > FOLDER_ROOM)
        return join_strings(folder, tail.text);
    char *room = take_room(FOLDER_ROOM + Size);
    memcpy(room, folder, length);
    memcpy(room + length, tail.text, Size);
    return keep_measured(room, length + Size - 1);
}

// Each entry is split at its ':'s, as a list made of it would be.
const PrefixSpan *installation_spans()
{
    if (front_end.install_spans_made)
        return front_end.install_spans;
    front_end.install_spans_made = true;
    locate_install_dirs();
    front_end.tool_dir_entry = entry_of(front_end.libdir, front_end.libdir_length, CONFIG_LIBDIR, TOOL_DIR_TAIL);
    front_end.libexec_entry =
        entry_of(front_end.libexecdir, front_end.libexecdir_length, CONFIG_LIBEXECDIR, LIBEXEC_TAIL);
    trace_prefixes_of_string(front_end.tool_dir_entry);
    trace_prefixes_of_string(front_end.libexec_entry);
    front_end.install_spans[0] = {front_end.tool_dir_entry, PrefixSpanKind::pieces};
    front_end.install_spans[1] = {front_end.libexec_entry, PrefixSpanKind::pieces};
    return front_end.install_spans;
}

// No PATH makes an empty list.
int path_span_count()
{
    if (!front_end.path_span_made) {
        front_end.path_span_made = true;
        if (const char *path_value = environment_value("PATH")) {
            trace_prefixes_of_string(path_value);
            front_end.path_span = {path_value, PrefixSpanKind::pieces};
            front_end.path_span_count = 1;
        }
    }
    return front_end.path_span_count;
}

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

// A path found in the working directory through an empty or one-character
// prefix has no '/' ("ar", "xlibweft.so"), and both execvp and the tool's
// plug-in loader would search for such a name elsewhere.  "./" keeps it
// naming the file that was found; its room keeps space for it in front.
// *length is found's length, and becomes the path's.
const char *as_found_path(char *found, size_t *length)
{
    if (found[0] == '/' || strchr(found, '/') != nullptr)
        return keep_measured(found, *length);
    char *room = rooms + front_end.rooms_kept;
    *length += 2;
    if (found != room + 2)
        return join_strings("./", found);
    room[0] = '.';
    room[1] = '/';
    return keep_measured(room, *length);
}

// A front-end found under the tool's name (a link named after the tool
// in a folder that is searched, as a build's folder of such links puts
// first in PATH) would run itself, and that run itself again, without end:
// the front-end's own file is never its tool, and the search goes on past
// it to the real one.
bool is_front_end_itself(const struct stat *candidate)
{
    if (front_end.own_file == FrontEnd::OwnFile::unknown)
        front_end.own_file = running_program_identity(&front_end.own_device, &front_end.own_inode)
                                 ? FrontEnd::OwnFile::known
                                 : FrontEnd::OwnFile::unknowable;
    return front_end.own_file == FrontEnd::OwnFile::known && candidate->st_dev == front_end.own_device &&
           candidate->st_ino == front_end.own_inode;
}

// A lookup, its result built in a room taken once the spans are made.
char *find_along(const PrefixSpan *spans, int count, const char *name, int mode, size_t *length,
                 CandidateSkip skip = nullptr)
{
    char *room = take_room(FOUND_ROOM);
    return find_in_spans(spans, count, name, mode, room + 2, FOUND_ROOM - 2, length, skip);
}

char *find_in_search_prefix(const char *name, int mode, size_t *length, CandidateSkip skip = nullptr)
{
    return front_end.has_search_prefix ? find_along(&front_end.search_prefix, 1, name, mode, length, skip)
                                       : nullptr;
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
    if (found == nullptr)
        found = find_along(installation_spans(), 2, CONFIG_PLUGIN_NAME, R_OK, &length);
    if (found == nullptr) {
        fprintf(stderr, "%s: Cannot find plugin '%s'\n", invoked_name(), CONFIG_PLUGIN_NAME);
        exit(1);
    }
    front_end.plugin_path = as_found_path(found, &length);
}

// The bare tool name in the installation, else the target-prefixed name
// along PATH: a plain "ar" on PATH belongs to the host, not to the suite.
void find_tool()
{
    size_t length = 0;
    char *found = find_in_search_prefix(WRAPPED_TOOL, X_OK, &length, is_front_end_itself);
    if (found == nullptr)
        found = find_along(installation_spans(), 2, WRAPPED_TOOL, X_OK, &length, is_front_end_itself);
    if (found == nullptr) {
        front_end.prefixed_tool_name = PREFIXED_TOOL_NAME.text;
        found = find_in_search_prefix(front_end.prefixed_tool_name, X_OK, &length, is_front_end_itself);
        if (found == nullptr)
            found = find_along(&front_end.path_span, path_span_count(), front_end.prefixed_tool_name, X_OK,
                               &length, is_front_end_itself);
    }
    if (found == nullptr) {
        fprintf(stderr, "%s: Cannot find binary '%s'\n", invoked_name(), front_end.prefixed_tool_name);
        exit(1);
    }
    front_end.tool_path = as_found_path(found, &length);
    front_end.tool_path_length = length;
}

// The tool's vector, made once from the vector as given, the option's
// elements left out and the archiver's dash put in on the way.
void make_tool_arguments()
{
    const EditedArguments &args = front_end.arguments;
    const char *first = args.argc >= 2 ? edited_argument(args, 1) : nullptr;
    if (DASH_FIRST_ARGUMENT && first != nullptr)
        first = keep(dashed_first_argument(first, take_room(PATH_ROOM), PATH_ROOM));
    // The vector's room starts at the next pointer's alignment.
    size_t at = (front_end.rooms_kept + alignof(const char *) - 1) & ~(alignof(const char *) - 1);
    const char **vector = reinterpret_cast<const char **>(rooms + at);
    if (args.argc + 4 > VECTOR_ROOM || at > ROOMS_SIZE - VECTOR_ROOM * sizeof *vector)
        vector = static_cast<const char **>(calloc_or_die(args.argc + 4, sizeof *vector));
    else
        front_end.rooms_kept = at + (args.argc + 4) * sizeof *vector;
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
    front_end.pipeline_name = keep_measured(join_literal_bounded(take_room(name_room), name_room, "vorn-", tool_path,
                                                                 front_end.tool_path_length),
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
    const char *message = pex_run_once(flags, tool_path, front_end.tool_args, front_end.pipeline_name,
                                       nullptr, nullptr, &status, &err, &relay);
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
    front_end.invoked_as = argv[0];
    start_trace(invoked_name(argc, argv[0]));
    take_search_prefix_option(argc, argv);
    find_plugin();
    find_tool();
    make_tool_arguments();
    return run_tool();
}
