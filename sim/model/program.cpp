// Spawning and watching a program on the simulated board.
#include "model/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

extern char **environ;

namespace boardsim {
namespace {

[[noreturn]] void fail(int err, const std::string &what)
{
    throw std::system_error(err, std::generic_category(), what);
}

std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = getenv(name);
    return (v != nullptr && *v != '\0') ? v : fallback;
}

bool has_name(const std::string &entry, const std::string &name)
{
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// Pipe whose read end stays with us; the write end goes to the child.
struct Pipe {
    int rd = -1, wr = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            fail(errno, "pipe2");
        rd = fds[0];
        wr = fds[1];
    }
    ~Pipe()
    {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }
    int take_read()
    {
        int fd = rd;
        rd = -1;
        return fd;
    }
};

std::vector<char *> c_strings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (auto &s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string interposer_path()
{
    return env_or("BOARDSIM_LIBRARY", BOARDSIM_LIBRARY);
}

std::vector<std::string> launcher_prefix()
{
    std::istringstream words(env_or("BOARDSIM_LAUNCHER", ""));
    std::vector<std::string> out;
    for (std::string w; words >> w;)
        out.push_back(w);
    return out;
}

std::vector<std::string> board_environment(const std::string &root, const std::vector<std::string> &more)
{
    const bool launched = !launcher_prefix().empty();
    // Sanitized programs refuse a preloaded library ahead of their runtime
    // unless told otherwise; under qemu-user the leak checker cannot work.
    std::string asan = launched ? "verify_asan_link_order=0:detect_leaks=0" : "verify_asan_link_order=0";
    if (const char *old = getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0')
        asan += std::string(":") + old;
    std::vector<std::string> board = {"LD_PRELOAD=" + interposer_path(), "BOARDSIM_ROOT=" + root,
                                      "ASAN_OPTIONS=" + asan};
    // How the interposer in the build machine's shell starts an ARM program.
    if (const std::string arm = env_or("BOARDSIM_ARM_LAUNCHER", ""); !arm.empty())
        board.push_back("BOARDSIM_ARM_LAUNCHER=" + arm);
    board.insert(board.end(), more.begin(), more.end());

    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        const bool replaced = std::any_of(board.begin(), board.end(), [&](const std::string &b) {
            return has_name(entry, b.substr(0, b.find('=')));
        });
        if (!replaced && !(launched && has_name(entry, "QEMU_SET_ENV")))
            env.push_back(entry);
    }
    if (!launched) {
        env.insert(env.end(), board.begin(), board.end());
        return env;
    }
    // The host's loader must not preload the guest's interposer into qemu.
    std::string qemu = "QEMU_SET_ENV=";
    for (size_t i = 0; i < board.size(); ++i)
        qemu += (i ? "," : "") + board[i];
    env.push_back(qemu);
    return env;
}

Program::Program(const std::vector<std::string> &argv, const LaunchOptions &options) : on_line_(options.on_line)
{
    if (argv.empty())
        throw std::invalid_argument("no program to start");
    std::vector<std::string> args = launcher_prefix();
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<std::string> env = board_environment(options.root, options.env);
    auto c_args = c_strings(args);
    auto c_env = c_strings(env);

    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.wr, 1);
    posix_spawn_file_actions_adddup2(&actions, err.wr, 2);
    if (!options.workdir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workdir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a shell and game it starts die with it,
    // but not its own session: where the kernel groups tasks by session for
    // the scheduler (autogroup), a new session's first moments on a core
    // that a busy task holds could last a minute without the processor
    // (seen on 6.18 with a busy loop on each of two cores). In the caller's
    // session it is one task among the others and gets its share at once.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawnp(&pid_, c_args[0], &actions, &attr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        fail(rc, "spawn " + args[0]);

    out_.fd = out.take_read();
    err_.fd = err.take_read();
    out_.reader = std::thread([this] { read_lines(Stream::out); });
    err_.reader = std::thread([this] { read_lines(Stream::err); });
}

Program::~Program()
{
    if (!status_) {
        kill(-pid_, SIGKILL);
        exit_status(Millis(5000));
    }
    stopping_ = true;
    for (Capture *c : {&out_, &err_}) {
        if (c->reader.joinable())
            c->reader.join();
        close(c->fd);
    }
}

void Program::read_lines(Stream s)
{
    Capture &c = capture(s);
    std::string partial;
    char buf[4096];
    auto deliver = [&](std::string line) {
        if (on_line_)
            on_line_(s, line);
        std::lock_guard lock(mutex_);
        c.lines.push_back(std::move(line));
    };
    // Polled with a short timeout: a grandchild holding the pipe open must
    // not keep the destructor waiting.
    while (!stopping_) {
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n <= 0)
            break;
        partial.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
            deliver(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
    }
    if (!partial.empty())
        deliver(partial);
    c.ended = true;
}

bool Program::wait_line(Stream s, const std::string &text, Millis timeout)
{
    return wait_for(
        [&] {
            std::lock_guard lock(mutex_);
            Capture &c = capture(s);
            auto it = std::find(c.lines.begin() + static_cast<std::ptrdiff_t>(c.next), c.lines.end(), text);
            if (it == c.lines.end())
                return false;
            c.next = static_cast<size_t>(it - c.lines.begin()) + 1;
            return true;
        },
        timeout);
}

std::vector<std::string> Program::lines(Stream s) const
{
    std::lock_guard lock(mutex_);
    return capture(s).lines;
}

std::string Program::last_line(Stream s) const
{
    std::lock_guard lock(mutex_);
    const auto &l = capture(s).lines;
    return l.empty() ? std::string() : l.back();
}

std::optional<int> Program::exit_status(Millis timeout)
{
    // How long after the exit a stream may stay open before its exit is given
    // anyway: only a descendant in another process group keeps it open that long.
    constexpr auto kStreamGrace = Millis(2000);
    const auto streams_done = [&] {
        return (out_.ended && err_.ended) || std::chrono::steady_clock::now() - reaped_ >= kStreamGrace;
    };
    const bool done = wait_for(
        [&] {
            if (status_)
                return streams_done();
            // Seen ended but not yet reaped, its pid and so its process group
            // id cannot have been reused: end whatever it started and left
            // behind now, while the signal can only reach its own group.
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
                return false;
            kill(-pid_, SIGKILL);
            int st = 0;
            waitpid(pid_, &st, 0);
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            reaped_ = std::chrono::steady_clock::now();
            return streams_done();
        },
        timeout);
    return done ? status_ : std::nullopt;
}

void Program::stop()
{
    if (!status_)
        kill(pid_, SIGTERM);
}

}  // namespace boardsim
