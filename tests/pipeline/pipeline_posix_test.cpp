// SPDX-License-Identifier: BSD-2-Clause
// The pipeline core over the POSIX backend: real stages, real pipes and
// files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "pipeline/pipeline.h"
#include "pipeline/posix_backend.h"
#include "pipeline/streams.h"
#include "vorn_platform.h"

namespace {

constexpr int RUN = PEX_PATH_LOOKUP;

std::string read_all(FILE *stream)
{
    std::string text;
    int c;
    while ((c = std::fgetc(stream)) != EOF)
        text += static_cast<char>(c);
    return text;
}

// Shell words that print, one "fdN" line each, the descriptors above 2
// that the shell was started with.  The test only checks: [ opens nothing.
std::string list_descriptors_to_stderr()
{
    std::string words = "for n in";
    for (int fd = 3; fd < 64; fd++) {
        words += ' ';
        words += std::to_string(fd);
    }
    words += "; do [ -e /proc/$$/fd/$n ] && echo fd$n >&2; done; ";
    return words;
}

// What that listing shows for a child that got no descriptor of ours
// beyond those this process itself passes to every child.
std::string inherited_from_this_process()
{
    std::string lines;
    for (int fd : inheritable_descriptors()) {
        if (fd < 64)
            lines += "fd" + std::to_string(fd) + "\n";
    }
    return lines;
}

// Each test must leave no child and no descriptor behind; a stage that
// never sees end of input ends the test through the alarm.
class PipelinePosixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        alarm(60);
        descriptors_ = open_descriptor_count();
    }
    void TearDown() override
    {
        alarm(0);
        EXPECT_TRUE(no_child_left()) << "a stage was left unreaped";
        EXPECT_EQ(open_descriptor_count(), descriptors_) << "a descriptor was left open";
    }

    const char *add(Pipeline *pipeline, int flags, const std::string &script,
                    const char *outname = nullptr, const char *errname = nullptr)
    {
        const char *const argv[] = {"sh", "-c", script.c_str(), nullptr};
        err_ = -1;
        return pex_add_stage(pipeline, flags | RUN, "sh", argv, outname, errname, &err_);
    }

    std::vector<int> statuses(Pipeline *pipeline, int count)
    {
        std::vector<int> result(count, -1);
        EXPECT_EQ(pex_get_status(pipeline, count, result.data()), 1);
        return result;
    }

    ScopedTempDir dir_;
    int err_ = -1;
    int descriptors_ = 0;
};

TEST_F(PipelinePosixTest, PipedStagesRunTogetherAndHoldNoForeignDescriptor)
{
#if !VORN_HAVE_PROC_SELF_EXE
    GTEST_SKIP() << "the stages list their descriptors in /proc: not on this platform";
#endif
    std::string list = list_descriptors_to_stderr();
    std::string out = dir_.file("out");
    std::vector<std::string> errs = {dir_.file("fds1"), dir_.file("fds2"), dir_.file("fds3")};
    Pipeline *pipeline = pex_create(PEX_PIPED, "vorn-test", nullptr);
    ASSERT_EQ(add(pipeline, 0, list + "printf 'hello\\nworld\\n'", nullptr, errs[0].c_str()), nullptr);
    ASSERT_EQ(add(pipeline, 0, list + "tr a-z A-Z", nullptr, errs[1].c_str()), nullptr);
    ASSERT_EQ(add(pipeline, PEX_FINAL_STAGE, list + "cat; exit 3", out.c_str(), errs[2].c_str()),
              nullptr);

    EXPECT_EQ(statuses(pipeline, 4), std::vector<int>({0, 0, 3 << 8, 0}));
    pex_destroy(pipeline);
    EXPECT_EQ(read_file(out), "HELLO\nWORLD\n");
    for (const std::string &err : errs)
        EXPECT_EQ(read_file(err), inherited_from_this_process()) << err;
}

struct FileLinkCase {
    const char *title;
    int pipeline_flags;
    const char *outname;  // in the test's directory; null: from temp_base
    bool kept;
};

