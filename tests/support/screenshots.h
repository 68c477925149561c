// Whether this simulator takes screenshots: expect-still compares two, and
// they need libpng, which the cross build goes without.
#pragma once

#include <stdexcept>

#include "model/screen.h"
#include "temp_dir.h"

inline bool screenshots_work()
{
    TempDir dir("screenshot-probe");
    try {
        boardsim::write_rgb_png((dir.path() / "probe.png").string(), 1, 1, {0, 0, 0});
        return true;
    } catch (const std::runtime_error &) {
        return false;
    }
}
