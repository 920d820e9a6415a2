// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/streams.h"

#include <errno.h>
#include <stdlib.h>

#include "pipeline/next_input.h"
#include "support/fd.h"

namespace {

// The stream into a file the Pipeline made, opened as its own file so that
// nothing swapped in meanwhile is written; *reader is the descriptor the
// first stage will read it through.
FILE *open_own_input_stream(Pipeline *pipeline, StageFile *file, int binary, int *reader)
{
    int fd = pex_open_stage_file(pipeline, file, binary, 0, reader);
    if (fd < 0)
        return nullptr;
    FILE *stream = pipeline->ops->stream_from_write_end(pipeline, fd, binary);
    if (stream == nullptr) {
        int saved_errno = errno;
        pipeline->ops->close_fd(pipeline, fd);
        pipeline->ops->close_fd(pipeline, *reader);
        *reader = -1;
        errno = saved_errno;
    }
    return stream;
}

}  // namespace

FILE *pex_open_input_file(Pipeline *pipeline, int flags, const char *input_name)
{
    if (pipeline->stage_count != 0 || next_input_taken(pipeline)) {
        errno = EINVAL;
        return nullptr;
    }
    StageFile file = pex_stage_file(pipeline, flags, input_name);
    if (file.name == nullptr)
        return nullptr;

    int binary = (flags & PEX_OUT_BINARY) != 0 ? 1 : 0;
    int reader = -1;
    FILE *stream;
    if ((file.made || file.to_create) && pipeline->ops->open_own_file != nullptr) {
        stream = open_own_input_stream(pipeline, &file, binary, &reader);
    } else {
        if (file.made_fd >= 0)
            fd_close_keeping_errno(file.made_fd);
        // "e": close-on-exec, like every descriptor the Pipeline keeps.
        stream = fopen(file.name, binary != 0 ? "wbe" : "we");
    }
    if (stream == nullptr) {
        int saved_errno = errno;
        if (file.name != input_name)
            free(const_cast<char *>(file.name));
        errno = saved_errno;
        return nullptr;
    }
    // The stream stays the Pipeline's: the next pex_add_stage_env closes it.
    pipeline->input_stream = stream;
    set_next_input_file(pipeline, file.name, file.name != input_name);
    set_next_input_reader(pipeline, reader);
    return stream;
}

FILE *pex_open_input_pipe(Pipeline *pipeline, int binary)
{
    if (pipeline->stage_count > 0 || (pipeline->flags & PEX_PIPED) == 0 ||
        next_input_taken(pipeline)) {
        errno = EINVAL;
        return nullptr;
    }
    int as_binary = binary != 0 ? 1 : 0;
    int fds[2];
    if (pex_make_own_pipe(pipeline, fds, as_binary) < 0)
        return nullptr;

    // The write end passes to the caller with the stream.
    FILE *stream = pipeline->ops->stream_from_write_end(pipeline, fds[1], as_binary);
    if (stream != nullptr) {
        set_next_input_pipe(pipeline, fds[0]);
        return stream;
    }
    int saved_errno = errno;
    pipeline->ops->close_fd(pipeline, fds[0]);
    pipeline->ops->close_fd(pipeline, fds[1]);
    errno = saved_errno;
    return nullptr;
}

namespace {

// The last stage wrote into a file: wait until every stage has ended, then
// read the file.
FILE *read_output_file(Pipeline *pipeline, int binary)
{
    const char *err_msg = nullptr;
    int err = 0;
    if (pex_collect(pipeline, 0, &err_msg, &err) == 0) {
        errno = err;
        return nullptr;
    }
    int reader = take_next_input_reader(pipeline);
    FILE *stream = reader >= 0 ? pipeline->ops->stream_from_read_end(pipeline, reader, binary)
                               : fopen(pipeline->next_input_path, binary != 0 ? "rbe" : "re");
    if (stream == nullptr && reader >= 0) {
        int saved_errno = errno;
        pipeline->ops->close_fd(pipeline, reader);
        errno = saved_errno;
    }
    pipeline->output_stream = stream;
    int saved_errno = errno;
    release_next_input_file(pipeline);
    errno = saved_errno;
    return stream;
}

}  // namespace

FILE *pex_read_stage_output(Pipeline *pipeline, int binary)
{
    if (next_input_is_file(pipeline))
        return read_output_file(pipeline, binary);
    int read_fd = next_input_pipe(pipeline);
    if (read_fd <= 0)
        return nullptr;
    // The descriptor is forgotten either way; a stream, when there is one,
    // is the Pipeline's to close.
    FILE *stream = pipeline->ops->stream_from_read_end(pipeline, read_fd, binary);
    pipeline->output_stream = stream;
    set_next_input_complete(pipeline);
    return stream;
}

FILE *pex_read_stage_errors(Pipeline *pipeline, int binary)
{
    if (pipeline->error_pipe_fd <= 0)
        return nullptr;
    FILE *stream = pipeline->ops->stream_from_read_end(pipeline, pipeline->error_pipe_fd, binary);
    pipeline->error_stream = stream;
    pipeline->error_pipe_fd = -1;
    return stream;
}
