/* The touch hand-off: which of a program's two readers of the one touch
 * queue gets a held batch, told by the function that calls read, and the
 * read wrappers that carry it out for the touch descriptors. */
#include "internal.h"

#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <linux/input.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* Two functions of a program read the one touch queue in turn, and which of
 * them gets a batch is otherwise luck. The feeder can instead leave a batch in
 * dev/input/event0.held under the name of a reader; a read of the touch
 * descriptor made by that reader first moves the batch into the FIFO (the
 * program holds it read-write) and removes the side file, then reads. */

/* Descriptors that the open wrappers returned for input nodes, as the node's
 * number plus one. Reads of all others cost one array test; a marked one is
 * confirmed by device and inode before use, since it may have been closed
 * and reused. */
#define TOUCH_FDS 1024
static unsigned char g_touch_fds[TOUCH_FDS];

/* Records of another size than the program's struct input_event are no
 * events to it: every touch would vanish without a word. */
static void check_record_size(int node)
{
    char text[32];
    unsigned fed = 0;
    if (read_node_text(node, BOARDSIM_SIZE, text, sizeof text) < 0 || sscanf(text, "%u", &fed) != 1 ||
        fed == sizeof(struct input_event))
        return;
    say("the touch panel is fed %u-byte input records, but this program reads %u-byte ones: "
        "its touches are lost (BOARDSIM_EVENT_SIZE sets the size)",
        fed, (unsigned)sizeof(struct input_event));
}

void note_touch_open(int fd, int node)
{
    if (fd < TOUCH_FDS && node < 255)
        g_touch_fds[fd] = (unsigned char)(node + 1);
    check_record_size(node);
}

/* The inotify descriptors with a watch on a board folder (/dev/input): a
 * program that waits for its panel to come back polls one. */
static unsigned char g_watch_fds[TOUCH_FDS];

void note_touch_watch(int fd)
{
    if (fd >= 0 && fd < TOUCH_FDS)
        g_watch_fds[fd] = 1;
}

int is_board_wait_fd(int fd)
{
    return fd >= 0 && fd < TOUCH_FDS && (g_touch_fds[fd] || g_watch_fds[fd]);
}

int touch_node(int fd)
{
    if (fd < 0 || fd >= TOUCH_FDS || !g_touch_fds[fd])
        return -1;
    const int node = g_touch_fds[fd] - 1;
    char path[4096];
    struct stat64 st;
    if (node_file(node, "", path, sizeof path) != 0 || stat64(path, &st) != 0)
        return -1;
    return same_file(fd, st.st_dev, st.st_ino) ? node : -1;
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
static struct code_range g_ranges[MAX_RANGES];
static int g_range_count = -1; /* -1: the program's symbols are not read yet */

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
    for (size_t i = 0; i < count && g_range_count < MAX_RANGES; i++) {
        /* ELF32_ST_TYPE and ELF64_ST_TYPE are the same mask */
        if (ELF32_ST_TYPE(syms[i].st_info) != STT_FUNC || syms[i].st_value == 0 || syms[i].st_name >= strtab->sh_size)
            continue;
        const char *name = names + syms[i].st_name;
        size_t room = strtab->sh_size - syms[i].st_name;
        for (int r = 0; r < BOARDSIM_READERS; r++) {
            size_t n = strlen(boardsim_reader_symbols[r]);
            if (n < room && strncmp(name, boardsim_reader_symbols[r], n) == 0) {
                uintptr_t start = bias + code_address((uintptr_t)syms[i].st_value);
                g_ranges[g_range_count].start = start;
                g_ranges[g_range_count].end = start + (syms[i].st_size ? syms[i].st_size : 1);
                g_ranges[g_range_count].reader = r;
                g_range_count++;
            }
        }
    }
}

/* Reads the program's own symbol table once (.symtab, else .dynsym). */
static void load_reader_ranges(void)
{
    g_range_count = 0;
    int fd = libc()->open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat64 st;
    void *map = MAP_FAILED;
    if (fstat64(fd, &st) == 0 && st.st_size >= (off64_t)sizeof(ElfW(Ehdr)))
        map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    libc()->close(fd);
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
        for (unsigned want = SHT_SYMTAB; g_range_count == 0 && want != 0; want = want == SHT_SYMTAB ? SHT_DYNSYM : 0)
            for (unsigned i = 0; i < eh->e_shnum; i++)
                if (sh[i].sh_type == want && sh[i].sh_link < eh->e_shnum)
                    add_reader_symbols(image, size, &sh[i], &sh[sh[i].sh_link], bias);
    }
    munmap(map, size);
}

