// boardsim: runs a program on a fresh simulated board, driven by a scenario
// file or by the same commands typed (or piped) on standard input.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/machine.h"
#include "model/scenario.h"
#include "model/scenario_setup.h"
#include "model/scratch_dir.h"
#include "model/sim_board.h"
#ifdef BOARDSIM_HAVE_SDL
#include "window/window.h"
#endif
#ifdef BOARDSIM_HAVE_VM
#include "vm/vm_board.h"
#endif

namespace {

constexpr const char *kUsage =
    "usage: boardsim run [--script FILE [--game FILE] [--stock DIR] [--update-screens]] [--root DIR]\n"
    "                    [--workdir DIR] -- PROGRAM [ARGS]\n"
    "       boardsim run --window [--scale N] [--record FILE] [--root DIR] [--workdir DIR] -- PROGRAM [ARGS]\n"
    "       boardsim run --vm [--script FILE [--game FILE] [--update-screens]] [--workdir DIR] -- ARMHF_PROGRAM\n"
    "                    [ARGS]\n"
    "       boardsim --help\n";

constexpr const char *kHelp = "Runs PROGRAM on a fresh simulated board: framebuffer, touch panel, serial port\n"
                              "with the infrared module, buzzer and LEDs.\n"
                              "\n"
                              "  --script FILE   replay the scenario in FILE; exit 0 when every expectation\n"
                              "                  held, 1 at the first that did not (without it, the same\n"
                              "                  commands are read from standard input, one a line); its\n"
                              "                  #> lines lay out the working folder (a fresh one unless\n"
                              "                  --workdir names one) and check its files afterwards\n"
                              "  --game FILE     the game #> game copies (the build's run folder's)\n"
                              "  --stock DIR     the stock pictures #> stock copies (the build's assets)\n"
                              "  --update-screens  expect-screen writes its pictures instead of comparing\n"
                              "  --root DIR      lay the board out in DIR (to the dev/fb0.geom found there)\n"
                              "                  and keep it afterwards\n"
                              "  --workdir DIR   start PROGRAM in DIR (its pictures and code files)\n"
                              "  --window        show the board in a window: the mouse is the finger, the\n"
                              "                  keyboard the infrared remote\n"
                              "  --scale N       window pixels per screen pixel (1 to 8; lowered to what\n"
                              "                  fits the display)\n"
                              "  --record FILE   write the window session as a scenario\n"
                              "  --vm            run the armhf PROGRAM on the virtual board (a real kernel\n"
                              "                  under QEMU) instead\n"
                              "\n"
                              "A 32-bit ARM PROGRAM (the board's own build) runs under qemu-arm with the\n"
                              "interposer built for ARM and 16-byte touch records.\n"
                              "The board's files and what each command does: docs/simulator.md.\n";

struct Options {
    std::string script, root, workdir, record, game = BOARDSIM_GAME, stock = BOARDSIM_STOCK;
    bool window = false, vm = false, update_screens = false;
    int scale = 1;
    std::vector<std::string> argv;
};

// --help or -h among boardsim's own arguments (those after -- are the program's).
bool wants_help(int argc, char **argv)
{
    const auto end = std::find_if(argv + 1, argv + argc, [](const char *a) { return std::strcmp(a, "--") == 0; });
    return std::any_of(argv + 1, end,
                       [](const char *a) { return std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0; });
}

bool parse(int argc, char **argv, Options &o)
{
    if (argc < 2 || std::strcmp(argv[1], "run") != 0)
        return false;
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--window" || flag == "--vm" || flag == "--update-screens") {
            (flag == "--vm" ? o.vm : flag == "--window" ? o.window : o.update_screens) = true;
            --i;  // a flag without a value
            continue;
        }
        if (i + 1 >= argc)
            return false;
        if (flag == "--script")
            o.script = argv[i + 1];
        else if (flag == "--root")
            o.root = argv[i + 1];
        else if (flag == "--workdir")
            o.workdir = argv[i + 1];
        else if (flag == "--record")
            o.record = argv[i + 1];
        else if (flag == "--game")
            o.game = argv[i + 1];
        else if (flag == "--stock")
            o.stock = argv[i + 1];
        else if (flag == "--scale")
            o.scale = std::atoi(argv[i + 1]);
        else
            return false;
    }
    for (++i; i < argc; ++i)
        o.argv.push_back(argv[i]);
    // The window and a script both drive the board: one at a time.
    const bool window_only = o.record.empty() && o.scale == 1;
    // The virtual board has no window and lays out no root of its own.
    if (o.vm && (o.window || !o.root.empty()))
        return false;
    return !o.argv.empty() && (o.window ? o.script.empty() : window_only);
}

