/* The ground the concerns stand on: which paths are the board's, where they
 * lie under the root, and the small files of the root that the concerns
 * read, each named once in ../interposer.h. */
#include "internal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const kExactPaths[] = {BOARDSIM_FB,     BOARDSIM_DRM, BOARDSIM_TOUCH,
                                          BOARDSIM_SERIAL, BOARDSIM_TTY, BOARDSIM_CONSOLE};
static const char *const kPrefixPaths[] = {BOARDSIM_BUZZER_DIR, BOARDSIM_LEDS_DIR, BOARDSIM_INPUT_DIR,
                                           BOARDSIM_BACKLIGHT_DIR};

int is_board_path(const char *path)
{
    if (path == NULL || path[0] != '/')
        return 0;
    for (size_t i = 0; i < sizeof kExactPaths / sizeof kExactPaths[0]; i++)
        if (strcmp(path, kExactPaths[i]) == 0)
            return 1;
    for (size_t i = 0; i < sizeof kPrefixPaths / sizeof kPrefixPaths[0]; i++) {
        size_t n = strlen(kPrefixPaths[i]);
        if (strncmp(path, kPrefixPaths[i], n) == 0 && (path[n] == '/' || path[n] == '\0'))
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

/* Returns the path to open: the simulated one for a board path (written into
 * buf), else the path unchanged. A path too long for buf maps to "" so the
 * open fails rather than reaching the host's device. */
const char *map_path(const char *path, char *buf, size_t size)
{
    const char *root = board_root();
    if (root == NULL || !is_board_path(path))
        return path;
    int n = snprintf(buf, size, "%s%s", root, path);
    if (n < 0 || (size_t)n >= size)
        buf[0] = '\0';
    trace(TRACE_PATHS, "%s -> %s", path, buf[0] != '\0' ? buf : "(too long: refused)");
    return buf;
}

int input_node(const char *path)
{
    const size_t n = strlen(BOARDSIM_INPUT_NODE);
    if (path == NULL || strncmp(path, BOARDSIM_INPUT_NODE, n) != 0 || path[n] == '\0' || strlen(path + n) > 3)
        return -1;
    int node = 0;
    for (const char *c = path + n; *c != '\0'; c++) {
        if (*c < '0' || *c > '9')
            return -1;
        node = node * 10 + (*c - '0');
    }
    return node;
}

int node_file(int node, const char *suffix, char *buf, size_t size)
{
    char name[64];
    snprintf(name, sizeof name, BOARDSIM_INPUT_NODE "%d%s", node, suffix);
    return root_file(name, buf, size);
}

int read_node_text(int node, const char *suffix, char *buf, size_t size)
{
    char name[64];
    snprintf(name, sizeof name, BOARDSIM_INPUT_NODE "%d%s", node, suffix);
    return read_root_text(name, buf, size);
}

/* The evdev node never reports end of file; a FIFO opened read-only does once
 * its writer has gone. Read-write keeps an empty queue at EAGAIN for good. */
int map_flags(const char *path, int flags)
{
    if (board_root() != NULL && input_node(path) >= 0 && (flags & O_ACCMODE) == O_RDONLY)
        return (flags & ~O_ACCMODE) | O_RDWR;
    return flags;
}

/* The path of the root's file NAME, written into buf; -1 without a root or
 * room. */
int root_file(const char *name, char *buf, size_t size)
{
    const char *root = board_root();
    if (root == NULL)
        return -1;
    int n = snprintf(buf, size, "%s%s", root, name);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

/* Whether fd is still the file it was when noted (the program may have
 * closed it past our close and got the number again for another file). */
int same_file(int fd, dev_t dev, ino64_t ino)
{
    struct stat64 st;
    return fstat64(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

/* Recognised by device and inode, so dup'ed descriptors work and no state is
 * kept per descriptor. */
int same_root_file(int fd, const char *name)
{
    char path[4096];
    struct stat64 st;
    if (root_file(name, path, sizeof path) != 0 || stat64(path, &st) != 0)
        return 0;
    return same_file(fd, st.st_dev, st.st_ino);
}

/* Reads a small text file of the root into buf; returns its length or -1. */
int read_root_text(const char *name, char *buf, size_t size)
{
    char path[4096];
    if (root_file(name, path, sizeof path) != 0)
        return -1;
    int fd = libc()->open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = libc()->read(fd, buf, size - 1);
    libc()->close(fd);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return (int)n;
}
