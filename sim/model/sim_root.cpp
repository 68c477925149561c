/*
 * Builds a folder whose plain files, FIFO and pseudo-terminal link take the places of a board's
 * device nodes, then rewrites or reads those files on request. Both constructors settle root_
 * first and end in lay_out, since the paths used from there on are resolved under it. Settings
 * travel one way as short text records that the setters write; what a program did comes back
 * through format_requests, drm_records and drm_shown, which parse the files found there.
 * touch_node_ picks the panel's files, and the two pty descriptors stay open until hang_up_pty or
 * the destructor.
 */
#include "model/sim_root.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "interposer.h"

namespace fs = std::filesystem;

namespace boardsim {
namespace {

// Takes its reason from errno, so it suits only a call that has just failed and set it.
[[noreturn]] void fail(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// Replaces the whole contents. The parent directory must exist already, which is why lay_out and
// write_file create directories before they come here.
void write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The geometry a record of the framebuffer's (as set_geometry writes it)
// describes; nothing when there is no such file or it does not parse.
std::optional<FbGeometry> geometry_in(const std::string &path)
{
    // A missing file and an empty one end alike, in a failed getline; lines after the first are
    // not looked at.
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text))
        return std::nullopt;
    return parse_fb_geometry(text);
}

}  // namespace

SimRoot::SimRoot(const FbGeometry &geometry)
{
    // A TMPDIR that is set but empty counts as unset. mkdtemp replaces the six X's inside templ
    // itself, so the string holds the real name afterwards.
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/boardsim-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        fail("mkdtemp");
    root_ = templ;
    lay_out(geometry);
}

// The path is made absolute so that a later change of working directory does not move the root,
// and keep_ makes the destructor leave the folder in place.
SimRoot::SimRoot(const FbGeometry &geometry, const std::string &dir) : root_(fs::absolute(dir).string()), keep_(true)
{
    fs::create_directories(root_);
    // A geometry someone wrote into the folder is the board they asked for.
    lay_out(geometry_in(host(BOARDSIM_FB_GEOM)).value_or(geometry));
}

std::string SimRoot::led_attribute(int n) const
{
    return host(BOARDSIM_LED_PREFIX + std::to_string(n) + BOARDSIM_LED_ATTRIBUTE);
}

// Also runs over a folder kept from an earlier run: existing directories and an existing touch
// node are accepted, the buzzer and LED files go back to zero, and the serial link is made anew.
// The framebuffer's contents are the exception, as set_geometry does not clear them.
void SimRoot::lay_out(const FbGeometry &geometry)
{
    fs::create_directories(fs::path(host(BOARDSIM_TOUCH)).parent_path());
    fs::create_directories(host(BOARDSIM_BUZZER_DIR));
    for (int n = 1; n <= BOARDSIM_LEDS; ++n)
        fs::create_directories(fs::path(led_attribute(n)).parent_path());

    set_geometry(geometry);
    write_text(host(BOARDSIM_FB_PAN), "         0          0          0\n");

    if (mkfifo(host(BOARDSIM_TOUCH).c_str(), 0600) != 0 && errno != EEXIST)
        fail("mkfifo");

    // Built by count, because a literal of NUL characters would convert to an empty string.
    write_text(host(BOARDSIM_BUZZER), std::string(4, '\0'));
    for (int n = 1; n <= BOARDSIM_LEDS; ++n)
        write_text(led_attribute(n), "0");

    pty_master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_master_ < 0 || grantpt(pty_master_) != 0 || unlockpt(pty_master_) != 0)
        fail("posix_openpt");
    const char *slave = ptsname(pty_master_);
    if (slave == nullptr)
        fail("ptsname");
    // Until the program sets raw mode the slave's line discipline would echo and
    // translate bytes; raw on the master side keeps the module's bytes intact.
    termios tio{};
    if (tcgetattr(pty_master_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(pty_master_, TCSANOW, &tio);
    }
    // This end is held open although nothing here reads it: on Linux a master whose last slave
    // descriptor closes reads EIO, so the program could not close and reopen its port without
    // disturbing the line.
    pty_slave_ = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    int flags = fcntl(pty_master_, F_GETFL);
    // SimBoard::tx_bytes reads until nothing is left, and would hang at that point on a blocking
    // descriptor.
    fcntl(pty_master_, F_SETFL, flags | O_NONBLOCK);
    std::error_code ec;
    fs::remove(host(BOARDSIM_SERIAL), ec);  // a stale link from an earlier run
    fs::create_symlink(slave, host(BOARDSIM_SERIAL));
}

