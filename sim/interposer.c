/* The board simulator's interposer: loaded with LD_PRELOAD (or linked into a
 * test executable), it sends the board's device paths to a simulated board
 * under $BOARDSIM_ROOT and answers the framebuffer requests for it. Everything
 * else passes straight through to the C library.
 *
 * Root layout (see docs/simulator.md):
 *   dev/fb0            regular file, the screen memory
 *   dev/fb0.geom       "xres yres line_length smem_len", optionally followed
 *                      by the format "bits_per_pixel red green blue" (the
 *                      colours' bit offsets; 32 16 8 0 when left out) and
 *                      how a FBIOPUT_VSCREENINFO is met: "accept" (the
 *                      default), "refuse" (EINVAL) or "ignore" (answered, but
 *                      the format stays)
 *   dev/fb0.puts       written here: "bits_per_pixel red green blue" of every
 *                      FBIOPUT_VSCREENINFO asked for, one line each (a test
 *                      request, FB_ACTIVATE_TEST, is answered but not noted)
 *   dev/fb0.fail       optional; words "vscreeninfo", "fscreeninfo", "pan" make
 *                      that request fail with EIO
 *   dev/fb0.pan        written here: "xoffset yoffset pans" after every pan
 *   dev/input/event0   FIFO of struct input_event records
 *   dev/input/event0.held  optional: a reader's name, a newline and a batch of
 *                      records, put into the FIFO when that reader reads it
 *   dev/input/event0.idle  optional, empty: removed by the next read of the
 *                      panel that finds its queue empty
 *   dev/input/event0.size  optional: the size of the records fed; a program
 *                      that reads another size is told on standard error
 *   dev/input/event0.abs   optional: "X Y", the panel's current raw position,
 *                      answered to EVIOCGABS(ABS_X) and EVIOCGABS(ABS_Y)
 *   dev/input/event0.name  optional: the name answered to EVIOCGNAME
 *                      ("boardsim touch panel" when missing)
 *   dev/input/event0.axes  optional: "x MIN MAX" and "y MIN MAX", the absolute
 *                      axes the device has (EVIOCGBIT(EV_ABS)) and their
 *                      ranges (EVIOCGABS); both 0 to 1023 when missing, none
 *                      when empty
 *   dev/ttySAC1        symlink to the slave of the simulator's pseudo-terminal
 *   dev/tty0           optional, regular file: the board has a text console;
 *                      every KDSETMODE on it is written here, "graphics" or
 *                      "text" a line, and KDGETMODE answers the last one
 *                      (text when none). /dev/tty maps to dev/tty, absent
 *                      in the simulator's root (no controlling console)
 *   sys/...            the buzzer and LED attributes, regular files
 *   outputs.log        written here: one line per write to the buzzer or an
 *                      LED, "SECONDS.NANOSECONDS DEVICE VALUE tid TID", and
 *                      one per sleep asked for, "SECONDS.NANOSECONDS sleep NS
 *                      tid TID"
 */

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
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "interposer.h"

/* ---- path mapping ------------------------------------------------------- */

static const char *const exact_paths[] = {"/dev/fb0", "/dev/input/event0", "/dev/ttySAC1", "/dev/tty", "/dev/tty0"};
static const char *const prefix_paths[] = {"/sys/kernel/tarn_ctrl", "/sys/class/leds"};

static int is_board_path(const char *path)
{
    if (path == NULL || path[0] != '/')
        return 0;
    for (size_t i = 0; i < sizeof exact_paths / sizeof exact_paths[0]; i++)
        if (strcmp(path, exact_paths[i]) == 0)
            return 1;
    for (size_t i = 0; i < sizeof prefix_paths / sizeof prefix_paths[0]; i++) {
        size_t n = strlen(prefix_paths[i]);
        if (strncmp(path, prefix_paths[i], n) == 0 && (path[n] == '/' || path[n] == '\0'))
            return 1;
    }
    return 0;
}

/* The root is read on every call so each test case can point at a fresh one. */
static const char *board_root(void)
{
    const char *root = getenv("BOARDSIM_ROOT");
    return (root != NULL && root[0] != '\0') ? root : NULL;
}

/* ---- lines on standard error, and tracing (BOARDSIM_DEBUG) -------------- */

/* What the interposer has to tell goes to the program's standard error as
 * "boardsim: TEXT", one line in one system call (past our own write wrapper).
 * say_text formats nothing, so a signal handler's record may be traced. */
static void say_text(const char *text, size_t n)
{
    static const char tag[] = "boardsim: ";
    char line[600];
    if (n > sizeof line - sizeof tag)
        n = sizeof line - sizeof tag;
    memcpy(line, tag, sizeof tag - 1);
    memcpy(line + sizeof tag - 1, text, n);
    n += sizeof tag - 1;
    if (line[n - 1] != '\n')
        line[n++] = '\n';
    const int saved = errno;
    if (syscall(SYS_write, 2, line, n) < 0) {
        /* nothing to do: there is no other place to say it */
    }
    errno = saved;
}

