/* SPDX-License-Identifier: BSD-2-Clause */
/* The least a front-end can do: start the program named by its first
 * argument as a child with vfork and exec, wait for it and end with its
 * status.  Built like the front-ends, it shows what their process structure
 * costs before any lookup. */
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 1;
    pid_t pid = vfork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
