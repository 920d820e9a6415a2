/* SPDX-License-Identifier: BSD-2-Clause */
/* The least a front-end of this design can do: spawn_floor.c with the
 * system calls that every run of a front-end makes by contract, in the
 * front-end's order, and nothing else.
 *
 *   design_floor [-r] PLUGIN TOOL [ARG...]
 *
 * runs TOOL --plugin PLUGIN ARG..., after these calls:
 *   - with -r, reading the platform's record of the running program, as an
 *     installed front-end does to find its installation;
 *   - the lookups' stat and access of the plug-in (read) and of the tool
 *     (execute);
 *   - the query of SIGCHLD (a caller that ignores it would have the tool
 *     reaped unseen) and of the caller's pid (the child's check that its
 *     parent is still there; the relay's test of who runs a handler);
 *   - the close-on-exec report pipe, which makes a failed exec synchronous
 *     and exact;
 *   - the relay's handlers for HUP, INT, QUIT and TERM;
 *   - in the child: the report pipe's read end closed, the parent-death
 *     request and its check;
 *   - the report read at end of file, and the wait that keeps the tool's
 *     pid until the relay stops, before the tool is collected.
 * Its timings and counts, beside the floor's, show what the design costs
 * before any work of the front-end's own. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char **environ;

static void relay(int signal_number, siginfo_t *info, void *context)
{
    (void)signal_number;
    (void)info;
    (void)context;
}

static int acceptable(const char *path, int mode)
{
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & S_IFMT) != S_IFDIR && access(path, mode) == 0;
}

int main(int argc, char **argv)
{
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-r") == 0) {
        char record[PATH_MAX];
        if (readlink("/proc/self/exe", record, sizeof record) <= 0)
            return 1;
        first = 2;
    }
    if (argc - first < 2)
        return 1;
    const char *plugin = argv[first];
    const char *tool = argv[first + 1];
    if (!acceptable(plugin, R_OK) || !acceptable(tool, X_OK))
        return 1;

    int count = argc - first - 2;
    const char *vector[count + 4];
    vector[0] = tool;
    vector[1] = "--plugin";
    vector[2] = plugin;
    for (int i = 0; i < count; ++i)
        vector[3 + i] = argv[first + 2 + i];
    vector[3 + count] = NULL;

    struct sigaction old;
    sigaction(SIGCHLD, NULL, &old);
    pid_t caller = getpid();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return 1;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = relay;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    static const int relayed[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
    for (int i = 0; i < 4; ++i)
        sigaction(relayed[i], &action, &old);

    pid_t pid = vfork();
    if (pid == 0) {
        close(report[0]);
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        if (getppid() != caller)
            _exit(1);
        execve(tool, (char *const *)vector, environ);
        _exit(127);
    }
    if (pid < 0)
        return 1;
    char failure[16];
    close(report[1]);
    if (read(report[0], failure, sizeof failure) != 0)
        return 1;
    close(report[0]);
    siginfo_t info;
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0)
        return 1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
