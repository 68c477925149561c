// Counts the start of a program to its first complete frame on the virtual
// board under QEMU's -icount shift=0,sleep=off (one nanosecond of guest time
// per instruction): from the clock read just before the program is spawned
// (vfork and exec, the kernel's loading, the C library's start, the
// program's own start) to the clock its first-frame probe reads
// (bench/first_frame_probe.cpp), with the page faults the program paid until
// then. Runs in vm-exec's guest, in a folder with the program's pictures.
//
//   startup_count [--target COUNT] NAME=PROGRAM[ ARG]...
//
// One row a program, beside this static program itself ending as its main
// begins; --target gives the next program's row a limit.
//
// The guest of vm-exec runs no agent, so this lays out the board's devices
// first as the agent does: the touch panel (a uinput device, evdev loaded
// after it so that it is event0), the infrared port's node, and the buzzer's
// and LEDs' files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "guest_clock.h"
#include "touch_panel.h"

extern char **environ;

namespace {

// A run that meets the kernel's timer interrupt pays for it: the least of
// several runs is the start's own count.
constexpr int kRuns = 15;
// The program's output, on the guest's tmpfs.
constexpr char kOutput[] = "/tmp/startup_count.out";

struct Start {
    uint64_t count = UINT64_MAX;
    long faults = 0;
};

bool wait_for(const char *path)
{
    for (int i = 0; i < 500; ++i) {
        if (access(path, F_OK) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

void write_file(const std::string &path, const char *text)
{
    std::ofstream(path) << text;
}

// The devices touchdesk opens at its start, laid out as the guest agent lays
// them out (sim/vm/agent/vm_agent.cpp) but with plain files for the outputs.
bool lay_out_board()
{
    unbind_gpio_keys();
    if (make_touch_panel() < 0) {
        std::fprintf(stderr, "startup_count: cannot create the touch panel\n");
        return false;
    }
    std::ifstream late("/etc/modules.late");
    for (std::string m; std::getline(late, m);)
        if (!m.empty() && std::system(("/bin/insmod /lib/modules/" + m).c_str()) != 0)
            std::fprintf(stderr, "startup_count: cannot load %s\n", m.c_str());
    if (!wait_for("/dev/input/event0")) {
        std::fprintf(stderr, "startup_count: no /dev/input/event0\n");
        return false;
    }
    struct stat tty { };
    if (wait_for("/dev/ttyS0") && stat("/dev/ttyS0", &tty) == 0)
        mknod("/dev/ttySAC1", S_IFCHR | 0666, tty.st_rdev);
    if (mount("tmpfs", "/sys/kernel", "tmpfs", 0, "mode=755") != 0 ||
        mount("tmpfs", "/sys/class/leds", "tmpfs", 0, "mode=755") != 0) {
        std::perror("startup_count: the buzzer's and LEDs' folders");
        return false;
    }
    mkdir("/sys/kernel/tarn_ctrl", 0755);
    write_file("/sys/kernel/tarn_ctrl/beep", "");
    for (int n = 1; n <= 5; ++n) {  // LEDs 1 to 5
        const std::string dir = "/sys/class/leds/led" + std::to_string(n);
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/brightness", "0");
    }
    return true;
}

// One start of program: the instructions from just before its spawn to its
// probe, and its faults; count UINT64_MAX when it gave no probe line.
Start start_once(const char *program, const char *arg, int run)
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, kOutput, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    char *argv[] = {const_cast<char *>(program), const_cast<char *>(arg), nullptr};
    pid_t pid = 0;
    const uint64_t t0 = guest_clock::after_next_tick(run % 3);
    const int failed = posix_spawn(&pid, program, &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    if (failed != 0) {
        std::fprintf(stderr, "startup_count: cannot start %s: %s\n", program, std::strerror(failed));
        return {};
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream out(kOutput);
    Start start;
    for (std::string line; std::getline(out, line);) {
        uint64_t t = 0, ns = 0;
        long faults = 0;
        if (std::sscanf(line.c_str(), guest_clock::kFirstFrameScan, &t, &ns, &faults) == 3) {
            start = {(t - t0) * ns, faults};
            break;
        }
    }
    if (start.count == UINT64_MAX || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "startup_count: %s gave no first frame (status %d); its output:\n", program, status);
        std::ifstream again(kOutput);
        std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(again), {}).c_str());
        return {};
    }
    return start;
}

Start least_start(const char *program, const char *arg = nullptr)
{
    Start best;
    for (int i = 0; i < kRuns; ++i) {
        const Start s = start_once(program, arg, i);
        if (s.count == UINT64_MAX)
            return s;
        if (s.count < best.count)
            best = s;
    }
    return best;
}

// The baseline: this program again, ending where its main begins.
int probe_at_main()
{
    return guest_clock::write_first_frame_line() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--at-main") == 0)
        return probe_at_main();
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_count [--target COUNT] NAME=PROGRAM[ ARG]...\n");
        return 2;
    }
    if (!lay_out_board())
        return 1;
    // The baseline: this program again, by its path, ending as main begins.
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    const Start floor = least_start(self, "--at-main");
    if (floor.count == UINT64_MAX)
        return 1;
    const std::string baseline_name = "a static program to its main";
    std::printf(
        "each count is the least of %d starts, in nanoseconds of the clock (instructions under -icount shift=0),\n"
        "from just before the spawn to the first complete frame; flt: page faults until then\n",
        kRuns);
    std::printf("%-44s %9s %5s  %-36s %9s %5s %6s  %s\n", "case", "count", "flt", "baseline", "count", "flt", "ratio",
                "target");
    uint64_t target = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--target") == 0 && i + 1 < argc) {
            target = std::strtoull(argv[++i], nullptr, 10);
            continue;
        }
        const char *eq = std::strchr(argv[i], '=');
        if (eq == nullptr) {
            std::fprintf(stderr, "startup_count: %s is not NAME=PROGRAM\n", argv[i]);
            return 2;
        }
        const std::string name(argv[i], size_t(eq - argv[i]));
        // PROGRAM may carry one argument after a blank.
        std::string program = eq + 1, arg;
        if (const size_t blank = program.find(' '); blank != std::string::npos) {
            arg = program.substr(blank + 1);
            program.resize(blank);
        }
        const Start s = least_start(program.c_str(), arg.empty() ? nullptr : arg.c_str());
        if (s.count == UINT64_MAX)
            return 1;
        std::printf("%-44s %9" PRIu64 " %5ld  %-36s %9" PRIu64 " %5ld %6.2f", name.c_str(), s.count, s.faults,
                    baseline_name.c_str(), floor.count, floor.faults, double(s.count) / double(floor.count));
        if (target != 0)
            std::printf("  <= %" PRIu64 " %s", target, s.count <= target ? "ok" : "MISSED");
        std::printf("\n");
        target = 0;
    }
    return 0;
}
