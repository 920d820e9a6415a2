// SPDX-License-Identifier: BSD-2-Clause
// Feeding a Pipeline's first stage from the caller, reading its last
// stage's output and errors as streams.
#pragma once

#include <stdio.h>

#include "pipeline/pipeline.h"

// A write stream on the file that the first stage will read; the Pipeline
// owns it and closes it when the first stage is added.  Null with errno set.
FILE *pex_open_input_file(Pipeline *pipeline, int flags, const char *input_name);
// A write stream on a pipe that the first stage will read; the caller owns
// and closes it.  Only in a PEX_PIPED Pipeline.  Null with errno set.
FILE *pex_open_input_pipe(Pipeline *pipeline, int binary);
// A read stream on the last stage's output, owned by the Pipeline; or null.
FILE *pex_read_stage_output(Pipeline *pipeline, int binary);
// A read stream on the last stage's error pipe, owned by the Pipeline; or null.
FILE *pex_read_stage_errors(Pipeline *pipeline, int binary);
