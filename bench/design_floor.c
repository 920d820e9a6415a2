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
 *     (execute), and the stat of the program's own file, which is never
 *     taken as the tool;
 *   - the query of SIGCHLD (a caller that ignores it would have the tool
 *     reaped unseen) and of the caller's pid (the child's check that its
 *     parent is still there);
 *   - the close-on-exec report pipe, which makes a failed exec synchronous
 *     and exact;
 *   - the relay's signals blocked for the start and the wait;
 *   - in the child: the report pipe's read end closed, the parent-death
 *     request and its check, a pending stop taken, the caller's mask back;
 *   - the report read at end of file, the relay's wait for the tool's
 *     SIGCHLD and the look at the tool that collects it, and the caller's
 *     mask back.
 * Its timings and counts, beside the floor's, show what the design costs
 * before any work of the front-end's own. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/auxv.h>
#include <sys/prctl.h>
#endif

extern char **environ;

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
#ifdef __linux__
    struct stat own;
    const char *started = (const char *)getauxval(AT_EXECFN);
    if (started == NULL || stat(started, &own) != 0)
        return 1;
#endif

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
    sigset_t relayed, caller_mask;
    sigemptyset(&relayed);
    static const int relayed_list[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCONT, SIGCHLD};
    for (int i = 0; i < 7; ++i)
        sigaddset(&relayed, relayed_list[i]);
    pthread_sigmask(SIG_BLOCK, &relayed, &caller_mask);

    pid_t pid = vfork();
    if (pid == 0) {
        close(report[0]);
#ifdef __linux__
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        if (getppid() != caller)
            _exit(1);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        const struct timespec at_once = {0, 0};
        sigtimedwait(&stop, NULL, &at_once);
        pthread_sigmask(SIG_SETMASK, &caller_mask, NULL);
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
    int status = 0;
    for (;;) {
        const struct timespec bound = {1, 0};
        siginfo_t info;
        int taken = sigtimedwait(&relayed, &info, &bound);
        if (taken == SIGCHLD && waitpid(pid, &status, WNOHANG | WUNTRACED | WCONTINUED) == pid)
            break;
    }
    pthread_sigmask(SIG_SETMASK, &caller_mask, NULL);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
