/* SPDX-License-Identifier: BSD-2-Clause */
/* The least a static front-end can do: the three system calls that start a
 * program as a child and wait for it, vfork, execve and wait4, then exit
 * with the child's status, and no C library at all.  Beside a front-end
 * linked statically, it shows what the process structure alone costs, with
 * no start-up code, no loader and no allocator.
 *
 *   cc -O2 -static -nostdlib -fno-stack-protector -o floor spawn_floor_nolibc.c
 *   floor PROGRAM ARGS...
 *
 * The headers give only the system call numbers and the wait status macros;
 * nothing is linked. */
#include <sys/syscall.h>
#include <sys/wait.h>

static inline __attribute__((always_inline)) long syscall0(long number)
{
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number) : "rcx", "r11", "memory");
    return result;
}

static inline __attribute__((always_inline)) long syscall1(long number, long a)
{
    long result;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a) : "rcx", "r11", "memory");
    return result;
}

static inline __attribute__((always_inline)) long syscall3(long number, long a, long b, long c)
{
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c)
                     : "rcx", "r11", "memory");
    return result;
}

static inline __attribute__((always_inline)) long syscall4(long number, long a, long b, long c, long d)
{
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
}

static inline __attribute__((always_inline, noreturn)) void end(int status)
{
    for (;;)
        syscall1(SYS_exit, status);
}

/* The child shares this stack until it execs, so between vfork and execve
 * it only passes registers to the kernel: every call is inlined and none
 * writes the stack. */
__attribute__((used, noreturn)) static void start(long *initial_stack)
{
    long argc = initial_stack[0];
    char **argv = (char **)(initial_stack + 1);
    char **envp = argv + argc + 1;
    if (argc < 2)
        end(1);
    long pid = syscall0(SYS_vfork);
    if (pid == 0) {
        syscall3(SYS_execve, (long)argv[1], (long)(argv + 1), (long)envp);
        end(127);
    }
    if (pid < 0)
        end(1);
    int status = 0;
    if (syscall4(SYS_wait4, pid, (long)&status, 0, 0) != pid)
        end(1);
    end(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

/* The kernel enters here with the stack pointer on the argument count, the
 * argument vector and the environment above it, and no return address:
 * hand that pointer on, with the stack aligned as a call expects. */
__attribute__((naked, noreturn)) void _start(void)
{
    __asm__("mov %rsp, %rdi\n\t"
            "and $-16, %rsp\n\t"
            "call start\n\t"
            "hlt");
}