SimRoot::~SimRoot()
{
    hang_up_pty();
    if (keep_)
        return;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// Bytes from one pixel to the next. The line length overrules the colour depth when it divides
// evenly into 2 to 4 bytes a pixel and all colour bits fit in them: 24 bits with xres 800 and
// line_length 3200 give depth 3 but implied 4, so 4. With line_length 4096 the division leaves 96,
// the line is taken as padded, and the depth stands.
unsigned FbGeometry::pixel_bytes() const
{
    const FbFormat &f = format;
    const unsigned depth = (f.bits_per_pixel + 7) / 8;
    const unsigned top = std::max({f.red + f.red_bits(), f.green + f.green_bits(), f.blue + f.blue_bits()});
    if (xres == 0 || line_length % xres != 0)
        return depth;
    const unsigned implied = line_length / xres;
    return implied != depth && implied >= 2 && implied <= 4 && top <= 8 * implied ? implied : depth;
}

namespace {

// The words of a geometry record for FbPut's values, in their order.
constexpr const char *kPutWords[] = {"accept", "refuse", "ignore"};

// A colour as the geometry file writes it: "OFFSET", or "OFFSET/LENGTH".
std::string channel_text(unsigned offset, unsigned length)
{
    return std::to_string(offset) + (length != 0 ? "/" + std::to_string(length) : "");
}

// Accepts "16" (length stays 0, meaning none was given) and "16/8"; refuses "16/0", "16/33", "16x"
// and "16/8x". The last test demands that the whole word was used up.
bool read_channel(const std::string &word, unsigned &offset, unsigned &length)
{
    std::istringstream in(word);
    char slash = 0;
    length = 0;
    if (!(in >> offset))
        return false;
    if (in >> slash && (slash != '/' || !(in >> length) || length == 0 || length > 32))
        return false;
    return in.eof() || in.peek() == EOF;
}

}  // namespace

std::string fb_geometry_text(const FbGeometry &geometry)
{
    std::string text = std::to_string(geometry.xres) + " " + std::to_string(geometry.yres) + " " +
                       std::to_string(geometry.line_length) + " " + std::to_string(geometry.memory_length());
    // The four fields alone are a 32-bit XRGB display that accepts requests.
    if (geometry.format != FbFormat{} || geometry.put != FbPut::accept) {
        const FbFormat &f = geometry.format;
        text += " " + std::to_string(f.bits_per_pixel) + " " + channel_text(f.red, f.red_length) + " " +
                channel_text(f.green, f.green_length) + " " + channel_text(f.blue, f.blue_length) + " " +
                kPutWords[static_cast<int>(geometry.put)];
    }
    return text + "\n";
}

// Reverses fb_geometry_text: four words, or eight with the format, or nine with the put word as
// well. Five to seven words are refused as a format cut short; reading stops at the ninth, so
// later words are ignored.
std::optional<FbGeometry> parse_fb_geometry(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; words.size() < 9 && in >> w;)
        words.push_back(w);
    if (words.size() != 4 && words.size() != 8 && words.size() != 9)
        return std::nullopt;
    FbGeometry g;
    // The record gives the memory's total length, which goes to smem_len, and has no page count to
    // restore.
    g.pages = 1;
    unsigned *const fields[] = {&g.xres, &g.yres, &g.line_length, &g.smem_len, &g.format.bits_per_pixel};
    for (size_t i = 0; i < 5 && i < words.size(); ++i) {
        std::istringstream field(words[i]);
        // Extraction into an unsigned would accept "-1" and wrap it to a huge number, so the sign
        // is refused beforehand; the eof test refuses a tail, as in "800x".
        if (words[i].starts_with('-') || !(field >> *fields[i]) || !field.eof())
            return std::nullopt;
    }
    if (words.size() >= 8) {
        FbFormat &f = g.format;
        if (!read_channel(words[5], f.red, f.red_length) || !read_channel(words[6], f.green, f.green_length) ||
            !read_channel(words[7], f.blue, f.blue_length))
            return std::nullopt;
    }
    if (words.size() == 9) {
        const auto *it = std::find(std::begin(kPutWords), std::end(kPutWords), words[8]);
        if (it == std::end(kPutWords))
            return std::nullopt;
        g.put = static_cast<FbPut>(it - std::begin(kPutWords));
    }
    return g;
}

