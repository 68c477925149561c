// Tests that start host tools (sh, dd, the boardsim command line) in a build
// whose own binaries run under an emulator: $BOARDSIM_LAUNCHER is for the
// board's binaries, never for the build machine's tools.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// While alive, programs started on a board run without the launcher: a host
// tool then runs natively and preloads the host's interposer.
class HostTool {
public:
    HostTool()
    {
        if (const char *l = std::getenv("BOARDSIM_LAUNCHER"))
            saved_ = l;
        unsetenv("BOARDSIM_LAUNCHER");
    }
    ~HostTool()
    {
        if (saved_)
            setenv("BOARDSIM_LAUNCHER", saved_->c_str(), 1);
    }
    HostTool(const HostTool &) = delete;
    HostTool &operator=(const HostTool &) = delete;

private:
    std::optional<std::string> saved_;
};

// The launcher words and a blank to put in front of one of the board's
// binaries in a shell command line; empty in a native build.
inline std::string launcher_command()
{
    const char *l = std::getenv("BOARDSIM_LAUNCHER");
    return (l != nullptr && *l != '\0') ? std::string(l) + " " : std::string();
}
