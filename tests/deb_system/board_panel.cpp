// The Debian system's stand-in for the board's touch panel and a look at its
// console, a static armhf program of the package test:
//   board-panel serve PORT   makes the panel (uinput: ABS_X/ABS_Y 0..1023,
//                            BTN_TOUCH, like the virtual board's) and writes
//                            each line "TYPE CODE VALUE ..." read from PORT to
//                            it as one batch of records
//   board-panel mode TTY     prints the console's mode: text or graphics
#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "touch_panel.h"

namespace {

int fail(const std::string &what)
{
    std::fprintf(stderr, "board-panel: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

int serve(const std::string &port)
{
    const int panel = make_touch_panel();
    if (panel < 0)
        return fail("cannot make the panel");
    // The host's port appears when udev has named it, and reads end while
    // no host is connected: open it again until the guest powers off.
    for (;;) {
        std::ifstream in(port);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::vector<input_event> batch;
            for (unsigned type, code; words >> type >> code;) {
                input_event e{};
                int value = 0;
                words >> value;
                e.type = static_cast<uint16_t>(type);
                e.code = static_cast<uint16_t>(code);
                e.value = value;
                batch.push_back(e);
            }
            const auto size = batch.size() * sizeof(input_event);
            if (write(panel, batch.data(), size) != static_cast<ssize_t>(size))
                return fail("cannot write to the panel");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

int mode(const std::string &tty)
{
    const int fd = open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    int m = KD_TEXT;
    if (fd < 0 || ioctl(fd, KDGETMODE, &m) != 0)
        return fail(tty);
    close(fd);
    std::puts(m == KD_GRAPHICS ? "graphics" : "text");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string what = argc == 3 ? argv[1] : "";
    if (what == "serve")
        return serve(argv[2]);
    if (what == "mode")
        return mode(argv[2]);
    std::fprintf(stderr, "usage: board-panel serve PORT | board-panel mode TTY\n");
    return 2;
}
