// The golden scenarios on the simulated board: the scenario engine does the
// commands, and a still picture is read with the program's process group
// stopped (SIGSTOP), so a screen that is redrawn all the time, or a flash
// that lasts a moment, is seen whole.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "golden_board.h"
#include "model/scenario.h"
#include "model/sim_board.h"

namespace golden {
namespace {

namespace fs = std::filesystem;
using boardsim::Millis;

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

struct Task {
    char state;
    long pgrp;
};

// State and process group from /proc/<pid>/stat; the command name may hold
// blanks and parentheses, so the fields are counted from its last ')'.
std::optional<Task> read_task(const fs::path &stat)
{
    // Plain reads: a process that ends meanwhile fails them with ESRCH, which
    // a file stream would throw.
    const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    const std::string text(buf, static_cast<size_t>(n));
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    Task t{};
    long ppid = 0;
    if (!(fields >> t.state >> ppid >> t.pgrp))
        return std::nullopt;
    return t;
}

// Whether every thread of every process in the group has stopped (or is gone).
bool group_stopped(pid_t group)
{
    std::error_code ec;
    for (const auto &proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto task = read_task(proc.path() / "stat");
        if (!task || task->pgrp != group)
            continue;
        std::error_code tec;
        for (const auto &thread : fs::directory_iterator(proc.path() / "task", tec)) {
            const auto t = read_task(thread.path() / "stat");
            if (t && t->state != 'T' && t->state != 't' && t->state != 'Z' && t->state != 'X')
                return false;
        }
    }
    return true;
}

class SimGoldenBoard : public GoldenBoard {
public:
    void start(const std::string &program, const fs::path &workdir) override
    {
        board_.start({program_path(program)}, workdir.string());
    }

    // The run directory's game; in a cross build that is a script starting
    // the ARM binary beside it, so it is run from there.
    void put_game(const fs::path &workdir) override
    {
        const fs::path game = workdir / "corridor3d";
        std::ofstream(game) << "#!/bin/sh\nexec '" << BOARD_RUN_DIR << "/corridor3d'\n";
        fs::permissions(game, fs::perms::owner_all);
    }

    std::optional<std::string> execute(const std::string &line) override { return scenario_.execute(line); }

    Picture still_picture() override
    {
        const pid_t group = board_.started() ? board_.program().pid() : -1;
        // A group that has ended cannot be stopped, and draws nothing more.
        const bool held = group > 0 && ::kill(-group, SIGSTOP) == 0;
        struct Resume {
            pid_t group;
            bool held;
            ~Resume()
            {
                if (held)
                    ::kill(-group, SIGCONT);
            }
        } resume{group, held};
        if (held && !boardsim::wait_for([&] { return group_stopped(group); }, scenario_.limit()))
            throw std::runtime_error("the program did not stop for its picture");
        Picture pic;
        pic.width = static_cast<int>(board_.screen().width());
        pic.height = static_cast<int>(board_.screen().height());
        pic.rgb = board_.screen().page();
        if (pic.rgb.size() != static_cast<size_t>(pic.width) * static_cast<size_t>(pic.height))
            throw std::runtime_error("the screen's geometry changed while it was read");
        for (uint32_t &w : pic.rgb)
            w &= 0xFFFFFF;
        return pic;
    }

    std::chrono::milliseconds limit() const override { return scenario_.limit(); }

private:
    boardsim::SimBoard board_;
    boardsim::Scenario scenario_{board_};
};

}  // namespace

std::unique_ptr<GoldenBoard> make_sim_board()
{
    return std::make_unique<SimGoldenBoard>();
}

}  // namespace golden
