// Prints every touch sample the board library hands a program, one line each:
// "sample X Y PRESSED", the position on the screen as ts_read gives it. So a
// test sees where a program's touches land, whatever panel and calibration
// are behind them. "ready" once the panel is open.
#include <unistd.h>

#include <cstdio>

#include "device.h"

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (ts_open() != 0)
        return 1;
    std::printf("ready\n");
    for (;;) {
        int x = 0, y = 0, pressed = 0;
        while (ts_read(&x, &y, &pressed) > 0)
            std::printf("sample %d %d %d\n", x, y, pressed);
        usleep(2000);
    }
}
