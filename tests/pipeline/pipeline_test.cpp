// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/scoped_temp_dir.h"
#include "pipeline/recording_ops.h"

namespace {

// Checks how a pipeline adds, waits for and destroys stages, without starting real processes. Each
// test builds a RecordingOps, arms any failures, creates a Pipeline on it and adds stages. It then
// compares the pipeline's fields and the recorded calls, where a label such as "pipe1.r" or "in:a"
// stands for a descriptor. The RecordingOps must outlive its pipelines, since pex_destroy still
// closes, reaps and tears down through it. For the same reason expect_all_closed_once makes sense
// only after pex_destroy: until then the pipeline may rightly hold read ends.
struct StagePlan {
    int flags;
    // Null selects a pipe in a piped pipeline, descriptor 1 in a final stage and a temporary file
    // in an unpiped middle stage.
    const char *outname;
    const char *errname;
};

const char *add(Pipeline *pipeline, const StagePlan &stage, int *err)
{
    return add_stage(pipeline, stage.flags, stage.outname, stage.errname, err);
}

// Adds every stage, expecting each to start.
void add_all(Pipeline *pipeline, const std::vector<StagePlan> &stages)
{
    for (const StagePlan &stage : stages) {
        int err = -1;
        const char *message = add(pipeline, stage, &err);
        // A failed ASSERT returns from this helper only, so the calling test carries on with the
        // stages added so far.
        ASSERT_EQ(message, nullptr) << message;
    }
}

// After pex_destroy: nothing closed twice, no standard descriptor closed,
// nothing left open.
void expect_all_closed_once(const RecordingOps &ops)
{
    // Comparing with an empty vector, rather than testing for emptiness, makes a failure print the
    // offending entries.
    EXPECT_EQ(ops.faults, std::vector<std::string>{});
    EXPECT_EQ(ops.open_labels(), std::vector<std::string>{});
}

// One row: the stages before the last must start, then adding the last must fail with the given
// message, error number and closes.
struct AddFailureCase {
    const char *title;
    int pipeline_flags;
    const char *temp_base;
    std::vector<StagePlan> stages;  // the last one fails
    // The operation, which call of it fails counted from 1, the errno and, for spawn, the value
    // returned. {"make_pipe", 2, EMFILE} lets the first stage have its pipe and fails the second
    // stage's.
    Injection injection;
    const char *message;
    // 0 where the pipeline reports no error number, as for "pipeline already complete".
    int err;
    // Labels in closing order. Descriptors that stay with the pipeline are absent here, because
    // pex_destroy closes them later.
    std::vector<std::string> closed;  // by the failing add
};

// A failing add must give up its input and the child's ends it has opened so far, once each, and
// leave the earlier stages untouched. Standard descriptors are not closed, and after
// PEX_SPAWN_CLOSED nothing is, because the backend has already done it.
TEST(PipelineAddStage, FailuresCloseExactlyWhatWasOpened)
{
    const int FINAL = PEX_FINAL_STAGE;
    const int TO_PIPE = PEX_STDERR_TO_PIPE;
    // Pipes are numbered in order of creation. In the "spawn" row the first stage makes pipe1, and
    // the second makes pipe2 for output and pipe3 for errors. The failing add closes pipe1.r, its
    // input, then pipe2.w and pipe3.w, the child's ends; pipe2.r and pipe3.r wait for pex_destroy.
    const AddFailureCase cases[] = {
        {"wait before reading the previous file", 0, nullptr, {{0, "a", nullptr}, {FINAL, nullptr, nullptr}},
         {"reap", 1, ECHILD}, "wait", ECHILD, {}},
        {"open of the previous file", 0, nullptr, {{0, "a", nullptr}, {FINAL, nullptr, nullptr}},
         {"open_input", 1, EACCES}, "open temporary file", EACCES, {}},
        {"add after the final stage", PEX_PIPED, nullptr, {{FINAL, nullptr, nullptr}, {FINAL, nullptr, nullptr}},
         {}, "pipeline already complete", 0, {}},
        {"no temporary file", 0, "/nonexistent-vorn-dir/t", {{0, "a", nullptr}, {0, nullptr, nullptr}},
         {}, "could not create temporary file", 0, {"in:a"}},
        {"output pipe", PEX_PIPED, nullptr, {{0, nullptr, nullptr}, {0, nullptr, nullptr}},
         {"make_pipe", 2, EMFILE}, "pipe", EMFILE, {"pipe1.r"}},
        {"output file of a middle stage", 0, nullptr, {{0, "a", nullptr}, {0, "b", nullptr}},
         {"open_output", 2, ENOSPC}, "open temporary output file", ENOSPC, {"in:a"}},
        {"output file of the final stage", PEX_PIPED, nullptr, {{0, nullptr, nullptr}, {FINAL, "b", nullptr}},
         {"open_output", 1, EACCES}, "open temporary output file", EACCES, {"pipe1.r"}},
        {"errname with the error pipe", PEX_PIPED, nullptr, {{0, nullptr, nullptr}, {TO_PIPE, nullptr, "e"}},
         {}, "both ERRNAME and PEX_STDERR_TO_PIPE specified.", 0, {"pipe1.r", "pipe2.w"}},
        {"error pipe taken by a middle stage", PEX_PIPED, nullptr, {{TO_PIPE, nullptr, nullptr}, {0, nullptr, nullptr}},
         {}, "PEX_STDERR_TO_PIPE used in the middle of pipeline", 0, {"pipe1.r", "pipe3.w"}},
        {"error pipe taken, final stage to stdout", PEX_PIPED, nullptr,
         {{TO_PIPE, nullptr, nullptr}, {FINAL | TO_PIPE, nullptr, nullptr}},
         {}, "PEX_STDERR_TO_PIPE used in the middle of pipeline", 0, {"pipe1.r"}},
        {"error file", 0, nullptr, {{0, "a", nullptr}, {FINAL, "b", "e"}},
         {"open_output", 3, EACCES}, "open error file", EACCES, {"in:a", "out:b"}},
        {"error pipe", PEX_PIPED, nullptr, {{0, nullptr, nullptr}, {FINAL | TO_PIPE, "b", nullptr}},
         {"make_pipe", 2, ENFILE}, "pipe", ENFILE, {"pipe1.r", "out:b"}},
        {"spawn", PEX_PIPED, nullptr, {{0, nullptr, nullptr}, {TO_PIPE, nullptr, nullptr}},
         {"spawn", 2, ENOENT, PEX_SPAWN_FAILED}, "execvp", ENOENT, {"pipe1.r", "pipe2.w", "pipe3.w"}},
        {"spawn from standard input to standard output", 0, nullptr, {{FINAL, nullptr, nullptr}},
         {"spawn", 1, ENOENT, PEX_SPAWN_FAILED}, "execvp", ENOENT, {}},
        {"spawn after the backend closed the descriptors", PEX_PIPED, nullptr,
         {{0, nullptr, nullptr}, {TO_PIPE, nullptr, nullptr}},
         {"spawn", 2, EBADF, PEX_SPAWN_CLOSED}, "close", EBADF, {}},
    };
    for (const AddFailureCase &c : cases) {
        SCOPED_TRACE(c.title);
        RecordingOps ops;
        // Armed before any stage is added, so calls made by the earlier stages count towards the
        // injection's number. Rows with {} depend on the pipeline's own checks or on a directory
        // that does not exist.
        ops.fail(c.injection);
        Pipeline *pipeline = ops.create(c.pipeline_flags, c.temp_base);
        // Needs at least one stage in the row; with exactly one, this range is empty and the very
        // first add is the one that fails.
        std::vector<StagePlan> before(c.stages.begin(), c.stages.end() - 1);
        add_all(pipeline, before);
        std::vector<int> pids(pipeline->child_pids, pipeline->child_pids + pipeline->stage_count);
        // Marks where the failing add's closes begin, so that earlier ones are not charged to it.
        std::size_t closed_before = ops.closed.size();

        // No row expects -1, so a row expecting 0 also proves that the error number was written.
        int err = -1;
        const char *message = add(pipeline, c.stages.back(), &err);

        ASSERT_NE(message, nullptr);
        EXPECT_STREQ(message, c.message);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(std::vector<std::string>(ops.closed.begin() + closed_before, ops.closed.end()),
                  c.closed);
        // The failed stage must not be counted: a later wait would otherwise look for a child that
        // was never started.
        EXPECT_EQ(pipeline->stage_count, static_cast<int>(before.size()));
        EXPECT_EQ(std::vector<int>(pipeline->child_pids, pipeline->child_pids + pipeline->stage_count),
                  pids);
        pex_destroy(pipeline);
        expect_all_closed_once(ops);
    }
}

// The previous input stream is closed before anything else is done, so a failure there must leave
// the backend unused.
TEST(PipelineAddStage, InputStreamThatCannotBeClosed)
{
    RecordingOps ops;
    Pipeline *pipeline = ops.create(0);
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // The text stays in the stdio buffer, so this write succeeds; /dev/full refuses it with ENOSPC
    // only when closing the stream flushes it.
    std::fputs("pending", full);
    pipeline->input_stream = full;
    // A string literal is fine here because a new pipeline has next_input_path_owned at 0, so it
    // does not free the path.
    pipeline->next_input_path = "input";

    int err = -1;
    EXPECT_STREQ(add(pipeline, {PEX_FINAL_STAGE, nullptr, nullptr}, &err),
                 "closing pipeline input file");
    EXPECT_EQ(err, ENOSPC);
    // fclose ends the stream even when it reports an error, so the pointer has to be dropped or
    // pex_destroy would close it a second time.
    EXPECT_EQ(pipeline->input_stream, nullptr);
    EXPECT_STREQ(pipeline->next_input_path, "input");
    EXPECT_EQ(pipeline->next_input_fd, 0);
    EXPECT_EQ(ops.log, std::vector<std::string>{});
    pex_destroy(pipeline);
    expect_all_closed_once(ops);
}

// The failing add has already used up its input, pipe1.r, and has no new pipe to offer, so no
// later stage could be connected. next_input_fd becomes -1, the same state a final stage leaves.
TEST(PipelineAddStage, LostOutputPipeLeavesThePipelineComplete)
{
    RecordingOps ops;
    ops.fail({"make_pipe", 2, EMFILE});
    Pipeline *pipeline = ops.create(PEX_PIPED);
    add_all(pipeline, {{0, nullptr, nullptr}});
    int err = -1;
    EXPECT_STREQ(add(pipeline, {0, nullptr, nullptr}, &err), "pipe");
    EXPECT_EQ(pipeline->next_input_fd, -1);

    std::size_t log_size = ops.log.size();
    EXPECT_STREQ(add(pipeline, {PEX_FINAL_STAGE, nullptr, nullptr}, &err),
                 "pipeline already complete");
    EXPECT_EQ(err, 0);
    // The refusal comes before any backend call.
    EXPECT_EQ(ops.log.size(), log_size);
    pex_destroy(pipeline);
    // The one close belongs to the failing add; pex_destroy finds -1 and adds none.
    EXPECT_EQ(ops.closed, std::vector<std::string>{"pipe1.r"});
    expect_all_closed_once(ops);
}

// What the next stage would read after the given stages were added, and which files are listed for
// removal by then.
struct NextInputCase {
    const char *title;
    int pipeline_flags;
    const char *temp_base;
    std::vector<StagePlan> stages;
    // "0" is standard input or, when path is set, a file not opened yet; "-1" means that no
    // further stage can be added.
    std::string fd;           // label of next_input_fd
    const char *path;         // next_input_path, or null
    bool path_is_outname;     // the caller's own string, not a copy
    // 1 when the pipeline itself must free the path. For "/base/t.o" that is so only with
    // PEX_KEEP_TEMPS; without it the name is on the removal list and this is 0.
    int owned;
    std::vector<std::string> removal;
};

// Files are listed as soon as their stage is added, not at destruction, and PEX_KEEP_TEMPS keeps
// the list empty.
TEST(PipelineAddStage, NextInputAfterEachKindOfStage)
{
    static const char a[] = "a";
    static const char b[] = "b";
    const NextInputCase cases[] = {
        {"fresh", 0, nullptr, {}, "0", nullptr, false, 0, {}},
        {"piped middle stage", PEX_PIPED, nullptr, {{0, nullptr, nullptr}}, "pipe1.r", nullptr, false, 0, {}},
        {"piped final stage", PEX_PIPED, nullptr, {{0, nullptr, nullptr}, {PEX_FINAL_STAGE, nullptr, nullptr}},
         "-1", nullptr, false, 0, {}},
        {"file named by the caller", 0, nullptr, {{0, a, nullptr}}, "0", a, true, 0, {"a"}},
        {"file named by the caller, kept", PEX_KEEP_TEMPS, nullptr, {{0, a, nullptr}}, "0", a, true, 0, {}},
        {"suffix on temp_base", 0, "/base/t", {{PEX_NAME_SUFFIX, ".o", nullptr}}, "0", "/base/t.o", false, 0,
         {"/base/t.o"}},
        {"suffix on temp_base, kept", PEX_KEEP_TEMPS, "/base/t", {{PEX_NAME_SUFFIX, ".o", nullptr}}, "0",
         "/base/t.o", false, 1, {}},
        {"file consumed by the next stage", 0, nullptr, {{0, a, nullptr}, {0, b, nullptr}}, "0", b, true, 0,
         {"a", "b"}},
        {"file stage then final stage", 0, nullptr, {{0, a, nullptr}, {PEX_FINAL_STAGE, nullptr, nullptr}},
         "-1", nullptr, false, 0, {"a"}},
    };
    for (const NextInputCase &c : cases) {
        SCOPED_TRACE(c.title);
        RecordingOps ops;
        Pipeline *pipeline = ops.create(c.pipeline_flags, c.temp_base);
        add_all(pipeline, c.stages);

        EXPECT_EQ(ops.label(pipeline->next_input_fd), c.fd);
        if (c.path == nullptr) {
            EXPECT_EQ(pipeline->next_input_path, nullptr);
        } else {
            ASSERT_NE(pipeline->next_input_path, nullptr);
            EXPECT_STREQ(pipeline->next_input_path, c.path);
            // Compares addresses, not text. back() needs a stage, which holds because the "fresh"
            // row, the only one without stages, has a null path and takes the other branch.
            EXPECT_EQ(pipeline->next_input_path == c.stages.back().outname, c.path_is_outname);
        }
        EXPECT_EQ(pipeline->next_input_path_owned, c.owned);
        // Must stop the test on a mismatch, because the loop indexes c.removal by the pipeline's
        // count.
        ASSERT_EQ(pipeline->removal_count, static_cast<int>(c.removal.size()));
        for (int i = 0; i < pipeline->removal_count; i++) {
            EXPECT_EQ(pipeline->removal_list[i], c.removal[i]);
            // One index serves both lists because in these rows the stages that write files come
            // first.
            EXPECT_NE(pipeline->removal_list[i], c.stages[i].outname) << "the list holds a copy";
        }
        pex_destroy(pipeline);
        expect_all_closed_once(ops);
    }
}

// Follows three piped stages: pipe1 joins first to second, pipe2 joins second to third, and pipe3
// carries the second stage's errors.
TEST(PipelineAddStage, SpawnIsHandedEachStagesDescriptors)
{
    RecordingOps ops;
    Pipeline *pipeline = ops.create(PEX_PIPED);
    const char *const env[] = {"A=1", nullptr};
    int err = -1;
    // The output name has no effect here: a middle stage of a piped pipeline writes to its pipe,
    // as first.out shows below.
    ASSERT_EQ(pex_add_stage_env(pipeline, PEX_PATH_LOOKUP, "first", fake_argv, env, "ignored",
                                nullptr, &err),
              nullptr);
    ASSERT_EQ(pex_add_stage(pipeline, PEX_STDERR_TO_PIPE, "second", fake_argv, nullptr, nullptr, &err),
              nullptr);
    ASSERT_EQ(pipeline->error_pipe_fd, ops.fd_of("pipe3.r"));
    // Without this the third add would be refused, since an error pipe still held makes a stage
    // "in the middle". The pipeline now forgets pipe3.r, so the test has to strike it from
    // open_fds itself further down.
    pipeline->error_pipe_fd = -1;  // as after pex_read_stage_errors
    ops.closed.clear();
    ASSERT_EQ(pex_add_stage(pipeline, PEX_FINAL_STAGE | PEX_ERR_INTO_OUT, "third", fake_argv, nullptr,
                            nullptr, &err),
              nullptr);

    ASSERT_EQ(ops.spawns.size(), 3u);
    const SpawnCall &first = ops.spawns[0];
    EXPECT_EQ(first.flags, PEX_PATH_LOOKUP);
    EXPECT_STREQ(first.executable, "first");
    EXPECT_EQ(first.argv, fake_argv);
    EXPECT_EQ(first.env, env);
    // close_in_child is the read end meant for the next stage. A child that kept it would be a
    // reader of its own output and would never get a broken pipe when the next stage ends.
    EXPECT_EQ(std::vector<std::string>({first.in, first.out, first.err, first.close_in_child}),
              std::vector<std::string>({"0", "pipe1.w", "2", "pipe1.r"}));
    const SpawnCall &second = ops.spawns[1];
    EXPECT_EQ(second.env, nullptr);
    EXPECT_EQ(std::vector<std::string>({second.in, second.out, second.err, second.close_in_child}),
              std::vector<std::string>({"pipe1.r", "pipe2.w", "pipe3.w", "pipe2.r"}));
    const SpawnCall &third = ops.spawns[2];
    EXPECT_EQ(third.flags, PEX_FINAL_STAGE | PEX_ERR_INTO_OUT);
    // PEX_ERR_INTO_OUT does not change err here; the flag is passed on and the backend is left to
    // act on it.
    EXPECT_EQ(std::vector<std::string>({third.in, third.out, third.err, third.close_in_child}),
              std::vector<std::string>({"pipe2.r", "1", "2", "-1"}));
    EXPECT_EQ(std::vector<int>(pipeline->child_pids, pipeline->child_pids + 3),
              std::vector<int>({1000, 1001, 1002}));
    EXPECT_EQ(ops.closed, std::vector<std::string>{}) << "spawn closes what it is handed";
    ops.open_fds.erase(ops.fd_of("pipe3.r"));
    pex_destroy(pipeline);
    expect_all_closed_once(ops);
}

// The log shows binary then append for open_output, and binary alone for open_input and make_pipe.
TEST(PipelineAddStage, BinaryAndAppendBitsReachTheBackend)
{
    RecordingOps ops;
    // A suffix is joined to temp_base as it stands, so "/base/" and "out" give "/base/out".
    Pipeline *pipeline = ops.create(0, "/base/");
    int all = PEX_IN_BINARY | PEX_OUT_BINARY | PEX_ERR_BINARY | PEX_OUT_APPEND | PEX_ERR_APPEND;
    // The second stage's PEX_IN_BINARY decides how "mid" is opened for reading, while the first
    // stage's flags decided how it was written: "open_output mid 0 0", then "open_input mid 1".
    add_all(pipeline, {{0, "mid", nullptr},
                       {PEX_FINAL_STAGE | PEX_NAME_SUFFIX | all, "out", "err"}});
    // Shares ops with the other two pipelines, so the log runs on through all three.
    Pipeline *piped = ops.create(PEX_PIPED);
    add_all(piped, {{PEX_OUT_BINARY, nullptr, nullptr}, {PEX_ERR_BINARY | PEX_STDERR_TO_PIPE, nullptr, nullptr}});
    Pipeline *no_base = ops.create(0);
    add_all(no_base, {{PEX_FINAL_STAGE | PEX_NAME_SUFFIX, "out", nullptr}});

    // Without pipes, stage 1000 is reaped before "mid" is opened, because its output is complete
    // only once it has ended.
    EXPECT_EQ(ops.log, std::vector<std::string>({
                           "open_output mid 0 0", "spawn stage",
                           "reap 1000 kill=0", "open_input mid 1", "open_output /base/out 1 1",
                           "open_output err 1 1", "spawn stage",
                           "make_pipe pipe1 1", "spawn stage",
                           "make_pipe pipe2 0", "make_pipe pipe3 1", "spawn stage",
                           // A null temp_base joins to the empty name.
                           "open_output  0 0", "spawn stage",
                       }));
    // Without pipes the child has nothing of the next stage's to close.
    ASSERT_GE(ops.spawns.size(), 2u);
    EXPECT_EQ(std::vector<std::string>({ops.spawns[0].in, ops.spawns[0].out, ops.spawns[0].err,
                                        ops.spawns[0].close_in_child}),
              std::vector<std::string>({"0", "out:mid", "2", "-1"}));
    EXPECT_EQ(std::vector<std::string>({ops.spawns[1].in, ops.spawns[1].out, ops.spawns[1].err,
                                        ops.spawns[1].close_in_child}),
              std::vector<std::string>({"in:mid", "out:/base/out", "out:err", "-1"}));
    // All three must go before the final check, which looks at every descriptor in the shared ops.
    pex_destroy(pipeline);
    pex_destroy(piped);
    pex_destroy(no_base);
    expect_all_closed_once(ops);
}

TEST(PipelineStatus, NoStagesGiveZerosAndNoWait)
{
    RecordingOps ops;
    Pipeline *pipeline = ops.create(PEX_PIPED, nullptr, &RecordingOps::table_without_teardown);
    // Starting from -1 shows that the zeros were written by the call.
    int statuses[3] = {-1, -1, -1};
    EXPECT_EQ(pex_get_status(pipeline, 3, statuses), 1);
    EXPECT_EQ(std::vector<int>(statuses, statuses + 3), std::vector<int>({0, 0, 0}));
    pex_destroy(pipeline);
    EXPECT_EQ(ops.reaps.size(), 0u);
    EXPECT_EQ(ops.teardowns, 0);
}

// The recording backend gives its nth wait the status n << 8, which is exit code n in wait
// encoding: 256 for the first stage and 512 for the second.
TEST(PipelineStatus, SurplusEntriesAreZeroAndASecondCallWaitsForNothing)
{
    RecordingOps ops;
    Pipeline *pipeline = ops.create(PEX_PIPED);
    add_all(pipeline, {{0, nullptr, nullptr}, {PEX_FINAL_STAGE, nullptr, nullptr}});
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        int statuses[4] = {-1, -1, -1, -1};
        EXPECT_EQ(pex_get_status(pipeline, 4, statuses), 1);
        EXPECT_EQ(std::vector<int>(statuses, statuses + 4), std::vector<int>({1 << 8, 2 << 8, 0, 0}));
        // Still 2 after the second round: the statuses come from what the pipeline stored, since a
        // child can be waited for only once.
        ASSERT_EQ(ops.reaps.size(), 2u);
    }
    int one = -1;
    // With fewer entries than stages, only the first ones are filled; more would write past this
    // single int.
    EXPECT_EQ(pex_get_status(pipeline, 1, &one), 1);
    EXPECT_EQ(one, 1 << 8);
    for (const ReapCall &reap : ops.reaps) {
        EXPECT_EQ(reap.kill_first, 0);
        EXPECT_FALSE(reap.times);
    }
    pex_destroy(pipeline);
    EXPECT_EQ(ops.reaps.size(), 2u);
    expect_all_closed_once(ops);
}

