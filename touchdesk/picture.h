// A picture of touchdesk's screens as one record: the pixels bmp_load gives
// with their size, loaded once at start and kept. A picture may instead be
// checked at start (with bmp_load's lines) and read and decoded when first
// needed: one that no screen shows at start then costs the start none of its
// pixels, and the desktop's background goes straight from its file onto the
// first frame. Its file is read again then, as it is by that time.
#pragma once

#include <cstdint>

#include "device.h"

struct Picture {
    uint32_t *pixels = nullptr;  // null when the file did not load, or while pending
    int w = 0;
    int h = 0;
    BmpPending *pending = nullptr;  // checked, not yet decoded
    bool shown = false;  // drawn once already
};

// Loads path with bmp_load, which reports a file that does not load.
inline Picture picture_load(const char *path)
{
    Picture p;
    p.pixels = bmp_load(path, &p.w, &p.h);
    return p;
}

// The same checks and lines as picture_load; the pixels come with the first
// picture_pixels.
inline Picture picture_load_deferred(const char *path)
{
    Picture p;
    p.pending = bmp_load_deferred(path, &p.w, &p.h);
    return p;
}

// The picture's pixels, decoded now if still pending; null when it did not load.
inline const uint32_t *picture_pixels(Picture &p)
{
    if (p.pending != nullptr) {
        p.pixels = bmp_finish_load(p.pending, &p.w, &p.h);
        p.pending = nullptr;
    }
    return p.pixels;
}

// Draws the picture centred, as bmp_display does; false when it did not load.
// A pending picture's first draw decodes it straight onto the screen, and its
// second decodes it into its pixels for that draw and the ones after; either
// is false when the file no longer loads by then.
inline bool picture_display(Picture &p)
{
    if (p.pending != nullptr && !p.shown) {
        p.shown = true;
        return bmp_display_pending(p.pending, &p.w, &p.h);
    }
    const uint32_t *pixels = picture_pixels(p);
    if (pixels != nullptr)
        bmp_display(pixels, p.w, p.h);
    return pixels != nullptr;
}
