// Pixels and screenshots of the simulated framebuffer.
#include "model/screen.h"

#include "interposer.h"

#include <fcntl.h>
#ifdef BOARDSIM_HAVE_PNG
#include <png.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "interposer.h"
#include "model/sim_root.h"

namespace boardsim {
namespace {

// Reads whitespace-separated unsigned numbers from a small file of the root.
template <size_t N>
bool read_numbers(const std::string &path, unsigned (&out)[N])
{
    std::ifstream in(path);
    // Stops at the first number that cannot be read, as with a missing file. Numbers read before
    // it are already stored in out, so a caller must not rely on out after false.
    for (unsigned &v : out)
        if (!(in >> v))
            return false;
    return true;
}

// A colour of length bits widened to 8, its high bits repeated below them
// (5-bit 31 is 255, 0 is 0).
uint32_t widened(uint32_t c, unsigned length)
{
    // Without this the loop below would never end, as its shift would not change.
    if (length == 0)
        return 0;
    uint32_t wide = 0;
    // Each turn places a copy length bits lower. For 5-bit 16 the shifts are 3 and -2: 128 | 4 =
    // 132. A length above 8 starts with a negative shift and keeps only the top 8 bits.
    for (int shift = 8 - static_cast<int>(length); shift > -static_cast<int>(length); shift -= static_cast<int>(length))
        wide |= shift >= 0 ? c << shift : c >> -shift;
    return wide & 0xFFu;
}

}  // namespace

Screen::Screen(const std::string &root) : root_(root)
{ }

Screen::~Screen()
{
    if (map_ != nullptr)
        munmap(map_, map_len_);
}

Screen::View Screen::view() const
{
    namespace fs = std::filesystem;
    // The geometry file decides: the card is used only when that file is absent, even if both
    // devices exist.
    if (!fs::exists(root_ + BOARDSIM_FB_GEOM) && fs::exists(root_ + BOARDSIM_DRM)) {
        const DrmShownPlace place = drm_shown_place(root_);
        // The pan stays 0 because the buffer's offset in the card's file, set as base below,
        // already leads to the shown page. The pixel layout keeps View's defaults, 32 bits with 8
        // for each colour.
        View card{place.width, place.height, place.pitch, 0, 0};
        card.file = BOARDSIM_DRM;
        card.base = place.offset;
        return card;
    }
    std::ifstream in(root_ + BOARDSIM_FB_GEOM);
    std::string text;
    std::getline(in, text);
    const std::optional<FbGeometry> g = parse_fb_geometry(text);
    if (!g)
        throw std::runtime_error("no framebuffer geometry under " + root_);
    unsigned pan[3] = {};
    // A read that fails halfway may have filled the first number, so both offsets go back to 0,
    // the unpanned page.
    if (!read_numbers(root_ + BOARDSIM_FB_PAN, pan))
        pan[0] = pan[1] = 0;
    const FbFormat &f = g->format;
    // Positional, so the order must follow View's fields. file and base are left at their
    // defaults, the start of the framebuffer file.
    return {g->xres, g->yres, g->line_length, pan[0],       pan[1],         f.bits_per_pixel, g->pixel_bytes(),
            f.red,   f.green, f.blue,         f.red_bits(), f.green_bits(), f.blue_bits()};
}

unsigned Screen::width() const
{
    return view().xres;
}

unsigned Screen::height() const
{
    return view().yres;
}

// The fb file only grows (a new geometry may enlarge it), so the mapping is
// remade when a read would pass its end.
const uint8_t *Screen::map_at_least(const std::string &file, size_t length)
{
    // The file name is compared as well, since the page can move between the framebuffer and the
    // card while one mapping is kept.
    if (map_ != nullptr && length <= map_len_ && file == mapped_file_)
        return static_cast<const uint8_t *>(map_);
    const std::string path = root_ + file;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    struct stat st { };
    fstat(fd, &st);
    const size_t size = static_cast<size_t>(st.st_size);
    // The size is checked first because reading a mapping beyond the end of its file raises
    // SIGBUS. The whole file is mapped, not just length, so later pixels can reuse it. The mapping
    // outlives the descriptor closed next.
    void *m = size >= length && size > 0 ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (m == MAP_FAILED)
        throw std::out_of_range("framebuffer file shorter than the visible page");
    // The old mapping goes only once the new one exists, so a throw above leaves the object
    // usable. Pointers returned earlier are invalid from here on.
    if (map_ != nullptr)
        munmap(map_, map_len_);
    map_ = m;
    map_len_ = size;
    mapped_file_ = file;
    return static_cast<const uint8_t *>(map_);
}

uint32_t Screen::pixel(int x, int y)
{
    // The view is read afresh for each call, so a pan, flip or new geometry counts from the next
    // pixel on.
    return word_at(view(), x, y);
}

uint32_t Screen::word_at(const View &v, int x, int y)
{
    // Negative values are tested before the casts, which would turn them into huge unsigned
    // numbers.
    if (x < 0 || y < 0 || static_cast<unsigned>(x) >= v.xres || static_cast<unsigned>(y) >= v.yres)
        throw std::out_of_range("pixel off the screen");
    const size_t bytes = v.bytes;
    // With 1600 bytes a line, 2 bytes a pixel and a yoff of 480, pixel (3, 2) lies at 482 * 1600 +
    // 3 * 2 = 771206. Line is the full row length, which may exceed the visible width.
    const size_t at = static_cast<size_t>(v.base) + (static_cast<size_t>(v.yoff) + static_cast<size_t>(y)) * v.line +
                      (static_cast<size_t>(v.xoff) + static_cast<size_t>(x)) * bytes;
    const uint8_t *base = map_at_least(v.file, at + bytes);
    uint32_t word = 0;
    // Copies just the pixel's own bytes, at any alignment; the rest of the word stays 0.
    std::memcpy(&word, base + at, bytes);
    // This layout already is 0xRRGGBB, so the word goes out whole with its top byte, which callers
    // mask when they compare colours.
    if (v.bits == 32 && v.red == 16 && v.green == 8 && v.blue == 0)
        return word;
    const auto colour = [&](unsigned offset, unsigned length) {
        return widened((word >> offset) & ((1u << length) - 1u), length);
    };
    // In 5-6-5 with red at offset 11, the word 0xF800 has red 31, widened to 255, and gives
    // 0xFF0000.
    return colour(v.red, v.red_length) << 16 | colour(v.green, v.green_length) << 8 | colour(v.blue, v.blue_length);
}

uint32_t Screen::shown(uint32_t rgb) const
{
    const View v = view();
    // A colour longer than 8 bits keeps all 8 of the word's.
    const auto colour = [&](int shift, unsigned length) {
        // On a 5-bit colour 0x80 is cut to 16 and widened to 0x84, the same value pixel() reads
        // back. Comparing with the plain 0x80 would never match.
        const unsigned kept = std::min(length, 8u);
        return widened((rgb >> shift & 0xFFu) >> (8 - kept), kept) << shift;
    };
    return colour(16, v.red_length) | colour(8, v.green_length) | colour(0, v.blue_length);
}

bool Screen::wait_pixel(int x, int y, uint32_t rgb, Millis timeout)
{
    // Worked out once, before the wait, in the layout the display has at that moment.
    const uint32_t want = shown(rgb & 0xFFFFFF);
    return wait_for([&] { return (pixel(x, y) & 0xFFFFFF) == want; }, timeout);
}

std::vector<uint32_t> Screen::page()
{
    return page_of(view());
}

std::vector<uint32_t> Screen::page_of(const View &v)
{
    // All pixels use the one view passed in, so a pan during the loop cannot mix rows of two
    // pages.
    std::vector<uint32_t> words(static_cast<size_t>(v.xres) * v.yres);
    for (unsigned y = 0; y < v.yres; ++y)
        for (unsigned x = 0; x < v.xres; ++x)
            words[static_cast<size_t>(y) * v.xres + x] = word_at(v, static_cast<int>(x), static_cast<int>(y));
    return words;
}

void Screen::screenshot(const std::string &path)
{
    // Taken once for both the words and the picture's size. Calling page() here would read a
    // second view, which might differ in size.
    const View v = view();
    const std::vector<uint32_t> words = page_of(v);
    std::vector<uint8_t> rows(words.size() * 3);
    for (unsigned y = 0; y < v.yres; ++y)
        for (unsigned x = 0; x < v.xres; ++x) {
            const uint32_t c = words[static_cast<size_t>(y) * v.xres + x];
            uint8_t *p = &rows[(static_cast<size_t>(y) * v.xres + x) * 3];
            // PNG wants the bytes in the order red, green, blue; the word's top byte is left out.
            p[0] = static_cast<uint8_t>(c >> 16);
            p[1] = static_cast<uint8_t>(c >> 8);
            p[2] = static_cast<uint8_t>(c);
        }
    write_rgb_png(path, v.xres, v.yres, rows);
}

void write_rgb_png(const std::string &path, [[maybe_unused]] unsigned width, [[maybe_unused]] unsigned height,
                   [[maybe_unused]] const std::vector<uint8_t> &rgb)
{
#ifndef BOARDSIM_HAVE_PNG
    throw std::runtime_error("this simulator was built without libpng: no screenshot " + path);
#else
    // The file is closed on every way out, including the throws below.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file)
        throw std::system_error(errno, std::generic_category(), "open " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, which then returns nonzero. A null
    // info is tested first, as it also covers a null png, which png_jmpbuf must not get.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("cannot write PNG " + path);
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // With no interlacing each row is passed once, from the top. rgb must hold width * height * 3
    // bytes, as nothing here checks its size.
    for (unsigned y = 0; y < height; ++y)
        png_write_row(png, &rgb[static_cast<size_t>(y) * width * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
#endif
}

}  // namespace boardsim
