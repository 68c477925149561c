// A board the golden scenarios run on: it starts one of the programs in a
// working folder, carries out scenario commands, and gives the visible page
// as a still picture. The simulated board is one; any other board that can
// do these three things runs the same scenarios against the same pictures.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "png.h"

namespace golden {

// A pixel that shows a drawing complete: (x, y) holds 0xRRGGBB.
struct Probe {
    int x, y;
    uint32_t rgb;
};

inline bool holds(const Picture &pic, const Probe &p)
{
    return p.x >= 0 && p.y >= 0 && p.x < pic.width && p.y < pic.height && pic.at(p.x, p.y) == p.rgb;
}

class GoldenBoard {
public:
    virtual ~GoldenBoard() = default;

    // Starts the program ("touchdesk", "slidetrial", "gesturetrial") with
    // workdir as its working folder.
    virtual void start(const std::string &program, const std::filesystem::path &workdir) = 0;
    // Puts the board's stand-in game at workdir/corridor3d.
    virtual void put_game(const std::filesystem::path &workdir) = 0;
    // One command of the scenario language; nullopt when it held, else what
    // was last seen.
    virtual std::optional<std::string> execute(const std::string &line) = 0;
    // The visible page, read while the program and whatever it started are
    // held still, so no drawing is caught half done; nullopt when the probes
    // did not all hold then (checked before the whole page is read, so a
    // screen redrawn all the time is sampled often).
    virtual std::optional<Picture> still_picture(const std::vector<Probe> &probes) = 0;
    // The limit of every wait, as the scenario last set it.
    virtual std::chrono::milliseconds limit() const = 0;
};

// The simulated board of sim/, the programs run under its interposer.
std::unique_ptr<GoldenBoard> make_sim_board();
// The virtual board: a real ARM kernel under QEMU (built where QEMU is there).
std::unique_ptr<GoldenBoard> make_vm_board();
// Why a scenario word cannot mean the same there (nullopt: it can).
std::optional<std::string> vm_cannot_run(const std::string &word);

}  // namespace golden
