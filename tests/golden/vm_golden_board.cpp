// The golden scenarios on the virtual board: the board's armhf programs as
// they ship, under a real ARM kernel in QEMU, driven by the same scenario
// engine. Its screenshot waits until two screen dumps in a row agree, so
// a still picture is a settled screen there without stopping the program.
#include <cstdlib>
#include <filesystem>

#include "golden_board.h"
#include "vm/vm_board.h"

namespace golden {
namespace {

namespace fs = std::filesystem;

// The staged programs, or another folder of the same layout in
// GOLDEN_VM_PROGRAMS (an unpacked deploy archive).
fs::path programs()
{
    const char *dir = std::getenv("GOLDEN_VM_PROGRAMS");
    return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(GOLDEN_VM_PROGRAMS);
}

class VmGoldenBoard : public GoldenBoard {
public:
    VmGoldenBoard() : VmGoldenBoard(boardsim::prepare_vm()) { }
    explicit VmGoldenBoard(const boardsim::VmConfig &config) : board_(config), bits_(config.colour_bits) { }

    void start(const std::string &program, const fs::path &workdir) override
    {
        board_.start({(programs() / program).string()}, workdir.string());
    }

    fs::path game() override { return programs() / "corridor3d"; }

    boardsim::ScenarioBoard &board() override { return board_; }
    std::array<int, 3> colour_bits() const override { return bits_; }

private:
    boardsim::VmBoard board_;
    std::array<int, 3> bits_;
};

}  // namespace

std::optional<std::string> vm_cannot_run(const std::string &word)
{
    if (word == "hold")
        return std::string("which reader gets a touch batch is up to the kernel's timing on the virtual board");
    return std::nullopt;
}

std::unique_ptr<GoldenBoard> make_vm_board()
{
    return std::make_unique<VmGoldenBoard>();
}

}  // namespace golden
