#include "pipeline/streams.h"

#include <errno.h>
#include <stdlib.h>

#include "pipeline/next_input.h"

FILE *pex_open_input_file(Pipeline *pipeline, int flags, const char *input_name)
{
    if (pipeline->stage_count != 0 || next_input_taken(pipeline)) {
        errno = EINVAL;
        return nullptr;
    }
    const char *name = pex_stage_temp_name(pipeline, flags, input_name);
    if (name == nullptr)
        return nullptr;

    FILE *stream = fopen(name, (flags & PEX_OUT_BINARY) != 0 ? "wb" : "w");
    if (stream == nullptr) {
        int saved_errno = errno;
        if (name != input_name)
            free(const_cast<char *>(name));
        errno = saved_errno;
        return nullptr;
    }
    // The stream stays the Pipeline's: the next pex_add_stage_env closes it.
    pipeline->input_stream = stream;
    set_next_input_file(pipeline, name, name != input_name);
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
    if (pipeline->ops->make_pipe(pipeline, fds, as_binary) < 0)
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
    FILE *stream = fopen(pipeline->next_input_path, binary != 0 ? "rb" : "r");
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
