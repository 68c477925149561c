/* The board's paths: which paths are the board's, where they lie under the
 * root, the wrappers of the open family that send them there, and the small
 * files of the root that the other concerns read. */
#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const exact_paths[] = {"/dev/fb0", "/dev/input/event0", "/dev/ttySAC1", "/dev/tty", "/dev/tty0"};
static const char *const prefix_paths[] = {"/sys/kernel/tarn_ctrl", "/sys/class/leds"};

int is_board_path(const char *path)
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
const char *board_root(void)
{
    const char *root = getenv("BOARDSIM_ROOT");
    return (root != NULL && root[0] != '\0') ? root : NULL;
}

/* The path of dev/NAME under the root, written into buf; -1 without a root
 * or room. */
int root_file(const char *name, char *buf, size_t size)
{
    const char *root = board_root();
    if (root == NULL)
        return -1;
    int n = snprintf(buf, size, "%s/dev/%s", root, name);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

/* Recognised by device and inode, so dup'ed descriptors work and no state is
 * kept per descriptor. */
int same_root_file(int fd, const char *name)
{
    char path[4096];
    struct stat64 a, b;
    if (root_file(name, path, sizeof path) != 0)
        return 0;
    if (fstat64(fd, &a) != 0 || stat64(path, &b) != 0)
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* Reads a small text file of the root into buf; returns its length or -1. */
int read_root_text(const char *name, char *buf, size_t size)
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

/* A descriptor of a board path is noted by each concern that follows one. */
static void note_open(const char *path, int fd)
{
    if (fd < 0 || path == NULL || board_root() == NULL)
        return;
    if (strcmp(path, "/dev/input/event0") == 0)
        note_touch_open(fd);
    note_output_open(path, fd);
    if (is_board_path(path))
        open_sleep_log();
}

typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*open2_fn)(const char *, int);
typedef int (*openat2_fn)(int, const char *, int);

/* The signatures of the open family. glibc's fortified opens
 * (_FORTIFY_SOURCE), the _2 ones, take no mode. */
enum open_shape { OPEN, OPENAT, OPEN_2, OPENAT_2 };

/* What every open wrapper does: the next definition of NAME opens the mapped
 * path with the mapped flags (DIRFD and MODE where its shape has them), and
 * the descriptor it returns is noted. */
static int open_mapped(const char *name, enum open_shape shape, int dirfd, const char *path, int flags, mode_t mode)
{
    char buf[4096];
    const int f = map_flags(path, flags);
    const char *const mapped = map_path(path, buf, sizeof buf);
    int fd;
    switch (shape) {
    case OPEN:
        fd = REAL(name, open_fn)(mapped, f, mode);
        break;
    case OPENAT:
        fd = REAL(name, openat_fn)(dirfd, mapped, f, mode);
        break;
    case OPEN_2:
        fd = REAL(name, open2_fn)(mapped, f);
        break;
    default:
        fd = REAL(name, openat2_fn)(dirfd, mapped, f);
        break;
    }
    note_open(path, fd);
    return fd;
}

/* The mode comes only after flags that create a file; va_arg for one the
 * caller did not pass would read whatever lies there. */
static mode_t mode_arg(int flags, va_list ap)
{
    return needs_mode(flags) ? (mode_t)va_arg(ap, int) : 0;
}

/* Each macro writes a variadic wrapper and its fortified twin, so that the
 * name the next definition is looked up by is spelt once, as the wrapper's
 * own. A variadic function cannot hand its arguments on: the wrapper takes
 * the mode out itself. */
#define DEFINE_OPEN(name, fortified)                                      \
    EXPORTED int name(const char *path, int flags, ...)                   \
    {                                                                     \
        va_list ap;                                                       \
        va_start(ap, flags);                                              \
        const mode_t mode = mode_arg(flags, ap);                          \
        va_end(ap);                                                       \
        return open_mapped(#name, OPEN, AT_FDCWD, path, flags, mode);     \
    }                                                                     \
    EXPORTED int fortified(const char *path, int flags)                   \
    {                                                                     \
        return open_mapped(#fortified, OPEN_2, AT_FDCWD, path, flags, 0); \
    }

#define DEFINE_OPENAT(name, fortified)                                   \
    EXPORTED int name(int dirfd, const char *path, int flags, ...)       \
    {                                                                    \
        va_list ap;                                                      \
        va_start(ap, flags);                                             \
        const mode_t mode = mode_arg(flags, ap);                         \
        va_end(ap);                                                      \
        return open_mapped(#name, OPENAT, dirfd, path, flags, mode);     \
    }                                                                    \
    EXPORTED int fortified(int dirfd, const char *path, int flags)       \
    {                                                                    \
        return open_mapped(#fortified, OPENAT_2, dirfd, path, flags, 0); \
    }

DEFINE_OPEN(open, __open_2)
DEFINE_OPEN(open64, __open64_2)
DEFINE_OPENAT(openat, __openat_2)
DEFINE_OPENAT(openat64, __openat64_2)

/* stdio and directory functions open internally, past the wrappers above. */
typedef FILE *(*fopen_fn)(const char *, const char *);
typedef FILE *(*freopen_fn)(const char *, const char *, FILE *);

EXPORTED FILE *fopen(const char *path, const char *mode)
{
    char buf[4096];
    return REAL("fopen", fopen_fn)(map_path(path, buf, sizeof buf), mode);
}

EXPORTED FILE *fopen64(const char *path, const char *mode)
{
    char buf[4096];
    return REAL("fopen64", fopen_fn)(map_path(path, buf, sizeof buf), mode);
}

EXPORTED FILE *freopen(const char *path, const char *mode, FILE *stream)
{
    char buf[4096];
    return REAL("freopen", freopen_fn)(path ? map_path(path, buf, sizeof buf) : NULL, mode, stream);
}

EXPORTED FILE *freopen64(const char *path, const char *mode, FILE *stream)
{
    char buf[4096];
    return REAL("freopen64", freopen_fn)(path ? map_path(path, buf, sizeof buf) : NULL, mode, stream);
}

EXPORTED DIR *opendir(const char *path)
{
    char buf[4096];
    return REAL("opendir", DIR * (*)(const char *))(map_path(path, buf, sizeof buf));
}

EXPORTED int access(const char *path, int how)
{
    char buf[4096];
    return REAL("access", int (*)(const char *, int))(map_path(path, buf, sizeof buf), how);
}
