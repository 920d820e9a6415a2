// The POSIX implementation of PipelineOps: stages started with vfork and
// exec, an exec failure reported over a close-on-exec pipe.
#pragma once

#include <limits.h>
#include <stdint.h>

#include "pipeline/pipeline.h"

// What a child that cannot exec writes to its parent, in one write.  The
// name travels as an address: the child runs in the parent's own image.
struct SpawnFailure {
    const char *failed_call;  // "dup2", "close", "execv" or "execvp"
    int32_t error_number;
};
static_assert(sizeof(SpawnFailure) == 16, "the report is a 16-byte record");
// The child writes the record in one write, which a pipe keeps whole up to
// PIPE_BUF bytes: the parent reads all of it or nothing.
static_assert(sizeof(SpawnFailure) <= PIPE_BUF, "the report's write is atomic");

extern const PipelineOps posix_pipeline_ops;

// pex_create_with_ops with posix_pipeline_ops.
Pipeline *pex_create(int flags, const char *program_name, const char *temp_base);
