// touchdesk: brings the board up, prepares the infrared application and hands
// control to the desktop, which runs until a signal ends the program.
#include <cstdio>

#include "desktop.h"
#include "device.h"
#include "ir_app.h"

int main()
{
    // Before any device is opened: none may become standard output.
    device_std_fds();
    // The program only ends by a signal, so nothing may wait in a buffer;
    // line buffering also keeps our lines in order with the game's.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    device_init();
    ir_app_init();
    desktop_init();
    desktop_run();
}
