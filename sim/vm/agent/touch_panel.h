// The virtual board's touch panel: a uinput device with the board panel's
// raw range (0..1023 on both axes), or another one for a panel that needs a
// calibration file. The board's own kind has ABS_X/ABS_Y and
// BTN_TOUCH; the others are the panels other boards have (the simulator's
// kinds, by the same words): multi-touch of protocol B (slots and tracking
// ids) or A (anonymous contacts), neither with BTN_TOUCH; mouse-like
// (BTN_LEFT); contact shown only by pressure. And a stand-in for a device
// that comes before the panel, a power button. Shared by the guest agent and
// the Debian system's stand-in panel (tests/deb_system).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

enum class PanelKind { single, mt_b, mt_a, mouse, pressure };

// The kind a word names ("single", "mt-b", "mt-a", "mouse", "pressure");
// false when it names none.
inline bool panel_kind_of(const char *word, PanelKind &kind)
{
    static constexpr struct {
        const char *word;
        PanelKind kind;
    } kinds[] = {{"single", PanelKind::single},
                 {"mt-b", PanelKind::mt_b},
                 {"mt-a", PanelKind::mt_a},
                 {"mouse", PanelKind::mouse},
                 {"pressure", PanelKind::pressure}};
    for (const auto &k : kinds)
        if (std::strcmp(word, k.word) == 0) {
            kind = k.kind;
            return true;
        }
    return false;
}

namespace touch_panel_detail {

inline void set_abs(int fd, int code, int lo, int hi)
{
    ioctl(fd, UI_SET_ABSBIT, code);
    uinput_abs_setup abs{};
    abs.code = static_cast<uint16_t>(code);
    abs.absinfo.minimum = lo;
    abs.absinfo.maximum = hi;
    ioctl(fd, UI_ABS_SETUP, &abs);
}

// Creates the device set up on fd under name; the descriptor, or -1.
inline int create(int fd, const char *name, uint16_t product)
{
    uinput_setup setup{};
    std::snprintf(setup.name, sizeof setup.name, "%s", name);
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 1;
    setup.id.product = product;
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace touch_panel_detail

// The board panel's largest raw value on each axis.
inline constexpr int kBoardPanelMax = 1023;

// Returns the device's descriptor (writes of input_event records go to its
// readers), or -1. Its axes run from 0 to max.
inline int make_touch_panel(PanelKind kind = PanelKind::single, int max = kBoardPanelMax)
{
    using namespace touch_panel_detail;
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const bool mt = kind == PanelKind::mt_b || kind == PanelKind::mt_a;
    ioctl(fd, UI_SET_EVBIT, EV_SYN);
    ioctl(fd, UI_SET_EVBIT, EV_ABS);
    if (kind == PanelKind::single || kind == PanelKind::mouse) {
        ioctl(fd, UI_SET_EVBIT, EV_KEY);
        ioctl(fd, UI_SET_KEYBIT, kind == PanelKind::single ? BTN_TOUCH : BTN_LEFT);
    }
    if (kind != PanelKind::mouse)
        ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT);
    set_abs(fd, mt ? ABS_MT_POSITION_X : ABS_X, 0, max);
    set_abs(fd, mt ? ABS_MT_POSITION_Y : ABS_Y, 0, max);
    if (kind == PanelKind::mt_b) {
        set_abs(fd, ABS_MT_SLOT, 0, 9);
        set_abs(fd, ABS_MT_TRACKING_ID, 0, 65535);
    }
    if (kind == PanelKind::pressure)
        set_abs(fd, ABS_PRESSURE, 0, 255);
    static const char *const names[] = {"board touch panel", "board MT-B panel", "board MT-A panel",
                                        "board mouse-like panel", "board pressure panel"};
    return create(fd, names[static_cast<int>(kind)], static_cast<uint16_t>(1 + static_cast<int>(kind)));
}

// A power button (KEY_POWER alone): an input device that is no touch panel.
inline int make_power_button()
{
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ioctl(fd, UI_SET_EVBIT, EV_SYN);
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ioctl(fd, UI_SET_KEYBIT, KEY_POWER);
    return touch_panel_detail::create(fd, "board power button", 100);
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
