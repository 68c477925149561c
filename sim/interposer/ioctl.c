/* The ioctl wrappers: a request of the board's on one of its descriptors is
 * answered here (the input devices' names, keys and axes, the console's
 * mode), in fb.c (the framebuffer's) or in drm.c (the DRM card's); every
 * other goes on to the C library. */
#include "internal.h"

#include <drm/drm.h>
#include <linux/fb.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* An input device's identity, keys and axes: a program asks them at open to
 * find the panel and tell its kind. The answers come from the node's side
 * files (.name, .axes, .keys, .props); without them the device is a
 * single-touch panel with both axes 0 to 1023 and BTN_TOUCH. */
static const struct {
    const char *word;
    int code;
} kAxisWords[] = {
    {"x", ABS_X},
    {"y", ABS_Y},
    {"pressure", ABS_PRESSURE},
    {"slot", ABS_MT_SLOT},
    {"mt-x", ABS_MT_POSITION_X},
    {"mt-y", ABS_MT_POSITION_Y},
    {"tracking", ABS_MT_TRACKING_ID},
    {"mt-pressure", ABS_MT_PRESSURE},
};
#define AXIS_WORDS (sizeof kAxisWords / sizeof kAxisWords[0])

struct touch_axes {
    int has[AXIS_WORDS];
    int minimum[AXIS_WORDS], maximum[AXIS_WORDS];
};

static void read_touch_axes(int node, struct touch_axes *a)
{
    char text[1024];
    memset(a, 0, sizeof *a);
    if (read_node_text(node, BOARDSIM_AXES, text, sizeof text) < 0) {
        a->has[0] = a->has[1] = 1;
        a->maximum[0] = a->maximum[1] = 1023;
        return;
    }
    char word[32];
    int lo, hi, used;
    for (const char *at = text; sscanf(at, " %31s %d %d%n", word, &lo, &hi, &used) == 3; at += used)
        for (size_t i = 0; i < AXIS_WORDS; i++)
            if (strcmp(word, kAxisWords[i].word) == 0) {
                a->has[i] = 1;
                a->minimum[i] = lo;
                a->maximum[i] = hi;
            }
}

/* Whether the node's side file holds the word; when the file is missing,
 * whether the word is the default's. */
static int node_says(int node, const char *suffix, const char *word, int fallback)
{
    char text[256];
    if (read_node_text(node, suffix, text, sizeof text) < 0)
        return fallback;
    char *save = NULL;
    for (char *w = strtok_r(text, " \t\n", &save); w != NULL; w = strtok_r(NULL, " \t\n", &save))
        if (strcmp(w, word) == 0)
            return 1;
    return 0;
}

/* The name and bitmap requests carry the caller's buffer length in the
 * request number, so they are told by type, number and direction alone. */
static int is_evdev_read(unsigned long request, unsigned nr)
{
    return _IOC_TYPE(request) == 'E' && _IOC_NR(request) == nr && _IOC_DIR(request) == _IOC_READ;
}

static int is_abs_request(unsigned long request)
{
    return _IOC_TYPE(request) == 'E' && _IOC_NR(request) >= _IOC_NR(EVIOCGABS(0)) &&
           _IOC_NR(request) <= _IOC_NR(EVIOCGABS(ABS_MAX)) && _IOC_DIR(request) == _IOC_READ;
}

/* EVIOCGMTSLOTS(len): a request number of its own, the length in it. */
static int is_mt_slots_request(unsigned long request)
{
    return is_evdev_read(request, _IOC_NR(EVIOCGMTSLOTS(0)));
}

static int is_touch_request(unsigned long request)
{
    return is_abs_request(request) || is_mt_slots_request(request) || is_evdev_read(request, _IOC_NR(EVIOCGNAME(0))) ||
           is_evdev_read(request, _IOC_NR(EVIOCGBIT(EV_ABS, 0))) ||
           is_evdev_read(request, _IOC_NR(EVIOCGBIT(EV_KEY, 0))) || is_evdev_read(request, _IOC_NR(EVIOCGPROP(0)));
}

/* As the kernel does, the answer cut to the buffer, and the bytes copied as
 * the result. */
static int copy_out(unsigned long request, void *buf, const void *answer, size_t len)
{
    if (len > _IOC_SIZE(request))
        len = _IOC_SIZE(request);
    memcpy(buf, answer, len);
    return (int)len;
}

