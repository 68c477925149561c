// A fresh simulated board on disk: the tree that the interposer maps the
// board's device paths into. Made in a temporary folder, removed on
// destruction. Its files are named as the interposer names them
// (interposer.h), so each is spelt once for both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

// A pixel format as the driver reports it: depth, the bit offsets of the
// colours and, where the depth does not imply them, their lengths. The
// default is the 32-bit XRGB the programs draw.
struct FbFormat {
    unsigned bits_per_pixel = 32;
    unsigned red = 16;
    unsigned green = 8;
    unsigned blue = 0;
    // 0: the depth's own, 5-6-5 at 16 bits and 8 each above (XRGB1555 is
    // 16 bits with each length 5).
    unsigned red_length = 0;
    unsigned green_length = 0;
    unsigned blue_length = 0;

    bool operator==(const FbFormat &) const = default;
    // Each colour's length as the driver reports it.
    unsigned length_of(unsigned given, unsigned at_16) const
    {
        return given != 0 ? given : bits_per_pixel >= 24 ? 8 : at_16;
    }
    unsigned red_bits() const { return length_of(red_length, 5); }
    unsigned green_bits() const { return length_of(green_length, 6); }
    unsigned blue_bits() const { return length_of(blue_length, 5); }
};

// How the driver meets a request for another format: it switches, fails it
// (EINVAL), or answers it and keeps its own.
enum class FbPut { accept, refuse, ignore };

struct FbGeometry {
    unsigned xres = 800;
    unsigned yres = 480;
    unsigned line_length = 800 * 4;
    unsigned pages = 1;
    // 0: line_length * yres * pages. Set it to report another length.
    unsigned smem_len = 0;
    FbFormat format = {};
    FbPut put = FbPut::accept;

    unsigned memory_length() const { return smem_len ? smem_len : line_length * yres * pages; }
    // The bytes one pixel takes: line_length's when it is a whole, other
    // number of bytes a pixel (2 to 4) that holds the colours, else the
    // depth's (a 24-bit depth kept in 32-bit words, say).
    unsigned pixel_bytes() const;
};

// dev/fb0.geom's line for a geometry, and the geometry of a line (smem_len
// as written, pages 1); nullopt for a line the interposer would not take.
std::string fb_geometry_text(const FbGeometry &geometry);
std::optional<FbGeometry> parse_fb_geometry(const std::string &text);

// A raw axis range as EVIOCGABS reports it.
struct TouchAxis {
    int minimum = 0;
    int maximum = 1023;
};

// What the device at the panel's path says it is; the default is the touch
// panel of the interposer's own answers.
struct TouchDevice {
    std::string name = "boardsim touch panel";
    std::optional<TouchAxis> x = TouchAxis{};
    std::optional<TouchAxis> y = TouchAxis{};
};

// A DRM card at /dev/dri/card0, as its driver describes it.
struct DrmCardConnector {
    std::string name = "Virtual-1";
    std::string status = "connected";
    // "800x480*": a mode, the preferred one marked.
    std::vector<std::string> modes = {"800x480*"};
};

struct DrmCard {
    std::string driver = "boardsim";
    std::vector<DrmCardConnector> connectors = {DrmCardConnector{}};
    bool dirtyfb = true;  // false: DIRTYFB answers ENOSYS
    bool page_flip = true;  // false: PAGE_FLIP answers EINVAL
    bool dumb = true;  // false: no dumb buffers (ENOSYS)
    unsigned shown = 0;  // the framebuffer the CRTC shows before any program
};

// The pixels of the buffer the card shows last, row by row (pitch / 4 words
// a row), as the card's records and file say.
struct DrmShown {
    unsigned fb = 0;
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint32_t> pixels;  // width x height, the padding of a row left out
    uint32_t at(unsigned x, unsigned y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Where the buffer the card under root shows lies in the card file, from
// the card's records (fb 0 and no size when none is shown).
struct DrmShownPlace {
    unsigned fb = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned pitch = 0;
    unsigned long long offset = 0;
};
DrmShownPlace drm_shown_place(const std::string &root);

class SimRoot {
public:
    explicit SimRoot(const FbGeometry &geometry = {});
    // Lays the board out in dir (made if missing) and leaves it there
    // afterwards, so its files can be looked at after a run.
    SimRoot(const FbGeometry &geometry, const std::string &dir);
    ~SimRoot();
    SimRoot(const SimRoot &) = delete;
    SimRoot &operator=(const SimRoot &) = delete;

    const std::string &path() const { return root_; }
    // The host path of a board path, e.g. host("/dev/fb0").
    std::string host(const std::string &board_path) const { return root_ + board_path; }

    // Rewrites the geometry the framebuffer driver reports; the backing file
    // grows to hold the new memory length (it never shrinks while mapped).
    void set_geometry(const FbGeometry &geometry);
    // As last set here (a format request the driver accepted is in the file).
    const FbGeometry &geometry() const { return geometry_; }
    // The formats the program asked for with FBIOPUT_VSCREENINFO, in order.
    std::vector<FbFormat> format_requests() const;
    // Space-separated words of "vscreeninfo fscreeninfo pan": those requests fail.
    void fail_requests(const std::string &words);
    // The touch panel's current raw position, which a program that opens it
    // reads with EVIOCGABS (0, 0 until set).
    void set_touch_position(int raw_x, int raw_y);
    // The name and absolute axes the touch device reports at open.
    void set_touch_device(const TouchDevice &device);
    // Gives the board a DRM card; without_fb takes /dev/fb0 away, as on a
    // kernel built without the framebuffer device.
    void set_drm_card(const DrmCard &card, bool without_fb = false);
    // The card's records (dev/dri/card0.log), a line each.
    std::vector<std::string> drm_records() const;
    // The buffer the card shows now (empty pixels when none).
    DrmShown drm_shown() const;
    // Moves the panel to /dev/input/eventN (a fresh FIFO; the old node
    // goes). Its side files follow it.
    void set_touch_node(int node);
    // Makes event0 another device: a power button, with keys and no axes.
    void add_power_button();
    int touch_node() const { return touch_node_; }
    // The host path of the panel's node with a suffix of interposer.h's
    // (".held", ".idle", ...), or of the node itself.
    std::string touch_file(const std::string &suffix = {}) const;
    // Writes a file of the root (board_path under it), made with its folder.
    void write_file(const std::string &board_path, const std::string &text);
    // Takes a device away: its file under the root disappears.
    void remove(const std::string &board_path);

    // Master side of the serial port's pseudo-terminal (raw mode); -1 once hung up.
    int pty_master() const { return pty_master_; }
    // Closes the master: the port is gone for the program (EIO, end of file).
    void hang_up_pty();

    // Points BOARDSIM_ROOT of this process at the root (for in-process tests).
    void export_env() const;

private:
    void lay_out(const FbGeometry &geometry);
    // The host path of LED n's attribute.
    std::string led_attribute(int n) const;

    std::string root_;
    bool keep_ = false;
    int touch_node_ = 0;
    FbGeometry geometry_;
    int pty_master_ = -1;
    int pty_slave_ = -1;  // kept open so the master never sees a hang-up
};

}  // namespace boardsim
