/* SPDX-License-Identifier: BSD-2-Clause */
/* Starts a command many times in a row and reports what one start costs.
 *
 *   harness time COUNT [-n N ARG] -- PROGRAM ARGS...
 *
 * runs PROGRAM COUNT times, one after the other, and prints the mean wall
 * time of one run in nanoseconds.
 *
 * "-n N ARG" appends N copies of ARG to the command line, for command lines
 * too long to be built comfortably by a shell.  Every run must exit with
 * status 0, or the harness stops with status 1.  The command's standard
 * output goes to /dev/null; its standard error stays the harness's. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static int null_fd = -1;

static int start_and_wait(char *const *argv)
{
    pid_t pid = vfork();
    if (pid == 0) {
        dup2(null_fd, 1);
        execv(argv[0], argv);
        _exit(127);
    }
    if (pid < 0) {
        perror("harness: vfork");
        return -1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        perror("harness: waitpid");
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "harness: %s ended with status %#x\n", argv[0], status);
        return -1;
    }
    return 0;
}

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int usage_error(void)
{
    fputs("usage: harness time COUNT [-n N ARG] -- PROGRAM ARGS...\n", stderr);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 3 || strcmp(argv[1], "time") != 0)
        return usage_error();
    int i = 2;
    long count = strtol(argv[i++], NULL, 10);
    long extra = 0;
    const char *extra_arg = NULL;
    if (i + 2 < argc && strcmp(argv[i], "-n") == 0) {
        extra = strtol(argv[i + 1], NULL, 10);
        extra_arg = argv[i + 2];
        i += 3;
    }
    if (i >= argc || strcmp(argv[i], "--") != 0 || i + 1 >= argc || count < 1 || extra < 0)
        return usage_error();
    ++i;

    int given = argc - i;
    char **command = calloc((size_t)given + (size_t)extra + 1, sizeof *command);
    if (command == NULL) {
        perror("harness: calloc");
        return 1;
    }
    for (int k = 0; k < given; ++k)
        command[k] = argv[i + k];
    for (long k = 0; k < extra; ++k)
        command[given + k] = (char *)extra_arg;

    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) {
        perror("harness: /dev/null");
        return 1;
    }
    long long start = now_ns();
    for (long k = 0; k < count; ++k) {
        if (start_and_wait(command) < 0)
            return 1;
    }
    printf("%lld\n", (now_ns() - start) / count);
    return 0;
}
