// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/streams.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "pipeline/recording_ops.h"

namespace {

// What has already claimed the Pipeline's input when the call under test is made.
enum class Before { nothing, stage, input_file, input_pipe };
enum class Call { input_file, input_pipe };

struct PreconditionCase {
    const char *title;
    int pipeline_flags;
    Before before;
    Call call;
};

TEST(PipelineInput, RefusedOnceTheInputIsSetOrAStageAdded)
{
    const PreconditionCase cases[] = {
        {"file after a stage", PEX_PIPED, Before::stage, Call::input_file},
        {"file after a file", PEX_PIPED, Before::input_file, Call::input_file},
        {"file after a pipe", PEX_PIPED, Before::input_pipe, Call::input_file},
        {"pipe after a stage", PEX_PIPED, Before::stage, Call::input_pipe},
        {"pipe after a file", PEX_PIPED, Before::input_file, Call::input_pipe},
        {"pipe after a pipe", PEX_PIPED, Before::input_pipe, Call::input_pipe},
        {"pipe without PEX_PIPED", 0, Before::nothing, Call::input_pipe},
        {"file after a file stage", 0, Before::stage, Call::input_file},
    };
    for (const PreconditionCase &c : cases) {
        SCOPED_TRACE(c.title);
        RecordingOps ops;
        Pipeline *pipeline = ops.create(c.pipeline_flags);
        FILE *caller_stream = nullptr;
        if (c.before == Before::stage) {
            ASSERT_EQ(add_stage(pipeline, 0, "mid"), nullptr);
        } else if (c.before == Before::input_file) {
            ASSERT_NE(pex_open_input_file(pipeline, 0, "input"), nullptr);
        } else if (c.before == Before::input_pipe) {
            caller_stream = pex_open_input_pipe(pipeline, 0);
            ASSERT_NE(caller_stream, nullptr);
        }
        int next_fd = pipeline->next_input_fd;
        const char *next_path = pipeline->next_input_path;
        FILE *input_stream = pipeline->input_stream;
        std::size_t calls = ops.log.size();

        errno = 0;
        FILE *stream = c.call == Call::input_file ? pex_open_input_file(pipeline, 0, "other")
                                                  : pex_open_input_pipe(pipeline, 0);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(pipeline->next_input_fd, next_fd);
        EXPECT_EQ(pipeline->next_input_path, next_path);
        EXPECT_EQ(pipeline->input_stream, input_stream);
        EXPECT_EQ(ops.log.size(), calls);
        EXPECT_FALSE(file_exists("other"));

        if (caller_stream != nullptr)
            std::fclose(caller_stream);
        pex_destroy(pipeline);
        EXPECT_EQ(ops.faults, std::vector<std::string>{});
        EXPECT_EQ(ops.open_labels(), std::vector<std::string>{});
    }
}

TEST(PipelineInput, FileNamedByTheCallerFeedsTheFirstStage)
{
    ScopedTempDir dir;
    std::string name = dir.file("input");
    write_file(name, "old contents");
    RecordingOps ops;
    Pipeline *pipeline = ops.create(0);

    FILE *stream = pex_open_input_file(pipeline, 0, name.c_str());
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_file(name), "") << "the file is emptied";
    EXPECT_EQ(pipeline->input_stream, stream);
    EXPECT_EQ(pipeline->next_input_path, name.c_str());
    EXPECT_EQ(pipeline->next_input_path_owned, 0);
    std::fputs("new input", stream);

    ASSERT_EQ(add_stage(pipeline, PEX_FINAL_STAGE | PEX_IN_BINARY), nullptr);
    EXPECT_EQ(pipeline->input_stream, nullptr);
    EXPECT_EQ(read_file(name), "new input") << "closed before the stage started";
    EXPECT_EQ(ops.log, std::vector<std::string>({"open_input " + name + " 1", "spawn stage"}));
    EXPECT_EQ(ops.spawns[0].in, "in:" + name);
    pex_destroy(pipeline);
    EXPECT_TRUE(file_exists(name)) << "the input file is never removed";
    EXPECT_EQ(ops.open_labels(), std::vector<std::string>{});
}

struct MadeNameCase {
    const char *title;
    const char *temp_base;  // under the test's directory, or null
    int flags;
    const char *input_name;
    std::string prefix;     // under the test's directory
    // A generated name has six characters in place of the template's X's: "cc" + 6 = 8, with ".i"
    // 10, and "t" + 6 = 7. With temp_base and a suffix nothing is generated, so "t.i" is just 3.
    std::size_t length;     // of the name after the directory
};

