// The board model: one simulated board and the program running on it.
#include "model/sim_board.h"

#include "interposer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace boardsim {
namespace {

constexpr Millis kHandoffLimit{5000};

// Writes all of data to a non-blocking descriptor, waiting while it is full.
void write_all(int fd, const uint8_t *data, size_t n, const char *what)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w > 0) {
            data += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        pollfd p{fd, POLLOUT, 0};
        if (w < 0 && errno == EAGAIN && poll(&p, 1, 1000) > 0)
            continue;
        throw std::system_error(w < 0 ? errno : EIO, std::generic_category(), what);
    }
}

// A small file of /proc read with plain calls: a process that ends meanwhile
// fails the read with ESRCH, which a file stream would throw. Empty then.
std::string read_proc(const std::filesystem::path &path)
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
char thread_state(const std::filesystem::path &stat)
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
    for (const auto &thread :
         std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "task", ec)) {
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

}  // namespace

const char *reader_name(Reader r)
{
    return boardsim_reader_names[static_cast<int>(r)];
}

std::vector<TxFrame> split_tx_frames(const std::vector<uint8_t> &raw)
{
    std::vector<TxFrame> out;
    for (size_t i = 0; i + 5 <= raw.size();) {
        if (raw[i] == 0xA1 && raw[i + 1] == 0xF1) {
            out.push_back({{raw[i + 2], raw[i + 3], raw[i + 4]}});
            i += 5;
        } else {
            ++i;
        }
    }
    return out;
}

SimBoard::SimBoard(const FbGeometry &geometry, const std::string &root_dir)
      : root_(root_dir.empty() ? std::make_unique<SimRoot>(geometry) : std::make_unique<SimRoot>(geometry, root_dir)),
        event_size_(default_event_size())
{
    // Read-write, so the open never waits for a reader and the queue stays
    // alive while the program opens and closes its end.
    touch_fd_ = ::open(root_->touch_file().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (touch_fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "open touch FIFO");
    set_event_size(event_size_);
    if (const char *words = getenv("BOARDSIM_PANEL"); words != nullptr && *words != '\0')
        set_panel(parse_panel(words));
    outputs_ = std::make_unique<OutputWatch>(root_->path());
    screen_ = std::make_unique<Screen>(root_->path());
}

SimBoard::~SimBoard()
{
    program_.reset();
    ::close(touch_fd_);
}

Program &SimBoard::start(const std::vector<std::string> &argv, const std::string &workdir,
                         std::function<void(Stream, const std::string &)> on_line)
{
    program_.reset();
    program_ = std::make_unique<Program>(argv, LaunchOptions{root_->path(), workdir, std::move(on_line), program_env_});
    return *program_;
}

Program &SimBoard::program()
{
    return const_cast<Program &>(std::as_const(*this).program());
}

const Program &SimBoard::program() const
{
    if (!program_)
        throw std::logic_error("no program started");
    return *program_;
}

bool SimBoard::wait_output(Stream s, const std::string &text, Millis timeout)
{
    return program().wait_line(s, text, timeout);
}

std::vector<std::string> SimBoard::output_lines(Stream s) const
{
    return program().lines(s);
}

bool SimBoard::wait_line(const std::string &text, Millis timeout)
{
    return wait_output(Stream::out, text, timeout);
}

bool SimBoard::wait_stderr(const std::string &text, Millis timeout)
{
    return wait_output(Stream::err, text, timeout);
}

std::optional<int> SimBoard::exit_status(Millis timeout)
{
    return program().exit_status(timeout);
}

void SimBoard::stop()
{
    program().stop();
}

// ---- touch panel ----------------------------------------------------------

void SimBoard::set_event_size(size_t bytes)
{
    event_size_ = bytes;
    std::ofstream(root_->touch_file(BOARDSIM_SIZE), std::ios::trunc) << bytes << "\n";
}

// The panel's node made afresh at node, and the model's end of it opened.
void SimBoard::plug_in(int node)
{
    ::close(touch_fd_);
    root_->set_touch_node(node);
    touch_fd_ = ::open(root_->touch_file().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (touch_fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "open touch FIFO");
    set_event_size(event_size_);
}

void SimBoard::unplug()
{
    std::ofstream(root_->touch_file(BOARDSIM_GONE), std::ios::trunc);
    root_->ring_bell();
}

void SimBoard::pass_time(Millis ms)
{
    root_->skip_clock(ms.count());
}

void SimBoard::replug(int node)
{
    std::error_code ec;
    std::filesystem::remove(root_->touch_file(BOARDSIM_GONE), ec);
    // The old node goes first, then the new one's side files, then the node
    // itself: a program looking meanwhile finds no panel or the whole one.
    std::filesystem::remove(root_->touch_file(), ec);
    for (const auto &[suffix, text] : panel_files(panel_)) {
        std::filesystem::remove(root_->touch_file(suffix), ec);
        std::ofstream(root_->host(BOARDSIM_INPUT_NODE + std::to_string(node) + suffix), std::ios::trunc) << text;
    }
    plug_in(node);
    // A new device: keys up, coordinates at 0.
    input_core_ = InputCoreFilter();
    encoder_ = PanelEncoder(panel_);
}

void SimBoard::set_panel(const PanelProfile &panel)
{
    if (panel.node != root_->touch_node()) {
        plug_in(panel.node);
        root_->add_power_button();
    }
    for (const auto &[suffix, text] : panel_files(panel))
        std::ofstream(root_->touch_file(suffix), std::ios::trunc) << text;
    if (panel.wide_range) {
        root_->write_file("/etc/pointercal", wide_range_pointercal());
        program_env_ = {"TSLIB_CALIBFILE=" + root_->host("/etc/pointercal")};
    }
    panel_ = panel;
    encoder_ = PanelEncoder(panel);
}

bool SimBoard::handoff_pending() const
{
    std::error_code ec;
    return std::filesystem::file_size(root_->touch_file(BOARDSIM_HELD), ec) > 0 && !ec;
}

bool SimBoard::wait_touch_consumed(Millis timeout) const
{
    return wait_for(
        [&] {
            int queued = -1;
            return ioctl(touch_fd_, FIONREAD, &queued) == 0 && queued == 0 && !handoff_pending();
        },
        timeout);
}

bool SimBoard::wait_touch_read(Millis timeout)
{
    if (!wait_touch_consumed(timeout))
        return false;
    // Laid down only now, so the read that removes it finds the queue empty.
    const std::string mark = root_->touch_file(BOARDSIM_IDLE);
    const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "create " + mark);
    ::close(fd);
    root_->ring_bell();
    return wait_for([&] { return !std::filesystem::exists(mark); }, timeout);
}

void SimBoard::write_touch(const std::vector<RawEvent> &events)
{
    const std::string bytes = encode_events(events, event_size_);
    if (!hold_) {
        write_all(touch_fd_, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), "write touch FIFO");
        return;
    }
    // The interposer takes one held batch at a time: the earlier one must be
    // gone before the next is laid down, or it would be overwritten.
    if (!wait_for([&] { return !handoff_pending(); }, kHandoffLimit))
        throw std::runtime_error("the held touch batch was never read by its reader");
    const std::string held = root_->touch_file(BOARDSIM_HELD);
    const std::string tmp = held + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << reader_name(*hold_) << '\n' << bytes;
        if (!out)
            throw std::runtime_error("cannot write " + tmp);
    }
    // Renamed into place, so the interposer never sees half a batch.
    std::filesystem::rename(tmp, held);
    hold_.reset();
    // A wait in poll cannot see the side file: the bell tells it.
    root_->ring_bell();
}

