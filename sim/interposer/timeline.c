/* The buzzer and LED timeline in outputs.log: every write to the buzzer or
 * an LED, and every sleep the program asks for, recorded as it is made by
 * the write, close and sleep wrappers. */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Reading the attribute files after the fact loses writes (an off and the next
 * on a moment apart read as one long tone) and stamps them late. So every
 * write to a buzzer or LED descriptor is appended to outputs.log under the
 * root at the moment it is made, one line a write:
 *     SECONDS.NANOSECONDS DEVICE VALUE tid TID
 * CLOCK_MONOTONIC; DEVICE "beep" or "led1" to "led5"; VALUE the buzzer's
 * 4-byte int, or 1 for an LED written '1' and 0 for anything else; TID the
 * writing thread. Every sleep the program asks for goes into the same log
 * (see "sleeps" below), so a tone's length as the program timed it is the sum
 * of its thread's sleeps between the two writes, whatever the machine's load.
 * One write(2) a record on an O_APPEND descriptor, so records never tear or
 * interleave. The write path allocates nothing, takes no lock and calls only
 * async-signal-safe functions: a signal handler may silence the buzzer. */

#define OUTPUT_FDS 1024
#define OUTPUT_BEEP 1 /* LED n is OUTPUT_BEEP + n */

struct output_fd {
    dev_t dev, log_dev;
    ino64_t ino, log_ino;
    int log; /* this descriptor's outputs.log, opened with it */
};
static unsigned char output_kind[OUTPUT_FDS]; /* 0: not an output */
static struct output_fd outputs[OUTPUT_FDS];

static write_fn real_write;
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void *, size_t, off64_t);
typedef int (*close_fn)(int);
static pwrite_fn real_pwrite;
static pwrite64_fn real_pwrite64;
static close_fn real_close;

/* Resolved before any output descriptor exists, never in the write path:
 * dlsym may allocate. */
static void resolve_writes(void)
{
    if (real_write == NULL)
        real_write = REAL("write", write_fn);
    if (real_pwrite == NULL)
        real_pwrite = REAL("pwrite", pwrite_fn);
    if (real_pwrite64 == NULL)
        real_pwrite64 = REAL("pwrite64", pwrite64_fn);
    if (real_close == NULL)
        real_close = REAL("close", close_fn);
}

/* The output a board path names: OUTPUT_BEEP, OUTPUT_BEEP + n, or 0. */
static int output_of(const char *path)
{
    if (strcmp(path, "/sys/kernel/tarn_ctrl/beep") == 0)
        return OUTPUT_BEEP;
    static const char led[] = "/sys/class/leds/led";
    static const char attr[] = "/brightness";
    if (strncmp(path, led, sizeof led - 1) == 0 && path[sizeof led - 1] >= '1' && path[sizeof led - 1] <= '5' &&
        strcmp(path + sizeof led, attr) == 0)
        return OUTPUT_BEEP + (path[sizeof led - 1] - '0');
    return 0;
}

/* Whether fd is still the file it was when noted (the program may have
 * closed it past our close and got the number again for another file). */
static int same_file(int fd, dev_t dev, ino64_t ino)
{
    struct stat64 st;
    return fstat64(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

static void forget_output(int fd)
{
    if (output_kind[fd] == 0)
        return;
    output_kind[fd] = 0;
    if (same_file(outputs[fd].log, outputs[fd].log_dev, outputs[fd].log_ino))
        real_close(outputs[fd].log);
}

void note_output_open(const char *path, int fd)
{
    const int kind = output_of(path);
    if (kind == 0 || fd >= OUTPUT_FDS)
        return;
    resolve_writes();
    forget_output(fd); /* a descriptor closed past our close */
    char log_path[4096];
    struct stat64 st;
    const char *root = board_root();
    int n = snprintf(log_path, sizeof log_path, "%s/outputs.log", root);
    if (n < 0 || (size_t)n >= sizeof log_path || fstat64(fd, &st) != 0)
        return;
    struct stat64 log_st;
    int log = REAL("open", open_fn)(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0)
        return;
    if (fstat64(log, &log_st) != 0) {
        real_close(log);
        return;
    }
    outputs[fd] = (struct output_fd){st.st_dev, log_st.st_dev, st.st_ino, log_st.st_ino, log};
    output_kind[fd] = (unsigned char)kind;
}

/* Writes v in decimal at p, at least width digits (zero-padded); returns the end. */
static char *put_decimal(char *p, unsigned long long v, int width)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width)
        digits[n++] = '0';
    while (n > 0)
        *p++ = digits[--n];
    return p;
}

