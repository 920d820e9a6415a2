// SPDX-License-Identifier: BSD-2-Clause
// A PipelineOps table that runs nothing: it hands out made-up descriptors
// and process ids, records every call, fails the calls it is told to fail,
// and checks that each descriptor is closed exactly once and that 0, 1 and
// 2 are never closed.  While it lives, the current directory is a fresh
// temporary one, so that relative names the core removes stay the test's.
#pragma once

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/scoped_temp_dir.h"
#include "pipeline/pipeline.h"
#include "support/temp_file.h"

struct SpawnCall {
    int flags;
    const char *executable;
    const char *const *argv;
    const char *const *env;
    std::string in, out, err, close_in_child;  // labels, or "0", "1", "2", "-1"
};

struct ReapCall {
    int pid;
    bool times;
    int kill_first;
};

// One call to fail: the call-th call of op (counted from 1) fails with
// error.  For spawn, result is what it returns (PEX_SPAWN_FAILED or
// PEX_SPAWN_CLOSED).
struct Injection {
    const char *op = nullptr;
    int call = 0;
    int error = 0;
    int result = PEX_SPAWN_FAILED;
};

class RecordingOps {
public:
    static const PipelineOps table;
    static const PipelineOps table_without_teardown;

    RecordingOps()
    {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr && chdir(sandbox.path().c_str()) == 0)
            saved_cwd = cwd;
    }
    ~RecordingOps()
    {
        if (!saved_cwd.empty() && chdir(saved_cwd.c_str()) != 0)
            std::perror("chdir");
    }
    RecordingOps(const RecordingOps &) = delete;
    RecordingOps &operator=(const RecordingOps &) = delete;

    // A Pipeline bound to this recorder.
    Pipeline *create(int flags, const char *temp_base = nullptr,
                     const PipelineOps *ops = &table)
    {
        Pipeline *pipeline = pex_create_with_ops(flags, "vorn-test", temp_base, ops);
        pipeline->backend_data = this;
        return pipeline;
    }

    void fail(Injection injection) { injections.push_back(injection); }

    std::string label(int fd) const
    {
        auto it = labels.find(fd);
        return it != labels.end() ? it->second : std::to_string(fd);
    }
    int fd_of(const std::string &name) const
    {
        for (const auto &entry : labels)
            if (entry.second == name)
                return entry.first;
        return -100;
    }
    std::vector<std::string> open_labels() const
    {
        std::vector<std::string> result;
        for (int fd : open_fds)
            result.push_back(label(fd));
        return result;
    }

    std::vector<std::string> log;     // every call, in order
    std::vector<std::string> closed;  // descriptors the core closed, in order
    std::vector<std::string> faults;  // double closes, standard descriptors closed
    std::vector<SpawnCall> spawns;
    std::vector<ReapCall> reaps;
    std::map<int, int> reap_status;         // pid -> wait status written
    std::map<int, StageTimes> reap_times;   // pid -> times written
    std::set<int> open_fds;
    int teardowns = 0;

