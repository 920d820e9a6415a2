// SPDX-License-Identifier: BSD-2-Clause
// Pipelines of their own on several threads at once: each stage starts
// with exactly the environment it was given, and the process's own
// environment never shows a stage's variable, also to threads that read it
// while stages start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/emulator.h"
#include "common/process.h"
#include "common/scoped_temp_dir.h"
#include "pipeline/pipeline.h"
#include "pipeline/posix_backend.h"

namespace {

constexpr int THREADS = 8;
constexpr int SPAWNS_PER_THREAD = 200;
constexpr char MARK[] = "VORN_STAGE_MARK";

// What the threads found wrong, in words; the first few faults in full,
// then only how many there were.
class Findings {
public:
    void add(const std::string &fault)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (++count_ <= 5)
            text_ += fault + "\n";
    }
    std::string summary()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0)
            return "";
        return std::to_string(count_) + " faults:\n" + text_;
    }

private:
    std::mutex mutex_;
    int count_ = 0;
    std::string text_;
};

void check_process_environment(Findings &findings, const char *who)
{
    if (const char *seen = std::getenv(MARK))
        findings.add(std::string(who) + " saw " + MARK + "=" + seen + " in the process environment");
}

// One thread's stages, each a Pipeline of one final stage whose whole
// environment is its own mark and the file the fake tool writes it into.
void start_stages(int thread, const std::string &env_file, Findings &findings)
{
    StringVector argv{"fake_tool"};
    for (int spawn = 0; spawn < SPAWNS_PER_THREAD; ++spawn) {
        std::vector<std::string> env = {std::string(MARK) + "=" + std::to_string(thread) + "." + std::to_string(spawn),
                                        "FAKE_TOOL_ENV=" + env_file};
        StringVector envp(env);
        Pipeline *pipeline = pex_create(0, "vorn-test", nullptr);
        int err = 0;
        const char *message = pex_add_stage_env(pipeline, PEX_FINAL_STAGE, FAKE_TOOL_PATH, argv.get(), envp.get(),
                                                nullptr, nullptr, &err);
        int status = -1;
        if (message != nullptr)
            findings.add(env[0] + ": " + message + ", error " + std::to_string(err));
        else if (pex_get_status(pipeline, 1, &status) != 1 || status != 0)
            findings.add(env[0] + ": " + describe_status(status));
        pex_destroy(pipeline);
        if (message == nullptr && status == 0 &&
            comparable_environment(read_nul_strings(env_file)) != comparable_environment(env)) {
            std::string seen;
            for (const std::string &entry : read_nul_strings(env_file))
                seen += " [" + entry + "]";
            findings.add(env[0] + ": the stage's environment was" + seen);
        }
        check_process_environment(findings, "a starting thread");
    }
}

// Runs in a forked process of the test, so that a crash fails the test
// rather than ending the test program.  Gives what it found wrong.
std::string start_on_every_thread(const ScopedTempDir &dir)
{
    unsetenv(MARK);
    Findings findings;
    std::atomic<bool> starting{true};
    std::thread reader([&] {
        while (starting.load())
            check_process_environment(findings, "the reading thread");
    });
    std::vector<std::thread> starters;
    for (int thread = 0; thread < THREADS; ++thread) {
        std::string env_file = dir.file("env" + std::to_string(thread));
        starters.emplace_back([thread, env_file, &findings] { start_stages(thread, env_file, findings); });
    }
    for (std::thread &starter : starters)
        starter.join();
    starting = false;
    reader.join();
    return findings.summary() + children_left();
}

TEST(PipelineThreadsTest, StagesStartOnManyThreadsEachWithItsOwnEnvironment)
{
    ScopedTempDir dir;
    ForkedCheck check([&] { return start_on_every_thread(dir); });
    // Only a hang comes near the bound.
    EXPECT_EQ(check.result(120), "");
    EXPECT_TRUE(no_child_left());
}

}  // namespace
