// The DRM/KMS output: the screen shown on /dev/dri/card0 through two dumb
// buffers and the kernel's own ioctls, for boards whose kernel offers no
// framebuffer device. One record holds a card's whole state; the programs'
// 32-bit XRGB surface is put on it a changed rectangle at a time.
#pragma once

#include <drm/drm_mode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The card the programs use.
inline constexpr const char *kDrmCardPath = "/dev/dri/card0";

// The smallest mode that holds the programs' screen.
inline constexpr int kDrmMinWidth = 800;
inline constexpr int kDrmMinHeight = 480;

// A mode as the connector lists it.
struct DrmMode {
    int width = 0;
    int height = 0;
    int refresh = 0;
    bool preferred = false;
    bool operator==(const DrmMode &) const = default;
};

// A connector: its name as the kernel spells it ("HDMI-A-1", "Virtual-1"),
// its status ("connected", "disconnected", "unknown") and its modes.
struct DrmConnector {
    uint32_t id = 0;
    std::string name;
    std::string status;
    std::vector<DrmMode> modes;
    bool connected() const { return status == "connected"; }
};

// The mode the display takes from a connector's list: its preferred mode
// when that holds the screen (turned by rotation degrees, so 480x800 at 90
// or 270), else the smallest that does; -1 when none.
int drm_choose_mode(const std::vector<DrmMode> &modes, int rotation = 0);

// What a look at the card found, for boardcheck.
struct DrmCardReport {
    bool missing = false;  // no card at the path
    std::string driver;
    bool dumb_buffers = false;
    std::vector<DrmConnector> connectors;
    // The line the display would print and stop at, "" when it would start.
    std::string problem;
};

// Reads the card at path without changing anything on it; false (with
// problem saying why) when it is not there or not a DRM card.
bool drm_describe(const char *path, DrmCardReport &report);

// A rectangle of the screen, in the source surface's pixels.
struct DrmRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
};

// The programs' screen: 32-bit XRGB words, stride in bytes.
struct DrmSource {
    const uint32_t *pixels = nullptr;
    int width = 0;
    int height = 0;
    size_t stride = 0;
};

// One dumb buffer, its framebuffer object and its mapping.
struct DrmBuffer {
    uint32_t handle = 0;
    uint32_t fb_id = 0;
    uint32_t pitch = 0;
    uint64_t size = 0;
    unsigned char *map = nullptr;
};

struct DrmDisplay {
    // Device
    int fd = -1;
    uint32_t connector_id = 0;
    uint32_t crtc_id = 0;
    drm_mode_modeinfo mode{};
    int width = 0;  // the mode's
    int height = 0;
    // Config, learnt from the driver's answers
    bool needs_dirty = true;  // until DIRTYFB says the driver has no use for it
    bool can_flip = true;  // until PAGE_FLIP is refused
    // State
    DrmBuffer buffers[2];
    int front = 0;
    // What each buffer lacks of the screen: the part last put into the other.
    DrmRect stale[2];
    bool flip_pending = false;
    bool master = true;
    // The CRTC as it was before us, put back at close.
    drm_mode_crtc saved{};
};

// Opens the card, picks connector, mode and CRTC, makes both buffers and
// shows the first. On failure prints one line naming what failed, leaves
// nothing behind and returns false.
bool drm_open(DrmDisplay &d, const char *path = kDrmCardPath);
// The same on a card already opened (read and write) at path; the display
// owns fd from here, and closes it on failure.
bool drm_open_fd(DrmDisplay &d, int fd, const char *path);
// Puts the rectangle r of the source on the display (cut to both); nothing
// while the display is given up.
void drm_put(DrmDisplay &d, const DrmSource &src, DrmRect r);
// Gives the display up for another program (DRM master dropped).
void drm_release(DrmDisplay &d);
// Takes it back and puts the whole source out again; false when the card
// refused us master.
bool drm_retake(DrmDisplay &d, const DrmSource &src);
// Everything made at open undone, the CRTC as it was before.
void drm_close(DrmDisplay &d);