TEST_F(PipelinePosixTest, TemporaryFilesCarryOutputBetweenStages)
{
    const FileLinkCase cases[] = {
        {"temporary file", 0, nullptr, false},
        {"temporary file, kept", PEX_KEEP_TEMPS, nullptr, true},
        {"caller's file", 0, "mid", false},
        {"caller's file, kept", PEX_KEEP_TEMPS, "mid", true},
    };
    for (const FileLinkCase &c : cases) {
        SCOPED_TRACE(c.title);
        ScopedTempDir dir;
        std::string base = dir.file("link");
        std::string mid = c.outname != nullptr ? dir.file(c.outname) : "";
        std::string out = dir.file("out");
        Pipeline *pipeline = pex_create(c.pipeline_flags, "vorn-test", base.c_str());
        ASSERT_EQ(add(pipeline, 0, "printf abc", c.outname != nullptr ? mid.c_str() : nullptr), nullptr);
        std::vector<std::string> linking = directory_entries(dir.path());
        ASSERT_EQ(linking.size(), 1u);
        ASSERT_EQ(add(pipeline, PEX_FINAL_STAGE, "tr a-z A-Z", out.c_str()), nullptr);
        EXPECT_EQ(pipeline->waited_count, 1) << "the first stage ended before its file was read";

        EXPECT_EQ(statuses(pipeline, 2), std::vector<int>({0, 0}));
        EXPECT_EQ(read_file(out), "ABC");
        EXPECT_EQ(read_file(dir.file(linking[0])), "abc");
        pex_destroy(pipeline);
        std::vector<std::string> left = {"out"};
        if (c.kept)
            left.insert(left.begin(), linking[0]);
        EXPECT_EQ(directory_entries(dir.path()), left);
    }
}

TEST_F(PipelinePosixTest, ErrorPipeOfTheLastStageIsReadAsAStream)
{
    std::string out = dir_.file("out");
    Pipeline *pipeline = pex_create(PEX_PIPED, "vorn-test", nullptr);
    ASSERT_EQ(add(pipeline, PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, "echo out; echo oops >&2; exit 1",
                  out.c_str()),
              nullptr);
    FILE *errors = pex_read_stage_errors(pipeline, 0);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(read_all(errors), "oops\n");
    EXPECT_EQ(statuses(pipeline, 1), std::vector<int>({1 << 8}));
    pex_destroy(pipeline);
    EXPECT_EQ(read_file(out), "out\n");
}

TEST_F(PipelinePosixTest, ErrorPipeInTheMiddleIsRefusedAndCleanedUp)
{
    Pipeline *pipeline = pex_create(PEX_PIPED, "vorn-test", nullptr);
    ASSERT_EQ(add(pipeline, PEX_STDERR_TO_PIPE, "echo one; exec sleep 30"), nullptr);
    EXPECT_STREQ(add(pipeline, PEX_FINAL_STAGE, "cat"), "PEX_STDERR_TO_PIPE used in the middle of pipeline");
    EXPECT_EQ(err_, 0);
    EXPECT_EQ(pipeline->stage_count, 1);
    // pex_destroy ends the waiting stage rather than waiting for it.
    pex_destroy(pipeline);
}

struct ErrorFileCase {
    const char *title;
    int flags;
    const char *expected;
};

TEST_F(PipelinePosixTest, ErrorFileIsEmptiedOrAppendedTo)
{
    const ErrorFileCase cases[] = {
        {"emptied", 0, "new\n"},
        {"appended", PEX_ERR_APPEND, "old\nnew\n"},
    };
    for (const ErrorFileCase &c : cases) {
        SCOPED_TRACE(c.title);
        std::string err = dir_.file("err");
        write_file(err, "old\n");
        Pipeline *pipeline = pex_create(0, "vorn-test", nullptr);
        ASSERT_EQ(add(pipeline, PEX_FINAL_STAGE | c.flags, "echo new >&2", nullptr, err.c_str()), nullptr);
        EXPECT_EQ(statuses(pipeline, 1), std::vector<int>({0}));
        pex_destroy(pipeline);
        EXPECT_EQ(read_file(err), c.expected);
    }
}