// Also: a Pipeline destroyed before any stage still closes the input file.
TEST(PipelineInput, FileNamedByThePipelineIsOwnedAndClosedOnDestroy)
{
    const MadeNameCase cases[] = {
        {"temporary file", nullptr, 0, nullptr, "cc", 8},
        {"temporary file with a suffix", nullptr, PEX_NAME_SUFFIX | PEX_OUT_BINARY, ".i", "cc", 10},
        {"temp_base with a suffix", "t", PEX_NAME_SUFFIX, ".i", "t.i", 3},
        {"template from temp_base", "t", 0, nullptr, "t", 7},
    };
    for (const MadeNameCase &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchPipeline scratch(c.temp_base);
        const ScopedTempDir &dir = scratch.dir;
        Pipeline *pipeline = scratch.pipeline;
        int descriptors = open_descriptor_count();

        FILE *stream = pex_open_input_file(pipeline, c.flags, c.input_name);
        ASSERT_NE(stream, nullptr);
        ASSERT_NE(pipeline->next_input_path, nullptr);
        std::string name = pipeline->next_input_path;
        EXPECT_EQ(name.rfind(dir.file(c.prefix), 0), 0u) << name;
        EXPECT_EQ(name.size(), dir.path().size() + 1 + c.length) << name;
        EXPECT_EQ(pipeline->next_input_path_owned, 1);
        EXPECT_EQ(pipeline->removal_count, 0);
        std::fputs("buffered", stream);

        pex_destroy(pipeline);
        EXPECT_EQ(read_file(name), "buffered");
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }
}

TEST(PipelineInput, FileThatCannotBeOpened)
{
    ScopedTempDir dir;
    std::string missing = dir.file("missing/input");
    std::string base = dir.file("missing/t");
    RecordingOps ops;
    Pipeline *pipeline = ops.create(0, base.c_str());
    // Both rounds use one Pipeline: a failed open must leave the input unset, or the next call
    // would be refused with EINVAL instead of reaching the file system.
    for (int flags : {0, PEX_NAME_SUFFIX}) {
        SCOPED_TRACE(flags);
        errno = 0;
        // With flags 0 the name is the whole path. With PEX_NAME_SUFFIX ".i" is appended to
        // temp_base, giving "missing/t.i", whose directory does not exist either.
        EXPECT_EQ(pex_open_input_file(pipeline, flags, flags == 0 ? missing.c_str() : ".i"), nullptr);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(pipeline->next_input_path, nullptr);
        EXPECT_EQ(pipeline->input_stream, nullptr);
    }
    errno = 0;
    EXPECT_EQ(pex_open_input_file(pipeline, 0, nullptr), nullptr) << "mkstemps fails";
    EXPECT_EQ(errno, ENOENT);
    pex_destroy(pipeline);
}

TEST(PipelineInput, PipeFeedsTheFirstStageAndBelongsToTheCaller)
{
    RecordingOps ops;
    Pipeline *pipeline = ops.create(PEX_PIPED);
    FILE *stream = pex_open_input_pipe(pipeline, 7);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(pipeline->next_input_fd, ops.fd_of("pipe1.r"));
    ASSERT_EQ(add_stage(pipeline, PEX_FINAL_STAGE), nullptr);
    EXPECT_EQ(ops.spawns[0].in, "pipe1.r");
    std::fclose(stream);
    pex_destroy(pipeline);
    EXPECT_EQ(ops.log, std::vector<std::string>({"make_pipe pipe1 1", "stream_from_write_end pipe1.w 1",
                                                 "spawn stage", "fclose pipe1.w", "reap 1000 kill=1",
                                                 "teardown"}));
    EXPECT_EQ(ops.faults, std::vector<std::string>{});
    EXPECT_EQ(ops.open_labels(), std::vector<std::string>{});
}

TEST(PipelineInput, PipeWithoutAStreamIsClosedAgain)
{
    RecordingOps ops;
    // An injection names the backend call, which of its calls fails, counted from 1, and the errno
    // it sets.
    ops.fail({"stream_from_write_end", 1, EMFILE});
    Pipeline *pipeline = ops.create(PEX_PIPED);
    errno = 0;
    EXPECT_EQ(pex_open_input_pipe(pipeline, 0), nullptr);
    EXPECT_EQ(errno, EMFILE) << "kept across the two closes";
    EXPECT_EQ(ops.closed, std::vector<std::string>({"pipe1.r", "pipe1.w"}));
    // Back to standard input, so the Pipeline counts as unset and the second attempt below gets as
    // far as make_pipe.
    EXPECT_EQ(pipeline->next_input_fd, 0);

    // The failed attempt above already made pipe number 1, so this one is the second.
    ops.fail({"make_pipe", 2, ENFILE});
    errno = 0;
    EXPECT_EQ(pex_open_input_pipe(pipeline, 0), nullptr);
    EXPECT_EQ(errno, ENFILE);
    EXPECT_EQ(pipeline->next_input_fd, 0);
    pex_destroy(pipeline);
    EXPECT_EQ(ops.faults, std::vector<std::string>{});
    EXPECT_EQ(ops.open_labels(), std::vector<std::string>{});
}

