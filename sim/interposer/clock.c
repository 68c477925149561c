/* The programs' clock: CLOCK_MONOTONIC and CLOCK_BOOTTIME as a program reads
 * them run ahead of the machine's by the skip the board model keeps in the
 * root's clock.skip, so a scenario can let idle minutes pass at once (a
 * screen blank's wait) while everything else keeps the machine's time. The
 * library's own stamps (the records, the sleeps) read the machine's clock. */
#include "internal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

/* The skip, mapped once the root is known; null without one. */
static const volatile int64_t *g_skip;
static int g_skip_looked;

static const volatile int64_t *skip_map(void)
{
    if (g_skip_looked)
        return g_skip;
    char path[4096];
    if (root_file(BOARDSIM_CLOCK_SKIP, path, sizeof path) != 0)
        return NULL; /* no root yet: asked again at the next reading */
    g_skip_looked = 1;
    const int fd = libc()->open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    void *map = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    libc()->close(fd);
    if (map != MAP_FAILED)
        g_skip = map;
    return g_skip;
}

long long clock_skip_ns(clockid_t clock)
{
    if (clock != CLOCK_MONOTONIC && clock != CLOCK_BOOTTIME && clock != CLOCK_MONOTONIC_COARSE)
        return 0;
    const volatile int64_t *skip = skip_map();
    return skip != NULL ? (long long)*skip : 0;
}

static void add_ns(long long *sec, long *nsec, long long ns)
{
    long long total = *nsec + ns % 1000000000LL;
    *sec += ns / 1000000000LL + total / 1000000000LL;
    *nsec = (long)(total % 1000000000LL);
    if (*nsec < 0) {
        *nsec += 1000000000L;
        *sec -= 1;
    }
}

/* A reading of clock, moved ahead in place by the skip. */
static void skew(clockid_t clock, long long *sec, long *nsec)
{
    const long long skip = clock_skip_ns(clock);
    if (skip != 0)
        add_ns(sec, nsec, skip);
}

static void skew_timespec(clockid_t clock, struct timespec *ts)
{
    long long sec = ts->tv_sec;
    long nsec = ts->tv_nsec;
    skew(clock, &sec, &nsec);
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = nsec;
}

void program_clock(clockid_t clock, struct timespec *ts)
{
    libc()->clock_gettime(clock, ts);
    skew_timespec(clock, ts);
}

EXPORTED int clock_gettime(clockid_t clock, struct timespec *ts)
{
    const int r = libc()->clock_gettime(clock, ts);
    if (r == 0)
        skew_timespec(clock, ts);
    return r;
}

#if !defined(__LP64__)
/* 32-bit glibc routes clock_gettime here when built with 64-bit time. */
EXPORTED int __clock_gettime64(clockid_t clock, struct timespec64 *ts)
{
    const int r = libc()->__clock_gettime64(clock, ts);
    if (r == 0) {
        long long sec = ts->tv_sec;
        long nsec = ts->tv_nsec;
        skew(clock, &sec, &nsec);
        ts->tv_sec = sec;
        ts->tv_nsec = (int32_t)nsec;
    }
    return r;
}
#endif
