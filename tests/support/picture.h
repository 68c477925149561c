// A picture file decoded by the board library, to compare the screen against.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "device.h"
#include "files.h"

// The decoded pixels of a BMP file; at() gives 0xDEADBE when it did not decode.
struct Picture {
    explicit Picture(const std::filesystem::path &path)
    {
        const std::string data = read_file(path);
        pixels.reset(
            bmp_decode(reinterpret_cast<const unsigned char *>(data.data()), data.size(), &w, &h, nullptr, nullptr));
    }
    uint32_t at(int x, int y) const { return pixels ? pixels.get()[y * w + x] & 0xFFFFFF : 0xDEADBE; }

    std::unique_ptr<uint32_t, decltype(&free)> pixels{nullptr, &free};
    int w = 0, h = 0;
};