static void say_v(const char *format, va_list ap)
{
    char text[512];
    int n = vsnprintf(text, sizeof text, format, ap);
    if (n > 0)
        say_text(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

__attribute__((format(printf, 1, 2))) static void say(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    say_v(format, ap);
    va_end(ap);
}

/* With BOARDSIM_DEBUG set (to anything but 0), every board path sent to the
 * root, every hand-off of a held batch (or why it waits) and every record
 * written to outputs.log is also told, one line each. Read once at load, so a
 * record written by a signal handler only tests the flag; a record's trace is
 * the record itself. */
static int trace_on;

__attribute__((constructor)) static void read_trace_switch(void)
{
    const char *v = getenv("BOARDSIM_DEBUG");
    trace_on = v != NULL && v[0] != '\0' && strcmp(v, "0") != 0;
}

__attribute__((format(printf, 1, 2))) static void trace(const char *format, ...)
{
    if (!trace_on)
        return;
    va_list ap;
    va_start(ap, format);
    say_v(format, ap);
    va_end(ap);
}

/* Returns the path to open: the simulated one for a board path (written into
 * buf), else the path unchanged. A path too long for buf maps to "" so the
 * open fails rather than reaching the host's device. */
static const char *map_path(const char *path, char *buf, size_t size)
{
    const char *root = board_root();
    if (root == NULL || !is_board_path(path))
        return path;
    int n = snprintf(buf, size, "%s%s", root, path);
    if (n < 0 || (size_t)n >= size)
        buf[0] = '\0';
    trace("%s -> %s", path, buf[0] != '\0' ? buf : "(too long: refused)");
    return buf;
}

/* The evdev node never reports end of file; a FIFO opened read-only does once
 * its writer has gone. Read-write keeps an empty queue at EAGAIN for good. */
static int map_flags(const char *path, int flags)
{
    if (board_root() != NULL && path != NULL && strcmp(path, "/dev/input/event0") == 0 &&
        (flags & O_ACCMODE) == O_RDONLY)
        return (flags & ~O_ACCMODE) | O_RDWR;
    return flags;
}

static int needs_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

#define REAL(name, type) ((type)boardsim_real(name))

static void note_open(const char *path, int fd);
static void note_output_open(const char *path, int fd);
static void open_sleep_log(void);

void *boardsim_real(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL)
        fn = dlsym(RTLD_DEFAULT, name);
    return fn;
}

/* ---- lifetime ----------------------------------------------------------- */

/* A program on the simulated board never outlives whoever started it (the
 * test, boardsim, or the program that ran it through the shell): the programs
 * poll without sleeping, and an orphan would spin on a core for good. */
__attribute__((constructor)) static void die_with_parent(void)
{
    if (board_root() != NULL)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
}

/* ---- the open family ---------------------------------------------------- */

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*open2_fn)(const char *, int);
typedef int (*openat2_fn)(int, const char *, int);
typedef ssize_t (*write_fn)(int, const void *, size_t);

