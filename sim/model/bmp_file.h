// One-colour BMP files for tests that need pictures on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// Writes a 24-bit bottom-up BMP of one colour (0xRRGGBB) at path, making its
// folders as needed; throws when the file cannot be written.
inline void write_bmp(const std::filesystem::path &path, int w, int h, uint32_t rgb)
{
    std::filesystem::create_directories(path.parent_path());
    const int row = (w * 3 + 3) / 4 * 4;
    const auto data_len = static_cast<uint32_t>(row * h);
    std::string file;
    const auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            file.push_back(static_cast<char>(v >> (8 * i)));
    };
    put('B' | 'M' << 8, 2);
    put(54 + data_len, 4);
    put(0, 4);
    put(54, 4);  // pixel data offset
    put(40, 4);  // info header size
    put(static_cast<uint32_t>(w), 4);
    put(static_cast<uint32_t>(h), 4);  // positive: bottom-up
    put(1, 2);
    put(24, 2);
    put(0, 4);  // no compression
    put(data_len, 4);
    put(2835, 4);  // 72 dpi both ways
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            put(rgb & 0xFFFFFF, 3);
        put(0, row - w * 3);
    }
    std::ofstream out(path, std::ios::binary);
    out << file;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}