/* EVIOCGNAME: the name and its terminator (a cut name has none). */
static int touch_name_request(int node, unsigned long request, char *buf)
{
    char name[256] = "boardsim touch panel";
    int n = read_node_text(node, BOARDSIM_NAME, name, sizeof name);
    if (n > 0 && name[n - 1] == '\n')
        name[n - 1] = '\0';
    return copy_out(request, buf, name, strlen(name) + 1);
}

#define BITS_PER_LONG (8 * sizeof(unsigned long))
static void set_bit(unsigned long *bits, int n)
{
    bits[n / BITS_PER_LONG] |= 1UL << (n % BITS_PER_LONG);
}

/* EVIOCGBIT(EV_ABS), EVIOCGBIT(EV_KEY) and EVIOCGPROP: bitmaps in the
 * kernel's unsigned longs. */
static int touch_bits_request(int node, unsigned long request, void *buf)
{
    unsigned long bits[(KEY_MAX + BITS_PER_LONG) / BITS_PER_LONG];
    memset(bits, 0, sizeof bits);
    size_t len = (ABS_MAX + BITS_PER_LONG) / BITS_PER_LONG * sizeof(unsigned long);
    if (is_evdev_read(request, _IOC_NR(EVIOCGBIT(EV_ABS, 0)))) {
        struct touch_axes a;
        read_touch_axes(node, &a);
        for (size_t i = 0; i < AXIS_WORDS; i++)
            if (a.has[i])
                set_bit(bits, kAxisWords[i].code);
    } else if (is_evdev_read(request, _IOC_NR(EVIOCGBIT(EV_KEY, 0)))) {
        if (node_says(node, BOARDSIM_KEYS, "touch", 1))
            set_bit(bits, BTN_TOUCH);
        if (node_says(node, BOARDSIM_KEYS, "left", 0))
            set_bit(bits, BTN_LEFT);
        len = sizeof bits;
    } else {
        if (node_says(node, BOARDSIM_PROPS, "direct", 0))
            set_bit(bits, INPUT_PROP_DIRECT);
        len = (INPUT_PROP_MAX + BITS_PER_LONG) / BITS_PER_LONG * sizeof(unsigned long);
    }
    return copy_out(request, buf, bits, len);
}

/* The device's raw position, as the feeder keeps it in the node's .abs
 * ("X Y"); a panel never touched is at 0, 0. */
static void touch_position(int node, int *x, int *y)
{
    char text[64];
    *x = *y = 0;
    if (read_node_text(node, BOARDSIM_ABS, text, sizeof text) >= 0 && sscanf(text, "%d %d", x, y) != 2)
        *x = *y = 0;
}

/* Whether the panel has slots (protocol B). */
static int has_slots(const struct touch_axes *a)
{
    for (size_t i = 0; i < AXIS_WORDS; i++)
        if (kAxisWords[i].code == ABS_MT_SLOT)
            return a->has[i];
    return 0;
}

/* EVIOCGABS also tells a program that opens the panel where it was last
 * touched, as the evdev node does: the single-touch axes, and the
 * multi-touch ones of a panel without slots, hold the position. A panel
 * with slots keeps it in its slots (EVIOCGMTSLOTS) and its axes' own values
 * stay at 0, as the kernel leaves them. An axis the device lacks is refused
 * (EINVAL). */
static int touch_abs_request(int node, unsigned long request, struct input_absinfo *info)
{
    struct touch_axes a;
    read_touch_axes(node, &a);
    const int code = (int)(_IOC_NR(request) - _IOC_NR(EVIOCGABS(0)));
    size_t i = 0;
    while (i < AXIS_WORDS && kAxisWords[i].code != code)
        i++;
    if (i == AXIS_WORDS || !a.has[i]) {
        errno = EINVAL;
        return -1;
    }
    int x = 0, y = 0;
    touch_position(node, &x, &y);
    if (has_slots(&a))
        x = y = 0;
    memset(info, 0, sizeof *info);
    info->value = code == ABS_X || code == ABS_MT_POSITION_X ? x : code == ABS_Y || code == ABS_MT_POSITION_Y ? y : 0;
    info->minimum = a.minimum[i];
    info->maximum = a.maximum[i];
    return 0;
}

/* EVIOCGMTSLOTS: one multi-touch axis's value in each slot of a panel with
 * slots (ten). The one finger the feeder plays is in slot 0: its position
 * there, every other position 0; no tracking id is known (-1). A panel
 * without slots, or another axis, is refused (EINVAL), as the kernel does. */
