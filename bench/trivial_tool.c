/* The stand-in tool of the benchmark: it does nothing and exits at once, so
 * that what is measured is the cost of starting it, directly or through a
 * front-end.  Linked statically, it needs no dynamic loader of its own.
 *
 * With BENCH_PARENT_PEAK naming a file, it first writes there the peak
 * resident set (VmHWM, in KiB) of the process that started it: a front-end
 * waiting for its tool has done all its work by then. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int report_parent_peak(const char *out)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/status", (long)getppid());
    FILE *status = fopen(path, "r");
    if (status == NULL)
        return 1;
    char line[256];
    long peak = -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0)
            peak = strtol(line + 6, NULL, 10);
    }
    fclose(status);
    FILE *report = fopen(out, "w");
    if (report == NULL || peak < 0)
        return 1;
    fprintf(report, "%ld\n", peak);
    return fclose(report) != 0;
}

int main(void)
{
    const char *out = getenv("BENCH_PARENT_PEAK");
    return out != NULL ? report_parent_peak(out) : 0;
}