/* Writes " tid TID\n" at p for the calling thread; returns the end. */
static char *put_tid(char *p)
{
    memcpy(p, " tid ", 5);
    p = put_decimal(p + 5, (unsigned long long)syscall(SYS_gettid), 1);
    *p++ = '\n';
    return p;
}

/* Writes "SECONDS.NANOSECONDS" of at; returns the end. */
static char *put_stamp(char *p, const struct timespec *at)
{
    p = put_decimal(p, (unsigned long long)at->tv_sec, 1);
    *p++ = '.';
    return put_decimal(p, (unsigned long long)at->tv_nsec, 9);
}

/* Appends the record of a write of n bytes from data to output descriptor fd. */
static void record_output(int fd, const void *data, size_t n, const struct timespec *at)
{
    const struct output_fd *o = &outputs[fd];
    if (!same_file(fd, o->dev, o->ino)) {
        forget_output(fd);
        return;
    }
    if (!same_file(o->log, o->log_dev, o->log_ino))
        return; /* the program closed our log: the timeline ends here */
    const int kind = output_kind[fd];
    int value = 0;
    if (kind == OUTPUT_BEEP)
        memcpy(&value, data, n < sizeof value ? n : sizeof value);
    else
        value = n > 0 && *(const char *)data == '1';
    char line[128];
    char *p = put_stamp(line, at);
    if (kind == OUTPUT_BEEP) {
        memcpy(p, " beep ", 6);
        p += 6;
    } else {
        memcpy(p, " led", 4);
        p += 4;
        *p++ = (char)('0' + kind - OUTPUT_BEEP);
        *p++ = ' ';
    }
    if (value < 0)
        *p++ = '-';
    p = put_decimal(p, value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value, 1);
    p = put_tid(p);
    if (real_write(o->log, line, (size_t)(p - line)) < 0) {
        /* nothing to do: the timeline just lacks this write */
    }
    if (trace_on)
        say_text(line, (size_t)(p - line));
}

static int is_output_fd(int fd)
{
    return fd >= 0 && fd < OUTPUT_FDS && output_kind[fd] != 0;
}

enum write_call { PLAIN_WRITE, PWRITE, PWRITE64 };

static ssize_t real_write_call(enum write_call how, int fd, const void *data, size_t n, off64_t offset)
{
    switch (how) {
    case PLAIN_WRITE:
        if (real_write == NULL)
            real_write = REAL("write", write_fn);
        return real_write(fd, data, n);
    case PWRITE:
        if (real_pwrite == NULL)
            real_pwrite = REAL("pwrite", pwrite_fn);
        return real_pwrite(fd, data, n, (off_t)offset); /* it came as an off_t */
    default:
        if (real_pwrite64 == NULL)
            real_pwrite64 = REAL("pwrite64", pwrite64_fn);
        return real_pwrite64(fd, data, n, offset);
    }
}

/* An output write is stamped, made and recorded with the thread's signals
 * held, so a handler that writes to the same device lands wholly before or
 * after it, in the log as on the device. */
static ssize_t any_write(enum write_call how, int fd, const void *data, size_t n, off64_t offset)
{
    if (!is_output_fd(fd))
        return real_write_call(how, fd, data, n, offset);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    ssize_t done = real_write_call(how, fd, data, n, offset);
    int saved = errno;
    if (done > 0)
        record_output(fd, data, (size_t)done, &at);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    errno = saved;
    return done;
}

EXPORTED ssize_t write(int fd, const void *data, size_t n)
{
    return any_write(PLAIN_WRITE, fd, data, n, 0);
}

EXPORTED ssize_t pwrite(int fd, const void *data, size_t n, off_t offset)
{
    return any_write(PWRITE, fd, data, n, offset);
}

EXPORTED ssize_t pwrite64(int fd, const void *data, size_t n, off64_t offset)
{
    return any_write(PWRITE64, fd, data, n, offset);
}

EXPORTED int close(int fd)
{
    if (real_close == NULL)
        real_close = REAL("close", close_fn);
    if (is_output_fd(fd))
        forget_output(fd);
    return real_close(fd);
}

/* ---- sleeps ------------------------------------------------------------- */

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

typedef int (*usleep_fn)(useconds_t);
typedef int (*nanosleep_fn)(const struct timespec *, struct timespec *);
typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec *, struct timespec *);

#if !defined(__LP64__)
/* A 32-bit program built with 64-bit time calls these instead. */
struct timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};
typedef int (*nanosleep64_fn)(const struct timespec64 *, struct timespec64 *);
typedef int (*clock_nanosleep64_fn)(clockid_t, int, const struct timespec64 *, struct timespec64 *);
static nanosleep64_fn real_nanosleep64;
static clock_nanosleep64_fn real_clock_nanosleep64;

