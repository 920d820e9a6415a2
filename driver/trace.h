// SPDX-License-Identifier: BSD-2-Clause
// What the front-end tells about its run when VORN_TRACE is set to a
// non-empty value: where it looked and why, and what it ran.  Every line
// goes to standard error and begins with the program's name, but the
// lookup library's own trace, which it switches on.  With the variable
// unset or empty each call below returns at once.
#pragma once

enum class ProgramFileSource {
    exec_prefix,      // VORN_EXEC_PREFIX and the program's own name
    first_argument,   // argv[0], a path
    path_search,      // a bare name found along PATH
    platform_record,  // the platform's record of the running program
};

// Reads VORN_TRACE; when it is on, writes vorn's version and the configured
// target and switches the lookup traces on.  name begins every line.
void start_trace(const char *name);

void trace_program_file(const char *file, ProgramFileSource source);
// The program's path could not be used: not absolute once resolved.
void trace_unusable_program_path(const char *path);
// An installation folder, relocated (non-null) or as configured.
void trace_install_dir(const char *which, const char *relocated, const char *configured);
// The tool's whole command line, each argument quoted.
void trace_command_line(const char *const *args);
// The error number's text after a failed run, when there is one.
void trace_run_failure(const char *message, int error_number);
