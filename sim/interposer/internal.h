/* What the interposer's files share: the feature macros they all need ahead
 * of any system header (so each includes this first), the mark of what the
 * library exports, and each file's face to those above it. The files call
 * downwards only: core.c, then root.c, then the concerns (fb.c, drm.c, handoff.c,
 * timeline.c, clock.c and sleeps.c above them), then the wrappers (waits.c,
 * open.c, ioctl.c, process.c; the concerns but fb.c and drm.c carry their
 * own wrappers of read, write, the clock and the sleeps). The root's layout is described beside its names, in
 * ../interposer.h. */
#ifndef BOARDSIM_INTERPOSER_INTERNAL_H
#define BOARDSIM_INTERPOSER_INTERNAL_H

/* A 32-bit build with these set renames open to open64 and ioctl to
 * __ioctl_time64 in the headers, and then our definitions of both collide. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#ifndef _LARGEFILE64_SOURCE
#define _LARGEFILE64_SOURCE
#endif

#include <dirent.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "../interposer.h"

/* The library is preloaded into programs that are not ours, where every
 * function it exports stands in for any of theirs of the same name. So its
 * files are built with -fvisibility=hidden (cmake/interposer.cmake, for
 * every build of them) and only the wrapped C library functions carry this
 * mark: a helper shared between the files stays inside by default, where a
 * forgotten "hidden" would have leaked it. */
#define EXPORTED __attribute__((visibility("default")))

/* ---- core.c: the C library's own functions ------------------------------ */

#if !defined(__LP64__)
/* A 32-bit program built with 64-bit time calls the sleeps of this. */
struct timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};
#endif

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*open2_fn)(const char *, int);
typedef int (*openat2_fn)(int, const char *, int);
typedef FILE *(*fopen_fn)(const char *, const char *);
typedef FILE *(*freopen_fn)(const char *, const char *, FILE *);
typedef DIR *(*opendir_fn)(const char *);
typedef int (*access_fn)(const char *, int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*read_chk_fn)(int, void *, size_t, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void *, size_t, off64_t);
typedef int (*close_fn)(int);
typedef int (*usleep_fn)(useconds_t);
typedef int (*nanosleep_fn)(const struct timespec *, struct timespec *);
typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec *, struct timespec *);
typedef int (*execve_fn)(const char *, char *const[], char *const[]);
typedef int (*inotify_add_watch_fn)(int, const char *, uint32_t);
typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);
typedef int (*poll_fn)(struct pollfd *, nfds_t, int);
typedef int (*poll_chk_fn)(struct pollfd *, nfds_t, int, size_t);
#if !defined(__LP64__)
typedef int (*nanosleep64_fn)(const struct timespec64 *, struct timespec64 *);
typedef int (*clock_nanosleep64_fn)(clockid_t, int, const struct timespec64 *, struct timespec64 *);
typedef int (*clock_gettime64_fn)(clockid_t, struct timespec64 *);
#endif

/* Every function the library wraps, as its next definition (the sanitizer's
 * interceptor or the C library's own): each wrapper hands on through this,
 * and so does every call the library makes for itself, which must never
 * reach its own wrappers (a log write recorded as a device write, a root
 * file opened as a board path). One list, so a field and the name it is
 * looked up by are spelt once. */
#define LIBC_FUNCTIONS_ALL(X)                  \
    X(open, open_fn)                           \
    X(open64, open_fn)                         \
    X(__open_2, open2_fn)                      \
    X(__open64_2, open2_fn)                    \
    X(openat, openat_fn)                       \
    X(openat64, openat_fn)                     \
    X(__openat_2, openat2_fn)                  \
    X(__openat64_2, openat2_fn)                \
    X(fopen, fopen_fn)                         \
    X(fopen64, fopen_fn)                       \
    X(freopen, freopen_fn)                     \
    X(freopen64, freopen_fn)                   \
    X(opendir, opendir_fn)                     \
    X(access, access_fn)                       \
    X(ioctl, ioctl_fn)                         \
    X(read, read_fn)                           \
    X(__read_chk, read_chk_fn)                 \
    X(write, write_fn)                         \
    X(pwrite, pwrite_fn)                       \
    X(pwrite64, pwrite64_fn)                   \
    X(close, close_fn)                         \
    X(usleep, usleep_fn)                       \
    X(nanosleep, nanosleep_fn)                 \
    X(clock_nanosleep, clock_nanosleep_fn)     \
    X(execve, execve_fn)                       \
    X(inotify_add_watch, inotify_add_watch_fn) \
    X(clock_gettime, clock_gettime_fn)         \
    X(poll, poll_fn)                           \
    X(__poll_chk, poll_chk_fn)