// Sets up the board for the program's machine: a 32-bit ARM program on a PC
// starts under qemu-arm with the ARM interposer, and the touch records take
// the program's layout. Returns an error line, or an empty string.
std::string fit_to_program(const std::string &argv0, boardsim::SimBoard &board)
{
    const std::string file = boardsim::find_program(argv0);
    if (file.empty())
        return {};  // the start reports it
    const boardsim::ProgramMachine pm = boardsim::program_machine(file);
    if (pm.machine == boardsim::Machine::other)
        return argv0 + " is an " + pm.what + " program: neither this machine's nor the board's";
    if (boardsim::needs_arm_emulation(file)) {
        const boardsim::ArmRunner arm = boardsim::arm_runner();
        if (!arm.missing.empty())
            return "cannot run " + argv0 + ", a 32-bit ARM program: " + arm.missing;
        // Set for the board model, which starts the program with them.
        std::string launcher;
        for (const std::string &w : arm.launcher)
            launcher += (launcher.empty() ? "" : " ") + w;
        setenv("BOARDSIM_LAUNCHER", launcher.c_str(), 0);
        setenv("BOARDSIM_ARM_LAUNCHER", launcher.c_str(), 0);
        setenv("BOARDSIM_LIBRARY", arm.library.c_str(), 0);
    }
    // It would open the PC's own devices: the board's paths reach the
    // simulated board only through the preloaded interposer.
    if (pm.machine != boardsim::Machine::not_elf && !pm.dynamic)
        return "cannot run " + argv0 + ": it is linked statically, so the simulator cannot be loaded into it; " +
               "run it on the virtual board (boardsim run --vm)";
    if (pm.event_size == 0)
        return {};
    // Records of another size are not events to the program: every touch
    // would be lost without a word.
    if (const char *forced = getenv("BOARDSIM_EVENT_SIZE"); forced != nullptr && *forced != '\0') {
        if (board.event_size() != pm.event_size)
            return std::string("BOARDSIM_EVENT_SIZE=") + forced + " feeds " + std::to_string(board.event_size()) +
                   "-byte touch records, but " + argv0 + " reads " + std::to_string(pm.event_size) +
                   "-byte ones (unset it)";
        return {};
    }
    board.set_event_size(pm.event_size);
    return {};
}

// A script's "#>" lines: the working folder laid out before the program
// starts (a fresh one, removed at the end, where no --workdir is given) and
// its files checked after the run, so a scenario reproduces with this one
// command whichever runner failed it.
class ScriptSetup {
public:
    explicit ScriptSetup(Options &o)
    {
        if (o.script.empty())
            return;
        setup_ = boardsim::read_setup(o.script);
        panel_ = setup_.panel;
        // The program inherits the environment (a setting it is to run with).
        for (const std::string &e : setup_.env)
            setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
        if (setup_.layout.empty() && setup_.after.empty())
            return;
        if (o.workdir.empty())
            o.workdir = scratch_.emplace("boardsim-workdir").path().string();
        boardsim::lay_out(setup_, o.workdir, {o.game, o.stock});
    }

    // The panel line's words, or empty.
    const std::string &panel() const { return panel_; }

