/* What the interposer's files share: the feature macros they all need ahead
 * of any system header (so each includes this first), the state and helpers
 * one concern lends another, and the mark of what the library exports.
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

#include <stddef.h>
#include <sys/types.h>

#include "../interposer.h"

/* The library is preloaded into programs that are not ours, where every
 * function it exports stands in for any of theirs of the same name. So its
 * files are built with -fvisibility=hidden (cmake/interposer.cmake, for
 * every build of them) and only the wrapped C library functions carry this
 * mark: a helper shared between the files stays inside by default, where a
 * forgotten "hidden" would have leaked it. */
#define EXPORTED __attribute__((visibility("default")))

/* The next definition of a wrapped C library function: the sanitizer's
 * interceptor or libc itself. */
void *boardsim_real(const char *name);
#define REAL(name, type) ((type)boardsim_real(name))

typedef int (*open_fn)(const char *, int, ...);
typedef ssize_t (*read_fn)(int, void *, size_t);
typedef ssize_t (*write_fn)(int, const void *, size_t);

/* core.c: lines on the program's standard error, "boardsim: TEXT" */
void say_text(const char *text, size_t n);
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);
__attribute__((format(printf, 1, 2))) void trace(const char *format, ...);
extern int trace_on;

/* open.c: the board's paths and the files of the root */
const char *board_root(void);
int is_board_path(const char *path);
int root_file(const char *name, char *buf, size_t size);
int same_root_file(int fd, const char *name);
int read_root_text(const char *name, char *buf, size_t size);

/* fb.c: the framebuffer's requests */
int is_fb_fd(int fd);
int is_fb_request(unsigned long request);
int fb_request(unsigned long request, void *arg);

/* handoff.c: the touch descriptors */
void note_touch_open(int fd);
int is_touch_fd(int fd);

/* timeline.c: outputs.log */
void note_output_open(const char *path, int fd);
void open_sleep_log(void);

#endif
