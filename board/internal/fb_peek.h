// The framebuffer's state as white-box tests, benchmarks and fuzz targets see
// it, and a stand-in display in plain memory for them (not part of the
// library's interface; no drawing code includes this: it draws through
// fb_surface.h).
#pragma once

#include <cstddef>
#include <cstdint>

// A copy of the display's state at the time of asking.
struct FbState {
    int fd;  // fb_fd: the handle of /dev/fb0, -1 when not open
    // The geometry as the driver last reported it.
    int w;  // fb_w
    int h;  // fb_h
    int line;  // fb_line
    int size;  // fb_size
    uint32_t *map;  // fb_map: null when nothing is mapped
    size_t map_len;  // bytes mapped at map
    // What drawing may touch: the visible rectangle cut down to the mapping.
    int clip_w;
    int clip_h;
};
FbState fb_state();

// Makes len bytes at map the display, as though a driver had reported a
// w x h screen of line-byte rows and its memory had been mapped there; a null
// map forgets it again (nothing mapped, 0 x 0). No device is opened.
void fb_use_memory(uint32_t *map, size_t len, int w, int h, int line);

// The same for a display of any layout, whose surface is turned clockwise by
// rotation degrees on it: the surface is then one in memory, put on map at
// the end of each drawing call.
struct FbLayout;
void fb_use_display_memory(unsigned char *map, size_t len, int w, int h, int line, const FbLayout &layout,
                           int rotation);
