// slidetrial: brings the board up and hands control to its desktop, which
// runs until a signal ends the program.
#include <cstdio>

#include "desktop.h"
#include "device.h"

int main()
{
    // Before any device is opened: none may become standard output.
    device_std_fds();
    // Only a signal ends the program, so no line may be left in a buffer,
    // also when the output goes to a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    device_init();
    desktop_init();
    desktop_run();
}
