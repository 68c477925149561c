// How long the robustness checks run: the bounded count by default (CI), the
// full count when ROBUSTNESS_FULL=1 is set in the environment.
#pragma once

#include <cstdlib>
#include <cstring>

inline int robustness_scale(int bounded, int full)
{
    const char *v = std::getenv("ROBUSTNESS_FULL");
    return v && std::strcmp(v, "1") == 0 ? full : bounded;
}
