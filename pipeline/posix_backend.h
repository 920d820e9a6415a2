// SPDX-License-Identifier: BSD-2-Clause
// The POSIX implementation of PipelineOps: stages started with vfork and
// exec (pipeline/spawn.h), an exec failure reported over a close-on-exec
// pipe.
#pragma once

#include "pipeline/pipeline.h"
#include "pipeline/spawn.h"

extern const PipelineOps posix_pipeline_ops;

// pex_create_with_ops with posix_pipeline_ops.
Pipeline *pex_create(int flags, const char *program_name, const char *temp_base);