private:
    ScopedTempDir sandbox;
    std::string saved_cwd;

    static RecordingOps &of(Pipeline *pipeline)
    {
        return *static_cast<RecordingOps *>(pipeline->backend_data);
    }

    // The injection for this call of op, if any; counts the call.
    const Injection *injected(const std::string &op)
    {
        int call = ++calls[op];
        for (const Injection &injection : injections)
            if (injection.op != nullptr && op == injection.op && injection.call == call)
                return &injection;
        return nullptr;
    }

    int new_fd(const std::string &name)
    {
        int fd = next_fd++;
        labels[fd] = name;
        open_fds.insert(fd);
        return fd;
    }

    void drop(int fd, const char *who)
    {
        if (fd >= 0 && fd <= 2) {
            faults.push_back(std::string(who) + " closed standard descriptor " + std::to_string(fd));
            return;
        }
        if (open_fds.erase(fd) == 0)
            faults.push_back(std::string(who) + " closed " + label(fd) + " which is not open");
    }

    static int open_input(Pipeline *pipeline, const char *name, int binary)
    {
        RecordingOps &self = of(pipeline);
        self.log.push_back("open_input " + std::string(name) + " " + std::to_string(binary));
        if (const Injection *injection = self.injected("open_input")) {
            errno = injection->error;
            return -1;
        }
        return self.new_fd("in:" + std::string(name));
    }

    static int open_output(Pipeline *pipeline, const char *name, int binary, int append)
    {
        RecordingOps &self = of(pipeline);
        self.log.push_back("open_output " + std::string(name) + " " + std::to_string(binary) + " " +
                           std::to_string(append));
        if (const Injection *injection = self.injected("open_output")) {
            errno = injection->error;
            return -1;
        }
        return self.new_fd("out:" + std::string(name));
    }

    static int spawn(Pipeline *pipeline, int flags, const char *executable,
                     const char *const *argv, const char *const *env, int in_fd, int out_fd,
                     int err_fd, int close_in_child, const char **err_msg, int *err)
    {
        RecordingOps &self = of(pipeline);
        self.log.push_back("spawn " + std::string(executable));
        self.spawns.push_back({flags, executable, argv, env, self.label(in_fd), self.label(out_fd),
                               self.label(err_fd), self.label(close_in_child)});
        const Injection *injection = self.injected("spawn");
        if (injection != nullptr && injection->result != PEX_SPAWN_CLOSED) {
            *err_msg = "execvp";
            *err = injection->error;
            return injection->result;
        }
        // As the contract says: on success, and on PEX_SPAWN_CLOSED, the
        // backend has closed what is not a standard descriptor.
        if (in_fd != 0)
            self.drop(in_fd, "spawn");
        if (out_fd != 1)
            self.drop(out_fd, "spawn");
        if (err_fd != 2)
            self.drop(err_fd, "spawn");
        if (injection != nullptr) {
            *err_msg = "close";
            *err = injection->error;
            return PEX_SPAWN_CLOSED;
        }
        return self.next_pid++;
    }

    static int close_fd(Pipeline *pipeline, int fd)
    {
        RecordingOps &self = of(pipeline);
        self.log.push_back("close " + self.label(fd));
        self.closed.push_back(self.label(fd));
        self.drop(fd, "core");
        // A close that disturbs errno shows whether callers keep theirs.
        errno = EIO;
        return 0;
    }

    static int reap(Pipeline *pipeline, int pid, int *status, StageTimes *times, int kill_first,
                    const char **err_msg, int *err)
    {
        RecordingOps &self = of(pipeline);
        self.log.push_back("reap " + std::to_string(pid) + " kill=" + std::to_string(kill_first));
        self.reaps.push_back({pid, times != nullptr, kill_first});
        if (const Injection *injection = self.injected("reap")) {
            *err_msg = "wait";
            *err = injection->error;
            return -1;
        }
        auto status_it = self.reap_status.find(pid);
        *status = status_it != self.reap_status.end() ? status_it->second : (pid - 1000 + 1) << 8;
        if (times != nullptr) {
            auto times_it = self.reap_times.find(pid);
            *times = times_it != self.reap_times.end() ? times_it->second
                                                       : StageTimes{pid, 1, 2, 3};
        }
        return 0;
    }

    static int make_pipe(Pipeline *pipeline, int fds[2], int binary)
    {
        RecordingOps &self = of(pipeline);
        std::string name = "pipe" + std::to_string(++self.pipes);
        self.log.push_back("make_pipe " + name + " " + std::to_string(binary));
        if (const Injection *injection = self.injected("make_pipe")) {
            errno = injection->error;
            return -1;
        }
        fds[0] = self.new_fd(name + ".r");
        fds[1] = self.new_fd(name + ".w");
        return 0;
    }

    struct StreamCookie {
        RecordingOps *self;
        std::string name;
    };

    static int close_stream(void *cookie)
    {
        StreamCookie *stream = static_cast<StreamCookie *>(cookie);
        stream->self->log.push_back("fclose " + stream->name);
        stream->self->drop(stream->self->fd_of(stream->name), "fclose");
        delete stream;
        return 0;
    }

    // A stream whose close is recorded and closes the descriptor it wraps.
    FILE *stream_on(const std::string &op, int fd, int binary, const char *mode)
    {
        log.push_back(op + " " + label(fd) + " " + std::to_string(binary));
        if (const Injection *injection = injected(op)) {
            errno = injection->error;
            return nullptr;
        }
        cookie_io_functions_t functions = {};
        functions.close = close_stream;
        return fopencookie(new StreamCookie{this, label(fd)}, mode, functions);
    }

    static FILE *stream_from_read_end(Pipeline *pipeline, int fd, int binary)
    {
        return of(pipeline).stream_on("stream_from_read_end", fd, binary, "r");
    }

    static FILE *stream_from_write_end(Pipeline *pipeline, int fd, int binary)
    {
        return of(pipeline).stream_on("stream_from_write_end", fd, binary, "w");
    }

    static void teardown(Pipeline *pipeline)
    {
        RecordingOps &self = of(pipeline);
        self.log.push_back("teardown");
        self.teardowns++;
    }

    std::vector<Injection> injections;
    std::map<std::string, int> calls;
    std::map<int, std::string> labels;
    int next_fd = 100;
    int next_pid = 1000;
    int pipes = 0;
};