// A failed wait still counts as done. The first call returns 0, but waited_count reaches 2, so the
// second call has nothing left to try and returns 1 with 0 in the failed stage's place.
TEST(PipelineStatus, FailedWaitIsReportedOnceAndLeavesZero)
{
    RecordingOps ops;
    ops.fail({"reap", 1, ECHILD});
    Pipeline *pipeline = ops.create(PEX_PIPED);
    add_all(pipeline, {{0, nullptr, nullptr}, {PEX_FINAL_STAGE, nullptr, nullptr}});
    int statuses[2] = {-1, -1};
    EXPECT_EQ(pex_get_status(pipeline, 2, statuses), 0);
    EXPECT_EQ(ops.reaps.size(), 2u) << "the stage after the failed one is still waited for";
    EXPECT_EQ(pipeline->waited_count, 2);
    EXPECT_EQ(pex_get_status(pipeline, 2, statuses), 1);
    EXPECT_EQ(std::vector<int>(statuses, statuses + 2), std::vector<int>({0, 2 << 8}));
    pex_destroy(pipeline);
    EXPECT_EQ(ops.reaps.size(), 2u);
}

// Both failures are met in one pass, and EINTR from the second replaces ECHILD from the first.
TEST(PipelineCollect, ReportsTheLastFailedWait)
{
    RecordingOps ops;
    ops.fail({"reap", 1, ECHILD});
    ops.fail({"reap", 2, EINTR});
    Pipeline *pipeline = ops.create(PEX_PIPED | PEX_KEEP_TIMES);
    add_all(pipeline, {{0, nullptr, nullptr}, {0, nullptr, nullptr}, {PEX_FINAL_STAGE, nullptr, nullptr}});
    const char *message = nullptr;
    int err = -1;
    EXPECT_EQ(pex_collect(pipeline, 0, &message, &err), 0);
    EXPECT_STREQ(message, "wait");
    EXPECT_EQ(err, EINTR);
    ASSERT_EQ(ops.reaps.size(), 3u);
    for (const ReapCall &reap : ops.reaps)
        EXPECT_TRUE(reap.times);
    // The stage whose wait failed has no times, so its entry must read as zeros rather than
    // leftover memory.
    StageTimes zero = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&pipeline->stage_times[0], &zero, sizeof zero), 0);
    // The recorded user time equals the child's pid, 1002 for the third stage, which shows that
    // each entry belongs to its own stage.
    EXPECT_EQ(pipeline->stage_times[2].user_sec, 1002);

    // Reset so that null afterwards means the successful call left it alone or cleared it.
    message = nullptr;
    EXPECT_EQ(pex_collect(pipeline, 0, &message, &err), 1);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(ops.reaps.size(), 3u);
    pex_destroy(pipeline);
}