    // The run's status, 1 where it passed but an after check failed (each
    // printed).
    int checked(int status, const Options &o) const
    {
        if (status != 0 || o.script.empty())
            return status;
        const auto failed = boardsim::failed_after_checks(setup_, o.workdir);
        for (const std::string &f : failed)
            std::cout << "boardsim: " << o.script << ": after the run: " << f << "\n";
        return failed.empty() ? 0 : 1;
    }

private:
    boardsim::ScenarioSetup setup_;
    std::string panel_;
    std::optional<boardsim::ScratchDir> scratch_;
};

int run_script(boardsim::ScenarioBoard &board, const Options &o)
{
    const std::string &path = o.script;
    std::ifstream in(path);
    if (!in) {
        std::cerr << "boardsim: cannot read " << path << "\n";
        return 2;
    }
    boardsim::Scenario scenario(board);
    // Its pictures beside it; a mismatch's in the current folder.
    const std::filesystem::path file(path);
    scenario.set_screens(
        {file.parent_path().empty() ? "." : file.parent_path(), ".", file.filename().string(), o.update_screens});
    if (auto f = scenario.run(in)) {
        std::cout << "boardsim: " << path << ":" << f->line << ": failed: " << f->text << "\n"
                  << "  last seen: " << f->seen << "\n";
        return 1;
    }
    std::cout << "boardsim: " << path << ": every expectation held\n";
    return 0;
}

// The words of the scenario language that send an input (touches and the
// infrared module's bytes) or look at the screen the last touch opened (a
// screenshot).
bool sends_input(const std::string &line)
{
    static const std::set<std::string> words = {"tap",   "press", "move",    "release", "swipe",
                                                "event", "ir",    "irbytes", "shot"};
    std::istringstream in(line);
    std::string word;
    in >> word;
    return words.count(word) > 0;
}

// Commands from stdin until EOF, stop or quit; the program's lines are
// printed as they come, and its exit is reported once. The terminal is for
// people, who may paste a whole session at once: an input goes to the board
// only once the program has read the touch before it and found the queue
// empty (as wait-read waits), the first only once it reads at all, so a
// screen's own wait for a lift never takes a touch meant for the next one,
// and remote codes and screenshots come once the screen the last touch
// opened is up.
int run_interactive(boardsim::ScenarioBoard &board)
{
    boardsim::Scenario scenario(board);
    bool exit_reported = false;
    std::string pending;
    for (;;) {
        if (!exit_reported) {
            if (auto st = board.exit_status(boardsim::Millis(0))) {
                std::cout << "[exit " << *st << "]" << std::endl;
                exit_reported = true;
            }
        }
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0)
            break;
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (sends_input(line) && !board.wait_touch_read(scenario.limit()))
                std::cout << "[the program has not read the touch panel; sending anyway: " << line << "]" << std::endl;
            if (auto seen = scenario.execute(line))
                std::cout << "[failed: " << line << "; last seen: " << *seen << "]" << std::endl;
            if (scenario.ended())
                return 0;
        }
    }
    if (!pending.empty())
        scenario.execute(pending);
    // The input ended, perhaps at once (a report like boardcheck's run with
    // nothing to type): a program that ends by itself is let finish, and its
    // lines and exit are shown; one that waits for the panel has all there
    // is, and is stopped.
    while (!exit_reported && !scenario.ended()) {
        if (auto st = board.exit_status(boardsim::Millis(50))) {
            std::cout << "[exit " << *st << "]" << std::endl;
            exit_reported = true;
        } else if (board.wait_touch_read(boardsim::Millis(100))) {
            break;
        }
    }
    return 0;
}

