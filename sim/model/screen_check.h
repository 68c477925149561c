// expect-screen's comparison: the board's screen against a picture, all of its
// pixels. A still picture is taken once the probes (the expect-pixel lines
// right above) hold in it, so a screen is never compared half drawn; on a
// mismatch the actual picture and a diff are written for a person to look at,
// and in update mode the picture is written instead of compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/png_file.h"
#include "model/wait.h"

namespace boardsim {

// A pixel that shows a drawing complete: (x, y) holds 0xRRGGBB.
struct Probe {
    int x, y;
    uint32_t rgb;
};

inline bool holds(const Picture &pic, const Probe &p)
{
    return p.x >= 0 && p.y >= 0 && p.x < pic.width && p.y < pic.height && pic.at(p.x, p.y) == p.rgb;
}

// Where expect-screen finds its pictures (a relative NAME is taken from
// there), where it leaves the actual picture and the diff of a mismatch, the
// stem of their names (the scenario's, say), and whether it writes the
// pictures instead of comparing.
struct ScreenOptions {
    std::filesystem::path pictures;
    std::filesystem::path out;
    std::string stem;
    bool update = false;
};

// The board's screen as a still picture; nullopt when a probe does not hold
// in it.
using StillPicture = std::function<std::optional<Picture>(const std::vector<Probe> &)>;

// The pixels that differ and their bounding box (inclusive).
struct Difference {
    size_t pixels = 0;
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};
Difference difference(const Picture &a, const Picture &b);
// The actual picture dimmed to a quarter, its changed pixels in magenta.
Picture diff_picture(const Picture &actual, const Picture &golden);

// Still pictures until one satisfies the probes and equals golden, within
// limit: nullopt when one did, else what to report, with the last picture
// that satisfied them (or the last one) and its diff written under out as
// STEM.actual.png and STEM.diff.png.
std::optional<std::string> mismatch(const StillPicture &still, Millis limit, const std::string &name,
                                    const Picture &golden, const std::vector<Probe> &probes,
                                    const std::filesystem::path &out, const std::string &stem);

// One expect-screen NAME on a board: compared, or in update mode written.
std::optional<std::string> check_screen(const StillPicture &still, Millis limit, const ScreenOptions &options,
                                        const std::string &name, const std::vector<Probe> &probes);

}  // namespace boardsim
