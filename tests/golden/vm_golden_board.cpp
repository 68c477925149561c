// The golden scenarios on the virtual board: the board's armhf programs as
// they ship, under a real ARM kernel in QEMU, driven by the same scenario
// engine. Its screenshot waits until two screen dumps in a row agree, so
// a still picture is a settled screen there without stopping the program.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "files.h"
#include "golden_board.h"
#include "model/scenario.h"
#include "temp_dir.h"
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
    VmGoldenBoard() : board_(boardsim::prepare_vm())
    {
        if (shots_.path().empty())
            throw std::runtime_error("no folder for the screen dumps");
    }

    void start(const std::string &program, const fs::path &workdir) override
    {
        board_.start({(programs() / program).string()}, workdir.string());
    }

    void put_game(const fs::path &workdir) override
    {
        fs::copy_file(programs() / "corridor3d", workdir / "corridor3d", fs::copy_options::overwrite_existing);
    }

    std::optional<std::string> execute(const std::string &line) override { return scenario_.execute(line); }

    std::optional<Picture> still_picture(const std::vector<Probe> &probes) override
    {
        const fs::path path = shots_.path() / "screen.png";
        board_.screenshot(path.string());
        Picture pic = read_png(path);
        for (const Probe &p : probes)
            if (!holds(pic, p))
                return std::nullopt;
        return pic;
    }

    std::chrono::milliseconds limit() const override { return scenario_.limit(); }

private:
    TempDir shots_{"golden-vm"};
    boardsim::VmBoard board_;
    boardsim::Scenario scenario_{board_};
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
