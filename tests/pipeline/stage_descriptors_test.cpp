// SPDX-License-Identifier: BSD-2-Clause
// What a stage holds open: its standard input, output and error and the
// descriptors that this process hands every child, never a pipe end or
// file that a Pipeline keeps for itself, whichever way the Pipeline joins,
// feeds or drains its stages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "pipeline/pipeline.h"
#include "pipeline/posix_backend.h"
#include "pipeline/streams.h"

namespace {

// Everything the stream's pipe carries.  The stream stays the Pipeline's
// to close: a duplicate of its descriptor is read and closed instead.
std::string read_stream(FILE *stream)
{
    return read_to_end(dup(fileno(stream)));
}

// How the caller feeds the first stage.
enum class Feed { none, input_file, input_pipe };

// Where the last stage's output and errors go.
enum class Tail {
    output_file,             // a final stage with an output file name
    output_and_error_files,  // ... and an error file name
    error_pipe,              // a final stage with PEX_STDERR_TO_PIPE, read as a stream
    output_stream,           // a last stage that is not final, read as a stream
};

struct Case {
    const char *what;
    int pipeline_flags;
    int stages;
    Feed feed;
    Tail tail;
    // The stages start while other Pipelines hold an input pipe's write
    // end, an output pipe's read end and an error pipe's read end.
    bool beside_other_pipelines;
};

const Case cases[] = {
    {"two piped stages", PEX_PIPED, 2, Feed::none, Tail::output_file, false},
    {"three piped stages", PEX_PIPED, 3, Feed::none, Tail::output_file, false},
    {"error pipe of a lone stage", 0, 1, Feed::none, Tail::error_pipe, false},
    {"error pipe of the last piped stage", PEX_PIPED, 2, Feed::none, Tail::error_pipe, false},
    {"input file written by the caller", 0, 2, Feed::input_file, Tail::output_file, false},
    {"input pipe written by the caller", PEX_PIPED, 2, Feed::input_pipe, Tail::output_stream, false},
    {"output pipe read by the caller", PEX_PIPED, 3, Feed::none, Tail::output_stream, false},
    {"temporary files between stages", 0, 3, Feed::none, Tail::output_file, false},
    {"output and error files named", 0, 1, Feed::none, Tail::output_and_error_files, false},
    {"beside other pipelines' streams", PEX_PIPED, 2, Feed::none, Tail::output_file, true},
};

constexpr char TEXT[] = "through the stages\n";
constexpr char ERRORS[] = "last stage errors\n";

// Other Pipelines, each holding what it keeps of its own, open while a
// case's stages start: the write end of its input pipe and the read end of
// its output pipe (one stage that copies), and the read end of an error
// pipe (a stage that ended, whose errors wait unread).
class OtherPipelines {
public:
    OtherPipelines()
    {
        copying_ = pex_create(PEX_PIPED, "vorn-test", nullptr);
        input_ = pex_open_input_pipe(copying_, 0);
        EXPECT_NE(input_, nullptr);
        StringVector argv{"fake_tool"};
        StringVector env{"FAKE_TOOL_CAT=1"};
        int err = 0;
        EXPECT_EQ(pex_add_stage_env(copying_, 0, FAKE_TOOL_PATH, argv.get(), env.get(), nullptr, nullptr, &err),
                  nullptr);
        output_ = pex_read_stage_output(copying_, 0);
        EXPECT_NE(output_, nullptr);

        erring_ = pex_create(0, "vorn-test", nullptr);
        StringVector erring_env{std::string("FAKE_TOOL_STDERR=") + ERRORS};
        EXPECT_EQ(pex_add_stage_env(erring_, PEX_FINAL_STAGE | PEX_STDERR_TO_PIPE, FAKE_TOOL_PATH, argv.get(),
                                    erring_env.get(), nullptr, nullptr, &err),
                  nullptr);
        errors_ = pex_read_stage_errors(erring_, 0);
        EXPECT_NE(errors_, nullptr);
    }

    OtherPipelines(const OtherPipelines &) = delete;
    OtherPipelines &operator=(const OtherPipelines &) = delete;