TEST(PipelineDestroy, EndsAndReapsStagesNothingWaitedFor)
{
    RecordingOps ops;
    Pipeline *pipeline = ops.create(PEX_PIPED | PEX_KEEP_TIMES);
    add_all(pipeline, {{0, nullptr, nullptr}, {PEX_STDERR_TO_PIPE, nullptr, nullptr}});
    // Leaves only what pex_destroy does in the log.
    ops.log.clear();
    pex_destroy(pipeline);
    // The read ends go first, so a stage blocked on a full pipe cannot hold up the wait. Each
    // child is then told to end and reaped, and teardown comes last because the earlier steps
    // still need the backend.
    EXPECT_EQ(ops.log, std::vector<std::string>({"close pipe2.r", "close pipe3.r", "reap 1000 kill=1",
                                                 "reap 1001 kill=1", "teardown"}));
    for (const ReapCall &reap : ops.reaps)
        EXPECT_FALSE(reap.times);
    expect_all_closed_once(ops);
}

// Without pipes, adding the second stage waits for the first, so one child is reaped with times
// during the add and the other is left to pex_destroy, which asks for none.
TEST(PipelineDestroy, ReapsStagesAddedAfterAnEarlierWait)
{
    RecordingOps ops;
    Pipeline *pipeline = ops.create(PEX_KEEP_TIMES);
    add_all(pipeline, {{0, "a", nullptr}, {PEX_FINAL_STAGE, nullptr, nullptr}});
    ASSERT_EQ(ops.reaps.size(), 1u);
    EXPECT_TRUE(ops.reaps[0].times);
    EXPECT_EQ(ops.reaps[0].kill_first, 0);
    pex_destroy(pipeline);
    ASSERT_EQ(ops.reaps.size(), 2u);
    EXPECT_EQ(ops.reaps[1].pid, 1001);
    EXPECT_EQ(ops.reaps[1].kill_first, 1);
    EXPECT_FALSE(ops.reaps[1].times) << "stage_times holds one entry only";
    EXPECT_EQ(ops.log.back(), "teardown");
    expect_all_closed_once(ops);
}

