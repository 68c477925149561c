// Starts the game the way touchdesk does, through the shell from the working
// directory, and reports its exit status.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

int main()
{
    const int status = std::system("./corridor3d");
    std::printf("probe: game status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