#define DEFINE_OPEN(name)                                                        \
    int name(const char *path, int flags, ...)                                   \
    {                                                                            \
        mode_t mode = 0;                                                         \
        if (needs_mode(flags)) {                                                 \
            va_list ap;                                                          \
            va_start(ap, flags);                                                 \
            mode = (mode_t)va_arg(ap, int);                                      \
            va_end(ap);                                                          \
        }                                                                        \
        char buf[4096];                                                          \
        int f = map_flags(path, flags);                                          \
        int fd = REAL(#name, open_fn)(map_path(path, buf, sizeof buf), f, mode); \
        note_open(path, fd);                                                     \
        return fd;                                                               \
    }

#define DEFINE_OPENAT(name)                                                               \
    int name(int dirfd, const char *path, int flags, ...)                                 \
    {                                                                                     \
        mode_t mode = 0;                                                                  \
        if (needs_mode(flags)) {                                                          \
            va_list ap;                                                                   \
            va_start(ap, flags);                                                          \
            mode = (mode_t)va_arg(ap, int);                                               \
            va_end(ap);                                                                   \
        }                                                                                 \
        char buf[4096];                                                                   \
        int f = map_flags(path, flags);                                                   \
        int fd = REAL(#name, openat_fn)(dirfd, map_path(path, buf, sizeof buf), f, mode); \
        note_open(path, fd);                                                              \
        return fd;                                                                        \
    }

/* glibc's fortified opens (_FORTIFY_SOURCE) call these instead of open. */
#define DEFINE_OPEN2(name)                                                  \
    int name(const char *path, int flags)                                   \
    {                                                                       \
        char buf[4096];                                                     \
        int f = map_flags(path, flags);                                     \
        int fd = REAL(#name, open2_fn)(map_path(path, buf, sizeof buf), f); \
        note_open(path, fd);                                                \
        return fd;                                                          \
    }

#define DEFINE_OPENAT2(name)                                                         \
    int name(int dirfd, const char *path, int flags)                                 \
    {                                                                                \
        char buf[4096];                                                              \
        int f = map_flags(path, flags);                                              \
        int fd = REAL(#name, openat2_fn)(dirfd, map_path(path, buf, sizeof buf), f); \
        note_open(path, fd);                                                         \
        return fd;                                                                   \
    }

DEFINE_OPEN(open)
DEFINE_OPEN(open64)
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)
DEFINE_OPEN2(__open_2)
DEFINE_OPEN2(__open64_2)
DEFINE_OPENAT2(__openat_2)
DEFINE_OPENAT2(__openat64_2)

/* stdio and directory functions open internally, past the wrappers above. */
typedef FILE *(*fopen_fn)(const char *, const char *);
typedef FILE *(*freopen_fn)(const char *, const char *, FILE *);

FILE *fopen(const char *path, const char *mode)
{
    char buf[4096];
    return REAL("fopen", fopen_fn)(map_path(path, buf, sizeof buf), mode);
}

FILE *fopen64(const char *path, const char *mode)
{
    char buf[4096];
    return REAL("fopen64", fopen_fn)(map_path(path, buf, sizeof buf), mode);
}

FILE *freopen(const char *path, const char *mode, FILE *stream)
{
    char buf[4096];
    return REAL("freopen", freopen_fn)(path ? map_path(path, buf, sizeof buf) : NULL, mode, stream);
}

FILE *freopen64(const char *path, const char *mode, FILE *stream)
{
    char buf[4096];
    return REAL("freopen64", freopen_fn)(path ? map_path(path, buf, sizeof buf) : NULL, mode, stream);
}

DIR *opendir(const char *path)
{
    char buf[4096];
    return REAL("opendir", DIR * (*)(const char *))(map_path(path, buf, sizeof buf));
}

int access(const char *path, int how)
{
    char buf[4096];
    return REAL("access", int (*)(const char *, int))(map_path(path, buf, sizeof buf), how);
}

/* ---- framebuffer requests ----------------------------------------------- */

static int root_file(const char *name, char *buf, size_t size)
{
    const char *root = board_root();
    if (root == NULL)
        return -1;
    int n = snprintf(buf, size, "%s/dev/%s", root, name);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

/* Recognised by device and inode, so dup'ed descriptors work and no state is
 * kept per descriptor. */
static int same_root_file(int fd, const char *name)
{
    char path[4096];
    struct stat64 a, b;
    if (root_file(name, path, sizeof path) != 0)
        return 0;
    if (fstat64(fd, &a) != 0 || stat64(path, &b) != 0)
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static int is_fb_fd(int fd)
{
    return same_root_file(fd, "fb0");
}

/* Reads a small text file of the root into buf; returns its length or -1. */
static int read_root_text(const char *name, char *buf, size_t size)
{
    char path[4096];
    if (root_file(name, path, sizeof path) != 0)
        return -1;
    int fd = REAL("open", open_fn)(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return (int)n;
}

static int request_fails(const char *word)
{
    char text[256];
    return read_root_text("fb0.fail", text, sizeof text) >= 0 && strstr(text, word) != NULL;
}

enum put_answer { PUT_ACCEPT, PUT_REFUSE, PUT_IGNORE };

struct geometry {
    unsigned xres, yres, line_length, smem_len;
    unsigned bits_per_pixel, red, green, blue;
    enum put_answer put;
};

/* Four fields are the whole geometry of a 32-bit XRGB display; four more give
 * another format, and a last word how a request to change it is met. */
static int read_geometry(struct geometry *g)
{
    char text[256], word[16] = "accept";
    if (read_root_text("fb0.geom", text, sizeof text) < 0)
        return -1;
    g->bits_per_pixel = 32;
    g->red = 16;
    g->green = 8;
    g->blue = 0;
    int n = sscanf(text, "%u %u %u %u %u %u %u %u %15s", &g->xres, &g->yres, &g->line_length, &g->smem_len,
                   &g->bits_per_pixel, &g->red, &g->green, &g->blue, word);
    if (n != 4 && n != 8 && n != 9)
        return -1;
    if (strcmp(word, "accept") == 0)
        g->put = PUT_ACCEPT;
    else if (strcmp(word, "refuse") == 0)
        g->put = PUT_REFUSE;
    else if (strcmp(word, "ignore") == 0)
        g->put = PUT_IGNORE;
    else
        return -1;
    return 0;
}

/* Renamed into place, so the simulator or a second process reading the file
 * meanwhile sees the old geometry or the new one, never half a line. */
static void write_geometry(const struct geometry *g)
{
    static const char *const words[] = {"accept", "refuse", "ignore"};
    char path[4096], tmp[4096], text[256];
    if (root_file("fb0.geom", path, sizeof path) != 0 || snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp)
        return;
    int n = snprintf(text, sizeof text, "%u %u %u %u %u %u %u %u %s\n", g->xres, g->yres, g->line_length, g->smem_len,
                     g->bits_per_pixel, g->red, g->green, g->blue, words[g->put]);
    int fd = REAL("open", open_fn)(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    int whole = write(fd, text, (size_t)n) == n;
    close(fd);
    if (whole)
        rename(tmp, path);
}

/* The screen memory grows with a deeper format, as a driver would allocate
 * it; it never shrinks, since the program may still have it mapped. */
static void grow_screen_memory(unsigned length)
{
    char path[4096];
    if (root_file("fb0", path, sizeof path) != 0)
        return;
    int fd = REAL("open", open_fn)(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat64 st;
    if (fstat64(fd, &st) == 0 && st.st_size < (off64_t)length && ftruncate64(fd, (off64_t)length) != 0) {
        /* the request still answers; reads past the file's end fault as on a short mapping */
    }
    close(fd);
}

/* Each request is noted before it is answered, so a test sees what was asked
 * even when the driver refuses it. */
static void note_put(const struct fb_var_screeninfo *v)
{
    char path[4096], text[64];
    if (root_file("fb0.puts", path, sizeof path) != 0)
        return;
    int n =
        snprintf(text, sizeof text, "%u %u %u %u\n", v->bits_per_pixel, v->red.offset, v->green.offset, v->blue.offset);
    int fd = REAL("open", open_fn)(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, text, (size_t)n) != n) {
        /* a lost note only shows as a missing request */
    }
    close(fd);
}

struct pan_state {
    unsigned xoffset, yoffset, pans;
};

static void read_pan(struct pan_state *p)
{
    char text[128];
    p->xoffset = p->yoffset = p->pans = 0;
    if (read_root_text("fb0.pan", text, sizeof text) >= 0)
        sscanf(text, "%u %u %u", &p->xoffset, &p->yoffset, &p->pans);
}

/* Rewritten in place with one write of a fixed-width record, so a reader
 * never sees a half-written one. */
static void write_pan(const struct pan_state *p)
{
    char path[4096], text[64];
    if (root_file("fb0.pan", path, sizeof path) != 0)
        return;
    int n = snprintf(text, sizeof text, "%10u %10u %10u\n", p->xoffset, p->yoffset, p->pans);
    int fd = REAL("open", open_fn)(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (pwrite(fd, text, (size_t)n, 0) != n) {
        /* nothing to do: the simulator reads the last whole record */
    }
    close(fd);
}

/* The channel lengths follow the depth: 5-6-5 at 16 bits, 8 each above. */
static void fill_var(const struct geometry *g, struct fb_var_screeninfo *v)
{
    struct pan_state p;
    read_pan(&p);
    memset(v, 0, sizeof *v);
    v->xres = g->xres;
    v->yres = g->yres;
    v->xres_virtual = g->xres;
    v->yres_virtual = g->line_length ? g->smem_len / g->line_length : g->yres;
    v->xoffset = p.xoffset;
    v->yoffset = p.yoffset;
    v->bits_per_pixel = g->bits_per_pixel;
    const int deep = g->bits_per_pixel >= 24;
    v->red.offset = g->red;
    v->red.length = deep ? 8 : 5;
    v->green.offset = g->green;
    v->green.length = deep ? 8 : 6;
    v->blue.offset = g->blue;
    v->blue.length = deep ? 8 : 5;
    if (g->bits_per_pixel == 32) {
        v->transp.offset = 24;
        v->transp.length = 8;
    }
}

/* A driver that switches takes the request's depth and colour offsets at its
 * resolution (the programs ask for the one they were given) and lays the
 * lines out anew for the depth. A test request (FB_ACTIVATE_TEST) is answered
 * with the mode that would be set, and changes nothing: it is not noted, and
 * the geometry file stays. */
static int put_var(struct geometry *g, struct fb_var_screeninfo *v)
{
    const int test = (v->activate & FB_ACTIVATE_MASK) == FB_ACTIVATE_TEST;
    if (!test)
        note_put(v);
    if (g->put == PUT_REFUSE || v->bits_per_pixel == 0 || v->bits_per_pixel > 32) {
        errno = EINVAL;
        return -1;
    }
    if (g->put == PUT_ACCEPT && test) {
        struct geometry would = *g;
        would.bits_per_pixel = v->bits_per_pixel;
        would.red = v->red.offset;
        would.green = v->green.offset;
        would.blue = v->blue.offset;
        fill_var(&would, v);
        return 0;
    }
    if (g->put == PUT_ACCEPT) {
        const unsigned pages = g->line_length && g->yres ? g->smem_len / g->line_length / g->yres : 1;
        g->bits_per_pixel = v->bits_per_pixel;
        g->red = v->red.offset;
        g->green = v->green.offset;
        g->blue = v->blue.offset;
        g->line_length = (g->xres * g->bits_per_pixel + 7) / 8;
        const unsigned needed = g->line_length * g->yres * (pages ? pages : 1);
        if (needed > g->smem_len)
            g->smem_len = needed;
        grow_screen_memory(g->smem_len);
        write_geometry(g);
    }
    /* The kernel hands back the mode as the driver set it. */
    fill_var(g, v);
    return 0;
}

static int fb_request(unsigned long request, void *arg)
{
    struct geometry g;
    if (read_geometry(&g) != 0) {
        errno = EIO;
        return -1;
    }
    if (request == FBIOGET_VSCREENINFO) {
        if (request_fails("vscreeninfo")) {
            errno = EIO;
            return -1;
        }
        fill_var(&g, arg);
        return 0;
    }
    if (request == FBIOPUT_VSCREENINFO)
        return put_var(&g, arg);
    if (request == FBIOGET_FSCREENINFO) {
        if (request_fails("fscreeninfo")) {
            errno = EIO;
            return -1;
        }
        struct fb_fix_screeninfo *f = arg;
        memset(f, 0, sizeof *f);
        memcpy(f->id, "boardsim", 8);
        f->smem_len = g.smem_len;
        f->line_length = g.line_length;
        f->type = FB_TYPE_PACKED_PIXELS;
        f->visual = FB_VISUAL_TRUECOLOR;
        return 0;
    }
    /* FBIOPAN_DISPLAY */
    if (request_fails("pan")) {
        errno = EIO;
        return -1;
    }
    const struct fb_var_screeninfo *v = arg;
    struct pan_state p;
    read_pan(&p);
    p.xoffset = v->xoffset;
    p.yoffset = v->yoffset;
    p.pans++;
    write_pan(&p);
    return 0;
}

static int is_fb_request(unsigned long request)
{
    return request == FBIOGET_VSCREENINFO || request == FBIOPUT_VSCREENINFO || request == FBIOGET_FSCREENINFO ||
           request == FBIOPAN_DISPLAY;
}

/* ---- touch device requests ---------------------------------------------- */

static int is_touch_fd(int fd);

/* The panel's identity and axes: a program may ask them at open to check
 * that the device is the touch panel its calibration is for. The answers come
 * from dev/input/event0.name and dev/input/event0.axes; without them the
 * device is a touch panel with both axes 0 to 1023. */
struct touch_axes {
    int has[2];
    int minimum[2], maximum[2];
};

static void read_touch_axes(struct touch_axes *a)
{
    char text[256];
    a->has[0] = a->has[1] = 1;
    a->minimum[0] = a->minimum[1] = 0;
    a->maximum[0] = a->maximum[1] = 1023;
    if (read_root_text("input/event0.axes", text, sizeof text) < 0)
        return;
    a->has[0] = a->has[1] = 0;
    char axis;
    int lo, hi, used;
    for (const char *at = text; sscanf(at, " %c %d %d%n", &axis, &lo, &hi, &used) == 3; at += used) {
        const int i = axis == 'x' ? 0 : axis == 'y' ? 1 : -1;
        if (i < 0)
            continue;
        a->has[i] = 1;
        a->minimum[i] = lo;
        a->maximum[i] = hi;
    }
}

/* The name and bitmap requests carry the caller's buffer length in the
 * request number, so they are told by type, number and direction alone. */
static int is_evdev_read(unsigned long request, unsigned nr)
{
    return _IOC_TYPE(request) == 'E' && _IOC_NR(request) == nr && _IOC_DIR(request) == _IOC_READ;
}

static int is_touch_request(unsigned long request)
{
    return request == EVIOCGABS(ABS_X) || request == EVIOCGABS(ABS_Y) ||
           is_evdev_read(request, _IOC_NR(EVIOCGNAME(0))) || is_evdev_read(request, _IOC_NR(EVIOCGBIT(EV_ABS, 0)));
}

/* EVIOCGNAME: as the kernel does, the name and its terminator cut to the
 * buffer (a cut name has none), and the bytes copied as the result. */
static int touch_name_request(unsigned long request, char *buf)
{
    char name[256] = "boardsim touch panel";
    int n = read_root_text("input/event0.name", name, sizeof name);
    if (n > 0 && name[n - 1] == '\n')
        name[n - 1] = '\0';
    size_t len = strlen(name) + 1;
    if (len > _IOC_SIZE(request))
        len = _IOC_SIZE(request);
    memcpy(buf, name, len);
    return (int)len;
}

/* EVIOCGBIT(EV_ABS): the bitmap in the kernel's unsigned longs, cut to the
 * buffer; the result is the bytes copied. */
static int touch_bits_request(unsigned long request, void *buf)
{
    struct touch_axes a;
    read_touch_axes(&a);
    unsigned long bits[(ABS_MAX + 1 + 8 * sizeof(unsigned long) - 1) / (8 * sizeof(unsigned long))];
    memset(bits, 0, sizeof bits);
    const int codes[2] = {ABS_X, ABS_Y};
    for (int i = 0; i < 2; i++)
        if (a.has[i])
            bits[codes[i] / (8 * sizeof(unsigned long))] |= 1UL << (codes[i] % (8 * sizeof(unsigned long)));
    size_t len = sizeof bits;
    if (len > _IOC_SIZE(request))
        len = _IOC_SIZE(request);
    memcpy(buf, bits, len);
    return (int)len;
}

/* EVIOCGABS for the panel's two axes also tells a program that opens the
 * panel where it was last touched, as the evdev node does: the feeder keeps
 * the device's raw position in dev/input/event0.abs ("X Y"); a panel never
 * touched is at 0, 0. An axis the device lacks is refused (EINVAL). */
static int touch_abs_request(unsigned long request, struct input_absinfo *info)
{
    struct touch_axes a;
    read_touch_axes(&a);
    const int i = request == EVIOCGABS(ABS_X) ? 0 : 1;
    if (!a.has[i]) {
        errno = EINVAL;
        return -1;
    }
    char text[64];
    int x = 0, y = 0;
    if (read_root_text("input/event0.abs", text, sizeof text) >= 0 && sscanf(text, "%d %d", &x, &y) != 2)
        x = y = 0;
    memset(info, 0, sizeof *info);
    info->value = i == 0 ? x : y;
    info->minimum = a.minimum[i];
    info->maximum = a.maximum[i];
    return 0;
}

static int touch_request(unsigned long request, void *arg)
{
    if (arg == NULL) {
        errno = EFAULT;
        return -1;
    }
    if (is_evdev_read(request, _IOC_NR(EVIOCGNAME(0))))
        return touch_name_request(request, arg);
    if (is_evdev_read(request, _IOC_NR(EVIOCGBIT(EV_ABS, 0))))
        return touch_bits_request(request, arg);
    return touch_abs_request(request, arg);
}

/* ---- console mode requests ---------------------------------------------- */

static int is_console_request(unsigned long request)
{
    return request == KDGETMODE || request == KDSETMODE;
}

static int is_console_fd(int fd)
{
    return same_root_file(fd, "tty0") || same_root_file(fd, "tty");
}

static int console_request(unsigned long request, void *arg)
{
    char path[4096];
    if (root_file("tty0", path, sizeof path) != 0) {
        errno = EIO;
        return -1;
    }
    if (request == KDGETMODE) {
        if (arg == NULL) {
            errno = EFAULT;
            return -1;
        }
        char text[4096];
        int n = read_root_text("tty0", text, sizeof text);
        while (n > 0 && text[n - 1] == '\n')
            text[--n] = '\0';
        const char *last = n > 0 ? strrchr(text, '\n') : NULL;
        last = last ? last + 1 : (n > 0 ? text : "text");
        *(int *)arg = strcmp(last, "graphics") == 0 ? KD_GRAPHICS : KD_TEXT;
        return 0;
    }
    const uintptr_t mode = (uintptr_t)arg;
    if (mode != KD_TEXT && mode != KD_GRAPHICS) {
        errno = EINVAL;
        return -1;
    }
    const int fd = REAL("open", open_fn)(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const char *line = mode == KD_GRAPHICS ? "graphics\n" : "text\n";
    const ssize_t w = REAL("write", write_fn)(fd, line, strlen(line));
    close(fd);
    return w < 0 ? -1 : 0;
}

static int is_board_request(int fd, unsigned long request)
{
    if (board_root() == NULL)
        return 0;
    return (is_fb_request(request) && is_fb_fd(fd)) || (is_touch_request(request) && is_touch_fd(fd)) ||
           (is_console_request(request) && is_console_fd(fd));
}

static int board_request(unsigned long request, void *arg)
{
    if (is_console_request(request))
        return console_request(request, arg);
    return is_fb_request(request) ? fb_request(request, arg) : touch_request(request, arg);
}

typedef int (*ioctl_fn)(int, unsigned long, ...);

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (is_board_request(fd, request))
        return board_request(request, arg);
    return REAL("ioctl", ioctl_fn)(fd, request, arg);
}

#if !defined(__LP64__)
/* 32-bit glibc routes ioctl here when built with 64-bit time. */
int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (is_board_request(fd, request))
        return board_request(request, arg);
    return REAL("__ioctl_time64", ioctl_fn)(fd, request, arg);
}
#endif

/* ---- touch hand-off ------------------------------------------------------ */

/* Two functions of a program read the one touch queue in turn, and which of
 * them gets a batch is otherwise luck. The feeder can instead leave a batch in
 * dev/input/event0.held under the name of a reader; a read of the touch
 * descriptor made by that reader first moves the batch into the FIFO (the
 * program holds it read-write) and removes the side file, then reads. */

/* Descriptors that the open wrappers returned for the touch path. Reads of
 * all others cost one array test; a marked one is confirmed by device and
 * inode before use, since it may have been closed and reused. */
#define TOUCH_FDS 1024
static unsigned char touch_fds[TOUCH_FDS];

/* Records of another size than the program's struct input_event are no
 * events to it: every touch would vanish without a word. */
static void check_record_size(void)
{
    char text[32];
    unsigned fed = 0;
    if (read_root_text("input/event0.size", text, sizeof text) < 0 || sscanf(text, "%u", &fed) != 1 ||
        fed == sizeof(struct input_event))
        return;
    say("the touch panel is fed %u-byte input records, but this program reads %u-byte ones: "
        "its touches are lost (BOARDSIM_EVENT_SIZE sets the size)",
        fed, (unsigned)sizeof(struct input_event));
}

static void note_open(const char *path, int fd)
{
    if (fd < 0 || path == NULL || board_root() == NULL)
        return;
    if (strcmp(path, "/dev/input/event0") == 0) {
        if (fd < TOUCH_FDS)
            touch_fds[fd] = 1;
        check_record_size();
    }
    note_output_open(path, fd);
    if (is_board_path(path))
        open_sleep_log();
}

static int is_touch_fd(int fd)
{
    char path[4096];
    struct stat64 a, b;
    if (root_file("input/event0", path, sizeof path) != 0)
        return 0;
    return fstat64(fd, &a) == 0 && stat64(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct code_range {
    uintptr_t start, end;
    int reader;
};

/* The caller is found by unwinding through our own frames first. On 32-bit ARM
 * C code gets no unwind tables by default, and there the unwinder stops at the
 * first of these frames, so the functions between read and backtrace ask for
 * their own tables, however this file is built. */
#if defined(__arm__) && defined(__GNUC__) && !defined(__clang__)
#define UNWINDABLE __attribute__((optimize("unwind-tables")))
#else
#define UNWINDABLE
#endif

/* Thumb code addresses carry the instruction set in bit 0, in symbol values and
 * return addresses alike; the instruction itself is at the even address. */
static uintptr_t code_address(uintptr_t a)
{
#if defined(__arm__)
    return a & ~(uintptr_t)1;
#else
    return a;
#endif
}
#define MAX_RANGES 16
static struct code_range ranges[MAX_RANGES];
static int range_count = -1; /* -1: the program's symbols are not read yet */

static int first_object(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    *(uintptr_t *)data = (uintptr_t)info->dlpi_addr;
    return 1; /* the first entry is the program itself */
}

static void add_reader_symbols(const unsigned char *image, size_t size, const ElfW(Shdr) * symtab,
                               const ElfW(Shdr) * strtab, uintptr_t bias)
{
    /* Every offset comes from the file; each is checked against its size. */
    if (symtab->sh_offset > size || symtab->sh_size > size - symtab->sh_offset || strtab->sh_offset > size ||
        strtab->sh_size > size - strtab->sh_offset || symtab->sh_entsize != sizeof(ElfW(Sym)))
        return;
    const ElfW(Sym) *syms = (const ElfW(Sym) *)(image + symtab->sh_offset);
    const char *names = (const char *)(image + strtab->sh_offset);
    size_t count = symtab->sh_size / sizeof(ElfW(Sym));
    for (size_t i = 0; i < count && range_count < MAX_RANGES; i++) {
        /* ELF32_ST_TYPE and ELF64_ST_TYPE are the same mask */
        if (ELF32_ST_TYPE(syms[i].st_info) != STT_FUNC || syms[i].st_value == 0 || syms[i].st_name >= strtab->sh_size)
            continue;
        const char *name = names + syms[i].st_name;
        size_t room = strtab->sh_size - syms[i].st_name;
        for (int r = 0; r < BOARDSIM_READERS; r++) {
            size_t n = strlen(boardsim_reader_symbols[r]);
            if (n < room && strncmp(name, boardsim_reader_symbols[r], n) == 0) {
                uintptr_t start = bias + code_address((uintptr_t)syms[i].st_value);
                ranges[range_count].start = start;
                ranges[range_count].end = start + (syms[i].st_size ? syms[i].st_size : 1);
                ranges[range_count].reader = r;
                range_count++;
            }
        }
    }
}

/* Reads the program's own symbol table once (.symtab, else .dynsym). */
static void load_reader_ranges(void)
{
    range_count = 0;
    int fd = REAL("open", open_fn)("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat64 st;
    void *map = MAP_FAILED;
    if (fstat64(fd, &st) == 0 && st.st_size >= (off64_t)sizeof(ElfW(Ehdr)))
        map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return;
    const unsigned char *image = map;
    size_t size = (size_t)st.st_size;
    const ElfW(Ehdr) *eh = map;
    uintptr_t bias = 0;
    dl_iterate_phdr(first_object, &bias);
    int sane = memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_shentsize == sizeof(ElfW(Shdr)) &&
               eh->e_shoff <= size && (size_t)eh->e_shnum <= (size - eh->e_shoff) / sizeof(ElfW(Shdr));
    if (sane) {
        const ElfW(Shdr) *sh = (const ElfW(Shdr) *)(image + eh->e_shoff);
        for (unsigned want = SHT_SYMTAB; range_count == 0 && want != 0; want = want == SHT_SYMTAB ? SHT_DYNSYM : 0)
            for (unsigned i = 0; i < eh->e_shnum; i++)
                if (sh[i].sh_type == want && sh[i].sh_link < eh->e_shnum)
                    add_reader_symbols(image, size, &sh[i], &sh[sh[i].sh_link], bias);
    }
    munmap(map, size);
}

/* The reader a code address belongs to, or -1. */
static int reader_of(void *address)
{
    if (range_count < 0)
        load_reader_ranges();
    uintptr_t a = code_address((uintptr_t)address);
    for (int i = 0; i < range_count; i++)
        if (a >= ranges[i].start && a < ranges[i].end)
            return ranges[i].reader;
    return -1;
}

/* The reader behind this read: the direct caller, or, when the read came
 * through a helper of the touch module, the nearest reader up the stack. */
UNWINDABLE static int calling_reader(void *caller)
{
    int r = reader_of(caller);
    if (r >= 0)
        return r;
    void *frames[8];
    int n = backtrace(frames, 8);
    for (int i = 1; i < n; i++)
        if ((r = reader_of(frames[i])) >= 0)
            return r;
    return -1;
}

typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*read_chk_fn)(int, void *, size_t, size_t);

/* A batch held for a reader the program does not have (renamed, or a
 * program of other functions) would wait for good: said once on standard
 * error, so a test shows why rather than time out in silence. */
static void note_missing_reader(const char *name)
{
    static int told[BOARDSIM_READERS];
    if (range_count < 0)
        load_reader_ranges();
    for (int r = 0; r < BOARDSIM_READERS; r++) {
        if (strcmp(name, boardsim_reader_names[r]) != 0)
            continue;
        for (int i = 0; i < range_count; i++)
            if (ranges[i].reader == r)
                return;
        if (!told[r]) {
            told[r] = 1;
            say("a touch batch is held for %s, but this program has no function %s (symbol %s...): it is never "
                "handed over",
                name, name, boardsim_reader_symbols[r]);
        }
        return;
    }
}

UNWINDABLE static void release_held(int fd, void *caller)
{
    char path[4096];
    if (root_file("input/event0.held", path, sizeof path) != 0)
        return;
    int held = REAL("open", open_fn)(path, O_RDONLY | O_CLOEXEC);
    if (held < 0)
        return; /* nothing held: the common case, one failed open */
    struct stat64 st;
    char *text = NULL;
    if (fstat64(held, &st) != 0 || st.st_size <= 0 || st.st_size > (1 << 20) || !is_touch_fd(fd))
        goto out;
    text = malloc((size_t)st.st_size);
    if (text == NULL || pread(held, text, (size_t)st.st_size, 0) != st.st_size)
        goto out;
    char *nl = memchr(text, '\n', (size_t)st.st_size);
    if (nl == NULL)
        goto out;
    *nl = '\0';
    note_missing_reader(text);
    int r = calling_reader(caller);
    if (r < 0 || strcmp(text, boardsim_reader_names[r]) != 0) {
        trace("a batch held for %s waits: this read is %s's", text, r < 0 ? "no reader" : boardsim_reader_names[r]);
        goto out;
    }
    trace("the batch held for %s handed over", text);
    const char *bytes = nl + 1;
    size_t left = (size_t)(text + st.st_size - bytes);
    write_fn real_write = REAL("write", write_fn);
    while (left > 0) {
        ssize_t w = real_write(fd, bytes, left);
        if (w <= 0)
            break;
        bytes += w;
        left -= (size_t)w;
    }
    unlink(path);
out:
    free(text);
    close(held);
}

static read_fn real_read;
static read_chk_fn real_read_chk;

/* The programs poll the touch panel without ever sleeping, and an empty read
 * returns at once as on the board: no yield. On current kernels a task that
 * yields in a loop gives up its share of the processor to any busy task
 * beside it and then barely runs at all. */
static ssize_t after_touch_read(ssize_t got)
{
    if (got < 0 && errno == EAGAIN) {
        /* The feeder lays the idle mark down once the queue is drained; its
         * removal says that the loop which read the last touch has ended. */
        char mark[4096];
        if (root_file("input/event0.idle", mark, sizeof mark) == 0)
            unlink(mark);
        errno = EAGAIN;
    }
    return got;
}

UNWINDABLE ssize_t read(int fd, void *buf, size_t n)
{
    if (real_read == NULL)
        real_read = REAL("read", read_fn);
    if (fd < 0 || fd >= TOUCH_FDS || !touch_fds[fd])
        return real_read(fd, buf, n);
    release_held(fd, __builtin_return_address(0));
    return after_touch_read(real_read(fd, buf, n));
}

/* The fortified read (_FORTIFY_SOURCE) calls this instead of read. */
UNWINDABLE ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen)
{
    if (real_read_chk == NULL)
        real_read_chk = REAL("__read_chk", read_chk_fn);
    if (fd < 0 || fd >= TOUCH_FDS || !touch_fds[fd])
        return real_read_chk(fd, buf, n, buflen);
    release_held(fd, __builtin_return_address(0));
    return after_touch_read(real_read_chk(fd, buf, n, buflen));
}

/* ---- buzzer and LED timeline -------------------------------------------- */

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

static void note_output_open(const char *path, int fd)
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

ssize_t write(int fd, const void *data, size_t n)
{
    return any_write(PLAIN_WRITE, fd, data, n, 0);
}

ssize_t pwrite(int fd, const void *data, size_t n, off_t offset)
{
    return any_write(PWRITE, fd, data, n, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t n, off64_t offset)
{
    return any_write(PWRITE64, fd, data, n, offset);
}

int close(int fd)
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

static void open_sleep_log(void)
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

int usleep(useconds_t us)
{
    if (real_usleep == NULL)
        real_usleep = REAL("usleep", usleep_fn);
    record_sleep((long long)us * 1000);
    return real_usleep(us);
}

int nanosleep(const struct timespec *req, struct timespec *rem)
{
    if (real_nanosleep == NULL)
        real_nanosleep = REAL("nanosleep", nanosleep_fn);
    if (req != NULL && valid_request(req->tv_sec, req->tv_nsec))
        record_sleep((long long)req->tv_sec * 1000000000LL + req->tv_nsec);
    return real_nanosleep(req, rem);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec *req, struct timespec *rem)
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
int __nanosleep64(const struct timespec64 *req, struct timespec64 *rem)
{
    resolve_sleeps64();
    if (req != NULL && valid_request(req->tv_sec, req->tv_nsec))
        record_sleep(req->tv_sec * 1000000000LL + req->tv_nsec);
    return real_nanosleep64(req, rem);
}

int __clock_nanosleep_time64(clockid_t clock, int flags, const struct timespec64 *req, struct timespec64 *rem)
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

/* ---- ARM programs started by the build machine's shell ------------------ */

/* An ARM program under qemu-user that starts another through the shell (the
 * desktop's game) gets the build machine's own shell, which cannot execute an
 * ARM binary. When boardsim started the program under qemu-arm it names the
 * command in BOARDSIM_ARM_LAUNCHER, and an exec that fails so here is made
 * again through that command. The environment stays as it is: its LD_PRELOAD
 * names $LIB, so qemu gets this interposer and the ARM program the ARM one. */

typedef int (*execve_fn)(const char *, char *const[], char *const[]);

static int is_arm32_program(const char *path)
{
    unsigned char h[20];
    int fd = REAL("open", open_fn)(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = REAL("read", read_fn)(fd, h, sizeof h);
    close(fd);
    return n == (ssize_t)sizeof h && memcmp(h, ELFMAG, SELFMAG) == 0 && h[EI_CLASS] == ELFCLASS32 &&
           h[EI_DATA] == ELFDATA2LSB && (h[18] | h[19] << 8) == EM_ARM;
}

int execve(const char *path, char *const argv[], char *const envp[])
{
    int rc = REAL("execve", execve_fn)(path, argv, envp);
    const char *launcher = getenv("BOARDSIM_ARM_LAUNCHER");
    if (errno != ENOEXEC || launcher == NULL || board_root() == NULL || !is_arm32_program(path))
        return rc;
    char words[1024];
    size_t argc = 0;
    while (argv[argc] != NULL)
        argc++;
    if (strlen(launcher) >= sizeof words || argc > 4096) {
        errno = ENOEXEC;
        return rc;
    }
    strcpy(words, launcher);
    char *args[16 + argc + 2];
    size_t n = 0;
    char *state = NULL;
    for (char *w = strtok_r(words, " ", &state); w != NULL && n < 16; w = strtok_r(NULL, " ", &state))
        args[n++] = w;
    if (n == 0) {
        errno = ENOEXEC;
        return rc;
    }
    args[n++] = (char *)path;
    for (size_t i = 1; i <= argc; i++)
        args[n++] = argv[i]; /* the last is the terminating NULL */
    return REAL("execve", execve_fn)(args[0], args, envp);
}