void SimRoot::set_geometry(const FbGeometry &geometry)
{
    geometry_ = geometry;
    write_text(host(BOARDSIM_FB_GEOM), fb_geometry_text(geometry));
    const std::string fb = host(BOARDSIM_FB);
    int fd = ::open(fb.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("open " + fb);
    struct stat st { };
    fstat(fd, &st);
    // The file is only lengthened, never cut: a program that has it mapped would get SIGBUS on
    // pages past a shortened end. Added bytes read as zero, and pixels already there stay.
    if (static_cast<unsigned long long>(st.st_size) < geometry.memory_length() &&
        ftruncate(fd, geometry.memory_length()) != 0) {
        ::close(fd);
        fail("ftruncate " + fb);
    }
    ::close(fd);
}

void SimRoot::fail_requests(const std::string &words)
{
    write_text(host(BOARDSIM_FB_FAIL), words + "\n");
}

void SimRoot::set_touch_position(int raw_x, int raw_y)
{
    // Renamed into place: a program opening the panel meanwhile reads the old
    // position or the new one, never half a line.
    const std::string path = touch_file(BOARDSIM_ABS);
    // The temporary file sits beside its target because a rename is atomic only within one file
    // system.
    write_text(path + ".tmp", std::to_string(raw_x) + " " + std::to_string(raw_y) + "\n");
    fs::rename(path + ".tmp", path);
}

std::vector<FbFormat> SimRoot::format_requests() const
{
    // Requests come back in file order. Reading ends at the first record that does not parse, and
    // a missing file gives an empty list. Only depth and offsets are recorded, so the channel
    // lengths keep their defaults.
    std::vector<FbFormat> out;
    std::ifstream in(host(BOARDSIM_FB_PUTS));
    FbFormat f;
    while (in >> f.bits_per_pixel >> f.red >> f.green >> f.blue)
        out.push_back(f);
    return out;
}

void SimRoot::set_touch_device(const TouchDevice &device)
{
    write_text(touch_file(BOARDSIM_NAME), device.name + "\n");
    std::string axes;
    // An axis that is not set gets no line; one from 0 to 4095 becomes "x 0 4095". The inner
    // parentheses matter: letter + " " on its own would be pointer arithmetic, not text.
    for (const auto &[letter, axis] : {std::pair{'x', device.x}, std::pair{'y', device.y}})
        if (axis)
            axes += letter + (" " + std::to_string(axis->minimum) + " " + std::to_string(axis->maximum) + "\n");
    write_text(touch_file(BOARDSIM_AXES), axes);
}

// Follows touch_node_, so a path fetched before set_touch_node still names the old node.
std::string SimRoot::touch_file(const std::string &suffix) const
{
    return host(BOARDSIM_INPUT_NODE + std::to_string(touch_node_) + suffix);
}

void SimRoot::write_file(const std::string &board_path, const std::string &text)
{
    fs::create_directories(fs::path(host(board_path)).parent_path());
    write_text(host(board_path), text);
}

void SimRoot::set_touch_node(int node)
{
    std::error_code ec;
    // Must come before touch_node_ changes, as touch_file() still names the old node here. The old
    // node's side files are left alone; SimBoard::replug removes those itself.
    fs::remove(touch_file(), ec);
    touch_node_ = node;
    if (mkfifo(touch_file().c_str(), 0600) != 0 && errno != EEXIST)
        fail("mkfifo");
}

// Call it only after the panel has moved to another node, as SimBoard::set_panel does: while
// BOARDSIM_TOUCH is still a FIFO, opening it for writing would block until a reader came.
void SimRoot::add_power_button()
{
    write_text(host(BOARDSIM_TOUCH), "");
    write_text(host(BOARDSIM_TOUCH_NAME), "gpio-keys\n");
    write_text(host(BOARDSIM_TOUCH_AXES), "");
    write_text(host(BOARDSIM_TOUCH BOARDSIM_KEYS), "\n");
}

// Describes the card in lines that start with a keyword, a connector's modes following its name
// and status, as in "connector A connected 800x480". With without_fb the framebuffer's files go
// too; the remove called there is the member, which takes board paths and tolerates absent files.
void SimRoot::set_drm_card(const DrmCard &card, bool without_fb)
{
    fs::create_directories(host(BOARDSIM_DRM_DIR));
    std::string desc = "driver " + card.driver + "\n";
    for (const DrmCardConnector &c : card.connectors) {
        desc += "connector " + c.name + " " + c.status;
        for (const std::string &m : c.modes)
            desc += " " + m;
        desc += "\n";
    }
    const auto word = [](bool on) { return on ? "yes" : "no"; };
    desc += std::string("dirtyfb ") + word(card.dirtyfb) + "\nflip " + word(card.page_flip) + "\ndumb " +
            word(card.dumb) + "\nshown " + std::to_string(card.shown) + "\n";
    write_text(host(BOARDSIM_DRM_DESC), desc);
    // The first page takes the flip events (interposer.h).
    write_text(host(BOARDSIM_DRM), std::string(4096, '\0'));
    if (without_fb)
        for (const char *name : {BOARDSIM_FB, BOARDSIM_FB_GEOM, BOARDSIM_FB_PAN})
            remove(name);
}

std::vector<std::string> SimRoot::drm_records() const
{
    std::vector<std::string> out;
    std::ifstream in(host(BOARDSIM_DRM_LOG));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Replays the log to find which memory is on display; later records override earlier ones. After
// "dumb 1 800x480 pitch 3200 offset 4096", "addfb 5 handle 1" and "setcrtc 5", fb 5 leads to
// handle 1 and so to 800 by 480 at offset 4096. A later "flip 6" would move the result to whatever
// fb 6 was added with.
DrmShownPlace drm_shown_place(const std::string &root)
{
    struct Dumb {
        unsigned width = 0, height = 0, pitch = 0;
        unsigned long long offset = 0;
    };
    std::map<unsigned, Dumb> dumbs;
    std::map<unsigned, unsigned> fb_dumb;
    DrmShownPlace place;
    std::ifstream log(root + BOARDSIM_DRM_LOG);
    for (std::string line; std::getline(log, line);) {
        std::istringstream in(line);
        std::string what;
        in >> what;
        if (what == "dumb") {
            unsigned handle = 0;
            Dumb d;
            char x = 0;
            std::string pitch, offset;
            in >> handle >> d.width >> x >> d.height >> pitch >> d.pitch >> offset >> d.offset;
            dumbs[handle] = d;
        } else if (what == "addfb") {
            unsigned fb = 0, handle = 0;
            std::string word;
            in >> fb >> word >> handle;
            fb_dumb[fb] = handle;
        } else if (what == "setcrtc" || what == "flip") {
            in >> place.fb;
        }
    }
    // Both links are checked before indexing, since operator[] would insert an empty entry. The
    // place returned early still carries the fb number, with the width left at its default for
    // drm_shown to test.
    if (!fb_dumb.contains(place.fb) || !dumbs.contains(fb_dumb[place.fb]))
        return place;
    const Dumb &d = dumbs[fb_dumb[place.fb]];
    place.width = d.width;
    place.height = d.height;
    place.pitch = d.pitch;
    place.offset = d.offset;
    return place;
}

DrmShown SimRoot::drm_shown() const
{
    const DrmShownPlace place = drm_shown_place(root_);
    DrmShown shown;
    shown.fb = place.fb;
    if (place.width == 0)
        return shown;
    shown.width = place.width;
    shown.height = place.height;
    std::ifstream in(host(BOARDSIM_DRM), std::ios::binary);
    // Pixels are 32-bit words, and a row may be longer than the picture: with pitch 3328 and width
    // 800, 832 words are read and the first 800 kept. The pitch must therefore be at least four
    // times the width.
    std::vector<uint32_t> row(place.pitch / 4);
    for (unsigned y = 0; y < place.height; ++y) {
        // Multiplied in 64 bits, so that the row's offset cannot wrap at 32.
        in.seekg(static_cast<std::streamoff>(place.offset + static_cast<unsigned long long>(y) * place.pitch));
        in.read(reinterpret_cast<char *>(row.data()), static_cast<std::streamsize>(place.pitch));
        shown.pixels.insert(shown.pixels.end(), row.begin(), row.begin() + place.width);
    }
    return shown;
}

// A file that is absent, or cannot be removed, is passed over silently.
void SimRoot::remove(const std::string &board_path)
{
    std::error_code ec;
    fs::remove(host(board_path), ec);
}

void SimRoot::hang_up_pty()
{
    if (pty_slave_ >= 0)
        ::close(pty_slave_);
    if (pty_master_ >= 0)
        ::close(pty_master_);
    // The -1 makes a second call harmless, as when the destructor follows an explicit hang-up, and
    // it is what SimBoard tests before it reads or writes the port.
    pty_slave_ = pty_master_ = -1;
}

void SimRoot::export_env() const
{
    // Replaces any value already set, and reaches only this process and those it starts
    // afterwards.
    setenv("BOARDSIM_ROOT", root_.c_str(), 1);
}

}  // namespace boardsim