TEST_F(PipelinePosixTest, CallerFeedsAPipeAndReadsTheLastStage)
{
    Pipeline *pipeline = pex_create(PEX_PIPED, "vorn-test", nullptr);
    FILE *input = pex_open_input_pipe(pipeline, 0);
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(add(pipeline, 0, "cat"), nullptr);
    ASSERT_EQ(add(pipeline, 0, "tr a-z A-Z"), nullptr);
    FILE *output = pex_read_stage_output(pipeline, 0);
    ASSERT_NE(output, nullptr);

    // The stages see end of input only if none of them holds the write end.
    std::fputs("hello pipes\n", input);
    std::fclose(input);
    EXPECT_EQ(read_all(output), "HELLO PIPES\n");
    EXPECT_EQ(statuses(pipeline, 2), std::vector<int>({0, 0}));
    pex_destroy(pipeline);
}

TEST_F(PipelinePosixTest, CallerFeedsAFileAndReadsTheLastStage)
{
    std::string base = dir_.file("t");
    Pipeline *pipeline = pex_create(0, "vorn-test", base.c_str());
    FILE *input = pex_open_input_file(pipeline, 0, nullptr);
    ASSERT_NE(input, nullptr);
    std::string input_name = pipeline->next_input_path;
    std::fputs("file input\n", input);
    ASSERT_EQ(add(pipeline, 0, "tr a-z A-Z"), nullptr);
    ASSERT_EQ(add(pipeline, 0, "sed s/INPUT/OUTPUT/"), nullptr);
    FILE *output = pex_read_stage_output(pipeline, 0);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(pipeline->waited_count, 2);
    EXPECT_EQ(read_all(output), "FILE OUTPUT\n");
    EXPECT_EQ(directory_entries(dir_.path()).size(), 3u);
    pex_destroy(pipeline);
    EXPECT_EQ(directory_entries(dir_.path()),
              std::vector<std::string>({input_name.substr(dir_.path().size() + 1)}))
        << "the stages' files are removed, the input file is not";
}

// The stage is the fake tool, which spins until its own CPU clock shows
// SPIN_MS more: the times must hold at least that much, less what rounding
// the user and system parts down to a microsecond each can take.
TEST_F(PipelinePosixTest, CpuTimesOfAStageThatBurnsCpu)
{
    constexpr int SPIN_MS = 100;
    const std::string burn = "FAKE_TOOL_SPIN=" + std::to_string(SPIN_MS) + " exec '" FAKE_TOOL_PATH "'";
    for (int flags : {PEX_KEEP_TIMES, 0}) {
        SCOPED_TRACE(flags);
        Pipeline *pipeline = pex_create(flags, "vorn-test", nullptr);
        ASSERT_EQ(add(pipeline, PEX_FINAL_STAGE, burn), nullptr);
        StageTimes times[2];
        std::fill(times, times + 2, StageTimes{-1, -1, -1, -1});
        if (flags == 0) {
            EXPECT_EQ(pex_get_timings(pipeline, 2, times), 0);
            EXPECT_EQ(pipeline->waited_count, 1) << "waited for all the same";
        } else {
            ASSERT_EQ(pex_get_timings(pipeline, 2, times), 1);
            EXPECT_GE((times[0].user_sec + times[0].sys_sec) * 1000000 + times[0].user_usec + times[0].sys_usec,
                      SPIN_MS * 1000 - 1);
            EXPECT_GE(times[0].user_sec, 0);
            EXPECT_GE(times[0].user_usec, 0);
            EXPECT_LT(times[0].user_usec, 1000000);
            EXPECT_GE(times[0].sys_sec, 0);
            EXPECT_GE(times[0].sys_usec, 0);
            EXPECT_LT(times[0].sys_usec, 1000000);
            EXPECT_EQ(std::vector<std::int64_t>({times[1].user_sec, times[1].user_usec,
                                                 times[1].sys_sec, times[1].sys_usec}),
                      std::vector<std::int64_t>({0, 0, 0, 0}));
        }
        EXPECT_EQ(statuses(pipeline, 1), std::vector<int>({0}));
        pex_destroy(pipeline);
    }
}

}  // namespace

