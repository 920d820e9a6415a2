// The POSIX implementation of PipelineOps: stages started with vfork and
// exec, an exec failure reported over a close-on-exec pipe.
#pragma once

#include <cstdint>

#include "pipeline/pipeline.h"

// What a child that cannot exec writes to its parent, in one write.  The
// name travels as an address: the child runs in the parent's own image.
struct SpawnFailure {
    const char *failed_call;  // "dup2", "close", "execv" or "execvp"
    std::int32_t error_number;
};
static_assert(sizeof(SpawnFailure) == 16, "the report is a 16-byte record");

extern const PipelineOps posix_pipeline_ops;

// pex_create_with_ops with posix_pipeline_ops.
Pipeline *pex_create(int flags, const char *program_name, const char *temp_base);
