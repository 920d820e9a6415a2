// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/exec_search.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pipeline/child_calls.h"

extern char **environ;

namespace {

// The shell that runs a script without "#!", and the search path of an
// environment without PATH.
constexpr char SCRIPT_SHELL[] = "/bin/sh";
constexpr char DEFAULT_FOLDERS[] = "/bin:/usr/bin";

// The PATH that the program's own environment holds.
const char *folders_of(const char *const *env)
{
    if (env == nullptr) {
        const char *path = getenv("PATH");
        return path != nullptr ? path : DEFAULT_FOLDERS;
    }
    for (const char *const *entry = env; *entry != nullptr; ++entry) {
        if (strncmp(*entry, "PATH=", 5) == 0)
            return *entry + 5;
    }
    return DEFAULT_FOLDERS;
}

// The exec calls take char *const[] for historical reasons; they do not
// write through it.
void exec_file(const char *file, const char *const *argv, const char *const *envp)
{
    child_execve(file, const_cast<char *const *>(argv), const_cast<char *const *>(envp));
}

// The shell runs file with the program's arguments after its name.  The
// vector is built on this frame's stack, which lies below every frame of
// the parent's (the compiler's own alloca: no header of the C library's is
// needed for it).
void exec_script(const ExecPlan *plan, const char *file)
{
    size_t count = 0;
    while (plan->argv[count] != nullptr)
        ++count;
    size_t size = (count > 0 ? count : 1) + 2;
    const char **vector = static_cast<const char **>(__builtin_alloca(size * sizeof *vector));
    vector[0] = SCRIPT_SHELL;
    vector[1] = file;
    for (size_t i = 1; i < count; ++i)
        vector[i + 1] = plan->argv[i];
    vector[size - 1] = nullptr;
    exec_file(SCRIPT_SHELL, vector, plan->envp);
}

// One candidate file.  A refusal as no executable format goes to the shell
// when the plan says so; errno is what the deciding exec left.
void exec_candidate(const ExecPlan *plan, const char *file)
{
    exec_file(file, plan->argv, plan->envp);
    if (errno == ENOEXEC && plan->shell_runs_scripts)
        exec_script(plan, file);
}

// Whether the search goes on past a folder where the exec failed so: the
// program is not there, or the folder cannot be searched.
bool passes_over(int error_number)
{
    switch (error_number) {
    case EACCES:
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ESTALE:
    case ENODEV:
    case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// The bare name tried in each folder in turn; an empty piece is the working
// directory.  A folder where the program is denied is passed over too, and
// denial is what is reported when no folder held it.  Any failure that
// passes_over does not name ends the search.  The candidate is built on
// this frame's stack.
void exec_along_folders(const ExecPlan *plan)
{
    size_t name_length = strlen(plan->file);
    if (name_length == 0) {
        errno = ENOENT;
        return;
    }
    if (name_length > NAME_MAX) {
        errno = ENAMETOOLONG;
        return;
    }
    char candidate[PATH_MAX];
    bool denied = false;
    for (const char *piece = plan->folders;;) {
        const char *end = piece;
        while (*end != '\0' && *end != ':')
            ++end;
        size_t length = static_cast<size_t>(end - piece);
        if (length + 1 + name_length < sizeof candidate) {
            size_t at = 0;
            if (length > 0) {
                memcpy(candidate, piece, length);
                candidate[length] = '/';
                at = length + 1;
            }
            memcpy(candidate + at, plan->file, name_length + 1);
            exec_candidate(plan, candidate);
        } else {
            errno = ENAMETOOLONG;
        }
        if (!passes_over(errno))
            return;
        if (errno == EACCES)
            denied = true;
        if (*end == '\0')
            break;
        piece = end + 1;
    }
    if (denied)
        errno = EACCES;
}

}  // namespace

ExecPlan plan_exec(const char *executable, const char *const *argv, const char *const *env,
                   bool path_lookup, bool no_shell)
{
    ExecPlan plan;
    plan.file = executable;
    plan.argv = argv;
    plan.envp = env != nullptr ? env : environ;
    // A name with a '/' is used as it is, as a shell would use it.
    plan.search_folders = path_lookup && strchr(executable, '/') == nullptr;
    plan.folders = plan.search_folders ? folders_of(env) : nullptr;
    plan.shell_runs_scripts = path_lookup && !no_shell;
    return plan;
}

void exec_planned(const ExecPlan *plan)
{
    if (plan->search_folders)
        exec_along_folders(plan);
    else
        exec_candidate(plan, plan->file);
}