inline const PipelineOps RecordingOps::table = {
    .open_input = RecordingOps::open_input,
    .open_output = RecordingOps::open_output,
    .spawn = RecordingOps::spawn,
    .close_fd = RecordingOps::close_fd,
    .reap = RecordingOps::reap,
    .make_pipe = RecordingOps::make_pipe,
    .stream_from_read_end = RecordingOps::stream_from_read_end,
    .stream_from_write_end = RecordingOps::stream_from_write_end,
    .teardown = RecordingOps::teardown,
    // Left empty: the core's pipes then come from make_pipe, logged above.
    .make_pipe_cloexec = nullptr,
    // Left empty too: the files are opened with open_output and open_input.
    .open_own_file = nullptr,
};

// The same table with the optional slot left empty.
inline const PipelineOps RecordingOps::table_without_teardown = [] {
    PipelineOps ops = RecordingOps::table;
    ops.teardown = nullptr;
    return ops;
}();

// Arguments every fake stage is started with.
inline const char *const fake_argv[] = {"stage", nullptr};

// Adds a stage of fake_argv: the failure's message, or null.  The error
// number goes to *err when err is not null.
inline const char *add_stage(Pipeline *pipeline, int flags, const char *outname = nullptr,
                             const char *errname = nullptr, int *err = nullptr)
{
    int ignored = -1;
    return pex_add_stage(pipeline, flags, "stage", fake_argv, outname, errname, err != nullptr ? err : &ignored);
}

// Points the process's temporary directory at a test's own directory.
class TempDirOverride {
public:
    explicit TempDirOverride(const std::string &dir) : dir_(dir + "/"), saved_(cached_temp_dir)
    {
        cached_temp_dir = &dir_[0];
    }
    ~TempDirOverride() { cached_temp_dir = saved_; }

private:
    std::string dir_;
    char *saved_;
};

// A Pipeline of RecordingOps whose temporary files are made in a folder of
// their own: named from temp_base, a name in that folder, or without one
// in the temporary folder, which is that folder too.  The test destroys
// the Pipeline.
struct ScratchPipeline {
    explicit ScratchPipeline(const char *temp_base, int flags = 0)
        : base(temp_base != nullptr ? dir.file(temp_base) : ""),
          pipeline(ops.create(flags, temp_base != nullptr ? base.c_str() : nullptr))
    {
    }

    ScopedTempDir dir;
    TempDirOverride temp_dir{dir.path()};
    std::string base;
    RecordingOps ops;
    Pipeline *pipeline;
};
