// The PNG reader the golden tests use: libpng's own files at every row
// filter and compression level read back pixel for pixel, the stored writer
// round-trips, every committed golden reads, and broken files are refused.
#include <gtest/gtest.h>

#ifdef GOLDEN_HAVE_PNG
#include <png.h>
#endif

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "files.h"
#include "model/png_file.h"

namespace {

namespace fs = std::filesystem;
using boardsim::Picture;

// Noise in one corner, a gradient, flat runs: every filter and match kind.
Picture sample(int w, int h)
{
    // The fill value never survives: the loops below write every pixel. The cast widens the
    // product before it is multiplied.
    Picture p{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h)};
    // A fixed seed makes equal sizes give equal pictures on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // This flat colour stays only in the upper half, right of the noise. For 3x2, pixel
            // (0, 0) is noise, (1, 0) and (2, 0) are flat, and (2, 1) is 0xAA7F03: 2 * 255 / 3 =
            // 170, 1 * 255 / 2 = 127, 2 + 1 = 3. A 1x1 picture has h / 2 = 0, so its one pixel
            // comes from the gradient.
            uint32_t c = 0x203040;
            if (x < w / 3 && y < h / 2)
                c = rng() & 0xFFFFFF;
            else if (y >= h / 2)
                c = static_cast<uint32_t>((x * 255 / w) << 16 | (y * 255 / h) << 8 | ((x + y) & 0xFF));
            p.rgb[static_cast<size_t>(y) * w + x] = c;
        }
    return p;
}

TEST(GoldenPng, StoredFilesRoundTrip)
{
    // 800x480 needs over 1.1 million bytes of RGB, far more than the 65,535 that one stored
    // deflate block can hold.
    for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {800, 480}, {200, 400}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Picture p = sample(w, h);
        EXPECT_EQ(boardsim::decode_png(boardsim::encode_png_stored(p)), p);
    }
}

TEST(GoldenPng, BrokenFilesAreRefused)
{
    const std::string good = boardsim::encode_png_stored(sample(40, 30));
    // Each call edits a fresh copy, so a case differs from the good file in one byte only.
    const auto with = [&](size_t at, char byte) {
        std::string s = good;
        s[at] = byte;
        return s;
    };
    // The offsets follow the PNG layout: 8 signature bytes, then the header chunk with its width
    // at 16, height at 20, bit depth at 24 and interlace method at 28. A cut at 20 therefore falls
    // between width and height. The end chunk is the last 12 bytes: length, type and checksum,
    // with no data. The XOR with 1 guarantees a changed byte whatever was there.
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"signature", with(1, 'X')},
        {"cut in the header", good.substr(0, 20)},
        {"cut in the data", good.substr(0, good.size() / 2)},
        {"no end chunk", good.substr(0, good.size() - 12)},
        {"chunk checksum", with(good.size() / 2, static_cast<char>(good[good.size() / 2] ^ 1))},
        {"bit depth", with(24, 16)},
        {"interlaced", with(28, 1)},
    };
    for (const auto &c : cases)
        EXPECT_THROW(boardsim::decode_png(c.bytes), std::runtime_error) << c.what;
}

#ifdef GOLDEN_HAVE_PNG
// An RGB or RGBA file made by libpng with the given filters and level.
std::string libpng_file(const Picture &p, int filters, int level, bool alpha)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here with a non-zero value, so this has to be set
    // before the writing calls below.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed");
    }
    // The callback captures nothing, as a C function pointer requires; it finds the string through
    // the I/O pointer.
    png_set_write_fn(
        png, &out,
        [](png_structp s, png_bytep data, png_size_t n) {
            static_cast<std::string *>(png_get_io_ptr(s))->append(reinterpret_cast<const char *>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Filters and level must be set before the first row is written. With several filters allowed,
    // libpng picks one per row.
    png_set_filter(png, 0, filters);
    png_set_compression_level(png, level);
    png_write_info(png, info);
    const int channels = alpha ? 4 : 3;
    std::vector<uint8_t> row(static_cast<size_t>(p.width) * channels);
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const uint32_t c = p.at(x, y);
            uint8_t *px = &row[static_cast<size_t>(x) * channels];
            px[0] = static_cast<uint8_t>(c >> 16);
            px[1] = static_cast<uint8_t>(c >> 8);
            px[2] = static_cast<uint8_t>(c);
            // Alpha varies along the row and wraps at 256 (x = 37 gives 3). The picture compared
            // against has no alpha, so the reader must drop it without blending it into the
            // colours.
            if (alpha)
                px[3] = static_cast<uint8_t>(x * 7);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// What libpng itself reads from a file.
Picture libpng_read(const std::string &bytes)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw std::runtime_error(image.message);
    // This must come between the two read calls: the first sets the format from the file, and the
    // buffer size below depends on the one chosen here.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
        throw std::runtime_error(image.message);
    Picture p{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        p.rgb.push_back(uint32_t{rgb[i]} << 16 | uint32_t{rgb[i + 1]} << 8 | rgb[i + 2]);
    return p;
}

TEST(GoldenPng, ReadsWhatLibpngWrites)
{
    const Picture p = sample(123, 77);
    const struct {
        const char *name;
        int filters;
    } filters[] = {{"none", PNG_FILTER_NONE}, {"sub", PNG_FILTER_SUB},     {"up", PNG_FILTER_UP},
                   {"avg", PNG_FILTER_AVG},   {"paeth", PNG_FILTER_PAETH}, {"all", PNG_ALL_FILTERS}};
    for (const auto &f : filters)
        for (int level : {0, 1, 6, 9})
            for (bool alpha : {false, true}) {
                SCOPED_TRACE(std::string(f.name) + " level " + std::to_string(level) + (alpha ? " RGBA" : " RGB"));
                EXPECT_EQ(boardsim::decode_png(libpng_file(p, f.filters, level, alpha)), p);
            }
    // An independent reader catches a mistake that the project's writer and reader share, which a
    // round trip would miss.
    EXPECT_EQ(libpng_read(boardsim::encode_png_stored(p)), p) << "libpng reads the stored writer's file";
}
#endif

// The committed pictures are screens; in a build with libpng both readers agree.
TEST(GoldenPng, EveryGoldenReads)
{
    // Counting keeps a folder without any PNG from passing unnoticed.
    size_t count = 0;
    for (const auto &entry : fs::directory_iterator(GOLDEN_DIR)) {
        if (entry.path().extension() != ".png")
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++count;
        const Picture p = boardsim::read_png(entry.path());
        EXPECT_EQ(p.width, 800);
        EXPECT_EQ(p.height, 480);
#ifdef GOLDEN_HAVE_PNG
        EXPECT_EQ(libpng_read(read_file(entry.path())), p);
#endif
    }
    EXPECT_GT(count, 0u);
}

}  // namespace
