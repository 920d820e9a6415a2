// Where the next stage of a Pipeline reads from.  Three fields of the
// record hold it:
//
//   the caller's standard input  next_input_fd 0, next_input_path null
//   a pipe's read end            next_input_fd > 0, the Pipeline's to close
//   a file                       next_input_path, freed by the Pipeline when
//                                next_input_path_owned is 1
//   nothing: the chain is complete  next_input_fd -1, next_input_path null
//
// A file takes precedence over the descriptor.  The pipeline's units change
// these fields through the helpers below only.
#pragma once

#include <stdlib.h>

#include "pipeline/pipeline.h"

inline bool next_input_is_file(const Pipeline *pipeline)
{
    return pipeline->next_input_path != nullptr;
}

// The pipe's read end, or a number <= 0 when the next input is no pipe.
inline int next_input_pipe(const Pipeline *pipeline)
{
    return next_input_is_file(pipeline) ? -1 : pipeline->next_input_fd;
}

// Anything but the caller's standard input.
inline bool next_input_taken(const Pipeline *pipeline)
{
    return next_input_is_file(pipeline) || pipeline->next_input_fd > 0;
}

inline void set_next_input_pipe(Pipeline *pipeline, int read_fd)
{
    pipeline->next_input_fd = read_fd;
}

inline void set_next_input_file(Pipeline *pipeline, const char *name, bool owned)
{
    pipeline->next_input_path = name;
    pipeline->next_input_path_owned = owned ? 1 : 0;
}

// Forgets the file, freeing its name when the Pipeline owns it; the
// descriptor field is what the next stage reads from after that.
inline void release_next_input_file(Pipeline *pipeline)
{
    if (pipeline->next_input_path_owned == 1)
        free(const_cast<char *>(pipeline->next_input_path));
    set_next_input_file(pipeline, nullptr, false);
}

// No further stage can be added.  A pipe's read end recorded so far has
// passed to a stage or a stream, or has been closed: it is forgotten here,
// not closed.
inline void set_next_input_complete(Pipeline *pipeline)
{
    pipeline->next_input_fd = -1;
}
