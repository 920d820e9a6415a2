// SPDX-License-Identifier: BSD-2-Clause
#include "support/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// Moves freshly made descriptors out of the range 0 to 2 by duplicating them, and closes what it
// gives up without disturbing errno.
void fd_close_keeping_errno(int fd)
{
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
}

int fd_above_standard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    int fd_flags = fcntl(fd, F_GETFD);
    // 3 is the lowest number the duplicate may take. Its close-on-exec state has to be chosen
    // here, because a plain F_DUPFD clears it.
    int moved = fd_flags < 0 ? -1 : fcntl(fd, (fd_flags & FD_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
    fd_close_keeping_errno(fd);
    return moved;
}

int fd_pipe_above_standard(int fds[2], int pipe_flags)
{
    int made[2];
    if (pipe2(made, pipe_flags) < 0)
        return -1;
    made[0] = fd_above_standard(made[0]);
    made[1] = fd_above_standard(made[1]);
    if (made[0] < 0 || made[1] < 0) {
        if (made[0] >= 0)
            fd_close_keeping_errno(made[0]);
        if (made[1] >= 0)
            fd_close_keeping_errno(made[1]);
        return -1;
    }
    fds[0] = made[0];
    fds[1] = made[1];
    return 0;
}