TEST(PipelineOutput, PipedOutputIsHandedOutAtOnceAndClosedByDestroy)
{
    RecordingOps ops;
    Pipeline *pipeline = ops.create(PEX_PIPED);
    ASSERT_EQ(add_stage(pipeline, 0), nullptr);
    FILE *stream = pex_read_stage_output(pipeline, 3);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(pipeline->output_stream, stream);
    EXPECT_EQ(pipeline->next_input_fd, -1);
    EXPECT_EQ(ops.reaps.size(), 0u) << "the stage still runs";
    EXPECT_STREQ(add_stage(pipeline, PEX_FINAL_STAGE), "pipeline already complete");
    ops.log.clear();
    pex_destroy(pipeline);
    EXPECT_EQ(ops.log, std::vector<std::string>({"fclose pipe1.r", "reap 1000 kill=1", "teardown"}));
    EXPECT_EQ(ops.faults, std::vector<std::string>{});
    EXPECT_EQ(ops.open_labels(), std::vector<std::string>{});
}

TEST(PipelineOutput, DescriptorWithoutAStreamIsForgottenAndLeftOpen)
{
    RecordingOps ops;
    ops.fail({"stream_from_read_end", 1, EMFILE});
    ops.fail({"stream_from_read_end", 2, ENOMEM});
    Pipeline *pipeline = ops.create(PEX_PIPED);
    ASSERT_EQ(add_stage(pipeline, PEX_STDERR_TO_PIPE), nullptr);
    errno = 0;
    EXPECT_EQ(pex_read_stage_output(pipeline, 0), nullptr);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(pipeline->next_input_fd, -1);
    errno = 0;
    EXPECT_EQ(pex_read_stage_errors(pipeline, 0), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(pipeline->error_pipe_fd, -1);
    pex_destroy(pipeline);
    EXPECT_EQ(ops.closed, std::vector<std::string>{});
    EXPECT_EQ(ops.open_labels(), std::vector<std::string>({"pipe1.r", "pipe2.r"}));
}

TEST(PipelineOutput, NothingToReadLeavesErrnoAlone)
{
    RecordingOps ops;
    Pipeline *fresh = ops.create(PEX_PIPED);
    Pipeline *complete = ops.create(PEX_PIPED);
    ASSERT_EQ(add_stage(complete, PEX_FINAL_STAGE), nullptr);
    for (Pipeline *pipeline : {fresh, complete}) {
        errno = E2BIG;
        EXPECT_EQ(pex_read_stage_output(pipeline, 0), nullptr);
        EXPECT_EQ(pex_read_stage_errors(pipeline, 0), nullptr);
        EXPECT_EQ(errno, E2BIG);
        EXPECT_EQ(pipeline->output_stream, nullptr);
    }
    EXPECT_EQ(ops.log, std::vector<std::string>({"spawn stage"}));
    pex_destroy(fresh);
    pex_destroy(complete);
}

struct FileOutputCase {
    const char *title;
    int pipeline_flags;
    bool caller_named;  // outname in the test's directory, else from temp_base
};

TEST(PipelineOutput, FileOutputIsReadAfterEveryStageEnded)
{
    const FileOutputCase cases[] = {
        {"caller's file", 0, true},
        {"file from temp_base", 0, false},
        {"file from temp_base, kept", PEX_KEEP_TEMPS, false},
    };
    for (const FileOutputCase &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchPipeline scratch("t", c.pipeline_flags);
        RecordingOps &ops = scratch.ops;
        Pipeline *pipeline = scratch.pipeline;
        std::string outname = scratch.dir.file("out");
        ASSERT_EQ(add_stage(pipeline, 0, c.caller_named ? outname.c_str() : nullptr), nullptr);
        std::string file = pipeline->next_input_path;
        write_file(file, "stage output\n");

        FILE *stream = pex_read_stage_output(pipeline, 0);
        ASSERT_NE(stream, nullptr);
        ASSERT_EQ(ops.reaps.size(), 1u);
        EXPECT_EQ(ops.reaps[0].kill_first, 0);
        char line[64] = {};
        EXPECT_NE(std::fgets(line, sizeof line, stream), nullptr);
        EXPECT_STREQ(line, "stage output\n");
        EXPECT_EQ(pipeline->output_stream, stream);
        EXPECT_EQ(pipeline->next_input_path, nullptr);
        EXPECT_EQ(pipeline->next_input_path_owned, 0);
        EXPECT_EQ(pipeline->next_input_fd, 0);

        ASSERT_EQ(add_stage(pipeline, PEX_FINAL_STAGE), nullptr);
        EXPECT_EQ(ops.spawns[1].in, "0") << "back to standard input";
        pex_destroy(pipeline);
        EXPECT_EQ(file_exists(file), (c.pipeline_flags & PEX_KEEP_TEMPS) != 0);
        EXPECT_EQ(ops.open_labels(), std::vector<std::string>{});
    }
}

TEST(PipelineOutput, FileOutputFailures)
{
    RecordingOps ops;
    ops.fail({"reap", 1, EINTR});
    Pipeline *pipeline = ops.create(0);
    ASSERT_EQ(add_stage(pipeline, 0, "never-made"), nullptr);
    errno = 0;
    EXPECT_EQ(pex_read_stage_output(pipeline, 0), nullptr);
    EXPECT_EQ(errno, EINTR) << "the wait's error number";
    EXPECT_STREQ(pipeline->next_input_path, "never-made");

    errno = 0;
    EXPECT_EQ(pex_read_stage_output(pipeline, 1), nullptr);
    EXPECT_EQ(errno, ENOENT) << "the open's error number";
    EXPECT_EQ(pipeline->next_input_path, nullptr);
    EXPECT_EQ(pipeline->output_stream, nullptr);
    EXPECT_EQ(ops.reaps.size(), 1u);
    pex_destroy(pipeline);
}

TEST(PipelineErrors, ErrorPipeIsHandedOutOnce)
{
    RecordingOps ops;
    Pipeline *pipeline = ops.create(PEX_PIPED);
    ASSERT_EQ(add_stage(pipeline, PEX_STDERR_TO_PIPE), nullptr);
    FILE *stream = pex_read_stage_errors(pipeline, 5);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ops.log.back(), "stream_from_read_end pipe2.r 5");
    EXPECT_EQ(pipeline->error_stream, stream);
    EXPECT_EQ(pipeline->error_pipe_fd, -1);
    EXPECT_EQ(pex_read_stage_errors(pipeline, 5), nullptr);
    EXPECT_EQ(pipeline->error_stream, stream);
    EXPECT_EQ(add_stage(pipeline, PEX_FINAL_STAGE), nullptr) << "no longer held by a middle stage";
    ops.log.clear();
    pex_destroy(pipeline);
    EXPECT_EQ(ops.log, std::vector<std::string>({"fclose pipe2.r", "reap 1000 kill=1",
                                                 "reap 1001 kill=1", "teardown"}));
    EXPECT_EQ(ops.faults, std::vector<std::string>{});
    EXPECT_EQ(ops.open_labels(), std::vector<std::string>{});
}

