// The board's devices: the framebuffer surface, the touch panel and swipe
// detection, the buzzer and LEDs, the bring-up of all of them, and the
// picture and text routines that draw straight into the framebuffer mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// ---- Framebuffer surface ---------------------------------------------------

// Opens the display (TOUCHDESK_DISPLAY's device, else /dev/fb0, else on a board
// without one the DRM card /dev/dri/card0), pans to the first page, maps the
// screen memory and clears it. On a DRM card the programs draw into memory at
// the mode's size that is put on the card's buffers as it is written.
// A display whose pixels are not 32-bit with red at bit 16, green at 8 and blue
// at 0 is asked once for that format; if it keeps another true-colour layout
// (15 to 32 bits), the programs draw into a surface in memory that is put on
// it converted; a palette or monochrome one is refused. The surface is turned
// on the display as TOUCHDESK_ROTATE says.
// Returns 0, or -1 after printing why (perror, or one line on standard error).
int fb_open();
// Clears and unmaps the screen memory and closes the device.
// Returns the result of close, or the negative handle when none was open.
int fb_close();
// Re-reads the geometry, pans back to the first page and clears the screen
// (after another program has drawn on the display); takes a DRM card's master
// back and puts the whole screen on it. Keeps the mapping. A
// display left in another pixel format is asked for ours as in fb_open; if it
// keeps its own, one line on standard error says so and nothing is drawn until
// a later reset finds our format.
void fb_reset();
// Gives the display up to another program (the game, run through the shell)
// until fb_reset: a DRM card's master is dropped so that the other program
// can take the card, and nothing is drawn or put on the display meanwhile.
void fb_lend();
// Writes one pixel word; positions off the visible screen are dropped.
void fb_put(int x, int y, uint32_t color);
// Fills a rectangle, clipped to the visible screen.
void fb_fill(int x, int y, int w, int h, uint32_t color);
// Fills a rectangle with rounded corners of the given radius (0 or less: square).
void fb_fill_rounded(int x, int y, int w, int h, int radius, uint32_t color);
// Fills the whole screen memory with 0 (black).
void fb_clear();
// Visible width and height as the driver reported them (0 before fb_open).
int fb_get_w();
int fb_get_h();

// A display mode as the driver reports it; colours are bit offsets, their
// lengths in bits beside them.
struct FbMode {
    int xres = 0, yres = 0, yres_virtual = 0, line_length = 0;
    int bits_per_pixel = 0, red = 0, green = 0, blue = 0;
    int red_length = 0, green_length = 0, blue_length = 0;
    int bytes_per_pixel = 0;  // as a line holds them
    int palette = 0;  // 1 for a palette or monochrome display
};

// What /dev/fb0 is, for a check of the board: nothing is drawn, mapped or
// printed, and the open display of fb_open is left alone.
struct FbReport {
    FbMode found;  // as first read
    FbMode now;  // after a switch; else as found
    int ours = 0;  // 1 when the programs draw the format found as it is
    // Whether the driver takes their format: 1 or 0, -1 when not asked (ours).
    int takes_ours = -1;
    // The step that failed ("open", "FBIOGET_VSCREENINFO", ...), or null.
    const char *failed = nullptr;
    char id[17] = {};  // the driver's name for itself (fix.id)
    // How the programs would draw on it: straight into its memory, into a
    // 32-bit XRGB surface converted (and turned, TOUCHDESK_ROTATE) onto it,
    // or not at all, and then why.
    enum Path { direct, converted, refused } path = refused;
    const char *why = nullptr;
};
// Opens the framebuffer as fb_open does (TOUCHDESK_DISPLAY's when it names one,
// else /dev/fb0) and reads its mode. A format other than ours
// is only tested (FB_ACTIVATE_TEST: the driver says what it would set, and
// nothing changes) unless switch_format is non-zero: then the display is
// switched as fb_open would, and stays so. Returns 0 when fb_open would take
// the display (as it is, or after its switch), 1 when it would refuse it
// (format or line length), -1 with errno when a step failed.
int fb_describe(FbReport *report, int switch_format);

// ---- Touch input and swipe detection ---------------------------------------

enum SwipeDir { SWIPE_NONE = 0, SWIPE_UP = 1, SWIPE_DOWN = 2, SWIPE_LEFT = 3, SWIPE_RIGHT = 4 };

