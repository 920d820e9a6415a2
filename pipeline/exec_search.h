// SPDX-License-Identifier: BSD-2-Clause
// How a stage's program is run: named by its path, or searched for along
// the folders of its own environment's PATH as a shell would, and a file
// that the kernel refuses as no executable format run by the shell as a
// script.  The plan is made by the parent; the vfork child only follows it.
//
// The search is exec's, not the lookup's of lookup/prefix_list.h: it tries
// each folder's candidate with exec itself and goes on only past the
// errors that say the program is not there or the folder cannot be
// searched, remembering a refused permission, as execvp does; an empty
// piece of PATH is the working folder.  The lookup instead tests each
// candidate with stat and access, passes over folders, and hands the path
// back without running anything.
#pragma once

struct ExecPlan {
    const char *file;             // the program's path, or its bare name
    const char *const *argv;
    const char *const *envp;      // the program's whole environment
    bool search_folders;          // file is a bare name looked for in folders
    const char *folders;          // ':'-separated; an empty piece is "."
    bool shell_runs_scripts;      // ENOEXEC: the shell runs the file
};

// The plan for executable.  With path_lookup a name without a '/' is
// searched for along the PATH of env (of the caller's environment when env
// is null; "/bin:/usr/bin" without one), and a file the kernel refuses as no
// executable format is run by the shell unless no_shell is set.
ExecPlan plan_exec(const char *executable, const char *const *argv, const char *const *env,
                   bool path_lookup, bool no_shell);

// Runs the program as planned; returns only when it could not be run, with
// errno as the deciding exec left it.  For the vfork child: it allocates
// nothing and writes no memory but its own frame and errno.  A script run by the
// shell needs room there for the shell's vector: argc + 2 pointers (3 for
// an empty argv).
void exec_planned(const ExecPlan *plan);