#if defined(__LP64__)
#define LIBC_FUNCTIONS(X) LIBC_FUNCTIONS_ALL(X)
#else
/* 32-bit glibc routes these here when a program is built with 64-bit time. */
#define LIBC_FUNCTIONS(X)                             \
    LIBC_FUNCTIONS_ALL(X)                             \
    X(__ioctl_time64, ioctl_fn)                       \
    X(__nanosleep64, nanosleep64_fn)                  \
    X(__clock_nanosleep_time64, clock_nanosleep64_fn) \
    X(__clock_gettime64, clock_gettime64_fn)
#endif

struct libc_functions {
#define LIBC_FIELD(name, type) type name;
    LIBC_FUNCTIONS(LIBC_FIELD)
#undef LIBC_FIELD
};

/* The table, looked up once (on the first call, from whichever wrapper or
 * constructor comes first) and read without a lock or an allocation after
 * that, so a signal handler's write or sleep may use it. */
const struct libc_functions *libc(void);

/* ---- core.c: the library's own voice ------------------------------------ */

/* Lines on the program's standard error, "boardsim: TEXT". */
void say_text(const char *text, size_t n);
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);

/* BOARDSIM_DEBUG's categories: one bit each. */
enum trace_category {
    TRACE_PATHS = 1 << 0, /* every board path sent to the root */
    TRACE_HANDOFF = 1 << 1, /* every hand-off of a held batch, or why it waits */
    TRACE_RECORDS = 1 << 2, /* every record written to outputs.log */
    TRACE_FB = 1 << 3, /* every framebuffer request answered */
    TRACE_DRM = 1 << 4, /* every DRM request and what the card recorded */
};
/* Whether the category is told; only a flag test, so safe in a handler. */
int tracing(enum trace_category category);
__attribute__((format(printf, 2, 3))) void trace(enum trace_category category, const char *format, ...);

/* ---- root.c: the board's paths and the files of the root ---------------- */

const char *board_root(void);
int is_board_path(const char *path);
/* The simulated path to open for path, and the flags to open it with. */
const char *map_path(const char *path, char *buf, size_t size);
int map_flags(const char *path, int flags);
/* NAME is one of the root's names (../interposer.h). */
int root_file(const char *name, char *buf, size_t size);
int same_root_file(int fd, const char *name);
int read_root_text(const char *name, char *buf, size_t size);
/* N for an input device node's path, "/dev/input/eventN"; else -1. */
int input_node(const char *path);
/* The root's file of node N with the suffix (one of ../interposer.h's). */
int node_file(int node, const char *suffix, char *buf, size_t size);
int read_node_text(int node, const char *suffix, char *buf, size_t size);
int same_file(int fd, dev_t dev, ino64_t ino);

/* ---- fb.c: the framebuffer's requests ----------------------------------- */

int is_fb_fd(int fd);
int is_fb_request(unsigned long request);
int fb_request(unsigned long request, void *arg);

/* ---- drm.c: the DRM card's requests ------------------------------------- */

int is_drm_fd(int fd);
int is_drm_request(unsigned long request);
int drm_request(int fd, unsigned long request, void *arg);

/* ---- handoff.c: the touch descriptors ----------------------------------- */

/* An input node's descriptor, which the reads and ioctls follow. */
void note_touch_open(int fd, int node);
/* The node fd was opened as, while it still is that file; else -1. */
int touch_node(int fd);
/* An inotify descriptor that watches a board folder. */
void note_touch_watch(int fd);
/* Whether a wait on fd is a board loop's: a touch descriptor or such a watch
 * (a number closed since may still be counted: the wait is then only
 * recorded and given the bell as well). */
int is_board_wait_fd(int fd);

/* ---- timeline.c: outputs.log and the device records --------------------- */

/* The root's outputs.log as one descriptor of the library's own, kept only
 * while it still names the file it was opened as. */
struct record_log {
    int fd; /* -1: none */
    dev_t dev;
    ino64_t ino;
};
int open_record_log(struct record_log *log);
int is_current_log(const struct record_log *log);
void close_record_log(struct record_log *log);
/* Appends "SECONDS.NANOSECONDS WHAT VALUE tid TID" of the calling thread in
 * one write, and traces it; allocates nothing, so a handler may call it. */
void append_record(const struct record_log *log, const struct timespec *at, const char *what, long long value);
void note_output_open(const char *path, int fd);

/* ---- clock.c: the programs' clock --------------------------------------- */

/* How far the programs' clock runs ahead of the machine's (0 but for
 * CLOCK_MONOTONIC, its coarse form and CLOCK_BOOTTIME). */
long long clock_skip_ns(clockid_t clock);
/* The clock as the programs read it. */
void program_clock(clockid_t clock, struct timespec *ts);

/* ---- sleeps.c: the sleeps in outputs.log -------------------------------- */

void open_sleep_log(void);
/* Appends "SECONDS.NANOSECONDS WHAT VALUE tid TID" to the process's log, as a
 * sleep is (a blank request, a wait). */
void record_note(const char *what, long long value);

#endif
