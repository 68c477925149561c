// Stands in for touchdesk under the init script's test: says its pid and
// working directory, then waits until a signal ends it; with a file
// ignore-term in the working directory it ignores SIGTERM (only SIGKILL ends
// it), and with a file game there it first starts ./game through the shell,
// as the desktop starts its game, without waiting for it.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

int main()
{
    if (std::filesystem::exists("ignore-term"))
        std::signal(SIGTERM, SIG_IGN);
    std::printf("rc_probe %d %s\n", static_cast<int>(getpid()), std::filesystem::current_path().c_str());
    std::fflush(stdout);
    if (std::filesystem::exists("game") && fork() == 0) {
        std::signal(SIGTERM, SIG_DFL);
        execl("/bin/sh", "sh", "-c", "./game", static_cast<char *>(nullptr));
        _exit(127);
    }
    for (;;)
        pause();
}