// Opens the touch panel without blocking: TOUCHDESK_TOUCH, else
// /dev/input/event0 when it is a panel, else the first other device that is
// one (named in one line), else event0 as it is. Single-touch, multi-touch
// (protocol A or B, with or without BTN_TOUCH) and mouse-like panels are
// read alike. A device without absolute X and Y axes, or with a range the
// calibration does not fit (and no calibration file), is named in one line
// on standard error and used all the same. Returns 0, or -1 after perror.
int ts_open();
// Closes the touch device. Returns the result of close, or the negative handle.
int ts_close();
// Calibrates raw panel coordinates to the 800x480 screen, clamped.
void ts_raw_to_screen(int raw_x, int raw_y, int *x, int *y);
// Delivers the next touch sample. Returns 1 when one was stored, 0 when none
// is pending now (the outputs are then left untouched).
int ts_read(int *x, int *y, int *pressed);
// Reads pending events up to the next lift and classifies the finished touch.
SwipeDir get_touch_dir();

// What the device ts_open would take says it is.
struct TsReport {
    char name[256] = {};
    int has_x = 0, has_y = 0;  // absolute axes with a range
    int x_min = 0, x_max = 0, y_min = 0, y_max = 0;
    const char *kind = "";  // "single-touch", "multi-touch (protocol B)", ...
    char path[64] = {};  // its node
    int event0 = 0;  // 1 when it is /dev/input/event0
    char calibration[256] = {};  // the calibration file named, or empty
    int calibrated = 0;  // 1 when that file is in force
    const char *calibration_error = "";  // why it is not, when it is named
};
// Opens the device ts_open would take, as it does, asks its name and axes and closes
// it, printing nothing. Returns 0 when it is the panel the calibration
// expects (absolute X and Y with ranges the calibration fits, or a calibration
// file in force), 1 when it is not (ts_open then names it), -1 with errno
// when it cannot be opened.
int ts_describe(TsReport *report);
// The raw ranges the calibration maps onto the screen's width and height.
void ts_calibrated_range(int *x_min, int *x_max, int *y_min, int *y_max);
// As ts_read, but the position in the panel's raw terms: after the swap and
// invert settings, before any calibration. For a calibration of the panel.
int ts_read_raw(int *raw_x, int *raw_y, int *pressed);
// Fits a calibration (tslib's pointercal) that maps the five raw taps onto
// their screen targets and writes it to path, whole or not at all. Returns
// 0, or -1 with *why: taps that make no calibration (two at one point, all on
// a line, one far from its target), or why the file could not be written.
int ts_save_calibration(const char *path, const int screen[5][2], const int raw[5][2], const char **why);

// ---- Buzzer, LEDs and bring-up ---------------------------------------------

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null where missing), so
// that no device opened later becomes standard input, output or error, and
// ignores SIGPIPE, so a log reader that goes away (a pipe to head, a closed
// ssh session) costs only the lines, not the board's interface. Each program
// calls it first.
void device_std_fds();
// SIGPIPE as the program found it at start (for_child: around the start of
// another program through the shell), or ignored again.
void device_sigpipe(bool for_child);

// Opens framebuffer, touch panel, buzzer (switched off at once, and again by a
// stopping signal) and LEDs; exits with status 1 when the framebuffer or the
// touch panel cannot be opened. Returns led_open's result.
int device_init();
// Closes LEDs, silences and closes the buzzer, closes touch and framebuffer.
void device_deinit();

int beep_open();
void beep_on();
void beep_off();
void beep_close();
void beep_freq(int freq);
// Sounds the buzzer for ms milliseconds, then pauses 20 ms.
void beep_note(int freq, int ms);
// On every catchable signal whose default ends the process (SIGTERM, SIGINT,
// SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, the crash signals, ...) the buzzer is
// switched off, the console given back its text mode, the programs this one
// started end with it when it leads its process group, and the process then
// dies of that signal by its default action (its exit status and core dump
// unchanged). Signals ignored at launch stay ignored.
void beep_silence_on_signals();
// The buzzer switched off with async-signal-safe calls only.
void beep_off_from_signal();

// The text console on the display (the program's own terminal when it is a
// virtual console, else /dev/tty0) is held in graphics mode while a program
// draws, so neither its cursor nor kernel messages draw over the screen.
// console_graphics switches it, whatever mode it was found in (a program
// killed by SIGKILL leaves it in graphics mode), and then restores text at
// exit (console_text, device_deinit, a normal exit, a stopping signal).
// Without a console nothing happens and nothing is printed. A program started
// by one that holds the console (the desktop's game) leaves it in graphics
// mode as it ends while that one lives; console_graphics is also called
// again after the game.
void console_graphics();
void console_text();
// The same as console_text with async-signal-safe calls only.
void console_text_from_signal();

