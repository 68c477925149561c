// What every board of the scenario interface shares: a still picture through
// its screenshot.
#include "model/scenario_board.h"

#include <algorithm>

#include "model/scratch_dir.h"

namespace boardsim {

std::optional<Picture> ScenarioBoard::still_screen(const std::vector<Probe> &probes, Millis)
{
    const ScratchDir dir("boardsim-screen");
    const auto path = dir.path() / "screen.png";
    screenshot(path.string());
    Picture pic = read_png(path);
    if (!std::all_of(probes.begin(), probes.end(), [&](const Probe &p) { return holds(pic, p); }))
        return std::nullopt;
    return pic;
}

}  // namespace boardsim
