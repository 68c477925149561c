// The virtual board's touch panel: a uinput device with the board panel's
// raw range (ABS_X/ABS_Y 0..1023) and BTN_TOUCH. Shared by the guest agent
// and the Debian system's stand-in panel (tests/deb_system).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Returns the device's descriptor (writes of input_event records go to its
// readers), or -1.
inline int make_touch_panel()
{
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ioctl(fd, UI_SET_EVBIT, EV_SYN);
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ioctl(fd, UI_SET_EVBIT, EV_ABS);
    ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH);
    ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT);
    for (int code : {ABS_X, ABS_Y}) {
        ioctl(fd, UI_SET_ABSBIT, code);
        uinput_abs_setup abs{};
        abs.code = static_cast<uint16_t>(code);
        abs.absinfo.minimum = 0;
        abs.absinfo.maximum = 1023;
        ioctl(fd, UI_ABS_SETUP, &abs);
    }
    uinput_setup setup{};
    std::snprintf(setup.name, sizeof setup.name, "board touch panel");
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 1;
    setup.id.product = 1;
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The virt machine's power button (gpio-keys) would be event0: unbound from
// its driver before the panel is made, the panel gets event0 as on the board.
inline void unbind_gpio_keys()
{
    const std::string drv = "/sys/bus/platform/drivers/gpio-keys";
    DIR *d = opendir(drv.c_str());
    if (!d)
        return;
    std::vector<std::string> devices;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "bind" && name != "unbind" && name != "uevent" && name != "module" &&
            e->d_type == DT_LNK)
            devices.push_back(name);
    }
    closedir(d);
    for (const auto &dev : devices) {
        const int fd = open((drv + "/unbind").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (write(fd, dev.data(), dev.size()) < 0) {
            // the device stays bound: the panel is then found by its name
        }
        close(fd);
    }
}
