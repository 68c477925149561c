// A picture of touchdesk's screens as one record: the pixels bmp_load gives
// with their size, loaded once at start and kept. A picture that no screen
// shows at start is checked at start (with bmp_load's lines) and decoded when
// first drawn, so the start touches none of its pages.
#pragma once

#include <cstdint>

#include "device.h"

struct Picture {
    uint32_t *pixels = nullptr;  // null when the file did not load, or while pending
    int w = 0;
    int h = 0;
    BmpPending *pending = nullptr;  // checked, not yet decoded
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
        p.pixels = bmp_finish_load(p.pending);
        p.pending = nullptr;
    }
    return p.pixels;
}
