// SPDX-License-Identifier: BSD-2-Clause
#include "driver/trace.h"

#include <stdio.h>
#include <stdlib.h>

#include "lookup/prefix_list.h"
#include "support/environment.h"
#include "support/error_text.h"
#include "vorn_config.h"

namespace {

const char *trace_name = nullptr;  // null while the trace is off

// One line of the trace, gathered so that it reaches standard error in one
// write when it fits, and in as few as its length allows when it does not.
struct TraceLine {
    char text[1024];
    size_t used;
};

void flush(TraceLine *line)
{
    fwrite(line->text, 1, line->used, stderr);
    line->used = 0;
}

void put_char(TraceLine *line, char c)
{
    if (line->used == sizeof line->text)
        flush(line);
    line->text[line->used++] = c;
}

void put(TraceLine *line, const char *text)
{
    for (const char *c = text; *c != '\0'; ++c)
        put_char(line, *c);
}

void end_line(TraceLine *line)
{
    put_char(line, '\n');
    flush(line);
}

// Control bytes and DEL would let a name end the line or rewrite it on a
// terminal.  Bytes from 0x80 on are escaped too: names are bytes, and the
// trace does not guess an encoding that would make them text.
bool needs_escape(unsigned char c)
{
    return c < 0x20 || c >= 0x7f;
}

bool is_printable(const char *name)
{
    for (const char *c = name; *c != '\0'; ++c) {
        if (needs_escape(static_cast<unsigned char>(*c)))
            return false;
    }
    return true;
}

// Every name in the trace is one shell word that the shell reads back as
// the same bytes, so that spaces and empty names show and no byte of a name
// can pass for another entry.  Printable text goes in single quotes, with a
// quote inside written as '\''.  A name holding any other byte goes in
// $'...', where \n, \t, \\ and \' stand for themselves and every other
// escaped byte is \x and two lowercase hexadecimal digits.
void put_quoted(TraceLine *line, const char *name)
{
    if (is_printable(name)) {
        put_char(line, '\'');
        for (const char *c = name; *c != '\0'; ++c) {
            if (*c == '\'')
                put(line, "'\\''");
            else
                put_char(line, *c);
        }
        put_char(line, '\'');
        return;
    }
    put(line, "$'");
    for (const char *c = name; *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if (byte == '\n') {
            put(line, "\\n");
        } else if (byte == '\t') {
            put(line, "\\t");
        } else if (byte == '\\' || byte == '\'') {
            put_char(line, '\\');
            put_char(line, *c);
        } else if (needs_escape(byte)) {
            constexpr char digits[] = "0123456789abcdef";
            put(line, "\\x");
            put_char(line, digits[byte >> 4]);
            put_char(line, digits[byte & 0xf]);
        } else {
            put_char(line, *c);
        }
    }
    put_char(line, '\'');
}

// A name shown bare where the line has no quotes for it, unless it holds a
// byte that must be escaped.
void put_bare(TraceLine *line, const char *name)
{
    if (is_printable(name))
        put(line, name);
    else
        put_quoted(line, name);
}

// Every line begins with the program's name, bare as at the front of the
// program's other messages.
TraceLine start_line()
{
    TraceLine line;
    line.used = 0;
    put_bare(&line, trace_name);
    put(&line, ": ");
    return line;
}

// The lookup library's own lines show names too, quoted the same way.
void write_lookup_name(const char *name, bool quoted)
{
    TraceLine line;
    line.used = 0;
    if (quoted)
        put_quoted(&line, name);
    else
        put_bare(&line, name);
    flush(&line);
}

void report_candidate(const char *candidate, int refusal)
{
    const char *verdict = refusal == 0                ? "taken"
                          : refusal == LOOKUP_FOLDER  ? "a folder"
                          : refusal == LOOKUP_SKIPPED ? "the front-end itself, passed over"
                                                      : error_text(refusal);
    TraceLine line = start_line();
    put(&line, "candidate ");
    put_quoted(&line, candidate);
    put(&line, ": ");
    put(&line, verdict);
    end_line(&line);
}

// Out of line, so that the room of its line is on the stack only when the
// trace is on: below a frame that holds it, the lookup of the variable
// would reach a page of the stack that a run does not touch otherwise.
__attribute__((noinline)) void begin_trace(const char *name)
{
    trace_name = name;
    TraceLine line = start_line();
    put(&line, "vorn ");
    put(&line, VORN_VERSION);
    put(&line, ", target ");
    put(&line, CONFIG_TARGET);
    put(&line, ", version ");
    put(&line, CONFIG_VERSION);
    end_line(&line);
    set_lookup_trace(true);
    set_lookup_detail(report_candidate);
    set_lookup_name_writer(write_lookup_name);
}

}  // namespace

void start_trace(const char *name)
{
    const char *value = environment_value("VORN_TRACE");
    if (value != nullptr && value[0] != '\0')
        begin_trace(name);
}

void trace_program_file(const char *file, ProgramFileSource source)
{
    if (trace_name == nullptr)
        return;
    const char *how = "";
    switch (source) {
    case ProgramFileSource::exec_prefix:
        how = " (from VORN_EXEC_PREFIX)";
        break;
    case ProgramFileSource::first_argument:
        how = " (from the first argument)";
        break;
    case ProgramFileSource::path_search:
        how = " (found along PATH)";
        break;
    case ProgramFileSource::platform_record:
        how = " (the platform's record of the running program)";
        break;
    }
    TraceLine line = start_line();
    put(&line, "program file ");
    put_quoted(&line, file);
    put(&line, how);
    end_line(&line);
}

void trace_unusable_program_path(const char *path)
{
    if (trace_name == nullptr)
        return;
    TraceLine line = start_line();
    put(&line, "program path ");
    put_quoted(&line, path != nullptr ? path : "");
    put(&line, " names no file outside the working directory");
    end_line(&line);
}

void trace_install_dir(const char *which, const char *relocated, const char *configured)
{
    if (trace_name == nullptr)
        return;
    TraceLine line = start_line();
    put(&line, which);
    put(&line, " folder ");
    if (relocated != nullptr) {
        put_quoted(&line, relocated);
        put(&line, " (relocated from ");
        put_quoted(&line, configured);
        put(&line, ")");
    } else {
        put_quoted(&line, configured);
        put(&line, " (as configured)");
    }
    end_line(&line);
}

void trace_command_line(const char *const *args)
{
    if (trace_name == nullptr)
        return;
    TraceLine line = start_line();
    put(&line, "running");
    for (const char *const *arg = args; *arg != nullptr; ++arg) {
        put_char(&line, ' ');
        put_quoted(&line, *arg);
    }
    end_line(&line);
}

void trace_run_failure(const char *message, int error_number)
{
    if (trace_name == nullptr || error_number == 0)
        return;
    TraceLine line = start_line();
    put(&line, message);
    put(&line, ": ");
    put(&line, error_text(error_number));
    end_line(&line);
}