static void resolve_sleeps64(void)
{
    if (real_nanosleep64 == NULL)
        real_nanosleep64 = REAL("__nanosleep64", nanosleep64_fn);
    if (real_clock_nanosleep64 == NULL)
        real_clock_nanosleep64 = REAL("__clock_nanosleep_time64", clock_nanosleep64_fn);
}
#endif

static int sleep_log = -1;
static dev_t sleep_log_dev;
static ino64_t sleep_log_ino;
static usleep_fn real_usleep;
static nanosleep_fn real_nanosleep;
static clock_nanosleep_fn real_clock_nanosleep;

/* Resolved when the log opens, so a sleep on the board never calls dlsym
 * (which may allocate) from a handler. */
static void resolve_sleeps(void)
{
    if (real_usleep == NULL)
        real_usleep = REAL("usleep", usleep_fn);
    if (real_nanosleep == NULL)
        real_nanosleep = REAL("nanosleep", nanosleep_fn);
    if (real_clock_nanosleep == NULL)
        real_clock_nanosleep = REAL("clock_nanosleep", clock_nanosleep_fn);
#if !defined(__LP64__)
    resolve_sleeps64();
#endif
}

void open_sleep_log(void)
{
    resolve_writes();
    resolve_sleeps();
    char path[4096];
    const int n = snprintf(path, sizeof path, "%s/outputs.log", board_root());
    struct stat64 st;
    if (n < 0 || (size_t)n >= sizeof path)
        return;
    if (sleep_log >= 0 && stat64(path, &st) == 0 && same_file(sleep_log, st.st_dev, st.st_ino))
        return; /* already this root's */
    if (sleep_log >= 0 && same_file(sleep_log, sleep_log_dev, sleep_log_ino))
        real_close(sleep_log);
    sleep_log = -1;
    const int log = REAL("open", open_fn)(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0)
        return;
    if (fstat64(log, &st) != 0) {
        real_close(log);
        return;
    }
    sleep_log_dev = st.st_dev;
    sleep_log_ino = st.st_ino;
    sleep_log = log;
}

static void record_sleep(long long ns)
{
    if (sleep_log < 0 || real_write == NULL)
        return;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    const int saved = errno;
    if (same_file(sleep_log, sleep_log_dev, sleep_log_ino)) {
        struct timespec at;
        clock_gettime(CLOCK_MONOTONIC, &at);
        char line[128];
        char *p = put_stamp(line, &at);
        memcpy(p, " sleep ", 7);
        p = put_decimal(p + 7, (unsigned long long)(ns < 0 ? 0 : ns), 1);
        p = put_tid(p);
        if (real_write(sleep_log, line, (size_t)(p - line)) < 0) {
            /* nothing to do: the timeline just lacks this sleep */
        }
        if (trace_on)
            say_text(line, (size_t)(p - line));
    }
    errno = saved;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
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
        if (clock_gettime(clock, &now) != 0)
            return -1;
        ns -= (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
        if (ns < 0)
            ns = 0;
    }
    return ns;
}

EXPORTED int usleep(useconds_t us)
{
    if (real_usleep == NULL)
        real_usleep = REAL("usleep", usleep_fn);
    record_sleep((long long)us * 1000);
    return real_usleep(us);
}

EXPORTED int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (real_nanosleep == NULL)
        real_nanosleep = REAL("nanosleep", nanosleep_fn);
    if (req != NULL && valid_request(req->tv_sec, req->tv_nsec))
        record_sleep((long long)req->tv_sec * 1000000000LL + req->tv_nsec);
    return real_nanosleep(req, rem);
}

EXPORTED int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
{
    if (real_clock_nanosleep == NULL)
        real_clock_nanosleep = REAL("clock_nanosleep", clock_nanosleep_fn);
    if (req != NULL) {
        const long long ns = requested_ns(clock, flags, req->tv_sec, req->tv_nsec);
        if (ns >= 0)
            record_sleep(ns);
    }
    return real_clock_nanosleep(clock, flags, req, rem);
}

#if !defined(__LP64__)
EXPORTED int __nanosleep64(const struct timespec64 *req, struct timespec64 *rem)
{
    resolve_sleeps64();
    if (req != NULL && valid_request(req->tv_sec, req->tv_nsec))
        record_sleep(req->tv_sec * 1000000000LL + req->tv_nsec);
    return real_nanosleep64(req, rem);
}

EXPORTED int __clock_nanosleep_time64(clockid_t clock, int flags, const struct timespec64 *req, struct timespec64 *rem)
{
    resolve_sleeps64();
    if (req != NULL) {
        const long long ns = requested_ns(clock, flags, req->tv_sec, req->tv_nsec);
        if (ns >= 0)
            record_sleep(ns);
    }
    return real_clock_nanosleep64(clock, flags, req, rem);
}
#endif
