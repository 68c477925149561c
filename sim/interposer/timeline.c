/* The buzzer and LED timeline in outputs.log: every write to the buzzer or
 * an LED recorded as it is made by the write and close wrappers, and the
 * log and its record line that the sleeps' records (sleeps.c) share. */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Reading the attribute files after the fact loses writes (an off and the next
 * on a moment apart read as one long tone) and stamps them late. So every
 * write to a buzzer or LED descriptor is appended to outputs.log under the
 * root at the moment it is made, one line a write:
 *     SECONDS.NANOSECONDS DEVICE VALUE tid TID
 * CLOCK_MONOTONIC; DEVICE "beep" or "led1" to "led5"; VALUE the buzzer's
 * 4-byte int, or 1 for an LED written '1' and 0 for anything else; TID the
 * writing thread. Every sleep the program asks for goes into the same log
 * (sleeps.c), so a tone's length as the program timed it is the sum of its
 * thread's sleeps between the two writes, whatever the machine's load.
 * One write(2) a record on an O_APPEND descriptor, so records never tear or
 * interleave. The write path allocates nothing, takes no lock and calls only
 * async-signal-safe functions: a signal handler may silence the buzzer. */

/* ---- the log ---------------------------------------------------------------- */

int open_record_log(struct record_log *log)
{
    char path[4096];
    struct stat64 st;
    log->fd = -1;
    if (root_file(BOARDSIM_OUTPUTS_LOG, path, sizeof path) != 0)
        return -1;
    const int fd = libc()->open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    if (fstat64(fd, &st) != 0) {
        libc()->close(fd);
        return -1;
    }
    *log = (struct record_log){fd, st.st_dev, st.st_ino};
    return 0;
}

/* Whether the log is still the file it was opened as: the program may have
 * closed our descriptor and got its number again. */
int is_current_log(const struct record_log *log)
{
    return log->fd >= 0 && same_file(log->fd, log->dev, log->ino);
}