// Opens LEDs 1 to 5. Returns 0 when LED 1 opened, -1 otherwise.
int led_open();
void led_close();
// Switches LED n (1 to 5) on or off; any other n means all five.
void led_on(int n);
void led_off(int n);

// ---- Rest: the idle wait and the screen blank ------------------------------

// Called by a loop at the end of a pass that found nothing to read. With
// TOUCHDESK_IDLE_WAIT=1 it waits in poll until the touch panel (while it is
// unplugged: /dev/input's watch) or one of fds has input, or timeout_ms pass
// (-1: no limit of the caller's). With TOUCHDESK_BLANK_MINUTES it darkens the
// display once that long went by with no touch and no remote key, and a wait
// ends when the blank is due. With neither setting it returns at once and
// makes no system call.
void board_idle(std::initializer_list<int> fds = {}, int timeout_ms = -1);
// A remote key has come. True when it only woke the darkened display (and is
// then for no screen); otherwise it counts as activity for the blank.
bool board_key_wakes();
// The backlight attribute the blank writes: the first device of
// /sys/class/backlight with bl_power, else the first with brightness.
struct Backlight {
    char path[256] = {};  // empty: none, the display's own blank is used
    bool bl_power = false;  // bl_power (0 on, 4 off), else brightness
};
// Looks for it, as the blank does. Returns 0 when there is one, else -1.
int board_backlight(Backlight *found);

// ---- BMP pictures ----------------------------------------------------------
// An Image is a malloc'd array of width x height words 0xAARRGGBB, top row
// first; the caller releases it with free().

// Loads a 24- or 32-bit uncompressed BMP file. Returns the pixels and stores
// the size, or returns null (with a line on standard output) and leaves the
// outputs untouched.
uint32_t *bmp_load(const char *path, int *width, int *height);
// bmp_load in two steps, for a picture drawn later or never: bmp_load_deferred
// checks the file's header against its size and prints what bmp_load prints,
// keeping what the header says in place of the file's pixels. At use the file
// is read again: bmp_finish_load decodes it as bmp_load does and releases the
// pending load, giving the Image and its size, or null with bmp_load's line.
// A file replaced since with a picture of another size prints bmp_load's line
// for the new one. The file is never mapped, so one cut short meanwhile is
// refused, never read past its end. Each pending load is finished once.
struct BmpPending;
BmpPending *bmp_load_deferred(const char *path, int *width, int *height);
uint32_t *bmp_finish_load(BmpPending *pending, int *width, int *height);
// Draws a pending load centred on the screen as bmp_display would draw its
// Image, the rows read from the file and decoded straight onto the screen,
// and gives its size; the load stays pending. False, with bmp_load's line,
// when the file no longer reads as a picture (some rows may be drawn by then:
// the caller draws its fallback over them).
bool bmp_display_pending(BmpPending *pending, int *width, int *height);
// Decodes a BMP file image of size bytes held in memory, without printing.
// Returns the pixels and stores width, height and (when bpp is not null) the
// depth; or returns null, leaves the outputs untouched and, when reason is not
// null, points it at a short text saying why the file was refused.
uint32_t *bmp_decode(const unsigned char *data, size_t size, int *width, int *height, int *bpp, const char **reason);
// Draws an Image with its top-left corner at (x, y), clipped to the screen.
void show_bmp(const uint32_t *pixels, int width, int height, int x, int y);
// Draws an Image centred on the screen.
void bmp_display(const uint32_t *pixels, int width, int height);
// Returns a new Image of new_w x new_h scaled by nearest neighbour, or null.
uint32_t *bmp_reshape(const uint32_t *pixels, int width, int height, int new_w, int new_h);

// ---- Bitmap font text ------------------------------------------------------
// A glyph table holds glyphs of gw columns; each column is (gh + 7) / 8 bytes,
// bit b of byte k being row 8k + b. Set bits are painted, clear bits left alone.

void show_char(const unsigned char *font, int index, int gw, int gh, int x, int y, uint32_t color);
void show_char_scale(const unsigned char *font, int index, int gw, int gh, int x, int y, int dw, int dh,
                     uint32_t color);
// Draws a line of text (A-Z, a-z, 0-9; other bytes leave an empty cell).
void show_string(const unsigned char *font, int gw, int gh, const char *text, int x, int y, int dw, int dh,
                 uint32_t color);
// Draws a decimal number; digits points at the glyph of 0, step bytes per glyph.
void show_number(const unsigned char *digits, int step, int value, int gw, int gh, int x, int y, int dw, int dh,
                 uint32_t color);
