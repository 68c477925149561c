/* The ioctl wrappers: a request of the board's on one of its descriptors is
 * answered here (the touch panel's name and axes, the console's mode), in
 * fb.c (the framebuffer's) or in drm.c (the DRM card's); every other goes on to the C library. */
#include "internal.h"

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
    if (read_root_text(BOARDSIM_TOUCH_AXES, text, sizeof text) < 0)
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
    int n = read_root_text(BOARDSIM_TOUCH_NAME, name, sizeof name);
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
    if (read_root_text(BOARDSIM_TOUCH_ABS, text, sizeof text) >= 0 && sscanf(text, "%d %d", &x, &y) != 2)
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
        char text[4096];
        int n = read_root_text(BOARDSIM_CONSOLE, text, sizeof text);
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
    const int fd = libc()->open(path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const char *line = mode == KD_GRAPHICS ? "graphics\n" : "text\n";
    const ssize_t w = libc()->write(fd, line, strlen(line));
    libc()->close(fd);
    return w < 0 ? -1 : 0;
}

static int is_board_request(int fd, unsigned long request)
{
    if (board_root() == NULL)
        return 0;
    return (is_fb_request(request) && is_fb_fd(fd)) || (is_touch_request(request) && is_touch_fd(fd)) ||
           (is_console_request(request) && is_console_fd(fd)) || (is_drm_request(request) && is_drm_fd(fd));
}

static int board_request(int fd, unsigned long request, void *arg)
{
    if (is_drm_request(request))
        return drm_request(fd, request, arg);
    if (is_console_request(request))
        return console_request(request, arg);
    return is_fb_request(request) ? fb_request(request, arg) : touch_request(request, arg);
}

/* Either name's request, its one argument taken out: answered here when it
 * is the board's, else by real, the next definition of that name. */
static int any_ioctl(ioctl_fn real, int fd, unsigned long request, void *arg)
{
    if (is_board_request(fd, request))
        return board_request(fd, request, arg);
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
