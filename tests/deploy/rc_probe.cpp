// Stands in for touchdesk under the init script's test: says its pid and
// working directory, then waits until a signal ends it; with a file
// ignore-term in the working directory it ignores SIGTERM (only SIGKILL ends it).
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
    for (;;)
        pause();
}
