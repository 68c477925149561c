// Shared pieces of the test programs' end-to-end tests: a temporary working
// directory, a pixel's colour and a swipe held for one reader.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "model/sim_board.h"
#include "temp_dir.h"

namespace trials {

namespace fs = std::filesystem;

// A fresh empty folder, removed with everything in it; a trial cannot run
// without one.
class WorkDir : public TempDir {
public:
    WorkDir() : TempDir("trials")
    {
        if (path().empty())
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
};

// The colour of a visible pixel, without the alpha byte.
inline uint32_t rgb_at(boardsim::SimBoard &board, int x, int y)
{
    return board.pixel(x, y) & 0xFFFFFF;
}

enum class Dir { left, right, up, down };

// A swipe for the chosen reader, off both programs' buttons and off the
// album's corner: along row 100 or down column 400. It is handed over only
// once the earlier touches are read to their end: a reader still inside one
// would take the swipe into that call, return at the earlier lift and leave
// the swipe to the other reader.
inline void swipe(boardsim::SimBoard &board, Dir dir, boardsim::Reader reader)
{
    EXPECT_TRUE(board.wait_touch_read()) << "the earlier touches were never read to their end";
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
