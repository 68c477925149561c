// How a display stores a pixel, and the converters from the 32-bit XRGB
// words the programs draw (not part of the library's interface). Every
// converter reads the one record, so a new layout is a new record, not new
// code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where one colour sits in a pixel: its lowest bit and how many bits it has.
struct FbChannel {
    int offset = 0;
    int length = 0;
    bool operator==(const FbChannel &) const = default;
};

// One display's pixel layout as its driver reports it.
struct FbLayout {
    int bits = 32;  // bits_per_pixel
    int bytes = 4;  // bytes a pixel takes in a line
    FbChannel red{16, 8}, green{8, 8}, blue{0, 8};
    bool palette = false;  // the driver's visual: colours through a table, or monochrome
    bool operator==(const FbLayout &) const = default;
};

// The layout the programs draw: red at 16, green at 8, blue at 0, 32 bits.
inline constexpr FbLayout kXrgb8888{};

// The layout of a mode: bits per pixel and the colours as the driver gives
// them; the bytes a pixel takes follow from line_length when that is a
// whole, different number of bytes per pixel that still holds the colours
// (a 24-bit depth kept in 32-bit words, say), else from the depth.
FbLayout fb_layout_of(int bits, int line_length, int xres, FbChannel red, FbChannel green, FbChannel blue,
                      bool palette);

// Whether the programs' words can be stored as they are: 32 bits with red
// at 16, green at 8 and blue at 0 (the colours' lengths are not asked).
bool fb_layout_is_ours(const FbLayout &layout);
// Why the layout cannot show the programs' colours, or null when it can.
const char *fb_layout_unshowable(const FbLayout &layout);
// A short name: "XRGB8888", "RGB565", "BGR888", ... or bits and offsets.
std::string fb_layout_name(const FbLayout &layout);

// One 32-bit XRGB word in the layout: each colour cut to its length (its
// high bits kept), unused bits 0.
uint32_t fb_layout_pack(const FbLayout &layout, uint32_t xrgb);
// And back: each colour widened to 8 bits by repeating its high bits.
uint32_t fb_layout_unpack(const FbLayout &layout, uint32_t pixel);

// A rectangle of the drawn surface.
struct FbRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
};

// The drawn surface: w x h words, row y at words + y * stride.
struct FbSource {
    const uint32_t *words;
    size_t stride;
    int w, h;
};

// The display's memory: its first visible row at pixels, line bytes apart.
struct FbTarget {
    unsigned char *pixels;
    size_t line;
    FbLayout layout;
};

// Puts the rectangle of the surface on the display in its layout, turned
// clockwise by rotation degrees (0, 90, 180 or 270): the surface's top row
// lands on the display's right-hand column at 90, bottom row at 180, left
// column at 270. The display must be the surface's size, turned.
void fb_layout_put(const FbSource &src, const FbTarget &dst, int rotation, FbRect rect);

// Copies n words of a picture to the surface and puts them on the display
// row in the layout, in one pass: what a copy and a put of the row store.
using FbCopyPutRow = void (*)(const FbLayout &layout, const uint32_t *src, uint32_t *surface, unsigned char *display,
                              size_t n);
// The fastest such routine for the layout (the display not turned).
FbCopyPutRow fb_layout_copy_put(const FbLayout &layout);
