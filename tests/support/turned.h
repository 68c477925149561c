// Where a pixel of the drawn screen lands on a display turned clockwise, for
// tests that check the library's turned puts against their own reference.
#pragma once

#include <utility>

// The display's (x, y) of the screen's pixel (x, y), the screen w x h,
// turned by rotation degrees (0, 90, 180 or 270): at 90 the screen's top row
// is the display's right-hand column.
inline std::pair<int, int> turned_position(int rotation, int w, int h, int x, int y)
{
    switch (rotation) {
    case 90:
        return {h - 1 - y, x};
    case 180:
        return {w - 1 - x, h - 1 - y};
    case 270:
        return {y, w - 1 - x};
    default:
        return {x, y};
    }
}