/* The reader a code address belongs to, or -1. */
static int reader_of(void *address)
{
    if (g_range_count < 0)
        load_reader_ranges();
    uintptr_t a = code_address((uintptr_t)address);
    for (int i = 0; i < g_range_count; i++)
        if (a >= g_ranges[i].start && a < g_ranges[i].end)
            return g_ranges[i].reader;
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

/* A batch held for a reader the program does not have (renamed, or a
 * program of other functions) would wait for good: said once on standard
 * error, so a test shows why rather than time out in silence. */
static void note_missing_reader(const char *name)
{
    static int told[BOARDSIM_READERS];
    if (g_range_count < 0)
        load_reader_ranges();
    for (int r = 0; r < BOARDSIM_READERS; r++) {
        if (strcmp(name, boardsim_reader_names[r]) != 0)
            continue;
        for (int i = 0; i < g_range_count; i++)
            if (g_ranges[i].reader == r)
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
    if (node_file(g_touch_fds[fd] - 1, BOARDSIM_HELD, path, sizeof path) != 0)
        return;
    int held = libc()->open(path, O_RDONLY | O_CLOEXEC);
    if (held < 0)
        return; /* nothing held: the common case, one failed open */
    struct stat64 st;
    char *text = NULL;
    if (fstat64(held, &st) != 0 || st.st_size <= 0 || st.st_size > (1 << 20) || touch_node(fd) < 0)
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
        trace(TRACE_HANDOFF, "a batch held for %s waits: this read is %s's", text,
              r < 0 ? "no reader" : boardsim_reader_names[r]);
        goto out;
    }
    trace(TRACE_HANDOFF, "the batch held for %s handed over", text);
    const char *bytes = nl + 1;
    size_t left = (size_t)(text + st.st_size - bytes);
    while (left > 0) {
        ssize_t w = libc()->write(fd, bytes, left);
        if (w <= 0)
            break;
        bytes += w;
        left -= (size_t)w;
    }
    unlink(path);
out:
    free(text);
    libc()->close(held);
}

/* The programs poll the touch panel without ever sleeping, and an empty read
 * returns at once as on the board: no yield. On current kernels a task that
 * yields in a loop gives up its share of the processor to any busy task
 * beside it and then barely runs at all. */
static ssize_t after_touch_read(int fd, ssize_t got)
{
    if (got < 0 && errno == EAGAIN) {
        /* The feeder lays the idle mark down once the queue is drained; its
         * removal says that the loop which read the last touch has ended. */
        char mark[4096];
        const int node = g_touch_fds[fd] - 1;
        if (node_file(node, BOARDSIM_IDLE, mark, sizeof mark) == 0)
            unlink(mark);
        /* An unplugged device fails every read, as the evdev node does once
         * its device is gone; its queue was read to the end first. */
        char gone[4096];
        errno =
            node_file(node, BOARDSIM_GONE, gone, sizeof gone) == 0 && libc()->access(gone, F_OK) == 0 ? ENODEV : EAGAIN;
    }
    return got;
}

UNWINDABLE EXPORTED ssize_t read(int fd, void *buf, size_t n)
{
    if (fd < 0 || fd >= TOUCH_FDS || !g_touch_fds[fd])
        return libc()->read(fd, buf, n);
    release_held(fd, __builtin_return_address(0));
    return after_touch_read(fd, libc()->read(fd, buf, n));
}

/* The fortified read (_FORTIFY_SOURCE) calls this instead of read. */
UNWINDABLE EXPORTED ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen)
{
    if (fd < 0 || fd >= TOUCH_FDS || !g_touch_fds[fd])
        return libc()->__read_chk(fd, buf, n, buflen);
    release_held(fd, __builtin_return_address(0));
    return after_touch_read(fd, libc()->__read_chk(fd, buf, n, buflen));
}
