// 8-bit RGB pictures in PNG files, for the screens a scenario compares: a
// small reader of its own (the board's cross build has neither libpng nor
// zlib), and a writer that goes through libpng where the build has it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <ostream>
#include <vector>

namespace boardsim {

// A picture as 0xRRGGBB words, row by row from the top.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> rgb;

    uint32_t at(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x]; }
    bool operator==(const Picture &) const = default;
};

// How a test failure shows a picture: its size and its first pixels.
inline void PrintTo(const Picture &p, std::ostream *os)
{
    *os << p.width << "x" << p.height << std::hex;
    for (size_t i = 0; i < p.rgb.size() && i < 16; ++i)
        *os << (i == 0 ? " " : ",") << "0x" << p.rgb[i];
    *os << (p.rgb.size() > 16 ? ",..." : "") << std::dec;
}

// Decodes a non-interlaced 8-bit RGB or RGBA PNG (alpha dropped); throws
// std::runtime_error naming what is wrong with the file.
Picture decode_png(const std::string &bytes);
Picture read_png(const std::filesystem::path &path);

// Writes the picture as an 8-bit RGB PNG, through libpng when the build has
// it, else with stored (uncompressed) deflate blocks; throws on failure.
void write_png(const std::filesystem::path &path, const Picture &picture);
// The same file without libpng, whatever the build has.
std::string encode_png_stored(const Picture &picture);

}  // namespace boardsim