struct TimingsCase {
    const char *title;
    int pipeline_flags;
    int stages;
    Injection injection;
    int result;
};

TEST(PipelineTimings, CopiedOnlyWhenKeptAndEveryWaitSucceeded)
{
    const TimingsCase cases[] = {
        {"kept", PEX_PIPED | PEX_KEEP_TIMES, 2, {}, 1},
        {"not kept", PEX_PIPED, 2, {}, 0},
        {"no stage", PEX_PIPED | PEX_KEEP_TIMES, 0, {}, 0},
        {"failed wait", PEX_PIPED | PEX_KEEP_TIMES, 2, {"reap", 2, ECHILD}, 0},
    };
    for (const TimingsCase &c : cases) {
        SCOPED_TRACE(c.title);
        RecordingOps ops;
        ops.fail(c.injection);
        ops.reap_times[1001] = {4, 5, 6, 7};
        Pipeline *pipeline = ops.create(c.pipeline_flags);
        for (int i = 0; i < c.stages; i++)
            ASSERT_EQ(add_stage(pipeline, 0), nullptr);
        StageTimes timings[3];
        std::memset(timings, 0xff, sizeof timings);

        EXPECT_EQ(pex_get_timings(pipeline, 3, timings), c.result);
        EXPECT_EQ(static_cast<int>(ops.reaps.size()), c.stages);
        EXPECT_EQ(pipeline->waited_count, c.stages);
        if (c.result == 1) {
            EXPECT_EQ(std::vector<std::int64_t>({timings[0].user_sec, timings[0].user_usec,
                                                 timings[0].sys_sec, timings[0].sys_usec}),
                      std::vector<std::int64_t>({1000, 1, 2, 3}));
            EXPECT_EQ(std::vector<std::int64_t>({timings[1].user_sec, timings[1].user_usec,
                                                 timings[1].sys_sec, timings[1].sys_usec}),
                      std::vector<std::int64_t>({4, 5, 6, 7}));
            StageTimes zero = {0, 0, 0, 0};
            EXPECT_EQ(std::memcmp(&timings[2], &zero, sizeof zero), 0);
        }
        pex_destroy(pipeline);
        EXPECT_EQ(static_cast<int>(ops.reaps.size()), c.stages) << "destroy waits for nothing more";
    }
}

}  // namespace
