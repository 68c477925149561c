// The face between the drawn surface (fb.cpp) and the device that shows it
// (not part of the library's interface). A back end opens its device,
// settles a mode and maps the display's memory; the surface either is that
// memory (32-bit XRGB, not turned) or is put on it rectangle by rectangle.
// The framebuffer device is one back end, a DRM card another; a later one
// (a blanking hook, say) is one more function in the record, which each back
// end fills.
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
    // The device shows its memory as it is written (a framebuffer); false:
    // the memory is the back end's own, and each written rectangle is put on
    // the device through show.
    bool scanned = true;
};

// What open returns, saying nothing, when no device is at the path (ENOENT):
// the caller says it, or tries another device.
inline constexpr int kDisplayAbsent = -2;

struct DisplayBackend {
    const char *kind;  // what boardcheck and the messages call it
    // Opens the device at path and fills `shown`; returns 0, -1 after saying
    // why (prefixed by who), or kDisplayAbsent.
    int (*open)(const char *who, const char *path, DisplayMemory *shown);
    // After another program had the display: its mode read again (it may
    // have changed) and the display taken back. False when it cannot show
    // the surface now (said on standard error, prefixed by who).
    bool (*retake)(const char *who, DisplayMemory *shown);
    // Before another program takes the display (a DRM card's master is
    // dropped); nothing is put until retake.
    void (*release)();
    // The rectangle of the display's memory (display pixels) just written
    // is to be shown; a device that scans its memory needs nothing.
    void (*show)(FbRect written);
    // Unmaps and closes; returns close's result, or -1 when none was open.
    int (*close)();
};

// The framebuffer device, /dev/fb0 (fb.cpp).
extern const DisplayBackend kFramebufferBackend;
// A DRM card, /dev/dri/card0 (drm_backend.cpp): the screen kept in memory at
// the mode's size, each written rectangle put on the card's buffers.
extern const DisplayBackend kDrmBackend;
