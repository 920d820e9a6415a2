// SPDX-License-Identifier: BSD-2-Clause
// Every allocation a real run of a front-end makes is refused in turn, by a
// preloaded allocator of the tests' own (fixtures/fail_alloc.c), or, where
// the programs are static, by the same allocator linked into copies of them
// (SWEPT_AR_PATH, SWEPT_NM_PATH).  Each run
// must either succeed as if nothing had happened (the C library or the
// relocation copes with the refusal) or end with the out-of-memory line and
// status 1 before the tool is started.

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_temp_dir.h"
#include "driver/front_end_harness.h"
#include "vorn_config.h"

namespace {

using front_end::Invocation;
using front_end::Outcome;

// The numbers of "\nout of memory allocating <n> bytes after a total of <m>
// bytes\n"; both -1 when the text has another form.
struct OutOfMemoryLine {
    long long size = -1;
    long long total = -1;
};

OutOfMemoryLine out_of_memory_line(const std::string &text)
{
    const std::string head = "\nout of memory allocating ";
    const std::string middle = " bytes after a total of ";
    const std::string tail = " bytes\n";
    auto digits_at = [&](std::size_t at) {
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        return end;
    };
    if (text.compare(0, head.size(), head) != 0)
        return {};
    std::size_t size_end = digits_at(head.size());
    if (size_end == head.size() || text.compare(size_end, middle.size(), middle) != 0)
        return {};
    std::size_t total_at = size_end + middle.size();
    std::size_t total_end = digits_at(total_at);
    if (total_end == total_at || text.compare(total_end, std::string::npos, tail) != 0)
        return {};
    return {std::stoll(text.substr(head.size(), size_end - head.size())),
            std::stoll(text.substr(total_at, total_end - total_at))};
}

// A run of a front-end and what it may give.  Relocation allocates with
// plain malloc and copes with a refusal by leaving the configured folders in
// place, so while its allocations are refused (the first ones of a run) the
// front-end may find the tool elsewhere, or not find the plug-in.
struct Scenario {
    const char *name;
    const char *program;  // "{BIN}/vorn-ar" etc.
    std::vector<std::string> argv;
    std::vector<std::string> expected;  // the tool's vector
    std::vector<std::vector<std::string>> fallback_vectors;
    const char *fallback_err;  // null: none
    long allocations;  // how many a run makes
};

std::string folder_of(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

class AllocFailureTest : public front_end::FrontEndTest {
protected:
    const std::string report = root + "/report";
    front_end::Installation inst = front_end::make_installation(root + "/inst");

    // {BIN} is the moved installation's bin folder, {BUILD} the folder the
    // programs were built in, {B} a -B folder, {P} a PATH folder, {T} the
    // configured target, {PLUGIN} the plug-in's configured file name.
    std::vector<std::pair<std::string, std::string>> places() const
    {
        return {{"BIN", inst.bin}, {"BUILD", folder_of(SWEPT_AR_PATH)}, {"B", dir}, {"P", root + "/p"},
                {"STD", inst.searched_tool_dir}, {"SLX", inst.searched_libexec_dir}, {"T", CONFIG_TARGET},
                {"PLUGIN", CONFIG_PLUGIN_NAME}};
    }

    std::string at(const std::string &text) const { return front_end::expand(text, places()); }

    void SetUp() override
    {
        // The moved installation holds both tools and the plug-in, {B} a
        // plug-in only, {P} the target-prefixed tools.
        front_end::copy_file(SWEPT_AR_PATH, inst.bin + "/vorn-ar", 0755);
        front_end::copy_file(SWEPT_NM_PATH, inst.bin + "/vorn-nm", 0755);
        write_file(inst.libexec_dir + "/" + CONFIG_PLUGIN_NAME, "");
        front_end::make_symlink(FAKE_TOOL_PATH, inst.tool_dir + "/ar");
        front_end::make_symlink(FAKE_TOOL_PATH, inst.tool_dir + "/nm");
        front_end::make_dirs(at("{B}"));
        front_end::make_dirs(at("{P}"));
        write_file(at("{B}/{PLUGIN}"), "");
        front_end::make_symlink(FAKE_TOOL_PATH, at("{P}/{T}-ar"));
        front_end::make_symlink(FAKE_TOOL_PATH, at("{P}/{T}-nm"));
    }

    Outcome run_failing_at(const Scenario &s, long n)
    {
        Invocation inv;
        inv.executable = at(s.program);
        for (const std::string &arg : s.argv)
            inv.argv.push_back(at(arg));
        // Started by its bare name, the program searches PATH for itself.
        inv.env = {"PATH=" + at("{P}:") + folder_of(inv.executable), "FAKE_TOOL_RECORD=" + record,
                   "FAIL_ALLOC_AT=" + std::to_string(n), "FAIL_ALLOC_REPORT=" + report};
        if (!FAIL_ALLOC_LINKED)
            inv.env.push_back(std::string("LD_PRELOAD=") + FAIL_ALLOC_PATH);
        inv.cwd = root;
        return front_end::run(inv);
    }

    std::vector<std::string> expanded(const std::vector<std::string> &strings) const
    {
        std::vector<std::string> result;
        for (const std::string &s : strings)
            result.push_back(at(s));
        return result;
    }

    // What a run that found and ran the tool must show; true for a
    // fallback.
    bool check_tool_run(const Scenario &s, const Outcome &outcome)
    {
        EXPECT_EQ(outcome.err, "");
        std::vector<std::vector<std::string>> runs = front_end::read_records(record);
        if (runs.size() == 1 && runs[0] == expanded(s.expected))
            return false;
        for (const std::vector<std::string> &fallback : s.fallback_vectors) {
            if (runs.size() == 1 && runs[0] == expanded(fallback))
                return true;
        }
        ADD_FAILURE() << "the tool ran other than expected, " << runs.size() << " times";
        return false;
    }
};

// Sweeps n from 1 until a run makes fewer than n allocations.  The common
// runs allocate nothing; a vector longer than any the front-end keeps room
// for is the block a run asks for, whose refusal must end it.
TEST_F(AllocFailureTest, EveryAllocationOfARunMayFail)
{
#if VORN_STATIC_PROGRAMS && !FAIL_ALLOC_LINKED
    GTEST_SKIP() << "a statically linked program cannot be given a preloaded allocator";
#endif
    Scenario scenarios[] = {
        {"ar from the moved installation", "{BIN}/vorn-ar", {"vorn-ar", "rcs", "libx.a", "x.o"},
         {"{STD}ar", "--plugin", "{SLX}{PLUGIN}", "-rcs", "libx.a", "x.o"},
         {{"{P}/{T}-ar", "--plugin", "{SLX}{PLUGIN}", "-rcs", "libx.a", "x.o"}},
         "vorn-ar: Cannot find plugin '{PLUGIN}'\n", 0},
        {"nm from the moved installation", "{BIN}/vorn-nm", {"vorn-nm", "-g", "libx.a"},
         {"{STD}nm", "--plugin", "{SLX}{PLUGIN}", "-g", "libx.a"},
         {{"{P}/{T}-nm", "--plugin", "{SLX}{PLUGIN}", "-g", "libx.a"}},
         "vorn-nm: Cannot find plugin '{PLUGIN}'\n", 0},
        {"ar: -B plug-in, prefixed tool on PATH", SWEPT_AR_PATH, {"vorn-ar", "-B", "{B}", "t", "libx.a"},
         {"{P}/{T}-ar", "--plugin", "{B}/{PLUGIN}", "-t", "libx.a"}, {}, nullptr, 0},
        {"nm: -B plug-in, prefixed tool on PATH", SWEPT_NM_PATH, {"vorn-nm", "-B{B}", "libx.a"},
         {"{P}/{T}-nm", "--plugin", "{B}/{PLUGIN}", "libx.a"}, {}, nullptr, 0},
        {"ar: a vector of 50000 members", SWEPT_AR_PATH, {"vorn-ar", "-B", "{B}", "q", "libx.a"},
         {"{P}/{T}-ar", "--plugin", "{B}/{PLUGIN}", "-q", "libx.a"}, {}, nullptr, 1},
    };
    Scenario &many = scenarios[std::size(scenarios) - 1];
    for (int i = 0; i < 50000; ++i) {
        many.argv.push_back("x.o");
        many.expected.push_back("x.o");
    }
    const long limit = 1000;  // far above what a run allocates
    for (const Scenario &s : scenarios) {
        SCOPED_TRACE(s.name);
        int out_of_memory_runs = 0;
        long n = 1;
        for (; n < limit; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            std::remove(record.c_str());
            std::remove(report.c_str());
            Outcome outcome = run_failing_at(s, n);
            std::string refused = read_file(report);
            EXPECT_EQ(refused.find("child allocated"), std::string::npos) << "the vfork child allocated";
            EXPECT_EQ(outcome.out, "");
            bool fallback = false;
            if (front_end::exit_code(outcome) == 0) {
                fallback = check_tool_run(s, outcome);
            } else if (s.fallback_err != nullptr && outcome.err == at(s.fallback_err)) {
                fallback = true;
                EXPECT_EQ(front_end::exit_code(outcome), 1);
                EXPECT_FALSE(file_exists(record));
            } else {
                ++out_of_memory_runs;
                EXPECT_EQ(front_end::exit_code(outcome), 1) << "raw status " << outcome.status;
                // The size reported is the one the allocator was asked for.
                EXPECT_EQ(refused, "refused " + std::to_string(out_of_memory_line(outcome.err).size) + "\n")
                    << outcome.err;
                EXPECT_FALSE(file_exists(record)) << "the tool ran, then the front-end failed";
            }
            if (fallback) {
                EXPECT_FALSE(refused.empty()) << "a run with every allocation served";
                EXPECT_EQ(out_of_memory_runs, 0) << "relocation is the first thing a run does";
            }
            if (refused.empty())
                break;  // fewer than n allocations: nothing was refused
        }
        EXPECT_EQ(n - 1, s.allocations) << "allocations of the run";
        // Each allocation the run makes is one it cannot do without.
        EXPECT_EQ(out_of_memory_runs, s.allocations);
    }
}

// A run that allocated nothing before its one request was refused reports
// a total of what its C library's start-up took from the break at most: a
// page or two (a static program's thread-local storage).  The total is
// measured from where the kernel put the break; a base in the program's own
// data would lie a random distance below it (up to a gigabyte on x86_64),
// so each run, which places its heap anew, would show a total of its own.
TEST_F(AllocFailureTest, ARunThatAllocatedNothingReportsATotalNearZero)
{
#if VORN_STATIC_PROGRAMS && !FAIL_ALLOC_LINKED
    GTEST_SKIP() << "a statically linked program cannot be given a preloaded allocator";
#endif
    Scenario s = {"ar: t with 50000 members", SWEPT_AR_PATH, {"vorn-ar", "-B", "{B}", "t", "libx.a"}, {}, {},
                  nullptr, 1};
    s.argv.insert(s.argv.end(), 50000, "x.o");
    constexpr long long few_mebibytes = 2 << 20;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::remove(report.c_str());
        Outcome outcome = run_failing_at(s, 1);
        EXPECT_EQ(front_end::exit_code(outcome), 1);
        OutOfMemoryLine line = out_of_memory_line(outcome.err);
        EXPECT_EQ(read_file(report), "refused " + std::to_string(line.size) + "\n") << outcome.err;
        EXPECT_GE(line.total, 0) << outcome.err;
        EXPECT_LT(line.total, few_mebibytes) << outcome.err;
    }
    EXPECT_FALSE(file_exists(record)) << "the tool ran";
}

}  // namespace
