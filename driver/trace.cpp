#include "driver/trace.h"

#include <stdio.h>
#include <stdlib.h>

#include "lookup/prefix_list.h"
#include "support/error_text.h"
#include "vorn_config.h"

namespace {

const char *trace_name = nullptr;  // null while the trace is off

void report_candidate(const char *candidate, int refusal)
{
    const char *verdict = refusal == 0               ? "taken"
                          : refusal == LOOKUP_FOLDER ? "a folder"
                                                     : error_text(refusal);
    fprintf(stderr, "%s: candidate %s: %s\n", trace_name, candidate, verdict);
}

// Single quotes show spaces and empty arguments; a quote inside one is
// written as the shell would need it.
void write_quoted(const char *argument)
{
    fputc('\'', stderr);
    for (const char *c = argument; *c != '\0'; ++c) {
        if (*c == '\'')
            fputs("'\\''", stderr);
        else
            fputc(*c, stderr);
    }
    fputc('\'', stderr);
}

}  // namespace

void start_trace(const char *name)
{
    const char *value = getenv("VORN_TRACE");
    if (value == nullptr || value[0] == '\0')
        return;
    trace_name = name;
    fprintf(stderr, "%s: vorn %s, target %s, version %s\n", name, VORN_VERSION, CONFIG_TARGET,
            CONFIG_VERSION);
    set_lookup_trace(true);
    set_lookup_detail(report_candidate);
}

void trace_program_file(const char *file, ProgramFileSource source)
{
    if (trace_name == nullptr)
        return;
    const char *how = "";
    switch (source) {
    case ProgramFileSource::exec_prefix:
        how = "from VORN_EXEC_PREFIX";
        break;
    case ProgramFileSource::first_argument:
        how = "from the first argument";
        break;
    case ProgramFileSource::path_search:
        how = "found along PATH";
        break;
    case ProgramFileSource::platform_record:
        how = "the platform's record of the running program";
        break;
    }
    fprintf(stderr, "%s: program file %s (%s)\n", trace_name, file, how);
}

void trace_unusable_program_path(const char *path)
{
    if (trace_name == nullptr)
        return;
    fprintf(stderr, "%s: program path '%s' names no file outside the working directory\n", trace_name,
            path != nullptr ? path : "");
}

void trace_install_dir(const char *which, const char *relocated, const char *configured)
{
    if (trace_name == nullptr)
        return;
    if (relocated != nullptr)
        fprintf(stderr, "%s: %s folder %s (relocated from %s)\n", trace_name, which, relocated, configured);
    else
        fprintf(stderr, "%s: %s folder %s (as configured)\n", trace_name, which, configured);
}

void trace_command_line(const char *const *args)
{
    if (trace_name == nullptr)
        return;
    fprintf(stderr, "%s: running", trace_name);
    for (const char *const *arg = args; *arg != nullptr; ++arg) {
        fputc(' ', stderr);
        write_quoted(*arg);
    }
    fputc('\n', stderr);
}

void trace_run_failure(const char *message, int error_number)
{
    if (trace_name == nullptr || error_number == 0)
        return;
    fprintf(stderr, "%s: %s: %s\n", trace_name, message, error_text(error_number));
}
