// A program on the simulated board started the way a hostile launcher would
// start it: standard descriptors closed, signals ignored, or its output piped
// to a reader that has gone, as the test says.
// The board model's own launcher always hands out pipes, so this one writes
// standard output and error to files and spawns the process itself, in a group
// of its own that is killed with it while it runs (these programs start no
// children that outlive them).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "model/program.h"
#include "model/wait.h"

struct BoardLaunch {
    std::string workdir;  // empty: the current one
    std::vector<int> closed;  // of 0, 1, 2: left closed at start
    std::vector<int> ignored;  // signals the program starts with ignored
    bool reader_gone = false;  // standard output: a pipe whose reader has exited
};

class BoardProcess {
public:
    // Starts argv on the board laid out at root. Standard output and error go to
    // root/process.out and root/process.err unless closed; standard input is
    // /dev/null unless closed. Every signal not ignored starts at its default.
    BoardProcess(const std::string &root, const std::vector<std::string> &argv, const BoardLaunch &how = {})
          : out_path_(root + "/process.out"), err_path_(root + "/process.err")
    {
        auto is_closed = [&](int fd) {
            for (int c : how.closed)
                if (c == fd)
                    return true;
            return false;
        };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const char *paths[3] = {"/dev/null", out_path_.c_str(), err_path_.c_str()};
        int gone[2] = {-1, -1};
        if (how.reader_gone && pipe2(gone, O_CLOEXEC) == 0)
            close(gone[0]);  // no reader from the start: the first line meets EPIPE
        for (int fd = 0; fd < 3; ++fd) {
            if (fd == STDOUT_FILENO && gone[1] >= 0)
                posix_spawn_file_actions_adddup2(&actions, gone[1], fd);
            else if (is_closed(fd))
                posix_spawn_file_actions_addclose(&actions, fd);
            else
                posix_spawn_file_actions_addopen(&actions, fd, paths[fd],
                                                 fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        if (!how.workdir.empty())
            posix_spawn_file_actions_addchdir_np(&actions, how.workdir.c_str());

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        for (int sig : how.ignored)
            sigdelset(&defaults, sig);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> env = boardsim::board_environment(root);
        std::vector<std::string> args = boardsim::launcher_prefix();
        args.insert(args.end(), argv.begin(), argv.end());
        std::vector<char *> envp, argp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto &a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);

        // An ignored disposition is inherited across exec; the test's own is put back.
        std::vector<std::pair<int, struct sigaction>> saved;
        for (int sig : how.ignored) {
            struct sigaction ign {
            }, old{};
            ign.sa_handler = SIG_IGN;
            sigaction(sig, &ign, &old);
            saved.emplace_back(sig, old);
        }
        if (posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data()) != 0)
            pid_ = -1;
        for (const auto &[sig, old] : saved)
            sigaction(sig, &old, nullptr);
        if (gone[1] >= 0)
            close(gone[1]);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~BoardProcess()
    {
        if (pid_ > 0 && !status_) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    BoardProcess(const BoardProcess &) = delete;
    BoardProcess &operator=(const BoardProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) { kill(pid_, sig); }

    // Exit code, or 128 + the signal's number; nullopt while still running.
    std::optional<int> exit_status(boardsim::Millis timeout = boardsim::Millis(5000))
    {
        boardsim::wait_for(
            [&] {
                int st = 0;
                if (!status_ && pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_)
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_.has_value();
            },
            timeout);
        return status_;
    }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};
