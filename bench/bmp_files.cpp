// Pictures for the benchmarks, laid out as an encoder writes them: file header,
// info header (with colour masks, colour space and intent for 32 bits), then
// bottom-up rows padded to four bytes.
#include "bmp_files.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace {

// Builds uncompressed BMP files in memory and saves them to disk. make_bmp allocates the whole
// file at once, stores the header fields through put and then fills the rows with a gradient mixed
// with noise. The noise starts from a fixed seed, so the same size and depth give the same bytes
// on every run.
constexpr uint32_t kInfo24 = 40;
constexpr uint32_t kInfo32 = 124;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kSrgb = 0x73524742;  // "BGRs" as stored
constexpr uint32_t kIntentPerceptual = 4;

// Stores the low byte first whatever the host's byte order; the caller makes sure that at + bytes
// lies within f.
void put(std::vector<unsigned char> &f, size_t at, uint32_t v, int bytes = 4)
{
    for (int i = 0; i < bytes; ++i)
        f[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::vector<unsigned char> make_bmp(int w, int h, int bits)
{
    const uint32_t info = bits == 32 ? kInfo32 : kInfo24;
    const size_t head = 14 + info;
    // Rounds a row up to whole 32-bit words: 5 pixels of 24 bits take 15 bytes and get a stride of
    // 16.
    const size_t stride = (size_t(w) * bits + 31) / 32 * 4;
    // The zero fill supplies the row padding and each header field not set below, such as the
    // compression field of a 24-bit file.
    std::vector<unsigned char> f(head + stride * size_t(h), 0);
    f[0] = 'B';
    f[1] = 'M';
    put(f, 2, uint32_t(f.size()));
    put(f, 10, uint32_t(head));
    put(f, 14, info);
    put(f, 18, uint32_t(w));
    put(f, 22, uint32_t(h));
    put(f, 26, 1, 2);
    put(f, 28, uint32_t(bits), 2);
    put(f, 34, uint32_t(stride * size_t(h)));
    put(f, 38, 2835);
    put(f, 42, 2835);
    if (bits == 32) {
        put(f, 30, kBiBitfields);
        put(f, 54, 0x00FF0000);
        put(f, 58, 0x0000FF00);
        put(f, 62, 0x000000FF);
        put(f, 66, 0xFF000000);
        put(f, 70, kSrgb);
        put(f, 122, kIntentPerceptual);
    }
    uint32_t noise = 0x12345678;
    for (int r = 0; r < h; ++r) {
        unsigned char *p = f.data() + head + stride * size_t(r);
        for (int c = 0; c < w; ++c) {
            noise = noise * 1664525u + 1013904223u;
            // n is 0 to 15. XOR with it keeps the first two channels within a byte, and the third
            // stays below 142. The w > 1 and h > 1 tests avoid dividing by zero.
            const unsigned n = noise >> 28;
            *p++ = static_cast<unsigned char>((c * 255) / (w > 1 ? w - 1 : 1) ^ n);
            *p++ = static_cast<unsigned char>((r * 255) / (h > 1 ? h - 1 : 1) ^ n);
            *p++ = static_cast<unsigned char>(((c + r) * 127) / (w + h) + n);
            // noise >> 25 is 0 to 127, so alpha runs from 128 to 255.
            if (bits == 32)
                *p++ = static_cast<unsigned char>(0x80 | (noise >> 25));
        }
    }
    return f;
}

void write_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}
