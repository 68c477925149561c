// The virtual board's guest agent: plays the board's devices that a virt
// machine lacks and runs the program for the host.
//
// - the touch panel: a uinput device (ABS_X/ABS_Y 0..1023, BTN_TOUCH) made
//   before evdev is loaded, so that it is /dev/input/event0; the host may
//   replace it by another kind at another node (power buttons before it), of
//   another raw range, or remove it, as a panel unplugged, and make it again;
// - the buzzer: a FIFO at the board's path (tmpfs over /sys/kernel), each
//   write stamped as it is read;
// - the five LEDs: real LED class devices (gpio-leds on the PL061, from the
//   device tree), each change stamped by a kprobe on led_set_brightness (whose
//   LED is told by its led_classdev, learned at start); with
//   no such LEDs, FIFOs under a tmpfs over /sys/class/leds like the buzzer;
// - /dev/ttySAC1: a node of the serial port whose far end is the host (the
//   PCI 16550, ttyS0, on virt; the second PL011, ttyAMA1, on vexpress-a9);
// - the screen: fbcon stays bound to fb0, as on a stock kernel; the programs
//   switch the console to graphics mode, which stops its cursor (on
//   vexpress-a9 init unbinds it; with DRM alone there is none);
// - the display's blank requests (FBIOBLANK): a kprobe on fb_blank, stamped as
//   the LEDs' are (the guest has no backlight in sysfs);
// - when the program has read the touches: a kprobe pair on evdev_read shows a
//   read that began after the injection (or the host's idle mark) returning
//   -EAGAIN (the queue is empty); the program's first read of all shows it
//   has the panel open, so a touch sent from then on reaches it (one sent
//   before is in no reader's queue);
// - when a program with the idle wait has read the touches and acted on them
//   (it never reads again while nothing comes, and it may have read them in a
//   read begun before the agent's write returned): with the infrared line's
//   input queue empty, it sleeps in poll (/proc/PID/syscall), the same sleep
//   at two looks in a row, after the write or the idle mark;
// - what has come in on the infrared line: the serial drivers' receive
//   counts (/proc/tty/driver), so an idle mark waits for a remote code sent
//   before it to be there for the program's next read.
//
// The host talks to it on the virtio port "ctl" in the protocol of wire.h;
// the program's stdout and stderr are the ports "out" and "err".
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "touch_panel.h"
#include "wire.h"

namespace {

using vm_wire::hex_decode;
using vm_wire::hex_encode;
using vm_wire::message;
using vm_wire::write_all;

constexpr int kLeds = vm_wire::kLedCount;

std::string stamp_now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
    return buf;
}

double now_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool write_text(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write_all(fd, text.data(), text.size());
    close(fd);
    return ok;
}

void log(const std::string &text)
{
    int fd = open("/dev/console", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        const std::string line = "vm-agent: " + text + "\n";
        write_all(fd, line.data(), line.size());
        close(fd);
    }
}

