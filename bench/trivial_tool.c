/* SPDX-License-Identifier: BSD-2-Clause */
/* The stand-in tool of the benchmark: it does nothing and exits at once, so
 * that what is measured is the cost of starting it, directly or through a
 * front-end.  Linked statically, it needs no dynamic loader of its own.
 *
 * With BENCH_PARENT_RSS naming a file, it first writes there the resident
 * set (the "Rss:" line of smaps_rollup, in KiB) of the process that started
 * it.  A front-end waiting for its tool has done all its work by then, and
 * its own figure is what is read: the tool's resource usage would show the
 * tool's, and the waiting parent's would include whatever started it. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int report_parent_rss(const char *out)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/smaps_rollup", (long)getppid());
    FILE *rollup = fopen(path, "r");
    if (rollup == NULL)
        return 1;
    char line[256];
    long rss = -1;
    while (fgets(line, sizeof line, rollup) != NULL) {
        if (strncmp(line, "Rss:", 4) == 0)
            rss = strtol(line + 4, NULL, 10);
    }
    fclose(rollup);
    if (rss < 0)
        return 1;
    FILE *report = fopen(out, "w");
    if (report == NULL)
        return 1;
    fprintf(report, "%ld\n", rss);
    return fclose(report) != 0;
}

int main(void)
{
    const char *out = getenv("BENCH_PARENT_RSS");
    return out != NULL ? report_parent_rss(out) : 0;
}
