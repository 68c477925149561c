// Runs one scenario file with boardsim on either board: the program its
// "#> program" line names, from those given. boardsim itself lays out a fresh
// working folder by the file's "#>" lines and checks the files the program
// left there, so the command it prints reproduces a failure by hand.
//
//   scenario_run --boardsim PATH [--vm] --program NAME=PATH... --game PATH --script FILE
//
// Exit status: boardsim's.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "model/scenario_setup.h"

namespace fs = std::filesystem;

namespace {

int usage()
{
    std::cerr << "usage: scenario_run --boardsim PATH [--vm] --program NAME=PATH... --game PATH --script FILE\n";
    return 2;
}

int run(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(args[0], args.data());
        std::perror(args[0]);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string boardsim, game, script;
    bool vm = false;
    std::map<std::string, std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--vm") {
            vm = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        const std::string v = argv[++i];
        if (a == "--boardsim")
            boardsim = v;
        else if (a == "--game")
            game = v;
        else if (a == "--script")
            script = v;
        else if (a == "--program" && v.find('=') != std::string::npos)
            programs[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
        else
            return usage();
    }
    if (boardsim.empty() || script.empty())
        return usage();

    std::string program;
    try {
        program = boardsim::read_setup(script).program;
    } catch (const std::exception &e) {
        std::cerr << "scenario_run: " << e.what() << "\n";
        return 2;
    }
    if (!programs.count(program)) {
        std::cerr << "scenario_run: no program \"" << program << "\" given\n";
        return 2;
    }

    std::vector<std::string> cmd = {boardsim, "run"};
    if (vm)
        cmd.push_back("--vm");
    cmd.insert(cmd.end(), {"--script", script, "--game", game, "--", programs[program]});
    std::string shown;
    for (const std::string &w : cmd)
        shown += (shown.empty() ? "" : " ") + w;
    std::cout << "scenario_run: " << shown << std::endl;
    return run(cmd);
}
