// Runs one scenario file with boardsim on either board, in a fresh working
// directory laid out by the file's own "#>" lines, and checks the files the
// program left there. The scenario engine skips those lines as comments.
//
//   scenario_run --boardsim PATH [--vm] --program NAME=PATH... --game PATH --script FILE
//
// Lines of the file:
//   #> include FILE               the "#>" lines of FILE (beside this one)
//   #> program NAME               which of the --program paths runs
//   #> picture PATH W H 0xRRGGBB  a one-colour BMP in the working directory
//   #> file PATH TEXT             a text file (TEXT and a newline)
//   #> game                       the game at ./corridor3d
//   #> after PATH TEXT            afterwards PATH holds TEXT and a newline
//   #> after-missing PATH         afterwards there is no PATH
// Exit status: boardsim's when it failed, 1 when a file check failed, 0 else.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_file.h"
#include "files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Check {
    std::string path;
    std::optional<std::string> text;  // nullopt: must be missing
};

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

// The "#>" lines of a file, those of the files it includes in their place.
bool layout_lines(const fs::path &file, std::vector<std::string> &out, int depth = 0)
{
    std::ifstream in(file);
    if (!in || depth > 4)
        return false;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("#> "))
            continue;
        if (line.starts_with("#> include ")) {
            if (!layout_lines(file.parent_path() / line.substr(11), out, depth + 1))
                return false;
            continue;
        }
        out.push_back(line);
    }
    return true;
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

    TempDir dir("scenario");
    if (dir.path().empty()) {
        std::cerr << "scenario_run: cannot make a working directory\n";
        return 2;
    }
    std::vector<std::string> lines;
    if (!layout_lines(script, lines)) {
        std::cerr << "scenario_run: cannot read " << script << " or what it includes\n";
        return 2;
    }
    std::string program;
    std::vector<Check> checks;
    try {
        for (const std::string &line : lines) {
            std::istringstream w(line.substr(3));
            std::string word, path;
            w >> word >> path;
            std::string text;
            std::getline(w >> std::ws, text);
            if (word == "include") {
                continue;
            } else if (word == "program") {
                program = path;
            } else if (word == "picture") {
                int width = 0, height = 0;
                std::string colour;
                std::istringstream(text) >> width >> height >> colour;
                write_bmp(dir.path() / path, width, height, static_cast<uint32_t>(std::stoul(colour, nullptr, 16)));
            } else if (word == "file") {
                fs::create_directories((dir.path() / path).parent_path());
                write_file(dir.path() / path, text + "\n");
            } else if (word == "game") {
                fs::copy_file(game, dir.path() / "corridor3d");
            } else if (word == "after") {
                checks.push_back({path, text + "\n"});
            } else if (word == "after-missing") {
                checks.push_back({path, std::nullopt});
            } else {
                std::cerr << "scenario_run: unknown line: " << line << "\n";
                return 2;
            }
        }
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
    cmd.insert(cmd.end(), {"--script", script, "--workdir", dir.path().string(), "--", programs[program]});
    if (const int status = run(cmd); status != 0)
        return status;

    int failed = 0;
    for (const Check &c : checks) {
        const fs::path p = dir.path() / c.path;
        if (!c.text && fs::exists(p)) {
            std::cout << "scenario_run: " << c.path << " should not be there\n";
            ++failed;
        } else if (c.text && (!fs::is_regular_file(p) || read_file(p) != *c.text)) {
            std::cout << "scenario_run: " << c.path << " holds \"" << (fs::is_regular_file(p) ? read_file(p) : "")
                      << "\", not \"" << *c.text << "\"\n";
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
