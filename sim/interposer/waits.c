/* The programs' waits in poll (an idle wait, TOUCHDESK_IDLE_WAIT): each is
 * recorded in outputs.log ("wait MS"), and it also ends for what the board
 * model does that the descriptors cannot show. A batch held for a reader
 * lies in a side file, not in the queue, so the touch descriptor is ready
 * while one is there (and while the idle mark asks for a read that finds the
 * queue empty); an unplugged panel is ready with POLLHUP and POLLERR
 * once its queue is empty, as the evdev node is; and the model rings the
 * root's bell (a FIFO, polled beside the program's descriptors) when it lays
 * a batch or the idle mark down, unplugs the panel or skips the clock ahead, so a wait sees
 * the batch, the unplug, or its own timeout reached on the programs' clock. */
#include "internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define MAX_WAIT_FDS 16

/* The bell's descriptor, opened at the first wait (-1: none). */
static int g_bell = -1;

static int bell(void)
{
    if (g_bell >= 0)
        return g_bell;
    char path[4096];
    if (root_file(BOARDSIM_BELL, path, sizeof path) == 0)
        g_bell = libc()->open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return g_bell;
}

static void drain_bell(int fd)
{
    char buf[64];
    while (libc()->read(fd, buf, sizeof buf) > 0) { }
}

static int node_has(int node, const char *suffix)
{
    char path[4096];
    return node_file(node, suffix, path, sizeof path) == 0 && libc()->access(path, F_OK) == 0;
}

/* What a touch descriptor has that the queue does not show; 0 for nothing. */
static short touch_extra(int fd)
{
    const int node = touch_node(fd);
    if (node < 0)
        return 0;
    /* The idle mark asks for one more read of the queue: it is ready too. */
    if (node_has(node, BOARDSIM_HELD) || node_has(node, BOARDSIM_IDLE))
        return POLLIN;
    int queued = 0;
    if (node_has(node, BOARDSIM_GONE) && libc()->ioctl(fd, FIONREAD, &queued) == 0 && queued == 0)
        return POLLHUP | POLLERR;
    return 0;
}

static long long now_ms(void)
{
    struct timespec ts;
    program_clock(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The real poll of fds and the bell, until a descriptor of the program's is
 * ready or the timeout has passed on the programs' clock. */
static int board_poll(struct pollfd *fds, nfds_t n, int timeout)
{
    const long long end = timeout >= 0 ? now_ms() + timeout : -1;
    for (;;) {
        int extra = 0;
        for (nfds_t i = 0; i < n; i++) {
            fds[i].revents = 0;
            const short e = touch_extra(fds[i].fd);
            if (e != 0) {
                fds[i].revents = (short)(e & (fds[i].events | POLLHUP | POLLERR));
                extra++;
            }
        }
        struct pollfd set[MAX_WAIT_FDS + 1];
        for (nfds_t i = 0; i < n; i++)
            set[i] = (struct pollfd){fds[i].fd, fds[i].events, 0};
        const int b = bell();
        set[n] = (struct pollfd){b, POLLIN, 0};
        long long wait = -1;
        if (extra > 0)
            wait = 0;
        else if (end >= 0)
            wait = end > now_ms() ? end - now_ms() : 0;
        const int r = libc()->poll(set, n + 1, (int)wait);
        if (r < 0)
            return r;
        int ready = 0;
        for (nfds_t i = 0; i < n; i++) {
            fds[i].revents |= set[i].revents;
            if (fds[i].revents != 0)
                ready++;
        }
        if (b >= 0 && set[n].revents != 0)
            drain_bell(b);
        if (ready > 0)
            return ready;
        if (end >= 0 && now_ms() >= end)
            return 0;
    }
}

static int any_poll(struct pollfd *fds, nfds_t n, int timeout)
{
    record_note("wait", timeout);
    if (n > MAX_WAIT_FDS) /* more than a board loop waits on: as it is */
        return libc()->poll(fds, n, timeout);
    const int saved = errno;
    const int r = board_poll(fds, n, timeout);
    if (r >= 0)
        errno = saved;
    return r;
}

/* A board loop's wait names the panel (or its watch); any other poll, the
 * board model's own in a test that links this library, is left alone. */
static int is_board_wait(const struct pollfd *fds, nfds_t n)
{
    if (board_root() == NULL || fds == NULL)
        return 0;
    for (nfds_t i = 0; i < n; i++)
        if (is_board_wait_fd(fds[i].fd))
            return 1;
    return 0;
}

/* The C library declares poll's array write-only (its access attribute), so
 * the compiler takes a wrapper's reading of the caller's descriptors and
 * events for a read of memory never written; poll reads them all the same. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

EXPORTED int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    if (!is_board_wait(fds, n))
        return libc()->poll(fds, n, timeout);
    return any_poll(fds, n, timeout);
}

/* The fortified poll (_FORTIFY_SOURCE) calls this instead of poll. */
EXPORTED int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t fds_len)
{
    if (!is_board_wait(fds, n))
        return libc()->__poll_chk(fds, n, timeout, fds_len);
    return any_poll(fds, n, timeout);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
