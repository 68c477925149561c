// The virtual board's host side: QEMU, its channels, and the host's half of
// the guest agent's protocol (agent/wire.h).
#include "vm/vm_board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "model/screen.h"
#include "model/whole_file.h"
#include "vm/agent/wire.h"

namespace fs = std::filesystem;

namespace boardsim {
namespace {

using vm_wire::hex_decode;
using vm_wire::hex_encode;
using vm_wire::message;
using vm_wire::write_all;

constexpr const char *kGuestWork = "/board/work";
constexpr const char *kGuestBin = "/board/bin";
constexpr const char *kQemuLog = "/qemu.log";  // in the run folder
constexpr const char *kWidePointercal = "/etc/pointercal";
constexpr const char *kChannels[] = {vm_wire::kControlPort, vm_wire::kOutPort, vm_wire::kErrPort, "ir", "qmp"};

// The guests BOARDSIM_VM_GUEST names, with build-guest's options for each.
// A vexpress-a9 guest restored from a saved state never runs again (its CPU
// loops in the abort vector), so that one boots cold every time.
struct GuestKind {
    const char *name;
    const char *options;
    bool saved_state;
    std::array<int, 3> colour_bits;  // what its screen keeps of red, green, blue
};
constexpr GuestKind kGuests[] = {
    {"guest", "", true, {8, 8, 8}},  // virt, virtio-gpu's 32-bit fbdev emulation
    {"nolibc", " --no-libc", true, {8, 8, 8}},  // the same without a C library
    {"fb16", " --display fb16", false, {5, 6, 5}},  // vexpress-a9, the PL111's RGB565 framebuffer
    {"drm", " --display drm", true, {8, 8, 8}},  // virt, virtio-gpu with /dev/dri/card0 alone
};

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// The caller owns the returned descriptor. A backlog of one is enough, as each channel takes a
// single connection.
int listen_unix(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero needs a byte too: with Linux's 108-byte
    // sun_path the longest path is 107 characters. The strcpy below relies on this check.
    if (path.size() >= sizeof addr.sun_path)
        fail("socket path too long: " + path);
    std::strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0)
        throw std::system_error(errno, std::generic_category(), "listen on " + path);
    return fd;
}

double since_ms(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A shell word for QEMU's exec: migration URI.
std::string shell_quoted(const std::string &s)
{
    // Inside single quotes only the quote itself is special, so each one closes the word, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The sockets QEMU connects to, one a channel, listening from before QEMU
// starts until it has connected them all.
class Listeners {
public:
    explicit Listeners(const std::string &run)
    {
        for (const char *c : kChannels)
            fds_[c] = listen_unix(run + "/" + c + ".sock");
    }
    ~Listeners()
    {
        for (const auto &[name, fd] : fds_)
            ::close(fd);
    }
    Listeners(const Listeners &) = delete;
    Listeners &operator=(const Listeners &) = delete;
    const std::map<std::string, int> &fds() const { return fds_; }

private:
    std::map<std::string, int> fds_;
};

// The JSON string value of key in a one-line QMP reply (enough for the few
// fields read here: no escapes in them).
std::string json_string(const std::string &reply, const std::string &key)
{
    // The match needs exactly one space after the colon. With key status, {"return": {"status":
    // "completed"}} gives completed; a reply without the key gives an empty string.
    const std::string k = "\"" + key + "\": \"";
    const size_t at = reply.find(k);
    if (at == std::string::npos)
        return {};
    const size_t from = at + k.size(), to = reply.find('"', from);
    return reply.substr(from, to - from);
}

}  // namespace

// ---- LineLog

void LineLog::add(const std::string &line)
{
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

// A match uses up its line and all lines before it. With a, b, a logged, two waits for a leave
// next_ at 3, and a later wait for b needs a new b. A wait that times out leaves next_ where it
// was.
bool LineLog::wait_line(const std::string &text, Millis timeout)
{
    return wait_for(
        [&] {
            // The lock is taken afresh for each try, so a reader thread can add lines between
            // tries.
            std::lock_guard lock(mutex_);
            for (size_t i = next_; i < lines_.size(); ++i)
                if (lines_[i] == text) {
                    next_ = i + 1;
                    return true;
                }
            return false;
        },
        timeout);
}

std::vector<std::string> LineLog::lines() const
{
    std::lock_guard lock(mutex_);
    // A copy of the whole log, including lines that wait_line has already passed.
    return lines_;
}

// ---- the board

VmBoard::VmBoard(const VmConfig &config) : config_(config)
{
    char tmpl[] = "boardsim-vm-XXXXXX";
    const std::string base = (fs::temp_directory_path() / tmpl).string();
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    run_ = name.data();
    state_ = config_.guest + "/board.state";
    // The agent's reports go into the log the timeline reads.
    outputs_ = std::make_unique<OutputWatch>(run_);
    outputs_log_ = ::open((run_ + "/outputs.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool restore = config_.use_saved_state && config_.qemu_extra.empty() && fs::exists(state_);
    try {
        launch(restore);
        if (!restore && config_.use_saved_state && config_.qemu_extra.empty())
            save_state();
        // A restored agent's LED reports went to the host that saved it.
        send(vm_wire::kLedStates);
        if (const char *words = std::getenv("BOARDSIM_PANEL"); words != nullptr && *words != '\0')
            set_panel(parse_panel(words));
    } catch (...) {
        close_all();
        throw;
    }
}

VmBoard::~VmBoard()
{
    close_all();
}

// Used by the destructor and by a failed constructor. Each step resets what it released, so a
// second call finds nothing left to do.
void VmBoard::close_all()
{
    if (qemu_ > 0) {
        kill(qemu_, SIGKILL);
        // Reaps the killed child, so it does not stay behind as a zombie.
        waitpid(qemu_, nullptr, 0);
        qemu_ = -1;
    }
    for (int *fd : {&qmp_, &ctl_, &out_, &err_, &ir_, &outputs_log_})
        if (*fd >= 0) {
            // Shutting the socket down makes a read blocked on it return, which lets the joins
            // below finish.
            shutdown(*fd, SHUT_RDWR);
            ::close(*fd);
            *fd = -1;
        }
    for (auto &t : readers_)
        if (t.joinable())
            t.join();
    readers_.clear();
    outputs_.reset();
    // The variable only has to be set, even to an empty value, for the run directory with its logs
    // to be kept.
    if (!run_.empty() && std::getenv("BOARDSIM_VM_KEEP") == nullptr) {
        // The error_code overload does not throw on a failed removal, which matters because the
        // destructor comes through here.
        std::error_code ec;
        fs::remove_all(run_, ec);
    }
    run_.clear();
}

void VmBoard::launch(bool restore)
{
    const auto t0 = std::chrono::steady_clock::now();
    {
        const Listeners listeners(run_);
        spawn_qemu(qemu_command(restore));
        accept_channels(listeners.fds(), t0);
    }
    start_readers();
    wait_for_agent(restore);
    restored_ = restore;
    up_ms_ = since_ms(t0);
}

// The machine file's words, then the guest, the devices and the channels.
std::vector<std::string> VmBoard::qemu_command(bool restore) const
{
    std::vector<std::string> args = {"qemu-system-arm"};
    const auto add_file = [&](const std::string &path) {
        std::ifstream words(path);
        if (!words)
            fail("cannot read " + path);
        for (std::string w; std::getline(words, w);)
            if (!w.empty() && w[0] != '#')
                args.push_back(w);
    };
    add_file(config_.machine_args);
    const auto add = [&](std::initializer_list<std::string> words) { args.insert(args.end(), words); };
    add({"-kernel", config_.guest + "/vmlinuz", "-initrd", config_.guest + "/initrd.gz", "-append",
         "console=ttyAMA0 quiet panic=-1", "-serial", "file:" + run_ + "/console.log"});
    if (fs::exists(config_.guest + "/board.dtb"))
        add({"-dtb", config_.guest + "/board.dtb"});
    for (const char *port : {vm_wire::kControlPort, vm_wire::kOutPort, vm_wire::kErrPort})
        add({"-chardev", std::string("socket,id=") + port + ",path=" + run_ + "/" + port + ".sock", "-device",
             std::string("virtserialport,chardev=") + port + ",name=" + port});
    // The screen and the infrared line's device, which depend on the machine
    // (build-guest's), after the console's serial port: on a machine whose
    // serial ports are its own the line is the second.
    add({"-chardev", "socket,id=ir,path=" + run_ + "/ir.sock"});
    add_file(config_.devices_args);
    add({"-chardev", "socket,id=qmp,path=" + run_ + "/qmp.sock", "-mon", "chardev=qmp,mode=control"});
    if (restore)
        add({"-incoming", "exec:cat " + shell_quoted(state_)});
    args.insert(args.end(), config_.qemu_extra.begin(), config_.qemu_extra.end());
    return args;
}

void VmBoard::spawn_qemu(std::vector<std::string> args)
{
    const std::string log = run_ + kQemuLog;
    const pid_t parent = getpid();
    qemu_ = fork();
    if (qemu_ < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (qemu_ == 0) {
        // QEMU dies with whoever started it: never a guest spinning on a core.
        // In a group of its own, the terminal's Ctrl-C goes to boardsim alone.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        if (getppid() != parent)
            _exit(1);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        std::perror("qemu-system-arm");
        _exit(127);
    }
}

// QEMU connects to every channel as it starts.
void VmBoard::accept_channels(const std::map<std::string, int> &listeners, std::chrono::steady_clock::time_point t0)
{
    std::map<std::string, int> accepted;
    while (accepted.size() < listeners.size()) {
        std::vector<pollfd> p;
        std::vector<std::string> names;
        for (auto &[n, fd] : listeners)
            if (!accepted.count(n)) {
                p.push_back({fd, POLLIN, 0});
                names.push_back(n);
            }
        const int r = poll(p.data(), p.size(), 200);
        int status = 0;
        if (waitpid(qemu_, &status, WNOHANG) == qemu_) {
            qemu_ = -1;
            fail("qemu-system-arm ended at start: " + read_whole(run_ + kQemuLog));
        }
        if (since_ms(t0) > static_cast<double>(config_.boot_timeout.count()))
            fail("qemu-system-arm did not connect its channels");
        for (size_t i = 0; r > 0 && i < p.size(); ++i)
            if (p[i].revents & POLLIN)
                accepted[names[i]] = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ctl_ = accepted[vm_wire::kControlPort];
    out_ = accepted[vm_wire::kOutPort];
    err_ = accepted[vm_wire::kErrPort];
    ir_ = accepted["ir"];
    qmp_ = accepted["qmp"];
}

void VmBoard::start_readers()
{
    readers_.emplace_back([this] { read_control(); });
    readers_.emplace_back([this] { read_stream(Stream::out); });
    readers_.emplace_back([this] { read_stream(Stream::err); });
    readers_.emplace_back([this] { read_ir(); });
}

// A cold boot ends with the agent's "ready"; a restored guest's agent sent
// that to the host that saved it, so it is asked.
void VmBoard::wait_for_agent(bool restore)
{
    qmp("{\"execute\":\"qmp_capabilities\"}");
    if (restore) {
        // The state loads before the guest runs on; then the agent answers.
        if (!wait_for([&] { return qmp("{\"execute\":\"query-status\"}").find("\"running\"") != std::string::npos; },
                      config_.boot_timeout))
            fail("the saved state did not load (" + run_ + ")");
        send(vm_wire::kHello);
        if (!wait_message([&] { return hello_; }, Millis(10000)))
            fail("the guest agent did not answer after the restore");
    } else if (!wait_message([&] { return ready_; }, config_.boot_timeout)) {
        fail("the guest did not come up; its console:\n" + read_whole(run_ + "/console.log"));
    }
}

void VmBoard::save_state()
{
    // The pid in the name keeps two processes that save at once apart, and the rename below puts
    // the finished file in place in one step.
    const std::string tmp = state_ + "." + std::to_string(getpid()) + ".new";
    const std::string reply =
        qmp("{\"execute\":\"migrate\",\"arguments\":{\"uri\":\"exec:cat > " + shell_quoted(tmp) + "\"}}");
    if (reply.find("\"error\"") != std::string::npos)
        fail("cannot save the booted guest: " + reply);
    std::string status;
    // The migrate command returns at once and the save runs on in the background, so its status is
    // polled. Both a failed save and one still unfinished after 60 seconds end in the removal of
    // the temporary file; the board itself carries on.
    wait_for(
        [&] {
            status = json_string(qmp("{\"execute\":\"query-migrate\"}"), "status");
            return status == "completed" || status == "failed";
        },
        Millis(60000));
    if (status == "completed")
        fs::rename(tmp, state_);
    else
        fs::remove(tmp);
    // The guest paused for the save goes on running.
    qmp("{\"execute\":\"cont\"}");
}

std::string VmBoard::qmp(const std::string &command)
{
    std::lock_guard lock(qmp_mutex_);
    const std::string line = command + "\n";
    if (!write_all(qmp_, line.data(), line.size()))
        fail("QMP: QEMU is gone");
    // The greeting, events and replies each take one line; the reply is the
    // first line with "return" or "error".
    for (;;) {
        while (const auto reply = qmp_lines_.line())
            if (reply->find("\"return\"") != std::string::npos || reply->find("\"error\"") != std::string::npos)
                return *reply;
        pollfd p{qmp_, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0)
            fail("QMP: no reply to " + command);
        if (qmp_lines_.fill(qmp_) <= 0)
            fail("QMP: QEMU is gone");
    }
}

// The line and its bytes go out under one lock, so no other message can land between them. When
// bytes follow, the line must give their exact count, as nothing else marks their end.
void VmBoard::send(const std::string &line, const std::string &bytes)
{
    std::lock_guard lock(send_mutex_);
    const std::string all = line + "\n" + bytes;
    if (!write_all(ctl_, all.data(), all.size()))
        fail("the guest agent's channel is closed");
}

// seen runs with mutex_ held: it can read the shared state directly but must not lock it again.
// The result is false if the condition still does not hold at the timeout.
bool VmBoard::wait_message(const std::function<bool()> &seen, Millis timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, seen);
}

// ---- reader threads

void VmBoard::read_control()
{
    vm_wire::LineReader in;
    // A carried file whose bytes are still to come.
    struct Carried {
        std::string path;
        unsigned mode = 0;
        size_t size = 0;
    };
    std::optional<Carried> file;
    while (in.fill(ctl_) > 0) {
        for (;;) {
            if (file) {
                auto bytes = in.take(file->size);
                if (!bytes)
                    break;
                std::lock_guard lock(mutex_);
                carried_[file->path] = std::pair{file->mode, std::move(*bytes)};
                file.reset();
                continue;
            }
            const auto line = in.line();
            if (!line)
                break;
            std::istringstream w(*line);
            std::string word, path, mode;
            size_t size = 0;
            if (w >> word && word == vm_wire::kFile && w >> path >> mode >> size) {
                file = Carried{hex_decode(path), static_cast<unsigned>(std::stoul(mode, nullptr, 8)), size};
                continue;
            }
            on_message(*line);
        }
    }
    std::lock_guard lock(mutex_);
    errors_.push_back("the guest agent's channel closed");
    changed_.notify_all();
}

void VmBoard::on_message(const std::string &line)
{
    std::istringstream w(line);
    std::string word;
    w >> word;
    if (word == vm_wire::kBeep || vm_wire::led_of_word(word) != 0 || word == vm_wire::kBlank) {
        std::string stamp;
        int value = 0;
        w >> stamp >> value;
        // A blank request is a note of the log, which names a thread: the
        // kernel's trace does not say whose, and the guest runs one program.
        record_output(stamp, word + " " + std::to_string(value) + (word == vm_wire::kBlank ? " tid 1" : ""));
        return;
    }
    std::lock_guard lock(mutex_);
    if (word == vm_wire::kReady)
        ready_ = true;
    else if (word == vm_wire::kHello)
        hello_ = true;
    else if (word == vm_wire::kTouchRead)
        w >> touch_read_;
    else if (word == vm_wire::kPanelRead)
        panel_read_ = true;
    else if (word == vm_wire::kPanel)
        panel_answer_ = line.substr(std::min(line.size(), word.size() + 1));
    else if (word == vm_wire::kExit) {
        int code = 0;
        w >> code;
        exit_ = code;
    } else if (word == vm_wire::kGone) {
        std::string path;
        w >> path;
        carried_[hex_decode(path)] = std::nullopt;
    } else if (word == vm_wire::kEnd)
        carry_done_ = true;
    else if (word == vm_wire::kError) {
        const std::string what = line.substr(std::min(line.size(), word.size() + 1));
        if (what.starts_with(std::string(vm_wire::kPanel) + ":"))
            panel_answer_ = what;
        errors_.push_back(what);
    }
    changed_.notify_all();
}

// The agent's stamps are the guest's CLOCK_MONOTONIC: the timeline's lengths
// and gaps are the guest's own.
void VmBoard::record_output(const std::string &stamp, const std::string &what)
{
    const std::string record = stamp + " " + what + "\n";
    if (outputs_log_ >= 0)
        write_all(outputs_log_, record.data(), record.size());
}

void VmBoard::read_stream(Stream s)
{
    const int fd = s == Stream::out ? out_ : err_;
    LineLog &log = s == Stream::out ? out_lines_ : err_lines_;
    vm_wire::LineReader in;
    while (in.fill(fd) > 0)
        while (const auto line = in.line()) {
            if (on_line_)
                on_line_(s, *line);
            log.add(*line);
        }
}

void VmBoard::read_ir()
{
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(ir_, buf, sizeof buf);
        if (n <= 0)
            break;
        // Locked for each chunk only, so tx_bytes can look in while the thread waits for more.
        std::lock_guard lock(mutex_);
        tx_.insert(tx_.end(), buf, buf + n);
    }
}

// ---- the program

void VmBoard::start(const std::vector<std::string> &argv, const std::string &workdir,
                    std::function<void(Stream, const std::string &)> on_line)
{
    if (argv.empty())
        fail("no program to start");
    on_line_ = std::move(on_line);
    workdir_ = workdir.empty() ? fs::current_path().string() : fs::absolute(workdir).string();
    const auto put_bytes = [this](const std::string &bytes, const std::string &to, unsigned perms) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", perms);
        send(message(vm_wire::kPut, hex_encode(to), mode, bytes.size()), bytes);
    };
    const auto put = [&](const fs::path &from, const std::string &to, unsigned perms) {
        put_bytes(read_whole(from), to, perms);
    };
    const fs::path program = fs::absolute(argv[0]);
    const std::string guest_program = std::string(kGuestBin) + "/" + program.filename().string();
    const size_t errors_before = [&] {
        std::lock_guard lock(mutex_);
        hello_ = false;
        panel_read_ = false;
        ir_sent_ = 0;
        return errors_.size();
    }();
    put(program, guest_program, 0755);
    // The working directory's files, as they are (links followed).
    for (auto it = fs::recursive_directory_iterator(workdir_, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) {
            const std::string rel = fs::relative(it->path(), workdir_).string();
            put(it->path(), std::string(kGuestWork) + "/" + rel,
                static_cast<unsigned>(fs::status(it->path()).permissions()) & 0777);
            std::lock_guard lock(mutex_);
            put_paths_.insert(rel);
        }
    // A panel of the other range comes with its pointercal, as on the
    // simulated board, where the settings name none of their own.
    if (panel_.wide_range)
        put_bytes(wide_range_pointercal(), kWidePointercal, 0644);
    // The agent takes commands in order: once it answers, every file is in,
    // or it said which was not (a guest out of memory, say). The program
    // does not start on half a working directory.
    send(vm_wire::kHello);
    if (!wait_message([&] { return hello_; }, Millis(60000)))
        fail("the guest agent did not answer after the working directory was put");
    {
        std::lock_guard lock(mutex_);
        if (errors_.size() > errors_before)
            fail("cannot copy the working directory into the guest: " + errors_[errors_before]);
    }
    // The board's settings go along (a scenario's "#> env" lines are in the
    // environment by now); the rest of the host's environment is the host's.
    std::string env = vm_wire::kEnv;
    if (panel_.wide_range && std::getenv("TSLIB_CALIBFILE") == nullptr)
        env += " " + hex_encode(std::string("TSLIB_CALIBFILE=") + kWidePointercal);
    for (char **e = environ; *e != nullptr; ++e)
        if (const std::string_view v = *e; v.starts_with("TOUCHDESK_") || v.starts_with("TSLIB_"))
            env += " " + hex_encode(std::string(v));
    send(env);
    std::string run = message(vm_wire::kRun, hex_encode(kGuestWork), hex_encode(guest_program));
    for (size_t i = 1; i < argv.size(); ++i)
        run += " " + hex_encode(argv[i]);
    send(run);
    started_ = true;
}

std::vector<std::string> VmBoard::carry_back(Millis timeout)
{
    if (!exit_status(timeout))
        fail("the program is still running: nothing carried back");
    {
        std::lock_guard lock(mutex_);
        carried_.clear();
        carry_done_ = false;
    }
    send(message(vm_wire::kGet, hex_encode(kGuestWork)));
    if (!wait_message([&] { return carry_done_; }, timeout))
        fail("the guest agent did not send the working directory back");
    std::vector<std::string> changed;
    std::lock_guard lock(mutex_);
    for (const auto &[rel, file] : carried_) {
        const fs::path dest = fs::path(workdir_) / rel;
        changed.push_back(rel);
        if (!file) {
            // Removed in the guest: only a file that was put there goes here.
            if (put_paths_.count(rel) != 0)
                fs::remove(dest);
            continue;
        }
        // Written whole under a temporary name, then renamed: never half a file.
        fs::create_directories(dest.parent_path());
        const fs::path tmp = dest.string() + ".boardsim-new";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out.write(file->second.data(), static_cast<std::streamsize>(file->second.size()));
            if (!out)
                fail("cannot write " + tmp.string());
        }
        fs::permissions(tmp, static_cast<fs::perms>(file->first & 0777));
        fs::rename(tmp, dest);
    }
    return changed;
}

std::optional<int> VmBoard::exit_status(Millis timeout)
{
    // Gives no value if the program has not exited by the timeout. The status stays set, so later
    // calls return it at once.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
    return exit_;
}

void VmBoard::stop()
{
    send(vm_wire::kStop);
}

bool VmBoard::wait_output(Stream s, const std::string &text, Millis timeout)
{
    return (s == Stream::out ? out_lines_ : err_lines_).wait_line(text, timeout);
}

std::vector<std::string> VmBoard::output_lines(Stream s) const
{
    return (s == Stream::out ? out_lines_ : err_lines_).lines();
}

// ---- touch and infrared

void VmBoard::place_panel(const std::string &kind, int node)
{
    {
        std::lock_guard lock(mutex_);
        panel_answer_.reset();
    }
    send(message(vm_wire::kPanel, kind, node, panel_.wide_range ? kWidePanelMax : 1023));
    if (!wait_message([&] { return panel_answer_.has_value(); }, Millis(20000)))
        fail("the guest agent did not answer for the panel");
    std::lock_guard lock(mutex_);
    if (*panel_answer_ != (kind == vm_wire::kNoPanel ? std::string("-") : std::to_string(node)))
        fail("the touch panel could not be changed: " + *panel_answer_);
    // A new device: keys up, coordinates at 0.
    input_core_ = InputCoreFilter();
    encoder_ = PanelEncoder(panel_);
}

void VmBoard::set_panel(const PanelProfile &panel)
{
    if (panel == panel_)
        return;
    panel_ = panel;
    place_panel(panel_word(panel.kind), panel.node);
}

void VmBoard::unplug()
{
    place_panel(vm_wire::kNoPanel, 0);
}

void VmBoard::replug(int node)
{
    panel_.node = node;
    place_panel(panel_word(panel_.kind), node);
}

void VmBoard::pass_time(Millis ms)
{
    // Not a wait for the program: the time the scenario lets pass.
    std::this_thread::sleep_for(ms);
}

void VmBoard::set_backlight(const std::string &kind)
{
    if (kind != "none")
        throw std::invalid_argument("backlight: the virtual board has none in sysfs (its programs blank the display "
                                    "itself): only backlight none, not " +
                                    kind);
}

bool VmBoard::display_is(bool dark)
{
    if (outputs().display_dark() != dark)
        return false;
    // QEMU's page for a display without output: black but for its one line
    // of text across the middle rows.
    const Frame f = dump();
    const size_t band_from = f.height / 2 - 40, band_to = f.height / 2 + 40;
    bool black = true, text = false;
    for (size_t y = 0; y < f.height && black; ++y)
        for (size_t x = 0; x < f.width && black; ++x) {
            const uint8_t *p = &f.rgb[(y * f.width + x) * 3];
            const bool dark_pixel = p[0] == 0 && p[1] == 0 && p[2] == 0;
            if (y >= band_from && y < band_to)
                text = text || !dark_pixel;
            else
                black = dark_pixel;
        }
    // The screen lags the memory by some tens of milliseconds: until it
    // shows what the records say, the display is neither.
    return (black && text) == dark;
}

void VmBoard::touch(const std::vector<RawEvent> &raw)
{
    // The board's own panel takes the words' records as they are (the
    // kernel's input core filters them); another kind or range gets its own
    // records made from what the input core passes, as on the simulator.
    std::vector<RawEvent> events = raw;
    if (panel_.kind != PanelKind::single || panel_.wide_range) {
        events = encoder_.encode(input_core_.pass(raw));
        if (events.empty())
            return;
    }
    send_touch(events);
}

void VmBoard::panel_records(const std::vector<RawEvent> &events)
{
    send_touch(events);
}

void VmBoard::send_touch(const std::vector<RawEvent> &events)
{
    long seq = 0;
    {
        std::lock_guard lock(mutex_);
        seq = ++touch_sent_;
    }
    std::string line = message(vm_wire::kTouch, seq);
    for (const RawEvent &e : events)
        line += " " + std::to_string(e.type) + " " + std::to_string(e.code) + " " + std::to_string(e.value);
    send(line);
}

// The agent reports a batch read once a read begun after it found the
// queue empty. Before the program's first read nothing is read yet, however
// few touches were sent: a touch sent before it opened the panel is lost.
// A remote code travels on its own line and may come in later than a touch
// sent after it: its bytes must be in the guest first, where the program's
// next read finds them. Then, as the simulator's idle mark,
// one more read begun after that must find the queue empty: the loop that
// took the last input has ended.
bool VmBoard::wait_touch_read(Millis timeout)
{
    if (!wait_message([&] { return panel_read_ && touch_read_ >= touch_sent_; }, timeout))
        return false;
    long seq = 0, ir = 0;
    {
        std::lock_guard lock(mutex_);
        seq = ++touch_sent_;
        ir = ir_sent_;
    }
    send(message(vm_wire::kIdleMark, seq, ir));
    return wait_message([&] { return touch_read_ >= seq; }, timeout);
}

void VmBoard::event(uint16_t, uint16_t, int32_t)
{
    throw std::invalid_argument(
        "event: not on the virtual board: the kernel's input core drops repeated values and lone SYN records, "
        "so raw records cannot be replayed as written");
}

void VmBoard::hold(Reader)
{
    throw std::invalid_argument(
        "hold: not on the virtual board: which reader gets a batch is up to the kernel's timing there");
}

void VmBoard::ir_bytes(const std::vector<uint8_t> &bytes)
{
    {
        std::lock_guard lock(mutex_);
        ir_sent_ += static_cast<long>(bytes.size());
    }
    if (!write_all(ir_, bytes.data(), bytes.size()))
        fail("the serial port's socket is closed");
}

std::vector<uint8_t> VmBoard::tx_bytes()
{
    std::lock_guard lock(mutex_);
    // A copy of everything received since the board started; reading does not empty it.
    return tx_;
}

// ---- the screen, through QMP screendump (a PPM)

VmBoard::Frame VmBoard::dump()
{
    const std::string path = run_ + "/screen.ppm";
    const std::string reply = qmp("{\"execute\":\"screendump\",\"arguments\":{\"filename\":\"" + path + "\"}}");
    if (reply.find("\"error\"") != std::string::npos)
        fail("screendump: " + reply);
    const std::string data = read_whole(path);
    std::istringstream in(data);
    std::string magic;
    unsigned maxval = 0;
    Frame f;
    in >> magic >> f.width >> f.height >> maxval;
    // Exactly one whitespace byte separates the header from the pixels. Skipping blanks in general
    // could swallow pixel bytes that happen to have a blank's value.
    in.get();
    const size_t size = static_cast<size_t>(f.width) * f.height * 3;
    if (magic != "P6" || maxval != 255 || data.size() < static_cast<size_t>(in.tellg()) + size)
        fail("screendump: not a PPM the board can read");
    // The pixels are the last width * height * 3 bytes, which is 1152000 for 800 by 480.
    f.rgb.assign(data.end() - static_cast<std::ptrdiff_t>(size), data.end());
    return f;
}

uint32_t VmBoard::pixel(int x, int y)
{
    const Frame f = dump();
    // Negative values are ruled out first, because the casts would turn them into large unsigned
    // numbers.
    if (x < 0 || y < 0 || static_cast<unsigned>(x) >= f.width || static_cast<unsigned>(y) >= f.height)
        throw std::out_of_range("pixel off the screen");
    // Three bytes per pixel, row by row: at width 800, x 2 and y 1 start at byte (800 + 2) * 3 =
    // 2406.
    const uint8_t *p = &f.rgb[(static_cast<size_t>(y) * f.width + static_cast<size_t>(x)) * 3];
    // Packed as 0xRRGGBB: the bytes 255, 128, 0 give 0xFF8000.
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

uint32_t VmBoard::shown(uint32_t rgb) const
{
    uint32_t out = 0;
    for (size_t i = 0; i < 3; ++i) {
        const int shift = 16 - 8 * static_cast<int>(i), cut = 8 - config_.colour_bits[i];
        out |= ((rgb >> shift & 0xFFu) >> cut << cut) << shift;
    }
    return out;
}

bool VmBoard::wait_pixel(int x, int y, uint32_t rgb, Millis timeout)
{
    // The display shows the memory some tens of milliseconds late: poll.
    const uint32_t want = shown(rgb & 0xFFFFFF);
    return wait_for([&] { return (pixel(x, y) & 0xFFFFFF) == want; }, timeout);
}

std::optional<Picture> VmBoard::still_screen(const std::vector<Probe> &probes, Millis limit)
{
    std::vector<Probe> on_screen = probes;
    for (Probe &p : on_screen)
        p.rgb = shown(p.rgb);
    return ScenarioBoard::still_screen(on_screen, limit);
}

void VmBoard::screenshot(const std::string &path)
{
    // Two equal dumps in a row: the display has caught up with the memory.
    Frame last = dump();
    // A screen that keeps changing ends the loop after 100 rounds, at least 4 seconds of sleeping,
    // and the latest dump is written as it is.
    for (int i = 0; i < 100; ++i) {
        // A poll interval, not a wait for the program: the loop ends on two
        // equal dumps (the display flushes some tens of ms behind).
        std::this_thread::sleep_for(Millis(40));
        Frame next = dump();
        if (next.rgb == last.rgb)
            break;
        last = std::move(next);
    }
    write_rgb_png(path, last.width, last.height, last.rgb);
}

// ---- the build's defaults

VmConfig prepare_vm()
{
    VmConfig c;
    const std::string cache = env_or("BOARDSIM_VM_CACHE", BOARDSIM_VM_CACHE);
    const std::string scripts = env_or("BOARDSIM_VM_SCRIPTS", BOARDSIM_VM_SCRIPTS);
    const std::string agent = env_or("BOARDSIM_VM_AGENT", BOARDSIM_VM_AGENT);
    if (!fs::exists(agent))
        fail("no guest agent at " + agent + " (built with the armhf cross compiler, g++-arm-linux-gnueabihf)");
    // Only the guests' names: the variable never reaches the command line.
    const std::string variant = env_or("BOARDSIM_VM_GUEST", "guest");
    const auto guest =
        std::find_if(std::begin(kGuests), std::end(kGuests), [&](const GuestKind &g) { return variant == g.name; });
    if (guest == std::end(kGuests))
        fail("BOARDSIM_VM_GUEST is guest, nolibc, fb16 or drm, not " + variant);
    const std::string cmd = shell_quoted(scripts + "/build-guest") + " --cache " + shell_quoted(cache) + " --name " +
                            variant + guest->options + " --agent " + shell_quoted(agent) + " </dev/null >/dev/null";
    if (std::system(cmd.c_str()) != 0)
        fail("the virtual board's guest could not be built (" + scripts + "/build-guest)");
    c.guest = cache + "/" + variant;
    c.machine_args = c.guest + "/machine.args";
    c.devices_args = c.guest + "/devices.args";
    c.use_saved_state = guest->saved_state;
    c.colour_bits = guest->colour_bits;
    return c;
}

}  // namespace boardsim
