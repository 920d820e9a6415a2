// SPDX-License-Identifier: BSD-2-Clause
// The calls a vfork child makes between the vfork and its exec, each a bare
// system call.
//
// The child runs on its parent's memory.  Where the threads library wraps
// the C library's calls to keep state of its own (FreeBSD's keeps its
// signal handlers, masks and cancellation state in memory of the calling
// thread), a wrapped call made in the child would change that state under
// the parent's feet; there the child calls the system directly, through
// the entry points the C library keeps for its threads library.  Elsewhere
// the C library's calls are bare system calls already.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "vorn_platform.h"

#if VORN_HAVE_LIBSYS_H
// As <libsys.h> declares them; the header itself is C alone.
extern "C" {
int __sys_close(int fd);
int __sys_dup2(u_int from, u_int to);
ssize_t __sys_write(int fd, const void *buf, size_t nbyte);
int __sys_kill(int pid, int signum);
pid_t __sys_getpid(void);
pid_t __sys_getppid(void);
int __sys_sigaction(int sig, const struct sigaction *act, struct sigaction *oact);
int __sys_sigprocmask(int how, const sigset_t *set, sigset_t *oset);
int __sys_sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout);
int __sys_execve(const char *fname, char **argv, char **envv);
[[noreturn]] void __sys__exit(int rval);
}
#define CHILD_SYSCALL(name) __sys_##name
#else
#define CHILD_SYSCALL(name) name
#endif

inline int child_close(int fd) { return CHILD_SYSCALL(close)(fd); }
inline int child_dup2(int from, int to) { return CHILD_SYSCALL(dup2)(from, to); }
inline ssize_t child_write(int fd, const void *data, size_t size) { return CHILD_SYSCALL(write)(fd, data, size); }
inline int child_kill(pid_t pid, int signal_number) { return CHILD_SYSCALL(kill)(pid, signal_number); }
inline pid_t child_getpid() { return CHILD_SYSCALL(getpid)(); }
inline pid_t child_getppid() { return CHILD_SYSCALL(getppid)(); }
inline int child_sigaction(int signal_number, const struct sigaction *action, struct sigaction *old)
{
    return CHILD_SYSCALL(sigaction)(signal_number, action, old);
}
#if VORN_HAVE_LIBSYS_H
inline int child_setmask(const sigset_t *mask) { return __sys_sigprocmask(SIG_SETMASK, mask, nullptr); }
#else
inline int child_setmask(const sigset_t *mask) { return pthread_sigmask(SIG_SETMASK, mask, nullptr); }
#endif
inline int child_sigtimedwait(const sigset_t *set, siginfo_t *info, const struct timespec *timeout)
{
    return CHILD_SYSCALL(sigtimedwait)(set, info, timeout);
}
inline int child_execve(const char *file, char *const *argv, char *const *envp)
{
    return CHILD_SYSCALL(execve)(file, const_cast<char **>(argv), const_cast<char **>(envp));
}
[[noreturn]] inline void child_exit(int status) { CHILD_SYSCALL(_exit)(status); }

#undef CHILD_SYSCALL
