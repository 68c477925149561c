// The row routine sets this CPU can run, each once, for tests that force
// every version through the selection function's argument.
#pragma once

#include <algorithm>
#include <vector>

#include "pixel_rows.h"

inline std::vector<const PixelRows *> runnable_row_sets()
{
    std::vector<const PixelRows *> sets;
    for (unsigned units : {0u, kCpuSsse3, kCpuNeon}) {
        if ((cpu_vector_units() & units) != units)
            continue;
        const PixelRows *set = &pixel_rows_for(units);
        if (std::find(sets.begin(), sets.end(), set) == sets.end())
            sets.push_back(set);
    }
    return sets;
}
