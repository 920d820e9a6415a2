// SPDX-License-Identifier: BSD-2-Clause
// Starting one stage: the parent plans the child, starts it with vfork, and
// hears over a close-on-exec pipe whether its program runs.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "pipeline/pipeline.h"

// What a child that cannot run its program writes to its parent, in one
// write.  The name travels as an address: the child runs in the parent's
// own image.
// The name's address fills bytes 0-7 on every host, the error number bytes
// 8-11; bytes 12-15 are padding that nobody reads.
struct SpawnFailure {
    union {
        uint64_t failed_call_bytes;  // first, so that {} clears all 8 bytes
        const char *failed_call;    // "prctl", "dup2", "close", "execv" or "execvp"
    };
    int32_t error_number;
    int32_t padding;
};
static_assert(sizeof(SpawnFailure) == 16, "the report is a 16-byte record");
static_assert(offsetof(SpawnFailure, error_number) == 8, "the error number follows the name's 8 bytes");
// A pipe keeps a write of up to PIPE_BUF bytes whole: the parent reads all
// of the record or nothing.
static_assert(sizeof(SpawnFailure) <= PIPE_BUF, "the report's write is atomic");

// The backend's spawn operation (see PipelineOps).
int spawn_stage(Pipeline *pipeline, int flags, const char *executable, const char *const *argv,
                const char *const *env, int in_fd, int out_fd, int err_fd, int close_in_child,
                const char **err_msg, int *err);

// waitpid, or wait4 when usage is not null, resumed after the signals that
// interrupt it: a caller's handler installed without SA_RESTART must not
// cost it the stage's status.
pid_t wait_for_child(pid_t pid, int *status, struct rusage *usage);
