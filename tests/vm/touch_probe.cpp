// Prints what a reader of the touch panel gets, one line per report:
// "batch N: TYPE/CODE/VALUE ..." up to and with the SYN_REPORT, so a scenario
// sees exactly which records the board passed on, in the same words on the
// simulator and on a real kernel. "ready" once the device is open.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        std::perror("/dev/input/event0");
        return 1;
    }
    std::printf("ready\n");
    int batch = 0;
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
        input_event events[64];
        const ssize_t n = read(fd, events, sizeof events);
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) {
            const input_event &e = events[i];
            line += " " + std::to_string(e.type) + "/" + std::to_string(e.code) + "/" + std::to_string(e.value);
            if (e.type == EV_SYN && e.code == SYN_REPORT) {
                std::printf("batch %d:%s\n", ++batch, line.c_str());
                line.clear();
            }
        }
    }
}
