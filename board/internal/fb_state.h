// Framebuffer state shared by the files of the device module (not part of the
// library's interface). The picture routines copy rows straight into fb_map.
#pragma once

#include <cstddef>
#include <cstdint>

// Geometry as the driver last reported it.
extern int fb_fd;
extern int fb_w;
extern int fb_h;
extern int fb_line;
extern int fb_size;
extern uint32_t *fb_map;

// What drawing may touch: the visible rectangle cut down to the mapping, so a
// driver that reports a short line_length or smem_len can never make a write
// land outside it. Equal to fb_w x fb_h for any sane geometry; 0 x 0 while
// nothing is mapped.
extern int fb_clip_w;
extern int fb_clip_h;
// Bytes actually mapped at fb_map (0 when nothing is mapped).
extern size_t fb_map_len;
