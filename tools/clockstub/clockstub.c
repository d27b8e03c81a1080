/* Clock stand-in for the test sandbox: a process that preloads this library
 * can ask to set the clock as often as it likes; each request is appended to
 * /sandbox/calls/clock as "<seconds> <nanoseconds>" and reported as done. */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

static void record(long long sec, long nsec)
{
    FILE *f = fopen("/sandbox/calls/clock", "a");
    if (f) {
        fprintf(f, "%lld %ld\n", sec, nsec);
        fclose(f);
    }
}

int settimeofday(const struct timeval *tv, const struct timezone *tz)
{
    (void)tz;
    if (tv)
        record((long long)tv->tv_sec, (long)tv->tv_usec * 1000L);
    return 0;
}

int clock_settime(clockid_t clk, const struct timespec *ts)
{
    if (clk == CLOCK_REALTIME)
        record((long long)ts->tv_sec, ts->tv_nsec);
    return 0;
}

int stime(const time_t *t);
int stime(const time_t *t)
{
    if (t)
        record((long long)*t, 0);
    return 0;
}