    // Each Pipeline still works once the case's stages have run.
    void finish()
    {
        if (input_ != nullptr && output_ != nullptr) {
            std::fputs(TEXT, input_);
            std::fclose(input_);
            EXPECT_EQ(read_stream(output_), TEXT);
        }
        if (errors_ != nullptr) {
            EXPECT_EQ(read_stream(errors_), ERRORS);
        }
        for (Pipeline *pipeline : {copying_, erring_}) {
            int status = -1;
            EXPECT_EQ(pex_get_status(pipeline, 1, &status), 1);
            EXPECT_EQ(status, 0);
            pex_destroy(pipeline);
        }
    }

private:
    Pipeline *copying_;
    Pipeline *erring_;
    FILE *input_;
    FILE *output_;
    FILE *errors_ = nullptr;
};

// Adds stage i of c, which lists its descriptors into fds_file and passes
// TEXT on: the first stage of an unfed Pipeline writes it, every other
// stage copies its input.
void add_stage(Pipeline *pipeline, const Case &c, int i, const std::string &fds_file, const ScopedTempDir &dir)
{
    bool last = i == c.stages - 1;
    std::vector<std::string> env = {"FAKE_TOOL_FDS=" + fds_file};
    if (i == 0 && c.feed == Feed::none)
        env.push_back(std::string("FAKE_TOOL_STDOUT=") + TEXT);
    else
        env.push_back("FAKE_TOOL_CAT=1");
    int flags = 0;
    std::string out;
    std::string err;
    if (last && c.tail != Tail::output_stream) {
        flags |= PEX_FINAL_STAGE;
        out = dir.file("out");
    }
    if (last && c.tail == Tail::error_pipe)
        flags |= PEX_STDERR_TO_PIPE;
    if (last && c.tail == Tail::output_and_error_files)
        err = dir.file("err");
    if (last && (c.tail == Tail::error_pipe || c.tail == Tail::output_and_error_files))
        env.push_back(std::string("FAKE_TOOL_STDERR=") + ERRORS);

    StringVector argv{"fake_tool"};
    StringVector envp(env);
    int error_number = 0;
    const char *message = pex_add_stage_env(pipeline, flags, FAKE_TOOL_PATH, argv.get(), envp.get(),
                                            out.empty() ? nullptr : out.c_str(),
                                            err.empty() ? nullptr : err.c_str(), &error_number);
    EXPECT_EQ(message, nullptr) << message << ": " << error_number;
}

TEST(StageDescriptorsTest, StageHoldsNoDescriptorOfAPipeline)
{
    // Read before any Pipeline exists, so that nothing of one is counted.
    std::set<int> expected = inheritable_descriptors();
    expected.insert({0, 1, 2});
    // A stage that waits for an end of input that never comes ends the
    // test through the alarm.
    alarm(60);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int descriptors = open_descriptor_count();
        ScopedTempDir dir;
        std::optional<OtherPipelines> others;
        if (c.beside_other_pipelines)
            others.emplace();

        // The Pipeline borrows both names.
        const std::string temp_base = dir.file("link");
        const std::string input_name = dir.file("input");
        Pipeline *pipeline = pex_create(c.pipeline_flags, "vorn-test", temp_base.c_str());
        FILE *input = nullptr;
        if (c.feed == Feed::input_file)
            input = pex_open_input_file(pipeline, 0, input_name.c_str());
        if (c.feed == Feed::input_pipe)
            input = pex_open_input_pipe(pipeline, 0);
        if (c.feed != Feed::none) {
            EXPECT_NE(input, nullptr) << std::strerror(errno);
            if (input == nullptr) {
                pex_destroy(pipeline);
                continue;
            }
            std::fputs(TEXT, input);
        }
        std::vector<std::string> fds_files;
        for (int i = 0; i < c.stages; ++i) {
            fds_files.push_back(dir.file("fds" + std::to_string(i + 1)));
            add_stage(pipeline, c, i, fds_files.back(), dir);
        }
        // An input pipe is the caller's to close; an input file the
        // Pipeline closed when the first stage was added.
        if (c.feed == Feed::input_pipe)
            std::fclose(input);

        std::string output;
        if (c.tail == Tail::output_stream) {
            FILE *stream = pex_read_stage_output(pipeline, 0);
            EXPECT_NE(stream, nullptr);
            if (stream != nullptr)
                output = read_stream(stream);
        }
        if (c.tail == Tail::error_pipe) {
            FILE *errors = pex_read_stage_errors(pipeline, 0);
            EXPECT_NE(errors, nullptr);
            if (errors != nullptr) {
                EXPECT_EQ(read_stream(errors), ERRORS);
            }
        }
        std::vector<int> statuses(c.stages, -1);
        EXPECT_EQ(pex_get_status(pipeline, c.stages, statuses.data()), 1);
        EXPECT_EQ(statuses, std::vector<int>(c.stages, 0));
        pex_destroy(pipeline);
        if (others)
            others->finish();

        EXPECT_EQ(c.tail == Tail::output_stream ? output : read_file(dir.file("out")), TEXT);
        if (c.tail == Tail::output_and_error_files) {
            EXPECT_EQ(read_file(dir.file("err")), ERRORS);
        }
        for (int i = 0; i < c.stages; ++i)
            EXPECT_EQ(read_descriptor_list(fds_files[i]), expected) << "stage " << i + 1 << " of " << c.stages;
        EXPECT_TRUE(no_child_left()) << "a stage was left unreaped";
        EXPECT_EQ(open_descriptor_count(), descriptors) << "a descriptor was left open";
    }
    alarm(0);
}

}  // namespace
