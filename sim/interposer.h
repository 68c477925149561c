/* Shared between the interposer and the board model: the board's paths and
 * the files of the simulated root beside them, and the names of the touch
 * queue's two readers. Both sides take every name from here, so each is
 * spelt once. */
#ifndef BOARDSIM_INTERPOSER_H
#define BOARDSIM_INTERPOSER_H

#ifdef __cplusplus
extern "C" {
#endif

/* The root (BOARDSIM_ROOT) holds each board path at the same path under it,
 * and the small files through which the board model and the interposer tell
 * each other what a driver would know. Every name below is a path under the
 * root; string literals, so that a file beside a device is that device's
 * name and a suffix, and both languages can join them to the root as they are.
 *
 *   dev/fb0            regular file, the screen memory
 *   dev/fb0.geom       "xres yres line_length smem_len", optionally followed
 *                      by the format "bits_per_pixel red green blue" (the
 *                      colours' bit offsets; 32 16 8 0 when left out; a
 *                      colour "OFFSET/LENGTH" gives a length the depth does
 *                      not imply, which is 5-6-5 at 16 bits, 8 above) and
 *                      how a FBIOPUT_VSCREENINFO is met: "accept" (the
 *                      default), "refuse" (EINVAL) or "ignore" (answered, but
 *                      the format stays)
 *   dev/fb0.puts       written by the interposer: "bits_per_pixel red green
 *                      blue" of every FBIOPUT_VSCREENINFO asked for, one line
 *                      each (a test request, FB_ACTIVATE_TEST, is answered but
 *                      not noted)
 *   dev/fb0.pan        written by the interposer: "xoffset yoffset pans" after
 *                      every pan
 *   dev/fb0.fail       optional; words "vscreeninfo", "fscreeninfo", "pan" make
 *                      that request fail with EIO
 *   dev/input/eventN   every input device node: the panel's is a FIFO of
 *                      struct input_event records, another device may be any
 *                      file. Each node has the side files below under its own
 *                      name (event0's are named here; the interposer joins a
 *                      node and a suffix for the others)
 *   dev/dri/card0      optional, regular file: a DRM card; its first page
 *                      takes the flip events the program reads, its dumb
 *                      buffers lie after it (the program maps them there)
 *   dev/dri/card0.desc the card: "driver NAME"; "connector TYPE-N STATUS
 *                      WxH..." a connector (a mode marked * is preferred);
 *                      "dirtyfb no", "flip no", "dumb no" for a driver
 *                      without them; "shown FB", the framebuffer the CRTC
 *                      shows before any program
 *   dev/dri/card0.log  written by the interposer: what the card was asked to
 *                      do, a line each: "dumb HANDLE WxH pitch P offset O",
 *                      "addfb FB dumb HANDLE", "setcrtc FB WxH connector C",
 *                      "dirty FB X1 Y1 X2 Y2" ("dirty FB refused" on a
 *                      card without it), "flip FB", "dropmaster",
 *                      "setmaster" ("setmaster refused" while another
 *                      process has it), "rmfb FB", "destroy HANDLE"
 *   dev/dri/card0.master written by the interposer: the pid of the process
 *                      that is DRM master (the first to use the card while
 *                      no live process is), gone while none is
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
 *   dev/input/event0.axes  optional: "AXIS MIN MAX" lines, the absolute
 *                      axes the device has (EVIOCGBIT(EV_ABS)) and their
 *                      ranges (EVIOCGABS); AXIS is x, y, pressure, slot,
 *                      mt-x, mt-y, tracking or mt-pressure (ABS_X ...
 *                      ABS_MT_PRESSURE); x and y 0 to 1023 when missing,
 *                      none when empty
 *   dev/input/event0.keys  optional: the words "touch" and "left", the keys
 *                      the device has (EVIOCGBIT(EV_KEY): BTN_TOUCH,
 *                      BTN_LEFT); BTN_TOUCH alone when missing
 *   dev/input/event0.props optional: "direct" when the device says it is a
 *                      screen (EVIOCGPROP: INPUT_PROP_DIRECT); none when missing
 *   dev/input/event0.gone  optional: the device is unplugged, and a read that
 *                      finds its queue empty fails with ENODEV
 *   dev/ttySAC1        symlink to the slave of the simulator's pseudo-terminal
 *   dev/tty0           optional, regular file: the board has a text console;
 *                      every KDSETMODE on it is written here, "graphics" or
 *                      "text" a line, and KDGETMODE answers the last one
 *                      (text when none). /dev/tty maps to dev/tty, absent
 *                      in the simulator's root (no controlling console)
 *   sys/kernel/tarn_ctrl/beep  the buzzer: a 4-byte native int
 *   sys/class/leds/ledN/brightness  LED N (1 to 5): one character, 1 or 0
 *   outputs.log        written by the interposer: one line per write to the
 *                      buzzer or an LED, "SECONDS.NANOSECONDS DEVICE VALUE
 *                      tid TID", and one per sleep asked for,
 *                      "SECONDS.NANOSECONDS sleep NS tid TID"
 */
#define BOARDSIM_FB "/dev/fb0"
#define BOARDSIM_FB_GEOM BOARDSIM_FB ".geom"
#define BOARDSIM_FB_PUTS BOARDSIM_FB ".puts"
#define BOARDSIM_FB_PAN BOARDSIM_FB ".pan"
#define BOARDSIM_FB_FAIL BOARDSIM_FB ".fail"
#define BOARDSIM_DRM_DIR "/dev/dri"
#define BOARDSIM_DRM BOARDSIM_DRM_DIR "/card0"
#define BOARDSIM_DRM_DESC BOARDSIM_DRM ".desc"
#define BOARDSIM_DRM_LOG BOARDSIM_DRM ".log"
#define BOARDSIM_DRM_MASTER BOARDSIM_DRM ".master"
#define BOARDSIM_INPUT_DIR "/dev/input"
/* Node N is BOARDSIM_INPUT_NODE and the number; its side files add a suffix. */
#define BOARDSIM_INPUT_NODE BOARDSIM_INPUT_DIR "/event"
#define BOARDSIM_HELD ".held"
#define BOARDSIM_IDLE ".idle"
#define BOARDSIM_SIZE ".size"
#define BOARDSIM_ABS ".abs"
#define BOARDSIM_NAME ".name"
#define BOARDSIM_AXES ".axes"
#define BOARDSIM_KEYS ".keys"
#define BOARDSIM_PROPS ".props"
#define BOARDSIM_GONE ".gone"
#define BOARDSIM_TOUCH BOARDSIM_INPUT_NODE "0"
#define BOARDSIM_TOUCH_HELD BOARDSIM_TOUCH BOARDSIM_HELD
#define BOARDSIM_TOUCH_IDLE BOARDSIM_TOUCH BOARDSIM_IDLE
#define BOARDSIM_TOUCH_SIZE BOARDSIM_TOUCH BOARDSIM_SIZE
#define BOARDSIM_TOUCH_ABS BOARDSIM_TOUCH BOARDSIM_ABS
#define BOARDSIM_TOUCH_NAME BOARDSIM_TOUCH BOARDSIM_NAME
#define BOARDSIM_TOUCH_AXES BOARDSIM_TOUCH BOARDSIM_AXES
#define BOARDSIM_SERIAL "/dev/ttySAC1"
#define BOARDSIM_CONSOLE "/dev/tty0"
#define BOARDSIM_TTY "/dev/tty"
#define BOARDSIM_BUZZER_DIR "/sys/kernel/tarn_ctrl"
#define BOARDSIM_BUZZER BOARDSIM_BUZZER_DIR "/beep"
#define BOARDSIM_LEDS_DIR "/sys/class/leds"
/* LED n's attribute is BOARDSIM_LED_PREFIX, the digit n, BOARDSIM_LED_ATTRIBUTE. */
#define BOARDSIM_LED_PREFIX BOARDSIM_LEDS_DIR "/led"
#define BOARDSIM_LED_ATTRIBUTE "/brightness"
#define BOARDSIM_LEDS 5
#define BOARDSIM_OUTPUTS_LOG "/outputs.log"

/* The two product functions that read the touch queue, which a held batch
 * can be handed to: their names, as the board model writes them in a held
 * batch, and as the C++ compiler mangles them (a prefix also takes in the
 * clones it may split off: ".part.0", ".cold"). The one place the
 * simulator depends on the product's names: renaming a reader there must
 * change it here, and a program without one is told so when a batch is held
 * for it. */
#define BOARDSIM_READERS 2
static const char *const boardsim_reader_names[BOARDSIM_READERS] = {"ts_read", "get_touch_dir"};
static const char *const boardsim_reader_symbols[BOARDSIM_READERS] = {"_Z7ts_read", "_Z13get_touch_dir"};

#ifdef __cplusplus
}
#endif

#endif
