// The visible page of the simulated framebuffer, read through a shared
// mapping of the fb file: every pixel the program writes shows here at once.
// On a board with no framebuffer and a DRM card, the page is the dumb buffer
// the card shows (the last set or flipped to, by the card's records).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "interposer.h"
#include "model/wait.h"

namespace boardsim {

class Screen {
public:
    explicit Screen(const std::string &root);
    ~Screen();
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    // Visible size from the geometry file.
    unsigned width() const;
    unsigned height() const;
    // The full word of the visible pixel (x, y) under the current pan offset;
    // the low 24 bits are the colour. A display of another layout is read in
    // it and given as 0xRRGGBB, each colour widened to 8 bits. Throws std::out_of_range off the screen.
    uint32_t pixel(int x, int y);
    // rgb as the display shows it: each colour cut to the layout's length
    // and widened again as pixel() widens it (rgb itself on 8-bit colours).
    uint32_t shown(uint32_t rgb) const;
    // Waits until the low 24 bits of the pixel equal rgb as shown.
    bool wait_pixel(int x, int y, uint32_t rgb, Millis timeout);
    // The visible page's full words, row by row from the top (width × height).
    std::vector<uint32_t> page();
    // Writes the visible page as an 8-bit RGB PNG; throws on failure.
    void screenshot(const std::string &path);

private:
    // The page and the pixel layout of dev/fb0.geom: bits per pixel, the
    // colours' offsets and lengths (5-6-5 at 16 bits, 8 each above, unless
    // given, as the interposer answers them) and the bytes a pixel takes.
    struct View {
        unsigned xres, yres, line, xoff, yoff;
        unsigned bits = 32, bytes = 4;
        unsigned red = 16, green = 8, blue = 0;
        unsigned red_length = 8, green_length = 8, blue_length = 8;
        // The file that holds the page, and where its first row starts.
        std::string file = BOARDSIM_FB;
        unsigned long long base = 0;
    };
    View view() const;
    uint32_t word_at(const View &v, int x, int y);
    std::vector<uint32_t> page_of(const View &v);
    const uint8_t *map_at_least(const std::string &file, size_t length);

    std::string root_;
    std::string mapped_file_;
    void *map_ = nullptr;
    size_t map_len_ = 0;
};

// Writes rows of 8-bit RGB (width * height * 3 bytes) as a PNG; throws on
// failure or in a build without libpng.
void write_rgb_png(const std::string &path, unsigned width, unsigned height, const std::vector<uint8_t> &rgb);

}  // namespace boardsim
