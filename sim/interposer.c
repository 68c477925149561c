/* The board simulator's interposer: loaded with LD_PRELOAD (or linked into a
 * test executable), it sends the board's device paths to a simulated board
 * under $BOARDSIM_ROOT and answers the framebuffer requests for it. Everything
 * else passes straight through to the C library.
 *
 * Root layout (see docs/simulator.md):
 *   dev/fb0            regular file, the screen memory
 *   dev/fb0.geom       "xres yres line_length smem_len"
 *   dev/fb0.fail       optional; words "vscreeninfo", "fscreeninfo", "pan" make
 *                      that request fail with EIO
 *   dev/fb0.pan        written here: "xoffset yoffset pans" after every pan
 *   dev/input/event0   FIFO of struct input_event records
 *   dev/ttySAC1        symlink to the slave of the simulator's pseudo-terminal
 *   sys/...            the buzzer and LED attributes, regular files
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
#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interposer.h"

/* ---- path mapping ------------------------------------------------------- */

static const char *const exact_paths[] = {"/dev/fb0", "/dev/input/event0", "/dev/ttySAC1"};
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

void *boardsim_real(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (fn == NULL)
        fn = dlsym(RTLD_DEFAULT, name);
    return fn;
}

/* ---- the open family ---------------------------------------------------- */

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*open2_fn)(const char *, int);
typedef int (*openat2_fn)(int, const char *, int);

#define DEFINE_OPEN(name)                                                      \
    int name(const char *path, int flags, ...)                                 \
    {                                                                          \
        mode_t mode = 0;                                                       \
        if (needs_mode(flags)) {                                               \
            va_list ap;                                                        \
            va_start(ap, flags);                                               \
            mode = (mode_t)va_arg(ap, int);                                    \
            va_end(ap);                                                        \
        }                                                                      \
        char buf[4096];                                                        \
        int f = map_flags(path, flags);                                        \
        return REAL(#name, open_fn)(map_path(path, buf, sizeof buf), f, mode); \
    }

#define DEFINE_OPENAT(name)                                                         \
    int name(int dirfd, const char *path, int flags, ...)                           \
    {                                                                               \
        mode_t mode = 0;                                                            \
        if (needs_mode(flags)) {                                                    \
            va_list ap;                                                             \
            va_start(ap, flags);                                                    \
            mode = (mode_t)va_arg(ap, int);                                         \
            va_end(ap);                                                             \
        }                                                                           \
        char buf[4096];                                                             \
        int f = map_flags(path, flags);                                             \
        return REAL(#name, openat_fn)(dirfd, map_path(path, buf, sizeof buf), f, mode); \
    }

/* glibc's fortified opens (_FORTIFY_SOURCE) call these instead of open. */
#define DEFINE_OPEN2(name)                                                     \
    int name(const char *path, int flags)                                      \
    {                                                                          \
        char buf[4096];                                                        \
        int f = map_flags(path, flags);                                        \
        return REAL(#name, open2_fn)(map_path(path, buf, sizeof buf), f);      \
    }

#define DEFINE_OPENAT2(name)                                                     \
    int name(int dirfd, const char *path, int flags)                             \
    {                                                                            \
        char buf[4096];                                                          \
        int f = map_flags(path, flags);                                          \
        return REAL(#name, openat2_fn)(dirfd, map_path(path, buf, sizeof buf), f); \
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
    return REAL("opendir", DIR *(*)(const char *))(map_path(path, buf, sizeof buf));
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
static int is_fb_fd(int fd)
{
    char path[4096];
    struct stat64 a, b;
    if (root_file("fb0", path, sizeof path) != 0)
        return 0;
    if (fstat64(fd, &a) != 0 || stat64(path, &b) != 0)
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

struct geometry {
    unsigned xres, yres, line_length, smem_len;
};

static int read_geometry(struct geometry *g)
{
    char text[256];
    if (read_root_text("fb0.geom", text, sizeof text) < 0)
        return -1;
    if (sscanf(text, "%u %u %u %u", &g->xres, &g->yres, &g->line_length, &g->smem_len) != 4)
        return -1;
    return 0;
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
        struct pan_state p;
        read_pan(&p);
        struct fb_var_screeninfo *v = arg;
        memset(v, 0, sizeof *v);
        v->xres = g.xres;
        v->yres = g.yres;
        v->xres_virtual = g.xres;
        v->yres_virtual = g.line_length ? g.smem_len / g.line_length : g.yres;
        v->xoffset = p.xoffset;
        v->yoffset = p.yoffset;
        v->bits_per_pixel = 32;
        v->red.offset = 16;
        v->red.length = 8;
        v->green.offset = 8;
        v->green.length = 8;
        v->blue.offset = 0;
        v->blue.length = 8;
        v->transp.offset = 24;
        v->transp.length = 8;
        return 0;
    }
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
    return request == FBIOGET_VSCREENINFO || request == FBIOGET_FSCREENINFO || request == FBIOPAN_DISPLAY;
}

typedef int (*ioctl_fn)(int, unsigned long, ...);

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (is_fb_request(request) && board_root() != NULL && is_fb_fd(fd))
        return fb_request(request, arg);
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
    if (is_fb_request(request) && board_root() != NULL && is_fb_fd(fd))
        return fb_request(request, arg);
    return REAL("__ioctl_time64", ioctl_fn)(fd, request, arg);
}
#endif
