// SPDX-License-Identifier: BSD-2-Clause
// Descriptor helpers.  Each one that can fail returns -1 with errno set as
// the failed call left it, and keeps that errno across the clean-up it does.
#pragma once

// Closes fd and leaves errno as it was: for clean-up after a failure whose
// errno is the one to report.
void fd_close_keeping_errno(int fd);

// A descriptor made by this process never takes the place of a standard
// one.  With 0, 1 or 2 closed in the caller, a new pipe or file would land
// there, and a child given it as something else would then overwrite it
// with, or close it as, its own standard descriptor.  Returns fd when it is
// above 2 (or negative); else moves it above 2, keeping its close-on-exec
// state, and returns the new descriptor, or -1 with fd closed.
int fd_above_standard(int fd);

// pipe2 with both ends above 2; -1 with nothing left open.
int fd_pipe_above_standard(int fds[2], int pipe_flags);
