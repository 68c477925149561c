// The programs at rest on the simulated board: each program's share of a
// core and its wakeups a second over an idle interval on each screen, with
// the idle wait off and on (TOUCHDESK_IDLE_WAIT), from /proc/PID/stat (user
// and system ticks) and /proc/PID/status (voluntary context switches: each
// is a sleep the program went into, so each wake from one). Also the waits
// the desktop went into between a swipe's arrival and its answer. Printed as
// table rows beside the targets; not a test (the numbers are the machine's).
//   idle_bench [SECONDS]   (10 when not given)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model/scenario.h"
#include "model/sim_board.h"

namespace fs = std::filesystem;
using namespace boardsim;

namespace {

struct Usage {
    long long ticks = 0;  // user + system
    long long voluntary = 0;
};

Usage usage_of(pid_t pid)
{
    Usage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;)
        fields.push_back(f);
    if (fields.size() > 12)
        u.ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("voluntary_ctxt_switches:"))
            u.voluntary = std::stoll(line.substr(line.find(':') + 1));
    return u;
}

struct IdleScreen {
    const char *name;
    const char *program;
    const char *reach;  // the scenario lines that bring the program to it
    bool dark = false;  // with the screen blank on, and blanked
};

constexpr const char *kDesktop = "wait-line Desktop: touch Photo(left) or IR(right) icon\n";
constexpr const char *kMenu = "wait-line Desktop: touch Photo(left) or IR(right) icon\ntap 640 260\n"
                              "wait-line → IR\nwait-read\ntap 700 470\nwait-line [Send] [Recv] [Learn] [Back]\n";

const std::vector<IdleScreen> &screens()
{
    static const std::vector<IdleScreen> list = {
        {"touchdesk desktop", "touchdesk", kDesktop},
        {"touchdesk desktop, blanked", "touchdesk", kDesktop, true},
        {"touchdesk album", "touchdesk",
         "wait-line Desktop: touch Photo(left) or IR(right) icon\ntap 160 260\nwait-line → Album\n"},
        {"touchdesk IR menu", "touchdesk", kMenu},
        {"touchdesk Send", "touchdesk", "@menu tap 160 260\nwait-line === Send ===\n"},
        {"touchdesk Receive", "touchdesk", "@menu tap 320 260\nwait-line === Receive ===\n"},
        {"touchdesk Learn", "touchdesk", "@menu tap 480 260\nwait-line === Learn · Send ===\n"},
        {"slidetrial desktop", "slidetrial", kDesktop},
        {"gesturetrial", "gesturetrial", "wait-line Swipe left/right to change button color.\n"},
    };
    return list;
}

std::string program_path(const std::string &name)
{
    if (name == "touchdesk")
        return TOUCHDESK_PATH;
    return name == "slidetrial" ? SLIDETRIAL_PATH : GESTURETRIAL_PATH;
}

// A working folder with the stock pictures and the remote's codes.
fs::path lay_out_workdir()
{
    const fs::path dir = fs::temp_directory_path() / ("idle-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const char *sub : {"icon", "images"})
        fs::copy(fs::path(BENCH_ASSET_DIR) / sub, dir / sub,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return dir;
}

bool run_lines(SimBoard &board, const std::string &lines)
{
    Scenario s(board);
    std::istringstream in(lines);
    if (const auto f = s.run(in)) {
        std::fprintf(stderr, "idle_bench: line %d: %s: %s\n", f->line, f->text.c_str(), f->seen.c_str());
        return false;
    }
    return true;
}

size_t waits(SimBoard &board)
{
    size_t n = 0;
    for (const Note &note : board.outputs().notes())
        n += note.what == "wait";
    return n;
}

struct Row {
    double cpu_percent = 0;
    double wakeups = 0;
    long answer_waits = -1;  // the desktop's: waits between a swipe and its line
};

Row measure(const IdleScreen &screen, bool wait, const fs::path &workdir, double seconds)
{
    setenv("TOUCHDESK_IDLE_WAIT", wait ? "1" : "0", 1);
    setenv("TOUCHDESK_BLANK_MINUTES", screen.dark ? "1" : "0", 1);
    SimBoard board;
    board.start({program_path(screen.program)}, workdir.string());
    std::string lines = screen.reach;
    if (lines.starts_with("@menu "))
        lines = std::string(kMenu) + "wait-read\n" + lines.substr(6);
    if (screen.dark)
        lines += "pass-time 61000\nexpect-display dark\n";
    Row row;
    if (!run_lines(board, "timeout 20000\n" + lines + "wait-read\n"))
        return {-1, -1, -1};
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const pid_t pid = board.program().pid();
    const Usage before = usage_of(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Usage after = usage_of(pid);
    row.cpu_percent =
        100.0 * static_cast<double>(after.ticks - before.ticks) / (static_cast<double>(sysconf(_SC_CLK_TCK)) * seconds);
    row.wakeups = static_cast<double>(after.voluntary - before.voluntary) / seconds;
    if (std::string(screen.name) == "touchdesk desktop") {
        const size_t waited = waits(board);
        if (run_lines(board, "swipe 200 420 600 420\nwait-line Desktop swipe: RIGHT\n"))
            row.answer_waits = static_cast<long>(waits(board) - waited);
    }
    board.stop();
    return row;
}

}  // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: idle_bench [SECONDS]\n");
        return 2;
    }
    const fs::path workdir = lay_out_workdir();
    std::printf("Idle, %.0f s a screen on the simulator; targets with the wait on: <= 1 %% of a core, <= 1 "
                "wakeup/s, a touch answered within one wait of its arrival.\n\n",
                seconds);
    std::printf("| screen | wait | CPU %% of a core | wakeups/s | waits before a touch's answer |\n");
    std::printf("|---|---|---|---|---|\n");
    for (const IdleScreen &s : screens()) {
        for (const bool wait : {false, true}) {
            const Row r = measure(s, wait, workdir, seconds);
            const std::string answer = r.answer_waits < 0 ? "-" : std::to_string(r.answer_waits);
            std::printf("| %s | %s | %.1f | %.1f | %s |\n", s.name, wait ? "on" : "off", r.cpu_percent, r.wakeups,
                        answer.c_str());
            std::fflush(stdout);
        }
    }
    std::error_code ec;
    fs::remove_all(workdir, ec);
    return 0;
}
