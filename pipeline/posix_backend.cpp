// SPDX-License-Identifier: BSD-2-Clause
#include "pipeline/posix_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pipeline/signal_relay.h"
#include "support/fd.h"

namespace {

// The files and the Pipeline's own pipes are close-on-exec from birth: a
// stage gets only what is moved onto its 0, 1 and 2, where dup2 clears the
// flag, so a descriptor the Pipeline keeps for itself or for a later stage,
// or one another thread's Pipeline holds, never reaches a stage.
//
// POSIX makes no difference between text and binary descriptors or
// streams, so every binary argument below is accepted and ignored.

int posix_open_input(Pipeline *, const char *name, int)
{
    return fd_above_standard(open(name, O_RDONLY | O_CLOEXEC));
}

int posix_open_output(Pipeline *, const char *name, int, int append)
{
    return fd_above_standard(open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666));
}

int posix_close_fd(Pipeline *, int fd)
{
    return close(fd);
}

// Neither end close-on-exec, for callers that hand both ends on.
int posix_make_pipe(Pipeline *, int fds[2], int)
{
    return fd_pipe_above_standard(fds, 0);
}

int posix_make_pipe_cloexec(Pipeline *, int fds[2], int)
{
    return fd_pipe_above_standard(fds, O_CLOEXEC);
}

FILE *posix_stream_from_read_end(Pipeline *, int fd, int)
{
    return fdopen(fd, "r");
}

// A write end kept by the parent as a stream must not reach the stages
// started later, or the stage reading the pipe would never see its end.
FILE *posix_stream_from_write_end(Pipeline *, int fd, int)
{
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
        return nullptr;
    return fdopen(fd, "w");
}

void posix_teardown(Pipeline *) {}

constexpr int OWN_FILE_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

int own_file_flags(OwnFileOpen how)
{
    switch (how) {
    case OwnFileOpen::create:
        return OWN_FILE_FLAGS | O_WRONLY | O_CREAT | O_EXCL;
    case OwnFileOpen::write:
        return OWN_FILE_FLAGS | O_WRONLY;
    case OwnFileOpen::read:
        break;
    }
    return OWN_FILE_FLAGS | O_RDONLY;
}

// The file is opened without following a link and without waiting (a fifo
// swapped in would block the open), then checked, and only then emptied
// and made blocking again.
int posix_open_own_file(Pipeline *, const char *name, OwnFileOpen how, FileIdentity *identity)
{
    int fd = fd_above_standard(open(name, own_file_flags(how), 0666));
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) < 0) {
        fd_close_keeping_errno(fd);
        return -1;
    }
    if (how == OwnFileOpen::create) {
        identity->device = st.st_dev;
        identity->inode = st.st_ino;
    } else if (!S_ISREG(st.st_mode) || st.st_dev != identity->device || st.st_ino != identity->inode) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0 || fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) < 0 ||
        (how == OwnFileOpen::write && ftruncate(fd, 0) < 0)) {
        fd_close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

int posix_reap(Pipeline *pipeline, int pid, int *status, StageTimes *times, int kill_first,
               const char **err_msg, int *err)
{
    if (kill_first)
        kill(pid, SIGTERM);  // the child may have ended already

    // A relayed stage is waited for by the relay, which takes the signals
    // that come meanwhile.
    struct rusage usage;
    struct rusage *wanted = times != nullptr ? &usage : nullptr;
    auto *relay = static_cast<SignalRelay *>(pipeline->backend_data);
    pid_t waited = relay != nullptr && relay->stage == pid ? relay_wait(relay, status, wanted)
                                                           : wait_for_child(pid, status, wanted);
    if (waited < 0) {
        *err = errno;
        *err_msg = "wait";
        return -1;
    }
    if (times != nullptr) {
        times->user_sec = usage.ru_utime.tv_sec;
        times->user_usec = usage.ru_utime.tv_usec;
        times->sys_sec = usage.ru_stime.tv_sec;
        times->sys_usec = usage.ru_stime.tv_usec;
    }
    return 0;
}

}  // namespace

const PipelineOps posix_pipeline_ops = {
    .open_input = posix_open_input,
    .open_output = posix_open_output,
    .spawn = spawn_stage,
    .close_fd = posix_close_fd,
    .reap = posix_reap,
    .make_pipe = posix_make_pipe,
    .stream_from_read_end = posix_stream_from_read_end,
    .stream_from_write_end = posix_stream_from_write_end,
    .teardown = posix_teardown,
    .make_pipe_cloexec = posix_make_pipe_cloexec,
    .open_own_file = posix_open_own_file,
};

Pipeline *pex_create(int flags, const char *program_name, const char *temp_base)
{
    return pex_create_with_ops(flags, program_name, temp_base, &posix_pipeline_ops);
}
