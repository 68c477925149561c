// The golden scenarios on the simulated board, whose still pictures are read
// with the program's process group stopped.
#include <fstream>
#include <stdexcept>

#include "golden_board.h"
#include "model/sim_board.h"
#include "temp_dir.h"

namespace golden {
namespace {

namespace fs = std::filesystem;

std::string program_path(const std::string &name)
{
    if (name == "touchdesk")
        return TOUCHDESK_PATH;
    if (name == "slidetrial")
        return SLIDETRIAL_PATH;
    if (name == "gesturetrial")
        return GESTURETRIAL_PATH;
    throw std::invalid_argument("no program " + name);
}

class SimGoldenBoard : public GoldenBoard {
public:
    explicit SimGoldenBoard(const boardsim::FbGeometry &display) : board_(display) { }
    explicit SimGoldenBoard(const boardsim::DrmCard &card) { board_.root().set_drm_card(card, true); }

    void start(const std::string &program, const fs::path &workdir) override
    {
        board_.start({program_path(program)}, workdir.string());
    }

    // The run directory's game; in a cross build that is a script starting
    // the ARM binary beside it, so it is run from there.
    fs::path game() override
    {
        const fs::path game = game_dir_.path() / "corridor3d";
        std::ofstream(game) << "#!/bin/sh\nexec '" << BOARD_RUN_DIR << "/corridor3d'\n";
        fs::permissions(game, fs::perms::owner_all);
        return game;
    }

    boardsim::ScenarioBoard &board() override { return board_; }

private:
    TempDir game_dir_{"golden-game"};
    boardsim::SimBoard board_;
};

}  // namespace

std::unique_ptr<GoldenBoard> make_sim_board()
{
    return make_sim_board_with({});
}

std::unique_ptr<GoldenBoard> make_sim_board_with(const boardsim::FbGeometry &display)
{
    return std::make_unique<SimGoldenBoard>(display);
}

std::unique_ptr<GoldenBoard> make_sim_board_on_card(const boardsim::DrmCard &card)
{
    return std::make_unique<SimGoldenBoard>(card);
}

}  // namespace golden
