// A fresh simulated board with the framebuffer open for each test, and ways to
// read the visible pixels back through the mapping.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "device.h"
#include "fb_peek.h"
#include "model/sim_root.h"

struct Board {
    explicit Board(const boardsim::FbGeometry &geometry = {}) : root(geometry)
    {
        root.export_env();
        opened = fb_open() == 0;
    }
    ~Board() { fb_close(); }
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    boardsim::SimRoot root;
    bool opened = false;
};

using Points = std::set<std::pair<int, int>>;

inline uint32_t pixel(int x, int y)
{
    const FbState fb = fb_state();
    return fb.map[size_t(y) * size_t(fb.line) / 4 + size_t(x)];
}

// Every visible position holding the given word.
inline Points points_of(uint32_t color)
{
    Points out;
    const FbState fb = fb_state();
    for (int y = 0; y < fb.h; ++y)
        for (int x = 0; x < fb.w; ++x)
            if (pixel(x, y) == color)
                out.emplace(x, y);
    return out;
}

// Every visible position that is not black.
inline Points painted()
{
    Points out;
    const FbState fb = fb_state();
    for (int y = 0; y < fb.h; ++y)
        for (int x = 0; x < fb.w; ++x)
            if (pixel(x, y) != 0)
                out.emplace(x, y);
    return out;
}

// What fn paints on a cleared screen.
template <typename Fn>
Points painted_by(Fn fn)
{
    fb_clear();
    fn();
    Points out = painted();
    fb_clear();
    return out;
}

class Screen : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(board_.opened); }
    Board board_;
};