static int touch_mt_slots_request(int node, unsigned long request, int32_t *buf)
{
    enum { kSlots = 10 };
    struct touch_axes a;
    read_touch_axes(node, &a);
    const int code = buf[0];
    if (!has_slots(&a) || code < ABS_MT_TOUCH_MAJOR || code > ABS_MT_TOOL_Y) {
        errno = EINVAL;
        return -1;
    }
    int x = 0, y = 0;
    touch_position(node, &x, &y);
    const size_t fit = (_IOC_SIZE(request) - sizeof(uint32_t)) / sizeof(int32_t);
    for (size_t s = 0; s < kSlots && s < fit; s++)
        buf[1 + s] = code == ABS_MT_TRACKING_ID            ? -1
                     : s == 0 && code == ABS_MT_POSITION_X ? x
                     : s == 0 && code == ABS_MT_POSITION_Y ? y
                                                           : 0;
    return 0;
}

static int touch_request(int node, unsigned long request, void *arg)
{
    if (arg == NULL) {
        errno = EFAULT;
        return -1;
    }
    if (is_evdev_read(request, _IOC_NR(EVIOCGNAME(0))))
        return touch_name_request(node, request, arg);
    if (is_abs_request(request))
        return touch_abs_request(node, request, arg);
    if (is_mt_slots_request(request))
        return touch_mt_slots_request(node, request, arg);
    return touch_bits_request(node, request, arg);
}

static int is_console_request(unsigned long request)
{
    return request == KDGETMODE || request == KDSETMODE;
}

static int is_console_fd(int fd)
{
    return same_root_file(fd, BOARDSIM_CONSOLE) || same_root_file(fd, BOARDSIM_TTY);
}

static int console_request(unsigned long request, void *arg)
{
    char path[4096];
    if (root_file(BOARDSIM_CONSOLE, path, sizeof path) != 0) {
        errno = EIO;
        return -1;
    }
    if (request == KDGETMODE) {
        if (arg == NULL) {
            errno = EFAULT;
            return -1;
        }
        /* The last mode line; the program's writes are lines of their own. */
        char text[4096];
        const int n = read_root_text(BOARDSIM_CONSOLE, text, sizeof text);
        int mode = KD_TEXT;
        for (char *line = n > 0 ? text : NULL, *next; line != NULL; line = next) {
            next = strchr(line, '\n');
            if (next != NULL)
                *next++ = '\0';
            if (strcmp(line, "graphics") == 0 || strcmp(line, "text") == 0)
                mode = line[0] == 'g' ? KD_GRAPHICS : KD_TEXT;
        }
        *(int *)arg = mode;
        return 0;
    }
    const uintptr_t mode = (uintptr_t)arg;
    if (mode != KD_TEXT && mode != KD_GRAPHICS) {
        errno = EINVAL;
        return -1;
    }
    const int fd = libc()->open(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const char *line = mode == KD_GRAPHICS ? "graphics\n" : "text\n";
    const ssize_t w = libc()->write(fd, line, strlen(line));
    libc()->close(fd);
    return w < 0 ? -1 : 0;
}

/* Either name's request, its one argument taken out: answered here when it
 * is the board's, else by real, the next definition of that name. */
static int any_ioctl(ioctl_fn real, int fd, unsigned long request, void *arg)
{
    if (board_root() != NULL) {
        if (is_fb_request(request) && is_fb_fd(fd))
            return fb_request(request, arg);
        int node;
        if (is_touch_request(request) && (node = touch_node(fd)) >= 0)
            return touch_request(node, request, arg);
        if (is_console_request(request) && is_console_fd(fd))
            return console_request(request, arg);
        /* A blank request is taken and recorded: the screen memory stays. */
        if (request == FBIOBLANK && is_fb_fd(fd)) {
            record_note("fbblank", (long long)(uintptr_t)arg);
            return 0;
        }
        if (is_drm_request(request) && is_drm_fd(fd)) {
            const int r = drm_request(fd, request, arg);
            /* A display switched off or on goes into the timeline as well. */
            if (r == 0 && request == DRM_IOCTL_MODE_SETPROPERTY)
                record_note("dpms", (long long)((const struct drm_mode_connector_set_property *)arg)->value);
            return r;
        }
    }
    return real(fd, request, arg);
}

EXPORTED int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return any_ioctl(libc()->ioctl, fd, request, arg);
}

#if !defined(__LP64__)
/* 32-bit glibc routes ioctl here when built with 64-bit time. */
EXPORTED int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return any_ioctl(libc()->__ioctl_time64, fd, request, arg);
}
#endif