// The program runs in its own process group, so Ctrl-C at the terminal never
// reaches it: on SIGINT, SIGTERM or SIGHUP end it and remove the board, rather
// than leave an orphan spinning on a core. The signals are blocked before any
// thread starts (threads inherit the mask; the program is spawned with none)
// and taken by one thread.
sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void stop_program_on_signal(pid_t pid, std::string root, bool keep_root)
{
    std::thread([pid, root = std::move(root), keep_root] {
        const sigset_t set = stop_signals();
        int sig = 0;
        sigwait(&set, &sig);
        kill(-pid, SIGKILL);
        if (!keep_root) {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
        _exit(128 + sig);
    }).detach();
}

#ifdef BOARDSIM_HAVE_VM
// The same run on the virtual board. When the scenario is over the program is
// stopped if it still runs, and the files it wrote are carried back into the
// working directory.
int run_vm(const Options &o, const std::string &panel,
           const std::function<void(boardsim::Stream, const std::string &)> &echo)
{
    boardsim::VmBoard board(boardsim::prepare_vm());
    if (!panel.empty())
        board.set_panel(boardsim::parse_panel(panel));
    stop_program_on_signal(board.qemu_pid(), board.run_dir(), false);
    board.start(o.argv, o.workdir, echo);
    const int status = o.script.empty() ? run_interactive(board) : run_script(board, o);
    if (!board.exit_status(boardsim::Millis(0))) {
        board.stop();
        board.exit_status(boardsim::Millis(10000));
    }
    board.carry_back();
    return status;
}
#endif

}  // namespace

int main(int argc, char **argv)
{
    if (wants_help(argc, argv)) {
        std::cout << kUsage << "\n" << kHelp << "\nScenario commands, one a line:\n";
        for (const std::string &u : boardsim::Scenario::usages())
            std::cout << "  " << u << "\n";
        return 0;
    }
    Options o;
    if (!parse(argc, argv, o)) {
        std::cerr << kUsage;
        return 2;
    }
#ifndef BOARDSIM_HAVE_SDL
    if (o.window) {
        std::cerr << "boardsim: this simulator was built without SDL2: no window\n";
        return 2;
    }
#endif
#ifndef BOARDSIM_HAVE_VM
    if (o.vm) {
        std::cerr << "boardsim: this simulator was built without the virtual board\n";
        return 2;
    }
#endif
    if (!o.window) {
        const sigset_t set = stop_signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    try {
        std::mutex print;
        std::function<void(boardsim::Stream, const std::string &)> echo;
        if (o.script.empty())
            echo = [&](boardsim::Stream s, const std::string &line) {
                std::lock_guard lock(print);
                std::cout << (s == boardsim::Stream::err ? "[stderr] " : "") << line << std::endl;
            };
        // A relative program path means the caller's folder, not --workdir's.
        if (o.argv[0].find('/') != std::string::npos)
            o.argv[0] = std::filesystem::absolute(o.argv[0]).string();
        const ScriptSetup setup(o);
#ifdef BOARDSIM_HAVE_VM
        if (o.vm)
            return setup.checked(run_vm(o, setup.panel(), echo), o);
#endif
        boardsim::SimBoard board({}, o.root);
        if (!setup.panel().empty())
            board.set_panel(boardsim::parse_panel(setup.panel()));
        if (const std::string error = fit_to_program(o.argv[0], board); !error.empty()) {
            std::cerr << "boardsim: " << error << "\n";
            return 2;
        }
        const auto start = [&] { board.start(o.argv, o.workdir, echo); };
#ifdef BOARDSIM_HAVE_SDL
        // The window starts the program once it has a display to show it on.
        if (o.window) {
            const std::string name = o.argv[0].substr(o.argv[0].find_last_of('/') + 1);
            return boardsim::run_window(board, {o.scale, o.record, name, o.workdir, start,
                                                [&](const std::string &line) { echo(boardsim::Stream::out, line); }});
        }
#endif
        start();
        stop_program_on_signal(board.program().pid(), board.root().path(), !o.root.empty());
        return setup.checked(o.script.empty() ? run_interactive(board) : run_script(board, o), o);
    } catch (const std::exception &e) {
        std::cerr << "boardsim: " << e.what() << "\n";
        return 2;
    }
}
