// The face between the drawn surface (fb.cpp) and the device that shows it
// (not part of the library's interface). A back end opens its device,
// settles a mode and maps the display's memory; the surface either is that
// memory (32-bit XRGB, not turned) or is put on it rectangle by rectangle.
// The framebuffer device is one back end; another device (a DRM card, say)
// stands behind the same record.
#pragma once

#include <cstddef>

#include "fb_layout.h"

// The display's memory as a back end has mapped it.
struct DisplayMemory {
    unsigned char *map = nullptr;  // the first visible row
    size_t map_len = 0;  // bytes mapped at map
    int xres = 0, yres = 0;  // visible pixels
    int line = 0;  // bytes from one row to the next
    int size = 0;  // bytes of memory the device reports
    FbLayout layout;
};

struct DisplayBackend {
    const char *kind;  // what boardcheck and the messages call it
    // Opens the device and fills `shown`; returns -1 after saying why,
    // prefixed by who.
    int (*open)(const char *who, DisplayMemory *shown);
    // After another program had the display: its mode read again (it may
    // have changed) and the display taken back. False when it cannot show
    // the surface now (said on standard error, prefixed by who).
    bool (*retake)(const char *who, DisplayMemory *shown);
    // Before another program takes the display; nothing is put until retake.
    void (*release)();
    // The rectangle of the display's memory (display pixels) just written
    // is to be shown; a device that scans its memory needs nothing.
    void (*show)(FbRect written);
    // Unmaps and closes; returns close's result, or -1 when none was open.
    int (*close)();
    // Darkens the display (dark) or lights it again, for a board without a
    // backlight of its own in sysfs; false when the device will not.
    bool (*blank)(bool dark);
};

// The open back end's blank: false when it has none or it failed.
bool fb_blank_display(bool dark);

// The framebuffer device, /dev/fb0.
extern const DisplayBackend kFramebufferBackend;
