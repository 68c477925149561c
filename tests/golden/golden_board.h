// A board the golden scenarios run on: it starts one of the programs in a
// working folder, has the stand-in game to lay out, and is a scenario board,
// whose expect-screen compares its still pictures with the goldens. The
// simulated board is one; any other board that can do these things runs the
// same scenarios against the same pictures.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "model/scenario_board.h"
#include "model/sim_root.h"

namespace golden {

class GoldenBoard {
public:
    virtual ~GoldenBoard() = default;

    // Starts the program ("touchdesk", "slidetrial", "gesturetrial") with
    // workdir as its working folder.
    virtual void start(const std::string &program, const std::filesystem::path &workdir) = 0;
    // The board's stand-in game, which "#> game" copies to ./corridor3d.
    virtual std::filesystem::path game() = 0;
    virtual boardsim::ScenarioBoard &board() = 0;
    // How many bits of red, green and blue its screen keeps, as the board's
    // screen dump shows them: a shorter colour at the top of its byte, the
    // low bits zero.
    virtual std::array<int, 3> colour_bits() const { return {8, 8, 8}; }
};

// The simulated board of sim/, the programs run under its interposer; the
// second with a display of that geometry.
std::unique_ptr<GoldenBoard> make_sim_board();
std::unique_ptr<GoldenBoard> make_sim_board_with(const boardsim::FbGeometry &display);
// The simulated board with no framebuffer and that DRM card.
std::unique_ptr<GoldenBoard> make_sim_board_on_card(const boardsim::DrmCard &card);
// The virtual board: a real ARM kernel under QEMU (built where QEMU is there).
std::unique_ptr<GoldenBoard> make_vm_board();
// Why a scenario word cannot mean the same there (nullopt: it can).
std::optional<std::string> vm_cannot_run(const std::string &word);

}  // namespace golden
