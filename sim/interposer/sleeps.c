/* The sleeps in outputs.log: every pause the program asks for, recorded by
 * the sleep wrappers beside the device writes of the timeline (timeline.c),
 * so that a tone's length is what the program timed. */
#include "internal.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

/* Every pause of the programs is a sleep of a fixed length, so the exact
 * witness of their timing is what they ask for, not how long a busy machine
 * took to wake them. Each usleep, nanosleep and clock_nanosleep is logged in
 * outputs.log beside the device writes, before it sleeps:
 *     SECONDS.NANOSECONDS sleep NS tid TID
 * NS the length asked for (an absolute clock_nanosleep: its target less the
 * clock's time at the call, 0 when past); a request the C library refuses
 * (EINVAL) sleeps nothing and is not logged. Written the way an output
 * record is: one write, nothing allocated, signals held. The log is opened
 * with the first board device the process opens and follows a new root. */

static struct record_log g_sleep_log = {-1, 0, 0};

void open_sleep_log(void)
{
    char path[4096];
    struct stat64 st;
    if (root_file(BOARDSIM_OUTPUTS_LOG, path, sizeof path) != 0)
        return;
    if (g_sleep_log.fd >= 0 && stat64(path, &st) == 0 && same_file(g_sleep_log.fd, st.st_dev, st.st_ino))
        return; /* already this root's */
    close_record_log(&g_sleep_log);
    open_record_log(&g_sleep_log);
}

void record_note(const char *what, long long value)
{
    if (g_sleep_log.fd < 0)
        return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    const int saved = errno;
    if (is_current_log(&g_sleep_log)) {
        struct timespec at;
        libc()->clock_gettime(CLOCK_MONOTONIC, &at);
        append_record(&g_sleep_log, &at, what, value);
    }
    errno = saved;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

static void record_sleep(long long ns)
{
    record_note("sleep", ns < 0 ? 0 : ns);
}

static int valid_request(long long sec, long nsec)
{
    return sec >= 0 && nsec >= 0 && nsec < 1000000000L;
}

/* The length a clock_nanosleep asks for; -1 when the C library will refuse it. */
static long long requested_ns(clockid_t clock, int flags, long long sec, long nsec)
{
    if (!valid_request(sec, nsec))
        return -1;
    long long ns = sec * 1000000000LL + nsec;
    if (flags & TIMER_ABSTIME) {
        struct timespec now;
        if (libc()->clock_gettime(clock, &now) != 0)
            return -1;
        ns -= (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
        if (ns < 0)
            ns = 0;
    }
    return ns;
}

/* A request of the nanosleep family, recorded when the C library will take
 * it (a relative one never reads the clock). */
static void record_request(clockid_t clock, int flags, long long sec, long nsec)
{
    const long long ns = requested_ns(clock, flags, sec, nsec);
    if (ns >= 0)
        record_sleep(ns);
}

EXPORTED int usleep(useconds_t us)
{
    record_sleep((long long)us * 1000);
    return libc()->usleep(us);
}

EXPORTED int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (req != NULL)
        record_request(CLOCK_MONOTONIC, 0, req->tv_sec, req->tv_nsec);
    return libc()->nanosleep(req, rem);
}

EXPORTED int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    /* An absolute target was read on the programs' clock, which runs ahead. */
    struct timespec target;
    const long long skip = req != NULL && (flags & TIMER_ABSTIME) ? clock_skip_ns(clock) : 0;
    if (skip != 0) {
        long long ns = (long long)req->tv_sec * 1000000000LL + req->tv_nsec - skip;
        target.tv_sec = (time_t)(ns / 1000000000LL);
        target.tv_nsec = (long)(ns % 1000000000LL);
        req = &target;
    }
    if (req != NULL)
        record_request(clock, flags, req->tv_sec, req->tv_nsec);
    return libc()->clock_nanosleep(clock, flags, req, rem);
}

#if !defined(__LP64__)
EXPORTED int __nanosleep64(const struct timespec64 *req, struct timespec64 *rem)
{
    if (req != NULL)
        record_request(CLOCK_MONOTONIC, 0, req->tv_sec, req->tv_nsec);
    return libc()->__nanosleep64(req, rem);
}

EXPORTED int __clock_nanosleep_time64(clockid_t clock, int flags, const struct timespec64 *req, struct timespec64 *rem)
{
    if (req != NULL)
        record_request(clock, flags, req->tv_sec, req->tv_nsec);
    return libc()->__clock_nanosleep_time64(clock, flags, req, rem);
}
#endif