void close_record_log(struct record_log *log)
{
    if (is_current_log(log))
        libc()->close(log->fd);
    log->fd = -1;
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

void append_record(const struct record_log *log, const struct timespec *at, const char *what, long long value)
{
    char line[128];
    char *p = put_decimal(line, (unsigned long long)at->tv_sec, 1);
    *p++ = '.';
    p = put_decimal(p, (unsigned long long)at->tv_nsec, 9);
    *p++ = ' ';
    const size_t n = strlen(what);
    memcpy(p, what, n);
    p += n;
    *p++ = ' ';
    if (value < 0)
        *p++ = '-';
    p = put_decimal(p, value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value, 1);
    memcpy(p, " tid ", 5);
    p = put_decimal(p + 5, (unsigned long long)syscall(SYS_gettid), 1);
    *p++ = '\n';
    if (libc()->write(log->fd, line, (size_t)(p - line)) < 0) {
        /* nothing to do: the timeline just lacks this record */
    }
    if (tracing(TRACE_RECORDS))
        say_text(line, (size_t)(p - line));
}

/* ---- the output descriptors ------------------------------------------------- */

#define OUTPUT_FDS 1024
#define OUTPUT_BEEP 1 /* LED n is OUTPUT_BEEP + n */
#define OUTPUT_BL_POWER (OUTPUT_BEEP + BOARDSIM_LEDS + 1)
#define OUTPUT_BRIGHTNESS (OUTPUT_BL_POWER + 1)
#define OUTPUT_CONSOLE (OUTPUT_BRIGHTNESS + 1)

struct output_fd {
    dev_t dev;
    ino64_t ino;
    struct record_log log; /* this descriptor's outputs.log, opened with it */
};
static unsigned char g_output_kind[OUTPUT_FDS]; /* 0: not an output */
static struct output_fd g_outputs[OUTPUT_FDS];

/* The output a board path names: OUTPUT_BEEP, OUTPUT_BEEP + n, or 0. */
static int output_of(const char *path)
{
    if (strcmp(path, BOARDSIM_BUZZER) == 0)
        return OUTPUT_BEEP;
    if (strcmp(path, BOARDSIM_BL_POWER) == 0)
        return OUTPUT_BL_POWER;
    if (strcmp(path, BOARDSIM_BRIGHTNESS) == 0)
        return OUTPUT_BRIGHTNESS;
    if (strcmp(path, BOARDSIM_CONSOLE) == 0 || strcmp(path, BOARDSIM_TTY) == 0)
        return OUTPUT_CONSOLE;
    static const char led[] = BOARDSIM_LED_PREFIX;
    if (strncmp(path, led, sizeof led - 1) != 0)
        return 0;
    const char digit = path[sizeof led - 1];
    if (digit >= '1' && digit < '1' + BOARDSIM_LEDS && strcmp(path + sizeof led, BOARDSIM_LED_ATTRIBUTE) == 0)
        return OUTPUT_BEEP + (digit - '0');
    return 0;
}

static void forget_output(int fd)
{
    if (g_output_kind[fd] == 0)
        return;
    g_output_kind[fd] = 0;
    close_record_log(&g_outputs[fd].log);
}

void note_output_open(const char *path, int fd)
{
    const int kind = output_of(path);
    if (kind == 0 || fd >= OUTPUT_FDS)
        return;
    forget_output(fd); /* a descriptor closed past our close */
    struct stat64 st;
    struct output_fd o;
    if (fstat64(fd, &st) != 0 || open_record_log(&o.log) != 0)
        return;
    o.dev = st.st_dev;
    o.ino = st.st_ino;
    g_outputs[fd] = o;
    g_output_kind[fd] = (unsigned char)kind;
}

/* Appends the record of a write of n bytes from data to output descriptor fd. */
static void record_output(int fd, const void *data, size_t n, const struct timespec *at)
{
    const struct output_fd *o = &g_outputs[fd];
    if (!same_file(fd, o->dev, o->ino)) {
        forget_output(fd);
        return;
    }
    if (!is_current_log(&o->log))
        return; /* the program closed our log: the timeline ends here */
    const int kind = g_output_kind[fd];
    int value = 0;
    char what[16] = "beep";
    if (kind == OUTPUT_BEEP) {
        memcpy(&value, data, n < sizeof value ? n : sizeof value);
    } else if (kind == OUTPUT_BL_POWER || kind == OUTPUT_BRIGHTNESS) {
        /* A number as text, as sysfs takes it. */
        for (size_t i = 0; i < n && ((const char *)data)[i] >= '0' && ((const char *)data)[i] <= '9'; i++)
            value = value * 10 + (((const char *)data)[i] - '0');
        strcpy(what, kind == OUTPUT_BL_POWER ? "bl_power" : "brightness");
    } else {
        value = n > 0 && *(const char *)data == '1';
        memcpy(what, "led", 3);
        what[3] = (char)('0' + kind - OUTPUT_BEEP);
    }
    append_record(&o->log, at, what, value);
}

static int is_output_fd(int fd)
{
    return fd >= 0 && fd < OUTPUT_FDS && g_output_kind[fd] != 0;
}

/* ---- the wrappers ----------------------------------------------------------- */

enum write_call { PLAIN_WRITE, PWRITE, PWRITE64 };

static ssize_t real_write_call(enum write_call how, int fd, const void *data, size_t n, off64_t offset)
{
    switch (how) {
    case PLAIN_WRITE:
        return libc()->write(fd, data, n);
    case PWRITE:
        return libc()->pwrite(fd, data, n, (off_t)offset); /* it came as an off_t */
    default:
        return libc()->pwrite64(fd, data, n, offset);
    }
}

/* A write to the console is what a terminal would take in (setterm's
 * escapes): its text is one line "write TEXT" of the console's file, control
 * bytes written \ooo, beside the mode lines, and never the program's bytes
 * at its own offset, which would overwrite them. */
static ssize_t console_write(int fd, const void *data, size_t n)
{
    if (!same_file(fd, g_outputs[fd].dev, g_outputs[fd].ino)) {
        forget_output(fd);
        return libc()->write(fd, data, n);
    }
    char path[4096];
    char line[512];
    size_t k = 0;
    memcpy(line, "write ", 6);
    k = 6;
    for (size_t i = 0; i < n && k + 6 < sizeof line; i++) {
        const unsigned char c = ((const unsigned char *)data)[i];
        if (c < 0x20 || c >= 0x7f) {
            line[k++] = '\\';
            line[k++] = (char)('0' + (c >> 6));
            line[k++] = (char)('0' + ((c >> 3) & 7));
            line[k++] = (char)('0' + (c & 7));
        } else {
            line[k++] = (char)c;
        }
    }
    line[k++] = '\n';
    if (root_file(BOARDSIM_CONSOLE, path, sizeof path) != 0)
        return (ssize_t)n;
    const int out = libc()->open(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (out >= 0) {
        if (libc()->write(out, line, k) < 0) {
            /* the console's file just lacks the line */
        }
        libc()->close(out);
    }
    return (ssize_t)n;
}

/* An output write is stamped, made and recorded with the thread's signals
 * held, so a handler that writes to the same device lands wholly before or
 * after it, in the log as on the device. */
static ssize_t any_write(enum write_call how, int fd, const void *data, size_t n, off64_t offset)
{
    if (!is_output_fd(fd))
        return real_write_call(how, fd, data, n, offset);
    if (g_output_kind[fd] == OUTPUT_CONSOLE)
        return console_write(fd, data, n);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    struct timespec at;
    libc()->clock_gettime(CLOCK_MONOTONIC, &at);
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
    if (is_output_fd(fd))
        forget_output(fd);
    return libc()->close(fd);
}
