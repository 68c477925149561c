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

// A small file of /proc read with plain calls: a process that ends meanwhile
// fails the read with ESRCH, which a file stream would throw. Empty then.
std::string read_proc(const fs::path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A thread's state letter from its stat line; the command name may hold
// blanks and parentheses, so it is found after the last ')'.
char thread_state(const fs::path &stat)
{
    const std::string text = read_proc(stat);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 'X';
}

// Whether the process and everything it started have stopped (or are gone),
// every thread of them.
bool tree_stopped(pid_t pid)
{
    std::error_code ec;
    for (const auto &thread : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        const char state = thread_state(thread.path() / "stat");
        if (state != 'T' && state != 't' && state != 'Z' && state != 'X')
            return false;
        std::istringstream children(read_proc(thread.path() / "children"));
        for (pid_t child; children >> child;)
            if (!tree_stopped(child))
                return false;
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

    std::optional<Picture> still_picture(const std::vector<Probe> &probes) override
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
        if (held && !boardsim::wait_for([&] { return tree_stopped(group); }, scenario_.limit()))
            throw std::runtime_error("the program did not stop for its picture");
        for (const Probe &p : probes)
            if ((board_.pixel(p.x, p.y) & 0xFFFFFF) != p.rgb)
                return std::nullopt;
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
