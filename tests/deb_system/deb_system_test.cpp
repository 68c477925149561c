// The board's Debian package on a real Debian 12 armhf system with systemd
// (build-system's image) in the virtual board's machine: installed with apt,
// then checked across a reboot, on the screen, by touch, in the journal, by
// boardcheck, and through remove and purge. The guest's side is guest-steps,
// started at each boot by a unit this test adds to a copy of the image; it
// reports on the port "ctl" and waits there for the host's "go". The panel is
// board-panel's uinput device, fed the same tap records as the virtual board.
//
// Run by make test-deb-system, which builds the image and the package and
// names them in DEB_SYSTEM_DIR and DEB_SYSTEM_PACKAGE.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "model/touch.h"
#include "model/png_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// Runs argv (no shell) and returns its exit status; its output goes to log.
int run(const std::vector<std::string> &argv, const fs::path &log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One end of a QEMU socket (QEMU is the server), read line by line.
class Socket {
public:
    Socket(const fs::path &path, Clock::time_point deadline)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.string().size() >= sizeof addr.sun_path)
            throw std::runtime_error("socket path too long: " + path.string());
        path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
        while (Clock::now() < deadline) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
                return;
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(milliseconds(50));
        }
        throw std::runtime_error("QEMU never opened " + path.string());
    }
    ~Socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    void send(const std::string &line)
    {
        const std::string data = line + "\n";
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = write(fd_, data.data() + done, data.size() - done);
            if (n <= 0)
                throw std::runtime_error("the guest's port closed");
            done += static_cast<size_t>(n);
        }
    }

    // The next line, or nullopt at the deadline or the end of the stream.
    std::optional<std::string> line(Clock::time_point deadline)
    {
        for (;;) {
            const auto nl = in_.find('\n');
            if (nl != std::string::npos) {
                std::string l = in_.substr(0, nl);
                in_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return std::nullopt;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            in_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string in_;
};

// The Debian system's machine: the virtual board's (sim/vm/machine.args)
// with the image as its disk, the display, the IR module's PCI serial port,
// the ports ctl and panel and QMP.
class Machine {
public:
    Machine(const fs::path &system, const fs::path &disk, const fs::path &dir, int boot) : dir_(dir)
    {
        std::vector<std::string> args = {"qemu-system-arm"};
        std::ifstream machine(DEB_SYSTEM_MACHINE_ARGS);
        for (std::string w; std::getline(machine, w);)
            if (!w.empty() && w[0] != '#')
                args.push_back(w);
        const std::string tag = std::to_string(boot);
        console_ = dir / ("console-" + tag + ".log");
        const auto sock = [&](const std::string &name) { return (dir / (name + ".sock")).string(); };
        for (const auto &w :
             std::vector<std::string>{"-kernel",  (system / "vmlinuz").string(),
                                      "-initrd",  (system / "initrd.gz").string(),
                                      "-dtb",     (system / "system.dtb").string(),
                                      "-append",  "console=ttyAMA0 panic=-1",
                                      "-drive",   "file=" + disk.string() + ",format=raw,if=none,id=disk",
                                      "-device",  "virtio-blk-device,drive=disk",
                                      "-serial",  "file:" + console_.string(),
                                      "-device",  "virtio-gpu-device,xres=800,yres=480",
                                      "-chardev", "null,id=ir",
                                      "-device",  "pci-serial,chardev=ir",
                                      "-chardev", "socket,id=ctl,server=on,wait=off,path=" + sock("ctl"),
                                      "-device",  "virtserialport,chardev=ctl,name=ctl",
                                      "-chardev", "socket,id=panel,server=on,wait=off,path=" + sock("panel"),
                                      "-device",  "virtserialport,chardev=panel,name=panel",
                                      "-qmp",     "unix:" + sock("qmp") + ",server=on,wait=off"})
            args.push_back(w);
        pid_ = fork();
        if (pid_ == 0) {
            const int log = open((dir / ("qemu-" + tag + ".log")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        const auto deadline = Clock::now() + seconds(30);
        ctl = std::make_unique<Socket>(sock("ctl"), deadline);
        panel = std::make_unique<Socket>(sock("panel"), deadline);
        qmp_ = std::make_unique<Socket>(sock("qmp"), deadline);
        qmp("{\"execute\":\"qmp_capabilities\"}");
    }
    ~Machine()
    {
        if (pid_ > 0 && !ended(seconds(0))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // Whether QEMU has ended (the guest powered off or rebooted: -no-reboot).
    bool ended(Clock::duration within)
    {
        const auto deadline = Clock::now() + within;
        do {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(milliseconds(100));
        } while (Clock::now() < deadline);
        return false;
    }

    boardsim::Picture screen()
    {
        const fs::path ppm = dir_ / "screen.ppm";
        const std::string reply =
            qmp("{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + ppm.string() + "\"}}");
        if (reply.find("\"return\"") == std::string::npos)
            throw std::runtime_error("screendump: " + reply);
        std::ifstream in(ppm, std::ios::binary);
        std::string magic;
        int width = 0, height = 0, max = 0;
        in >> magic >> width >> height >> max;
        in.get();
        if (magic != "P6" || max != 255 || width <= 0 || height <= 0)
            throw std::runtime_error("screendump: not a PPM of 8-bit RGB");
        boardsim::Picture pic{width, height, {}};
        pic.rgb.resize(static_cast<size_t>(width) * height);
        for (auto &px : pic.rgb) {
            unsigned char c[3] = {};
            in.read(reinterpret_cast<char *>(c), 3);
            px = static_cast<uint32_t>(c[0]) << 16 | static_cast<uint32_t>(c[1]) << 8 | c[2];
        }
        if (!in)
            throw std::runtime_error("screendump: a short picture");
        return pic;
    }

    const fs::path &console() const { return console_; }

    std::unique_ptr<Socket> ctl, panel;

private:
    // A command's answer: the next line that is not an event.
    std::string qmp(const std::string &command)
    {
        qmp_->send(command);
        while (auto l = qmp_->line(Clock::now() + seconds(30)))
            if (l->find("\"return\"") != std::string::npos || l->find("\"error\"") != std::string::npos)
                return *l;
        throw std::runtime_error("no answer from QMP to " + command);
    }

    fs::path dir_, console_;
    pid_t pid_ = -1;
    std::unique_ptr<Socket> qmp_;
};

// What the guest reported in one boot: "NAME: LINE" lines and "NAME status: N".
struct Report {
    std::map<std::string, std::vector<std::string>> lines;
    std::map<std::string, int> status;
    std::vector<std::string> marks;  // lines without a name: the steps reached

    std::string text(const std::string &name) const
    {
        std::string all;
        if (auto it = lines.find(name); it != lines.end())
            for (const auto &l : it->second)
                all += l + "\n";
        return all;
    }
    int status_of(const std::string &name) const
    {
        auto it = status.find(name);
        return it == status.end() ? -1 : it->second;
    }
};

// Reads the guest's lines into report until the mark line comes; false at
// the deadline or when the port closes.
bool read_until(Machine &m, Report &report, const std::string &mark, Clock::duration within)
{
    const auto deadline = Clock::now() + within;
    while (auto l = m.ctl->line(deadline)) {
        const auto colon = l->find(": ");
        if (colon == std::string::npos) {
            report.marks.push_back(*l);
            if (*l == mark)
                return true;
            continue;
        }
        const std::string name = l->substr(0, colon), value = l->substr(colon + 2);
        const std::string suffix = " status";
        if (name.ends_with(suffix))
            report.status[name.substr(0, name.size() - suffix.size())] = std::stoi(value);
        else
            report.lines[name].push_back(value);
    }
    return false;
}

std::string tail_of(const fs::path &file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    const std::string all = s.str();
    return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

// Polls the screen until it is the picture; false at the deadline.
bool screen_becomes(Machine &m, const boardsim::Picture &want, Clock::duration within, boardsim::Picture &last)
{
    const auto deadline = Clock::now() + within;
    do {
        last = m.screen();
        if (last == want)
            return true;
        std::this_thread::sleep_for(milliseconds(100));
    } while (Clock::now() < deadline);
    return false;
}

int changed_pixels(const boardsim::Picture &a, const boardsim::Picture &b)
{
    if (a.width != b.width || a.height != b.height)
        return a.width * a.height;
    int n = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i)
        n += a.rgb[i] != b.rgb[i];
    return n;
}

class DebSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        system_ = env("DEB_SYSTEM_DIR");
        package_ = env("DEB_SYSTEM_PACKAGE");
        if (system_.empty() || package_.empty())
            GTEST_SKIP()
                << "DEB_SYSTEM_DIR and DEB_SYSTEM_PACKAGE name the image and the package (make test-deb-system)";
        ASSERT_TRUE(fs::exists(system_ / "rootfs.img")) << system_;
        ASSERT_TRUE(fs::exists(package_)) << package_;
        // Next to the image: a copy of it is as large as what it holds.
        std::string templ = (system_.parent_path() / "debian12-run-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        disk_ = dir_ / "disk.img";
        fs::copy_file(system_ / "rootfs.img", disk_);
        add_guest_files();
    }
    void TearDown() override
    {
        if (!dir_.empty() && !HasFailure() && env("DEB_SYSTEM_KEEP").empty())
            fs::remove_all(dir_);
        else if (!dir_.empty())
            std::printf("the run's folder (consoles, QEMU's logs, the disk): %s\n", dir_.c_str());
    }

    // The test's files and units into the copy of the image, with debugfs
    // (no mount, no root needed).
    void add_guest_files()
    {
        const fs::path src = DEB_SYSTEM_SOURCE_DIR;
        const fs::path cmds = dir_ / "debugfs.cmds";
        std::ofstream c(cmds);
        c << "mkdir /root/board-test\n"
          << "write " << (src / "guest-steps").string() << " /root/board-test/guest-steps\n"
          << "write " << package_.string() << " /root/board-test/touchdesk.deb\n"
          << "write " << DEB_SYSTEM_PANEL << " /root/board-test/board-panel\n"
          << "set_inode_field /root/board-test/board-panel mode 0100755\n"
          << "write " << (src / "board-test.service").string() << " /etc/systemd/system/board-test.service\n"
          << "write " << (src / "board-panel.service").string() << " /etc/systemd/system/board-panel.service\n"
          << "cd /etc/systemd/system/multi-user.target.wants\n"
          << "symlink board-test.service /etc/systemd/system/board-test.service\n"
          << "symlink board-panel.service /etc/systemd/system/board-panel.service\n";
        c.close();
        // The folder may be there already (debugfs's complaint then ignored).
        run({"debugfs", "-w", "-R", "mkdir /etc/systemd/system/multi-user.target.wants", disk_.string()},
            dir_ / "debugfs-mkdir.log");
        ASSERT_EQ(run({"debugfs", "-w", "-f", cmds.string(), disk_.string()}, dir_ / "debugfs.log"), 0)
            << tail_of(dir_ / "debugfs.log");
        // debugfs exits 0 after a failed command: every line must be its
        // banner, a command echoed or an inode it allocated.
        std::ifstream log(dir_ / "debugfs.log");
        for (std::string l; std::getline(log, l);)
            ASSERT_TRUE(l.starts_with("debugfs") || l.starts_with("Allocated inode: ")) << l;
    }

    fs::path system_, package_, dir_, disk_;
};

boardsim::Picture golden_picture(const std::string &name)
{
    return boardsim::read_png(fs::path(DEB_SYSTEM_GOLDEN_DIR) / name);
}

TEST_F(DebSystem, PackageInstalledRebootedUsedRemovedAndPurged)
{
    const auto boot_time = seconds(600);
    {
        // Boot 1: apt installs the package offline; the guest then reboots.
        Machine m(system_, disk_, dir_, 1);
        Report r;
        ASSERT_TRUE(read_until(m, r, "installed", boot_time)) << tail_of(m.console());
        EXPECT_EQ(r.status_of("install"), 0) << r.text("install");
        ASSERT_TRUE(m.ended(seconds(300))) << "no reboot: " << tail_of(m.console());
    }

    Machine m(system_, disk_, dir_, 2);
    Report r;
    ASSERT_TRUE(read_until(m, r, "desktop", boot_time)) << tail_of(m.console());
    EXPECT_EQ(r.text("enabled"), "enabled\n");
    EXPECT_EQ(r.text("active"), "active\n");
    // Started once, when its devices were there: no exit 1 and no restart.
    EXPECT_EQ(r.text("restarts"), "0\n");
    const std::string journal = r.text("journal");
    EXPECT_NE(journal.find("Desktop: touch Photo(left) or IR(right) icon\n"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("ailed"), std::string::npos) << journal;
    EXPECT_EQ(r.text("console"), "graphics\n");
    // Every device the programs use, the UART named by the example rule; the
    // buzzer needs the board's own driver.
    EXPECT_EQ(r.status_of("boardcheck"), 0) << r.text("boardcheck");
    const std::string check = r.text("boardcheck");
    for (const char *line : {"/dev/fb0: 800x480, 32 bits per pixel (red at 16, green at 8, blue at 0), 1 page: ok",
                             "/dev/input/event0: \"board touch panel\", X 0 to 1023, Y 0 to 1023: the panel the "
                             "calibration expects: ok",
                             "/sys/kernel/tarn_ctrl/beep: missing: "})
        EXPECT_NE(check.find(line), std::string::npos) << line << "\n" << check;
    EXPECT_NE(check.find("/dev/ttySAC1: a terminal, "), std::string::npos) << check;

    // The desktop, still: a blinking cursor or a console line would change it.
    boardsim::Picture screen;
    ASSERT_TRUE(screen_becomes(m, golden_picture("desktop.png"), seconds(60), screen))
        << changed_pixels(screen, golden_picture("desktop.png")) << " pixels differ from the desktop";
    const boardsim::Picture first = screen;
    const auto still_until = Clock::now() + seconds(1);
    int dumps = 0;
    while (Clock::now() < still_until || dumps < 2) {
        screen = m.screen();
        ++dumps;
        ASSERT_EQ(changed_pixels(first, screen), 0) << "after " << dumps << " dumps";
    }

    // A tap on the Photo icon opens the album.
    std::string records;
    for (const auto &e : boardsim::tap_batch(160, 260, false))
        records += std::to_string(e.type) + " " + std::to_string(e.code) + " " + std::to_string(e.value) + " ";
    m.panel->send(records);
    ASSERT_TRUE(screen_becomes(m, golden_picture("album_1.png"), seconds(60), screen))
        << changed_pixels(screen, golden_picture("album_1.png")) << " pixels differ from the album";
    m.ctl->send("go");

    ASSERT_TRUE(read_until(m, r, "done", boot_time)) << tail_of(m.console());
    EXPECT_EQ(r.status_of("remove"), 0) << r.text("remove");
    EXPECT_EQ(r.text("stopped"), "inactive\n");
    // The console is the login's again.
    EXPECT_EQ(r.text("getty"), "active\n");
    EXPECT_EQ(r.text("console after"), "text\n");
    EXPECT_EQ(r.status_of("purge"), 0) << r.text("purge");
    EXPECT_EQ(r.text("codes"), "0A 1B 2C\n");
    EXPECT_EQ(r.text("left"), "/opt/touchdesk\n/opt/touchdesk/ir_send_0.txt\n");
    EXPECT_TRUE(m.ended(seconds(300))) << "no power-off: " << tail_of(m.console());
}

}  // namespace
