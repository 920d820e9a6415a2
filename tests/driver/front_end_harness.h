// SPDX-License-Identifier: BSD-2-Clause
// Runs the front-ends (and the host's tools) as real programs, with an
// environment, working directory and descriptors the test chooses, and
// captures what they print and how they end.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"

namespace front_end {

struct Invocation {
    std::string executable;         // the file passed to execve
    std::vector<std::string> argv;  // argv[0] included
    bool empty_vector = false;      // exec with no argument at all; argv is ignored
    std::vector<std::string> env;   // the whole environment, as program_environment() completes it
    std::string cwd;                // empty: the test's own
    std::string stdin_path = "/dev/null";
    std::vector<int> inherited_fds;  // the test's descriptors the program keeps
    std::vector<int> ignored_signals;  // set to SIG_IGN in the program's process
};

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;  // raw wait status
    int pid = -1;
    // The one descriptor the run adds to the program's where no subreaper
    // brings its orphans back (see run), and so to the descriptor list a
    // tool of the run writes; -1 where there is none.
    int witness = -1;
};

// Every descriptor of the test except 0, 1, 2 and inherited_fds is closed in
// the program.  Fails the current test when the program does not end within
// two minutes or when a process it started outlives it.  That a process
// outlived it is seen by the test becoming the subreaper of the run, or
// where an emulator refuses that, by the write end of a pipe that the
// program and so the processes it starts inherit as Outcome::witness: a
// process of the run that has not ended when the program is collected still
// holds it.
Outcome run(const Invocation &invocation);

// Marks every descriptor above 2 close-on-exec; false when it could not.
// It allocates nothing and takes no lock, so that a forked child may call it
// before it execs.
bool close_on_exec_above_standard();

// A program started as run starts it and left running: its pid and the
// read ends of its standard output and error, which the caller closes.
// The caller waits for it; pid -1 (and a failure of the test) when it could
// not be started.
struct Started {
    int pid = -1;
    int out = -1;
    int err = -1;
};
Started start(const Invocation &invocation);

// The exit code, or -1 when the program did not exit normally.
int exit_code(const Outcome &outcome);

// Whether a run of inv made an n-th allocation, which the failing allocator
// (fixtures/fail_alloc.c) refused, writing it to the file report.  inv's
// program must be one the allocator reaches: SWEPT_AR_PATH, SWEPT_NM_PATH
// or a copy of one.
bool refuses_allocation(Invocation inv, long n, const std::string &report);
// How many allocations a run of inv makes: the last n that the failing
// allocator refuses; -1 past a million.
long allocation_count(const Invocation &inv, const std::string &report);

// The runs appended to a fake tool's FAKE_TOOL_RECORD file, each its argv.
std::vector<std::vector<std::string>> read_records(const std::string &path);

std::string canonical_path(const std::string &path);
void make_dirs(const std::string &path);
void make_symlink(const std::string &target, const std::string &link);
void copy_file(const std::string &from, const std::string &to, int mode);
// A folder for -B holding an empty file under the plug-in's configured name
// and the fake tool as ar and nm.
void make_fake_tool_folder(const std::string &dir);
// The first directory of the test's own PATH holding an executable name.
std::string host_program(const std::string &name);
// The test's own environment.
std::vector<std::string> own_environment();
// Replaces every "{key}" of text by its value.
std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>> &values);

// The staged directories of an installation moved to root: each configured
// folder lies below root as it lies below "/" (<root>/usr/local/bin for
// /usr/local/bin/).  The front-ends go in bin, the tools in tool_dir, the
// plug-in in libexec_dir (or in either installation directory).  The
// versioned library directory exists as real folders, so the "../" steps of
// the tool directory entry resolve.
struct Installation {
    std::string root;
    std::string bin_from_root;  // bin below root, without a "/" at either end
    std::string bin;            // <root>/<bin_from_root>
    std::string tool_dir;       // where <libdir><target>/<version>/<climb><target>/bin leads
    std::string libexec_dir;    // <root><libexecdir><target>/<version>
    // The two entries the front-ends search, as relocation builds them for a
    // program in bin: a folder that ends in "/".
    std::string searched_tool_dir;
    std::string searched_libexec_dir;
};

Installation make_installation(const std::string &root);

// The folder that relocation makes of a configured installation folder for
// a program in bin (no "/" at its end): bin, the climb from the configured
// bin folder and the way down to configured, ending in "/".
std::string relocated_folder(const std::string &bin, const std::string &configured);

// What the tests of the front-ends start from: a temporary folder, known by
// its canonical path, so that the paths the front-ends hand on are the ones
// the test spells; in it the -B folder "b", which SetUp fills as
// make_fake_tool_folder does (a fixture that wants it otherwise overrides
// SetUp), and the file the fake tool records its runs in (FAKE_TOOL_RECORD).
class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override { make_fake_tool_folder(dir); }

    ScopedTempDir tmp;
    const std::string root = canonical_path(tmp.path());
    const std::string dir = root + "/b";
    const std::string record = root + "/record";
};

}  // namespace front_end
