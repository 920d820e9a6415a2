// SPDX-License-Identifier: BSD-2-Clause
// Where the next stage of a Pipeline reads from.  Three fields of the
// record hold it:
//
//   the caller's standard input  next_input_fd 0, next_input_path null
//   a pipe's read end            next_input_fd > 0, the Pipeline's to close
//   a file                       next_input_path, freed by the Pipeline when
//                                next_input_path_owned is 1; a file the
//                                Pipeline made was opened for reading as it
//                                was made, and next_input_reader holds that
//                                descriptor until the next stage takes it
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

// The file just recorded was opened for reading as it was made; the next
// stage reads that descriptor, and the name is never opened again.
inline void set_next_input_reader(Pipeline *pipeline, int reader)
{
    pipeline->next_input_reader = reader;
}

// The reading descriptor, which passes to the caller, or -1 when the file
// is to be opened by its name.
inline int take_next_input_reader(Pipeline *pipeline)
{
    int reader = pipeline->next_input_reader;
    pipeline->next_input_reader = -1;
    return reader;
}

// A file the Pipeline names for a stage's output, or for the first stage's
// input: made here with mkstemps (made: made_fd is the descriptor mkstemps
// gave, identity the file), to be created from temp_base and the caller's
// suffix (to_create), or the caller's own (neither).
struct StageFile {
    const char *name;   // the caller's string, or a new one (name != the caller's)
    bool made;
    bool to_create;
    int made_fd;        // -1 unless made
    FileIdentity identity;
};

// The file for name as pex_stage_temp_name chooses it; name null in the
// result when no temporary file could be made (errno set).
StageFile pex_stage_file(Pipeline *pipeline, int flags, const char *name);

// Opens file for writing and releases made_fd.  A file of the Pipeline's
// own is opened through open_own_file, and at once opened for reading too
// (*reader), while a descriptor still holds the file, so that the check of
// its identity cannot be fooled by a new file that reuses a freed inode and
// the next stage need never open the name again.  The caller's file is
// opened as a shell redirection opens it, and *reader is -1.
int pex_open_stage_file(Pipeline *pipeline, StageFile *file, int binary, int append, int *reader);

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
