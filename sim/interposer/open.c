/* The wrappers of the open family, stdio's and the directory functions: each
 * opens a board path where it lies under the root (root.c; inotify's
 * watches too), and the
 * concerns that follow a device are told of its descriptor. */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>

static int needs_mode(int flags)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

/* A descriptor of a board path is noted by each concern that follows one;
 * returns it. */
static int noted_open(const char *path, int fd)
{
    if (fd < 0 || path == NULL || board_root() == NULL)
        return fd;
    if (input_node(path) >= 0) {
        /* The kernel refuses to open an unplugged device's node while it
         * still lies there. */
        char gone[4096];
        if (node_file(input_node(path), BOARDSIM_GONE, gone, sizeof gone) == 0 && libc()->access(gone, F_OK) == 0) {
            libc()->close(fd);
            errno = ENODEV;
            return -1;
        }
        note_touch_open(fd, input_node(path));
    }
    note_output_open(path, fd);
    if (is_board_path(path))
        open_sleep_log();
    return fd;
}

/* The mode comes only after flags that create a file; va_arg for one the
 * caller did not pass would read whatever lies there. */
static mode_t mode_arg(int flags, va_list ap)
{
    return needs_mode(flags) ? (mode_t)va_arg(ap, int) : 0;
}

/* Each macro writes a variadic wrapper and its fortified twin (glibc's
 * _FORTIFY_SOURCE opens, which take no mode): the next definition of the
 * wrapper's own name opens the mapped path with the mapped flags, and the
 * descriptor it returns is noted. A variadic function cannot hand its
 * arguments on: the wrapper takes the mode out itself. */
#define TAKE_MODE(flags)                     \
    va_list ap;                              \
    va_start(ap, flags);                     \
    const mode_t mode = mode_arg(flags, ap); \
    va_end(ap)

/* The mapped path (into the caller's buf) and flags, as the next open takes them. */
#define MAPPED(path, flags) map_path(path, buf, sizeof buf), map_flags(path, flags)

#define DEFINE_OPEN(name, fortified)                                      \
    EXPORTED int name(const char *path, int flags, ...)                   \
    {                                                                     \
        TAKE_MODE(flags);                                                 \
        char buf[4096];                                                   \
        return noted_open(path, libc()->name(MAPPED(path, flags), mode)); \
    }                                                                     \
    EXPORTED int fortified(const char *path, int flags)                   \
    {                                                                     \
        char buf[4096];                                                   \
        return noted_open(path, libc()->fortified(MAPPED(path, flags)));  \
    }

#define DEFINE_OPENAT(name, fortified)                                           \
    EXPORTED int name(int dirfd, const char *path, int flags, ...)               \
    {                                                                            \
        TAKE_MODE(flags);                                                        \
        char buf[4096];                                                          \
        return noted_open(path, libc()->name(dirfd, MAPPED(path, flags), mode)); \
    }                                                                            \
    EXPORTED int fortified(int dirfd, const char *path, int flags)               \
    {                                                                            \
        char buf[4096];                                                          \
        return noted_open(path, libc()->fortified(dirfd, MAPPED(path, flags)));  \
    }

DEFINE_OPEN(open, __open_2)
DEFINE_OPEN(open64, __open64_2)
DEFINE_OPENAT(openat, __openat_2)
DEFINE_OPENAT(openat64, __openat64_2)

/* stdio and directory functions open internally, past the wrappers above. */
EXPORTED FILE *fopen(const char *path, const char *mode)
{
    char buf[4096];
    return libc()->fopen(map_path(path, buf, sizeof buf), mode);
}

EXPORTED FILE *fopen64(const char *path, const char *mode)
{
    char buf[4096];
    return libc()->fopen64(map_path(path, buf, sizeof buf), mode);
}

EXPORTED FILE *freopen(const char *path, const char *mode, FILE *stream)
{
    char buf[4096];
    return libc()->freopen(path ? map_path(path, buf, sizeof buf) : NULL, mode, stream);
}

EXPORTED FILE *freopen64(const char *path, const char *mode, FILE *stream)
{
    char buf[4096];
    return libc()->freopen64(path ? map_path(path, buf, sizeof buf) : NULL, mode, stream);
}

EXPORTED DIR *opendir(const char *path)
{
    char buf[4096];
    return libc()->opendir(map_path(path, buf, sizeof buf));
}

/* A watch on /dev/input (a program waiting for its panel to come back)
 * watches the root's folder, where the board model's nodes appear. */
EXPORTED int inotify_add_watch(int fd, const char *path, uint32_t mask)
{
    char buf[4096];
    const int w = libc()->inotify_add_watch(fd, map_path(path, buf, sizeof buf), mask);
    if (w >= 0 && board_root() != NULL && is_board_path(path))
        note_touch_watch(fd);
    return w;
}

EXPORTED int access(const char *path, int how)
{
    char buf[4096];
    return libc()->access(map_path(path, buf, sizeof buf), how);
}