struct RemovalCase {
    const char *title;
    int pipeline_flags;
    const char *outname;  // in the test's directory; null: a file from temp_base
    bool kept;
};

TEST(PipelineDestroy, RemovesTheFilesBetweenStages)
{
    const RemovalCase cases[] = {
        {"caller's name", 0, "mid", false},
        {"caller's name, kept", PEX_KEEP_TEMPS, "mid", true},
        {"file from temp_base", 0, nullptr, false},
        {"file from temp_base, kept", PEX_KEEP_TEMPS, nullptr, true},
    };
    for (const RemovalCase &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchPipeline scratch("t", c.pipeline_flags);
        const std::string &base = scratch.base;
        RecordingOps &ops = scratch.ops;
        Pipeline *pipeline = scratch.pipeline;
        std::string outname = c.outname != nullptr ? scratch.dir.file(c.outname) : "";
        if (c.outname != nullptr)
            write_file(outname, "stage output");  // open_output would have made it
        add_all(pipeline, {{0, c.outname != nullptr ? outname.c_str() : nullptr, nullptr}});
        ASSERT_NE(pipeline->next_input_path, nullptr);
        std::string file = pipeline->next_input_path;
        EXPECT_EQ(file.rfind(c.outname != nullptr ? outname : base, 0), 0u) << file;
        ASSERT_TRUE(file_exists(file));
        add_all(pipeline, {{PEX_FINAL_STAGE, nullptr, nullptr}});
        pex_destroy(pipeline);
        EXPECT_EQ(file_exists(file), c.kept) << file;
        expect_all_closed_once(ops);
    }
}