namespace {

// What stands at a name the Pipeline made by the time it is opened again.
enum class Swap {
    link,        // a symbolic link to the victim file
    other_file,  // another file of the same name
};

void swap_in(const std::string &name, Swap swap, const std::string &victim)
{
    ASSERT_EQ(std::remove(name.c_str()), 0) << name;
    if (swap == Swap::link)
        ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    else
        write_file(name, "forged");
}

}  // namespace

// A file between stages, and the caller's input file, is opened for
// reading as it is made, and the next stage reads that descriptor: the name
// is never opened again.  Whoever can write the folder may replace the file
// in the meantime; the next stage still reads what was written into the
// file the Pipeline made, nothing is read through a link or from another
// file, and the name is removed as before.
TEST_F(PipelinePosixTest, ReplacedTemporaryFileIsNeverOpened)
{
    for (Swap swap : {Swap::link, Swap::other_file}) {
        SCOPED_TRACE(swap == Swap::link ? "link" : "other file");
        ScopedTempDir dir;
        std::string victim = dir.file("victim");
        write_file(victim, "secret");
        std::string base = dir.file("t");
        std::string out = dir.file("out");

        // Between two stages.
        Pipeline *pipeline = pex_create(0, "vorn-test", base.c_str());
        ASSERT_EQ(add(pipeline, 0, "printf abc"), nullptr);
        std::string made = pipeline->next_input_path;
        swap_in(made, swap, victim);
        ASSERT_EQ(add(pipeline, PEX_FINAL_STAGE, "cat", out.c_str()), nullptr);
        EXPECT_EQ(statuses(pipeline, 2), std::vector<int>({0, 0}));
        pex_destroy(pipeline);
        EXPECT_EQ(read_file(out), "abc");
        EXPECT_FALSE(file_exists(made)) << "the name the Pipeline made was left behind";

        // The caller's input file, before the first stage.
        pipeline = pex_create(0, "vorn-test", base.c_str());
        FILE *input = pex_open_input_file(pipeline, 0, nullptr);
        ASSERT_NE(input, nullptr);
        std::string input_name = pipeline->next_input_path;
        std::fputs("input", input);
        swap_in(input_name, swap, victim);
        ASSERT_EQ(add(pipeline, PEX_FINAL_STAGE, "cat", out.c_str()), nullptr);
        EXPECT_EQ(statuses(pipeline, 1), std::vector<int>({0}));
        pex_destroy(pipeline);
        EXPECT_EQ(read_file(out), "input");
        std::remove(input_name.c_str());

        EXPECT_EQ(read_file(victim), "secret");
    }
}

// A name the Pipeline builds from temp_base and the caller's suffix for a
// file between stages is made anew: a link planted there beforehand is
// refused, for a stage's output and for the caller's input file alike.
TEST_F(PipelinePosixTest, LinkPlantedAtASuffixNameIsRefused)
{
    std::string victim = dir_.file("victim");
    write_file(victim, "secret");
    std::string base = dir_.file("b");
    ASSERT_EQ(symlink(victim.c_str(), (base + ".mid").c_str()), 0);

    Pipeline *pipeline = pex_create(0, "vorn-test", base.c_str());
    EXPECT_STREQ(add(pipeline, PEX_NAME_SUFFIX, "printf abc", ".mid"), "open temporary output file");
    EXPECT_EQ(err_, EEXIST);
    pex_destroy(pipeline);

    pipeline = pex_create(0, "vorn-test", base.c_str());
    errno = 0;
    EXPECT_EQ(pex_open_input_file(pipeline, PEX_NAME_SUFFIX, ".mid"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    pex_destroy(pipeline);

    EXPECT_EQ(read_file(victim), "secret");
}