void make_dirs(const std::string &path)
{
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

bool wait_for_path(const std::string &path)
{
    for (int i = 0; i < 500; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// Runs a busybox command and waits for it.
int run_command(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// ---- the control channel: lines and counted bytes
class Channel {
public:
    explicit Channel(int fd) : fd_(fd) { }
    int fd() const { return fd_; }
    // Reads what is there; false at end of input.
    bool fill()
    {
        const ssize_t n = in_.fill(fd_);
        return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
    }
    std::optional<std::string> line() { return in_.line(); }
    // Exactly n bytes, reading more as needed (the host sends them at once).
    std::optional<std::string> bytes(size_t n)
    {
        for (;;) {
            if (auto b = in_.take(n))
                return b;
            pollfd p{fd_, POLLIN, 0};
            poll(&p, 1, 5000);
            if (!fill())
                return std::nullopt;
        }
    }
    void send(const std::string &line)
    {
        const std::string l = line + "\n";
        write_all(fd_, l.data(), l.size());
    }
    void send_raw(const std::string &bytes) { write_all(fd_, bytes.data(), bytes.size()); }

private:
    int fd_;
    vm_wire::LineReader in_;
};

// ---- devices
int open_fifo(const std::string &path)
{
    mkfifo(path.c_str(), 0666);
    // Read-write: the program's open for writing never waits for a reader.
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

// A fact of the machine from build-guest's /etc/guest (KEY=VALUE lines).
std::string guest_fact(const std::string &key, const std::string &fallback)
{
    for (const auto &l : lines_of("/etc/guest"))
        if (l.rfind(key + "=", 0) == 0)
            return l.substr(key.size() + 1);
    return fallback;
}

// ---- the program's files, for carrying back what it changed
struct Put {
    size_t size;
    size_t hash;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void list_files(const std::string &dir, const std::string &rel, std::vector<std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name, r = rel.empty() ? name : rel + "/" + name;
        struct stat st { };
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            list_files(path, r, out);
        else if (S_ISREG(st.st_mode))
            out.push_back(r);
    }
    closedir(d);
}

// The evdev node (/dev/input/eventK's K) of a uinput device, or -1.
int event_node(int uinput)
{
    char sysname[64] = {};
    if (ioctl(uinput, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0)
        return -1;
    DIR *d = opendir(("/sys/class/input/" + std::string(sysname)).c_str());
    if (!d)
        return -1;
    int node = -1;
    while (dirent *e = readdir(d))
        if (std::strncmp(e->d_name, "event", 5) == 0)
            node = std::atoi(e->d_name + 5);
    closedir(d);
    return node;
}

// The node the next input device gets: evdev hands out the lowest free one.
int next_free_node()
{
    int k = 0;
    while (k < 32 && access(("/sys/class/input/event" + std::to_string(k)).c_str(), F_OK) == 0)
        ++k;
    return k;
}

void destroy_device(int &uinput)
{
    if (uinput < 0)
        return;
    ioctl(uinput, UI_DEV_DESTROY);
    close(uinput);
    uinput = -1;
}

class Agent {
public:
    bool setup();
    void loop();

private:
    void command(const std::string &line);
    void on_trace();
    void on_led_trace(const std::string &line, size_t mark);
    void on_blank_trace(const std::string &line, size_t mark);
    void check_idle_wait();
    bool learn_leds();
    void on_output(size_t slot);
    void on_child();
    void start(const std::string &dir, const std::vector<std::string> &argv);
    void send_back(const std::string &dir);
    void await_read(long seq);
    std::string poll_sleep() const;
    std::string place_panel(const std::string &kind, int node, int max);

    std::optional<Channel> ctl_;
    int out_ = -1, err_ = -1;
    int uinput_ = -1;
    std::vector<int> buttons_;  // power buttons on the nodes below the panel
    int trace_ = -1;
    int sigchld_ = -1;
    std::array<int, kLeds + 1> outputs_{};  // [0] buzzer, [n] LED n
    std::array<int, kLeds + 1> state_{};
    bool real_leds_ = false;  // LED class devices of the device tree
    std::map<unsigned long, int> led_of_;  // led_classdev address: LED number
    pid_t program_ = -1;
    std::map<std::string, Put> put_;
    vm_wire::LineReader trace_lines_;
    // The touch batch not yet known to be read.
    std::optional<long> pending_seq_;
    double pending_since_ = 0;
    bool read_began_ = false;
    // The program started last has begun a read of the panel.
    bool panel_read_ = false;
    long rx_base_ = 0;  // the serial ports' receive count when it started
    // An idle mark waiting for the infrared bytes sent before it: its SEQ
    // and how many bytes the line must have brought in since the start.
    std::optional<std::pair<long, long>> idle_wait_;
    // The program's sleep in poll seen at the last look while a read is
    // pending (empty: none).
    std::string last_sleep_;
    // The environment the next program gets, NAME=VALUE each.
    std::vector<std::string> env_;
};

bool Agent::setup()
{
    // tracefs first: the tmpfs over /sys/kernel hides its usual place.
    mkdir("/tracing", 0755);
    if (mount("tracefs", "/tracing", "tracefs", 0, nullptr) != 0)
        log("no tracefs: touch reads cannot be reported");
    unbind_gpio_keys();
    uinput_ = make_touch_panel();
    if (uinput_ < 0) {
        log("cannot create the touch panel");
        return false;
    }
    for (const auto &m : lines_of("/etc/modules.late"))
        if (run_command({"/bin/insmod", "/lib/modules/" + m}) != 0)
            log("cannot load " + m);
    if (!wait_for_path("/dev/input/event0"))
        log("no /dev/input/event0");

    real_leds_ = access("/sys/class/leds/led1/brightness", W_OK) == 0;
    if (mount("tmpfs", "/sys/kernel", "tmpfs", 0, "mode=755") != 0 ||
        (!real_leds_ && mount("tmpfs", "/sys/class/leds", "tmpfs", 0, "mode=755") != 0)) {
        log("cannot lay out the buzzer and LEDs");
        return false;
    }
    make_dirs("/sys/kernel/tarn_ctrl");
    outputs_.fill(-1);
    outputs_[0] = open_fifo("/sys/kernel/tarn_ctrl/beep");
    for (int n = 1; n <= kLeds && !real_leds_; ++n) {
        const std::string dir = "/sys/class/leds/led" + std::to_string(n);
        make_dirs(dir);
        outputs_[static_cast<size_t>(n)] = open_fifo(dir + "/brightness");
    }

    const std::string ir_tty = "/dev/" + guest_fact("ir_tty", "ttyS0");
    struct stat tty { };
    if (!wait_for_path(ir_tty) || stat(ir_tty.c_str(), &tty) != 0)
        log("no " + ir_tty + " (the host's serial port)");
    else
        mknod("/dev/ttySAC1", S_IFCHR | 0666, tty.st_rdev);
    const std::string screen = guest_fact("screen", "/dev/fb0");
    if (!wait_for_path(screen))
        log("no " + screen);

    // Arguments by register: this kernel has no $argN on ARM.
    const std::string probes = std::string("p:tdin evdev_read\nr:tdout evdev_read ret=$retval\n") +
                               (real_leds_ ? "p:tdled led_set_brightness dev=%r0:x32 value=%r1:u32\n" : "");
    const bool probed = write_text("/tracing/kprobe_events", probes);
    // The display's blank requests, apart: a kernel without fb_blank (no
    // framebuffer layer) still reports the reads. The file takes more
    // probes when it is opened without truncating.
    if (probed && !write_text("/tracing/kprobe_events", "p:tdblank fb_blank blank=%r1:s32\n"))
        log("no kprobe on fb_blank: the display's blank requests go unreported");
    if (probed && write_text("/tracing/trace_clock", "mono") && write_text("/tracing/events/kprobes/enable", "1"))
        trace_ = open("/tracing/trace_pipe", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    else
        log("no kprobes on evdev_read: touch reads cannot be reported");
    if (real_leds_ && !learn_leds())
        log("cannot tell the LEDs apart in the trace: their writes go unreported");

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigchld_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

    const auto port = [](const char *name) {
        return open(("/dev/port-" + std::string(name)).c_str(), O_RDWR | O_CLOEXEC);
    };
    const int ctl = port(vm_wire::kControlPort);
    out_ = port(vm_wire::kOutPort);
    err_ = port(vm_wire::kErrPort);
    if (ctl < 0 || out_ < 0 || err_ < 0) {
        log("cannot open the host's channels");
        return false;
    }
    ctl_.emplace(ctl);
    ctl_->send(vm_wire::kReady);
    return true;
}

void Agent::loop()
{
    for (;;) {
        std::vector<pollfd> p;
        p.push_back({ctl_->fd(), POLLIN, 0});
        p.push_back({sigchld_, POLLIN, 0});
        p.push_back({trace_, POLLIN, 0});
        for (int fd : outputs_)
            p.push_back({fd, POLLIN, 0});
        // An idle mark waiting for infrared bytes looks at the ports' counts
        // every few milliseconds, and one waiting for the program to sleep in
        // poll at the program: nothing signals either.
        const bool looking = idle_wait_.has_value() || pending_seq_.has_value();
        if (poll(p.data(), p.size(), looking ? 5 : -1) < 0)
            continue;
        check_idle_wait();
        if (pending_seq_) {
            const std::string sleep = poll_sleep();
            if (!sleep.empty() && sleep == last_sleep_) {
                ctl_->send(message(vm_wire::kTouchRead, *pending_seq_));
                pending_seq_.reset();
            }
            last_sleep_ = sleep;
        }
        // Outputs first: their stamps should be as close to the write as can be.
        for (size_t slot = 0; slot < outputs_.size(); ++slot)
            if (p[3 + slot].revents & POLLIN)
                on_output(slot);
        if (p[2].revents & POLLIN)
            on_trace();
        if (p[1].revents & POLLIN)
            on_child();
        if (p[0].revents & POLLIN) {
            if (!ctl_->fill()) {
                // No host at the other end (it went away, or a saved state is
                // being made): wait for the next one.
                usleep(20000);
                continue;
            }
            while (auto line = ctl_->line())
                command(*line);
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            usleep(20000);
        }
    }
}

void Agent::on_output(size_t slot)
{
    const std::string name = slot == 0 ? vm_wire::kBeep : vm_wire::led_word(static_cast<int>(slot));
    if (slot == 0) {
        int32_t words[64];
        ssize_t n = read(outputs_[0], words, sizeof words);
        const std::string t = stamp_now();
        for (ssize_t i = 0; i + 4 <= n; i += 4) {
            state_[0] = words[i / 4];
            ctl_->send(message(name, t, state_[0]));
        }
        return;
    }
    char bytes[64];
    ssize_t n = read(outputs_[slot], bytes, sizeof bytes);
    const std::string t = stamp_now();
    for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == '\n')
            continue;
        state_[slot] = bytes[i] == '1' ? 1 : 0;
        ctl_->send(message(name, t, state_[slot]));
    }
}

// Lines of trace_pipe: "... 123.456789: tdin: (...)" and "... tdout: (...) ret=0x...".
void Agent::on_trace()
{
    if (trace_lines_.fill(trace_) <= 0)
        return;
    while (const auto line = trace_lines_.line()) {
        const std::string &l = *line;
        if (const size_t led = l.find(" tdled: "); led != std::string::npos) {
            on_led_trace(l, led);
            continue;
        }
        if (const size_t blank = l.find(" tdblank: "); blank != std::string::npos) {
            on_blank_trace(l, blank);
            continue;
        }
        const bool in = l.find(" tdin: ") != std::string::npos;
        if (in && !panel_read_ && program_ > 0) {
            panel_read_ = true;
            ctl_->send(vm_wire::kPanelRead);
        }
        if (!pending_seq_)
            continue;
        const size_t mark = l.find(in ? " tdin: " : " tdout: ");
        if (mark == std::string::npos)
            continue;
        const size_t start = l.rfind(' ', mark - 1);
        const double when = std::atof(l.substr(start + 1, mark - start - 2).c_str());
        if (in) {
            if (when >= pending_since_)
                read_began_ = true;
            continue;
        }
        const size_t ret = l.find("ret=");
        const auto value =
            static_cast<int32_t>(ret == std::string::npos ? 0 : std::strtoul(l.c_str() + ret + 4, nullptr, 0));
        if (read_began_ && value == -EAGAIN) {
            ctl_->send(message(vm_wire::kTouchRead, *pending_seq_));
            pending_seq_.reset();
        }
    }
}

// The bytes every serial port has received since boot ("rx:N" on each
// port's line): the only one with input is the infrared line.
long serial_rx()
{
    long total = 0;
    DIR *d = opendir("/proc/tty/driver");
    if (!d)
        return total;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            for (const auto &l : lines_of(std::string("/proc/tty/driver/") + e->d_name))
                if (const size_t rx = l.find(" rx:"); rx != std::string::npos)
                    total += std::atol(l.c_str() + rx + 4);
    closedir(d);
    return total;
}

void Agent::check_idle_wait()
{
    if (idle_wait_ && serial_rx() - rx_base_ >= idle_wait_->second) {
        await_read(idle_wait_->first);
        idle_wait_.reset();
    }
}

// Whether bytes wait in the infrared line's input queue of the program at
// proc. Looked at through a descriptor of the agent's own, opened only while
// the program has the line open: a first open would start the port, and its
// close would end it.
bool infrared_queued(const std::string &proc)
{
    bool has_line = false;
    if (DIR *fds = opendir((proc + "/fd").c_str()); fds != nullptr) {
        char target[64];
        while (const dirent *e = readdir(fds)) {
            const ssize_t n = readlink((proc + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            has_line = has_line || (n > 0 && std::string_view(target, static_cast<size_t>(n)) == "/dev/ttySAC1");
        }
        closedir(fds);
    }
    if (!has_line)
        return false;
    const int fd = open("/dev/ttySAC1", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int queued = 0;
    const bool some = fd < 0 || ioctl(fd, FIONREAD, &queued) != 0 || queued > 0;
    if (fd >= 0)
        close(fd);
    return some;
}

// The program's sleep in poll (its /proc/PID/syscall line: the call, its
// arguments and where it was made), or empty when it is not asleep there or
// input waits on the infrared line. Looked at only once the touch batch is
// written (or the idle mark's bytes are in): the write woke a sleeper, whose
// syscall file then says "running", so a sleep seen now began with the batch
// queued, and poll never sleeps with input on the panel; the idle wait
// sleeps only at the end of a pass that found nothing, so the program has
// acted on all it read. Bytes counted in but not yet in the line's queue
// wake it before a second look, which must see the same sleep. A program
// with more than one thread is not judged by its first.
std::string Agent::poll_sleep() const
{
    if (program_ <= 0)
        return {};
    const std::string proc = "/proc/" + std::to_string(program_);
    const auto call = lines_of(proc + "/syscall");
    // The ARM EABI's poll, ppoll and ppoll_time64.
    const long nr = call.empty() ? -1 : std::atol(call[0].c_str());
    if (call.empty() || call[0].starts_with("running") || (nr != 168 && nr != 336 && nr != 414))
        return {};
    int threads = 0;
    if (DIR *tasks = opendir((proc + "/task").c_str()); tasks != nullptr) {
        while (const dirent *e = readdir(tasks))
            threads += e->d_name[0] != '.';
        closedir(tasks);
    }
    return threads == 1 && !infrared_queued(proc) ? call[0] : std::string();
}

// Which led_classdev is which LED: each one set to off in turn (they start
// off), the trace then names their devices in that order.
bool Agent::learn_leds()
{
    for (int n = 1; n <= kLeds; ++n)
        write_text("/sys/class/leds/led" + std::to_string(n) + "/brightness", "0");
    // Lines left over once all five are known are dropped with the reader.
    vm_wire::LineReader in;
    unsigned next = 1;
    for (int tries = 0; next <= kLeds && tries < 100; ++tries) {
        pollfd p{trace_, POLLIN, 0};
        poll(&p, 1, 20);
        in.fill(trace_);
        for (std::optional<std::string> l; next <= kLeds && (l = in.line());) {
            const size_t dev = l->find(" dev=0x");
            if (l->find(" tdled: ") != std::string::npos && dev != std::string::npos)
                led_of_[std::strtoul(l->c_str() + dev + 7, nullptr, 16)] = static_cast<int>(next++);
        }
    }
    return next > kLeds;
}

// The trace's own time of a line whose event's name begins at mark (the
// guest's CLOCK_MONOTONIC, in µs), as a STAMP; empty when there is none.
std::string trace_stamp(const std::string &l, size_t mark)
{
    const size_t start = l.rfind(' ', mark - 1);
    if (start == std::string::npos || mark < start + 2)
        return {};
    const std::string when = l.substr(start + 1, mark - start - 2);
    const size_t dot = when.find('.');
    if (dot == std::string::npos)
        return {};
    std::string frac = when.substr(dot + 1);
    frac.resize(9, '0');
    return when.substr(0, dot) + "." + frac;
}

// "... 123.456789: tdblank: (fb_blank+0x0/0x..) blank=4": the display's blank
// request (FBIOBLANK) as the kernel took it, 0 unblanked.
void Agent::on_blank_trace(const std::string &l, size_t mark)
{
    const std::string when = trace_stamp(l, mark);
    const size_t value = l.find(" blank=");
    if (!when.empty() && value != std::string::npos)
        ctl_->send(message(vm_wire::kBlank, when, std::atoi(l.c_str() + value + 7)));
}

// "... 123.456789: tdled: (led_set_brightness+0x0/0x..) dev=0xc1c97118 value=1":
// stamped with the trace's own time.
void Agent::on_led_trace(const std::string &l, size_t mark)
{
    const std::string when = trace_stamp(l, mark);
    const size_t dev = l.find(" dev=0x"), value = l.find(" value=");
    if (dev == std::string::npos || value == std::string::npos || when.empty())
        return;
    const auto it = led_of_.find(std::strtoul(l.c_str() + dev + 7, nullptr, 16));
    if (it == led_of_.end())
        return;
    const int n = it->second;
    const int v = std::atoi(l.c_str() + value + 7) != 0 ? 1 : 0;
    state_[static_cast<size_t>(n)] = v;
    ctl_->send(message(vm_wire::led_word(n), when, v));
}

void Agent::on_child()
{
    signalfd_siginfo info;
    while (read(sigchld_, &info, sizeof info) > 0) { }
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            break;
        if (pid == program_) {
            program_ = -1;
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            ctl_->send(message(vm_wire::kExit, code));
        }
    }
}

void Agent::start(const std::string &dir, const std::vector<std::string> &argv)
{
    make_dirs(dir);  // an empty working directory brought no file along
    panel_read_ = false;
    rx_base_ = serial_rx();
    idle_wait_.reset();
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out_, 1);
        dup2(err_, 2);
        if (chdir(dir.c_str()) != 0) {
            std::perror(dir.c_str());
            _exit(127);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        setenv("PATH", "/bin:/sbin", 1);
        setenv("HOME", "/", 1);
        for (const auto &e : env_)
            putenv(const_cast<char *>(e.c_str()));
        execv(args[0], args.data());
        std::perror(args[0]);
        _exit(127);
    }
    program_ = pid;
    ctl_->send(message(vm_wire::kStarted, pid));
}

void Agent::send_back(const std::string &dir)
{
    std::vector<std::string> files;
    list_files(dir, "", files);
    std::map<std::string, bool> present;
    for (const auto &rel : files) {
        present[rel] = true;
        const std::string path = dir + "/" + rel;
        const std::string data = read_file(path);
        auto it = put_.find(path);
        if (it != put_.end() && it->second.size == data.size() && it->second.hash == std::hash<std::string>{}(data))
            continue;
        struct stat st { };
        stat(path.c_str(), &st);
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
        ctl_->send(message(vm_wire::kFile, hex_encode(rel), mode, data.size()));
        ctl_->send_raw(data);
    }
    const std::string prefix = dir + "/";
    for (const auto &[path, put] : put_)
        if (path.starts_with(prefix) && !present.count(path.substr(prefix.size())))
            ctl_->send(message(vm_wire::kGone, hex_encode(path.substr(prefix.size()))));
    ctl_->send(vm_wire::kEnd);
}

// "read SEQ" is due once a read of the panel begun from now on finds the
// queue empty.
void Agent::await_read(long seq)
{
    pending_since_ = now_seconds();
    read_began_ = false;
    pending_seq_ = seq;
    last_sleep_.clear();
    if (trace_ < 0)
        pending_seq_.reset();
}

// The panel of kind at /dev/input/eventNODE (kind "none": no panel); the
// answer to send.
std::string Agent::place_panel(const std::string &kind, int node, int max)
{
    PanelKind k{};
    const bool none = kind == vm_wire::kNoPanel;
    if (!none && (!panel_kind_of(kind.c_str(), k) || node < 0 || node >= 32 || max <= 0))
        return message(vm_wire::kError, "panel: no panel " + kind + " at node " + std::to_string(node));
    destroy_device(uinput_);
    if (none)
        return message(vm_wire::kPanel, "-");
    // The buttons at or past the node go; new ones fill the nodes below it.
    std::erase_if(buttons_, [&](int &b) {
        if (event_node(b) < node)
            return false;
        destroy_device(b);
        return true;
    });
    while (next_free_node() < node) {
        const int b = make_power_button();
        if (b < 0)
            return message(vm_wire::kError, "panel: cannot make a power button");
        buttons_.push_back(b);
    }
    uinput_ = make_touch_panel(k, max);
    const int at = uinput_ < 0 ? -1 : event_node(uinput_);
    if (at != node)
        return message(vm_wire::kError, "panel: made at node " + std::to_string(at) + ", not " + std::to_string(node));
    if (!wait_for_path("/dev/input/event" + std::to_string(node)))
        return message(vm_wire::kError, "panel: no /dev/input/event" + std::to_string(node));
    return message(vm_wire::kPanel, node);
}

void Agent::command(const std::string &line)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::vector<std::string> args;
    for (std::string a; in >> a;)
        args.push_back(a);
    if (word == vm_wire::kHello) {
        ctl_->send(vm_wire::kHello);
    } else if (word == vm_wire::kPut && args.size() == 3) {
        const std::string path = hex_decode(args[0]);
        const auto data = ctl_->bytes(std::stoul(args[2]));
        if (!data)
            return;
        make_dirs(path.substr(0, path.rfind('/')));
        const std::string tmp = path + ".vm-put";
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      static_cast<mode_t>(std::stoul(args[1], nullptr, 8)));
        const bool ok = fd >= 0 && write_all(fd, data->data(), data->size());
        if (fd >= 0)
            close(fd);
        // A file that could not be written whole is not there: neither its
        // partial copy nor a record of it, so that it is never reported as
        // removed when the working directory goes back.
        if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
            const std::string why = std::strerror(errno);
            unlink(tmp.c_str());
            ctl_->send(message(vm_wire::kError, "cannot write " + path + ": " + why));
            return;
        }
        chmod(path.c_str(), static_cast<mode_t>(std::stoul(args[1], nullptr, 8)));
        put_[path] = {data->size(), std::hash<std::string>{}(*data)};
    } else if (word == vm_wire::kEnv) {
        env_.clear();
        for (const auto &a : args)
            if (const std::string e = hex_decode(a); e.find('=') != std::string::npos && e.find('=') > 0)
                env_.push_back(e);
    } else if (word == vm_wire::kRun && args.size() >= 2) {
        std::vector<std::string> argv;
        for (size_t i = 1; i < args.size(); ++i)
            argv.push_back(hex_decode(args[i]));
        start(hex_decode(args[0]), argv);
    } else if (word == vm_wire::kTouch && !args.empty() && (args.size() - 1) % 3 == 0) {
        std::vector<input_event> events;
        for (size_t i = 1; i + 2 < args.size(); i += 3) {
            input_event e{};
            e.type = static_cast<uint16_t>(std::stoul(args[i]));
            e.code = static_cast<uint16_t>(std::stoul(args[i + 1]));
            e.value = static_cast<int32_t>(std::stol(args[i + 2]));
            events.push_back(e);
        }
        // The write returns once the input core has queued the batch for every
        // reader, so a read that begins after it finds the batch; one that began
        // before may come back empty without having seen it (the program can run
        // while this write is under way).
        if (!write_all(uinput_, events.data(), events.size() * sizeof(input_event)))
            ctl_->send(message(vm_wire::kError, "touch write: " + std::string(std::strerror(errno))));
        await_read(std::stol(args[0]));
    } else if (word == vm_wire::kIdleMark && args.size() == 2) {
        idle_wait_ = {std::stol(args[0]), std::stol(args[1])};
        check_idle_wait();
    } else if (word == vm_wire::kPanel && (args.size() == 2 || args.size() == 3)) {
        const int max = args.size() == 3 ? std::atoi(args[2].c_str()) : kBoardPanelMax;
        ctl_->send(place_panel(args[0], std::atoi(args[1].c_str()), max));
    } else if (word == vm_wire::kStop) {
        if (program_ > 0)
            kill(program_, SIGTERM);
    } else if (word == vm_wire::kLedStates) {
        for (int n = 1; n <= kLeds && real_leds_; ++n) {
            const auto now = lines_of("/sys/class/leds/led" + std::to_string(n) + "/brightness");
            state_[static_cast<size_t>(n)] = !now.empty() && now[0] != "0";
        }
        for (int n = 1; n <= kLeds; ++n)
            ctl_->send(message(vm_wire::led_word(n), stamp_now(), state_[static_cast<size_t>(n)]));
    } else if (word == vm_wire::kGet && args.size() == 1) {
        send_back(hex_decode(args[0]));
    } else {
        ctl_->send(message(vm_wire::kError, "unknown command: " + word));
    }
}

}  // namespace

int main()
{
    Agent agent;
    if (!agent.setup()) {
        log("set-up failed");
        return 1;
    }
    agent.loop();
}