// The expected name is the prefix, then the random characters, then the suffix; created tells
// whether the file must already exist when the name is returned.
struct TempNameCase {
    const char *title;
    const char *name;
    int flags;
    const char *base;         // under the test's directory, or null
    std::string prefix;       // under the test's directory; "" for name itself
    std::size_t random;       // characters after the prefix, before suffix
    const char *suffix;
    bool created;
};

TEST(PipelineTempName, EachRowOfTheNamingTable)
{
    const TempNameCase cases[] = {
        {"plain name", "out.o", 0, "b", "", 0, "", false},
        {"plain name, no base", "out.o", 0, nullptr, "", 0, "", false},
        {"suffix on temp_base", ".o", PEX_NAME_SUFFIX, "b", "b.o", 0, "", false},
        {"suffix without temp_base", ".o", PEX_NAME_SUFFIX, nullptr, "cc", 6, ".o", true},
        {"temp_base ending in XXXXXX", nullptr, 0, "tXXXXXX", "t", 6, "", true},
        {"temp_base ending otherwise", nullptr, PEX_NAME_SUFFIX, "t", "t", 6, "", true},
        {"temp_base ending in five X", nullptr, 0, "tXXXXX", "tXXXXX", 6, "", true},
        {"no name, no temp_base", nullptr, 0, nullptr, "cc", 6, "", true},
    };
    for (const TempNameCase &c : cases) {
        SCOPED_TRACE(c.title);
        ScratchPipeline scratch(c.base);
        const ScopedTempDir &dir = scratch.dir;
        RecordingOps &ops = scratch.ops;
        Pipeline *pipeline = scratch.pipeline;

        const char *result = pex_stage_temp_name(pipeline, c.flags, c.name);
        ASSERT_NE(result, nullptr);
        if (c.prefix.empty()) {
            EXPECT_EQ(result, c.name);
        } else {
            EXPECT_NE(result, c.name);
            std::string name = result;
            std::string prefix = dir.file(c.prefix);
            EXPECT_EQ(name.size(), prefix.size() + c.random + std::strlen(c.suffix)) << name;
            EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
            EXPECT_EQ(name.substr(name.size() - std::strlen(c.suffix)), c.suffix);
            EXPECT_EQ(name.find("XXXXXX", prefix.size()), std::string::npos) << name;
            EXPECT_EQ(file_exists(name), c.created) << name;
            if (c.created) {
                EXPECT_EQ(read_file(name), "");
            }
            std::free(const_cast<char *>(result));
        }
        EXPECT_EQ(ops.log, std::vector<std::string>{}) << "the backend is not involved";
        pex_destroy(pipeline);
    }
}

// The directory "missing" is never made, so creating the file fails, and errno must still hold the
// reason when null is returned.
TEST(PipelineTempName, TemplateThatCannotBeMadeGivesNull)
{
    ScopedTempDir dir;
    std::string base = dir.file("missing/t");
    RecordingOps ops;
    Pipeline *pipeline = ops.create(0, base.c_str());
    errno = 0;
    EXPECT_EQ(pex_stage_temp_name(pipeline, 0, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
    pex_destroy(pipeline);
}

}  // namespace