// The touch words reach the program as through the kernel's input core: what
// leaves the device's state unchanged is dropped (nothing at all when nothing
// is left, so a held reader still waits for the next touch).
void SimBoard::touch(const std::vector<RawEvent> &events)
{
    const auto passed = input_core_.pass(events);
    if (passed.empty())
        return;
    const auto sent = encoder_.encode(passed);
    note_touch_position();
    write_touch(sent);
}

// Before the records are there to read, as the device's state changes before
// the kernel queues them.
void SimBoard::note_touch_position()
{
    const auto [x, y] = encoder_.position(input_core_.value(kEvAbs, kAbsX), input_core_.value(kEvAbs, kAbsY));
    root_->set_touch_position(x, y);
}

void SimBoard::event(uint16_t type, uint16_t code, int32_t value)
{
    input_core_.follow({{type, code, value}});
    note_touch_position();
    write_touch({{type, code, value}});
}

std::optional<Picture> SimBoard::still_screen(const std::vector<Probe> &probes, Millis limit)
{
    const pid_t group = started() ? program().pid() : -1;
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
    if (held && !wait_for([&] { return tree_stopped(group); }, limit))
        throw std::runtime_error("the program did not stop for its picture");
    // A probe's colour as the display's layout shows it, as expect-pixel waits for it.
    for (const Probe &p : probes)
        if ((pixel(p.x, p.y) & 0xFFFFFF) != screen_->shown(p.rgb))
            return std::nullopt;
    Picture pic;
    pic.width = static_cast<int>(screen_->width());
    pic.height = static_cast<int>(screen_->height());
    pic.rgb = screen_->page();
    if (pic.rgb.size() != static_cast<size_t>(pic.width) * static_cast<size_t>(pic.height))
        throw std::runtime_error("the screen's geometry changed while it was read");
    for (uint32_t &w : pic.rgb)
        w &= 0xFFFFFF;
    return pic;
}

// ---- infrared module ------------------------------------------------------

void SimBoard::write_pty(const uint8_t *data, size_t n)
{
    if (root_->pty_master() < 0)
        throw std::runtime_error("the serial port has been hung up");
    write_all(root_->pty_master(), data, n, "write serial port");
}

void SimBoard::ir_send(uint8_t b0, uint8_t b1, uint8_t b2)
{
    const uint8_t code[3] = {b0, b1, b2};
    write_pty(code, sizeof code);
}

void SimBoard::ir_bytes(const std::vector<uint8_t> &bytes, size_t piece, Millis pause)
{
    if (piece == 0)
        piece = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0)
            std::this_thread::sleep_for(pause);
        write_pty(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
}

std::vector<uint8_t> SimBoard::tx_bytes()
{
    std::lock_guard lock(tx_mutex_);
    uint8_t buf[256];
    for (ssize_t n; root_->pty_master() >= 0 && (n = ::read(root_->pty_master(), buf, sizeof buf)) > 0;)
        tx_.insert(tx_.end(), buf, buf + n);
    return tx_;
}

std::vector<TxFrame> SimBoard::tx_frames()
{
    return split_tx_frames(tx_bytes());
}

void SimBoard::hang_up_pty()
{
    tx_bytes();  // keep what was written before the line went
    std::lock_guard lock(tx_mutex_);
    root_->hang_up_pty();
}

std::optional<std::vector<double>> SimBoard::program_sleeps() const
{
    std::vector<double> out;
    if (!program_)
        return out;
    for (const Sleep &s : outputs_->sleeps())
        if (s.tid == program_->pid())
            out.push_back(static_cast<double>(s.ns) / 1e6);
    return out;
}

}  // namespace boardsim
