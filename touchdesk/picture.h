// A picture of touchdesk's screens as one record: the pixels bmp_load gives
// with their size, loaded once at start and kept.
#pragma once

#include <cstdint>

#include "device.h"

struct Picture {
    uint32_t *pixels = nullptr;  // null when the file did not load
    int w = 0;
    int h = 0;
};

// Loads path with bmp_load, which reports a file that does not load.
inline Picture picture_load(const char *path)
{
    Picture p;
    p.pixels = bmp_load(path, &p.w, &p.h);
    return p;
}
