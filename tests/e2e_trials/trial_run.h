// Shared pieces of the test programs' end-to-end tests: a temporary working
// directory, pictures written into it, and the touch hand-off waits.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "model/sim_board.h"

namespace trials {

namespace fs = std::filesystem;

// A fresh empty folder, removed with everything in it.
class WorkDir {
public:
    WorkDir()
    {
        std::string tmpl = (fs::temp_directory_path() / "trials-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = tmpl;
    }
    ~WorkDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;

    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// A 24-bit bottom-up BMP of one colour at dir/rel (folders made as needed).
inline void write_bmp(const fs::path &dir, const std::string &rel, int w, int h, uint32_t rgb)
{
    const fs::path path = dir / rel;
    fs::create_directories(path.parent_path());
    const int row = (w * 3 + 3) / 4 * 4;
    const uint32_t data_len = static_cast<uint32_t>(row * h);
    std::vector<uint8_t> file;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put('B' | 'M' << 8, 2);
    put(54 + data_len, 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    put(static_cast<uint32_t>(w), 4);
    put(static_cast<uint32_t>(h), 4);
    put(1, 2);
    put(24, 2);
    put(0, 4);
    put(data_len, 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            put(rgb & 0xFFFFFF, 3);
        put(0, row - w * 3);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The colour of a visible pixel, without the alpha byte.
inline uint32_t rgb_at(boardsim::SimBoard &board, int x, int y)
{
    return board.pixel(x, y) & 0xFFFFFF;
}

// Waits until the held batch has been taken by its reader.
inline bool taken(boardsim::SimBoard &board)
{
    return boardsim::wait_for([&] { return !board.handoff_pending(); }, boardsim::Millis(5000));
}

enum class Dir { left, right, up, down };

// A swipe for the chosen reader, off both programs' buttons and off the
// album's corner: along row 100 or down column 400.
inline void swipe(boardsim::SimBoard &board, Dir dir, boardsim::Reader reader)
{
    board.hold(reader);
    switch (dir) {
    case Dir::left:
        board.swipe(600, 100, 200, 100);
        break;
    case Dir::right:
        board.swipe(200, 100, 600, 100);
        break;
    case Dir::up:
        board.swipe(400, 450, 400, 50);
        break;
    case Dir::down:
        board.swipe(400, 50, 400, 450);
        break;
    }
}

}  // namespace trials
