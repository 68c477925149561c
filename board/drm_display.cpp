// The DRM/KMS output: the first connected connector, a mode that holds the
// 800x480 screen, two dumb buffers and plain ioctls of the kernel's UAPI (no
// library, so the static programs stay self-contained). A put copies a
// changed rectangle into the back buffer and flips, or, where the driver
// cannot flip, into the shown one and tells the driver which part changed.
#include "drm_display.h"

#include "settings.h"

#include <drm/drm.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The kernel's names of the connector types, by DRM_MODE_CONNECTOR_*.
constexpr const char *kConnectorTypes[] = {"Unknown", "VGA",       "DVI-I", "DVI-D", "DVI-A",     "Composite", "SVIDEO",
                                           "LVDS",    "Component", "DIN",   "DP",    "HDMI-A",    "HDMI-B",    "TV",
                                           "eDP",     "Virtual",   "DSI",   "DPI",   "Writeback", "SPI",       "USB"};

template <typename T>
uint64_t user_ptr(T *p)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// Requests are restarted after a signal, as the kernel asks of its callers.
int drm_ioctl(int fd, unsigned long request, void *arg)
{
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r != 0 && (errno == EINTR || errno == EAGAIN));
    return r;
}

std::string failed(const char *request)
{
    return std::string(request) + " failed (" + std::strerror(errno) + ")";
}

// A connector with what the CRTC search needs.
struct CardConnector {
    DrmConnector info;
    std::vector<drm_mode_modeinfo> modes;
    uint32_t encoder_id = 0;  // the one in use, 0 when none
    std::vector<uint32_t> encoders;
};

struct Card {
    std::vector<uint32_t> crtcs;
    std::vector<CardConnector> connectors;
};

// Both lists are asked for twice, counts then contents; a count that grew in
// between (a hot-plug) asks again.
bool read_resources(int fd, std::vector<uint32_t> &crtcs, std::vector<uint32_t> &connectors)
{
    drm_mode_card_res res{};
    if (drm_ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0)
        return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        crtcs.resize(res.count_crtcs);
        connectors.resize(res.count_connectors);
        drm_mode_card_res again{};
        again.count_crtcs = res.count_crtcs;
        again.crtc_id_ptr = user_ptr(crtcs.data());
        again.count_connectors = res.count_connectors;
        again.connector_id_ptr = user_ptr(connectors.data());
        if (drm_ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &again) != 0)
            return false;
        if (again.count_crtcs <= crtcs.size() && again.count_connectors <= connectors.size()) {
            crtcs.resize(again.count_crtcs);
            connectors.resize(again.count_connectors);
            return true;
        }
        res = again;
    }
    errno = EAGAIN;
    return false;
}

std::string connector_name(const drm_mode_get_connector &c)
{
    const char *type = c.connector_type < std::size(kConnectorTypes) ? kConnectorTypes[c.connector_type] : "Unknown";
    return std::string(type) + "-" + std::to_string(c.connector_type_id);
}

const char *status_word(uint32_t connection)
{
    return connection == 1 ? "connected" : connection == 2 ? "disconnected" : "unknown";
}

// The first call with no room for modes also makes the driver probe the
// connector, so its status is current.
bool read_connector(int fd, uint32_t id, CardConnector &out)
{
    drm_mode_get_connector c{};
    c.connector_id = id;
    if (drm_ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &c) != 0)
        return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        out.modes.resize(c.count_modes);
        out.encoders.resize(c.count_encoders);
        drm_mode_get_connector again{};
        again.connector_id = id;
        again.count_modes = c.count_modes;
        again.modes_ptr = user_ptr(out.modes.data());
        again.count_encoders = c.count_encoders;
        again.encoders_ptr = user_ptr(out.encoders.data());
        if (drm_ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &again) != 0)
            return false;
        if (again.count_modes <= out.modes.size() && again.count_encoders <= out.encoders.size()) {
            out.modes.resize(again.count_modes);
            out.encoders.resize(again.count_encoders);
            out.encoder_id = again.encoder_id;
            out.info.id = id;
            out.info.name = connector_name(again);
            out.info.status = status_word(again.connection);
            out.info.modes.clear();
            for (const drm_mode_modeinfo &m : out.modes)
                out.info.modes.push_back(
                    {m.hdisplay, m.vdisplay, static_cast<int>(m.vrefresh), (m.type & DRM_MODE_TYPE_PREFERRED) != 0});
            return true;
        }
        c = again;
    }
    errno = EAGAIN;
    return false;
}

// "" when the card was read, else what failed.
std::string read_card(int fd, Card &card)
{
    std::vector<uint32_t> ids;
    if (!read_resources(fd, card.crtcs, ids))
        return failed("DRM_IOCTL_MODE_GETRESOURCES") + ", not a KMS card?";
    for (uint32_t id : ids) {
        CardConnector c;
        if (!read_connector(fd, id, c))
            return failed("DRM_IOCTL_MODE_GETCONNECTOR");
        card.connectors.push_back(std::move(c));
    }
    return "";
}

// The connector and mode the display takes, or why there is none.
struct Choice {
    const CardConnector *connector = nullptr;
    int mode = -1;
    std::string problem;
};

Choice choose(const Card &card)
{
    Choice c;
    const auto it = std::find_if(card.connectors.begin(), card.connectors.end(),
                                 [](const CardConnector &k) { return k.info.connected(); });
    if (it == card.connectors.end()) {
        c.problem = "no connected connector";
        return c;
    }
    c.connector = &*it;
    const int rotation = board_rotation();
    c.mode = drm_choose_mode(it->info.modes, rotation);
    const bool sideways = rotation == 90 || rotation == 270;
    const int w = sideways ? kDrmMinHeight : kDrmMinWidth, h = sideways ? kDrmMinWidth : kDrmMinHeight;
    if (c.mode < 0)
        c.problem = "no mode of at least " + std::to_string(w) + "x" + std::to_string(h) + " on " + it->info.name;
    return c;
}

// The CRTC the connector's encoder drives now, else the first one an
// encoder of it can drive; 0 when none.
uint32_t find_crtc(int fd, const Card &card, const CardConnector &c)
{
    drm_mode_get_encoder enc{};
    enc.encoder_id = c.encoder_id;
    if (c.encoder_id != 0 && drm_ioctl(fd, DRM_IOCTL_MODE_GETENCODER, &enc) == 0 && enc.crtc_id != 0)
        return enc.crtc_id;
    for (uint32_t id : c.encoders) {
        enc = {};
        enc.encoder_id = id;
        if (drm_ioctl(fd, DRM_IOCTL_MODE_GETENCODER, &enc) != 0)
            continue;
        for (size_t i = 0; i < card.crtcs.size() && i < 32; ++i)
            if (enc.possible_crtcs & (1u << i))
                return card.crtcs[i];
    }
    return 0;
}

std::string make_buffer(int fd, int width, int height, DrmBuffer &b)
{
    drm_mode_create_dumb create{};
    create.width = static_cast<uint32_t>(width);
    create.height = static_cast<uint32_t>(height);
    create.bpp = 32;
    if (drm_ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0)
        return failed("DRM_IOCTL_MODE_CREATE_DUMB");
    b.handle = create.handle;
    b.pitch = create.pitch;
    b.size = create.size;
    drm_mode_fb_cmd fb{};
    fb.width = create.width;
    fb.height = create.height;
    fb.pitch = create.pitch;
    fb.bpp = 32;
    fb.depth = 24;  // XRGB8888
    fb.handle = create.handle;
    if (drm_ioctl(fd, DRM_IOCTL_MODE_ADDFB, &fb) != 0)
        return failed("DRM_IOCTL_MODE_ADDFB");
    b.fb_id = fb.fb_id;
    drm_mode_map_dumb map{};
    map.handle = create.handle;
    if (drm_ioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0)
        return failed("DRM_IOCTL_MODE_MAP_DUMB");
    void *p = mmap(nullptr, static_cast<size_t>(b.size), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                   static_cast<off_t>(map.offset));
    if (p == MAP_FAILED)
        return failed("mmap");
    b.map = static_cast<unsigned char *>(p);
    return "";
}

void free_buffer(int fd, DrmBuffer &b)
{
    if (b.map != nullptr)
        munmap(b.map, static_cast<size_t>(b.size));
    if (b.fb_id != 0)
        drm_ioctl(fd, DRM_IOCTL_MODE_RMFB, &b.fb_id);
    if (b.handle != 0) {
        drm_mode_destroy_dumb destroy{};
        destroy.handle = b.handle;
        drm_ioctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    }
    b = {};
}

int set_crtc(const DrmDisplay &d, uint32_t fb_id, const drm_mode_modeinfo &mode)
{
    uint32_t connector = d.connector_id;
    drm_mode_crtc crtc{};
    crtc.set_connectors_ptr = user_ptr(&connector);
    crtc.count_connectors = 1;
    crtc.crtc_id = d.crtc_id;
    crtc.fb_id = fb_id;
    crtc.mode_valid = 1;
    crtc.mode = mode;
    return drm_ioctl(d.fd, DRM_IOCTL_MODE_SETCRTC, &crtc);
}

DrmRect cut(const DrmRect &r, int width, int height)
{
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.w, width), y1 = std::min(r.y + r.h, height);
    return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// The smallest rectangle holding both.
DrmRect join(const DrmRect &a, const DrmRect &b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    return {x0, y0, std::max(a.x + a.w, b.x + b.w) - x0, std::max(a.y + a.h, b.y + b.h) - y0};
}

// The screen lies at the buffer's top left, as on a larger framebuffer.
void copy_rect(const DrmBuffer &b, const DrmSource &src, const DrmRect &r)
{
    const auto *from = reinterpret_cast<const unsigned char *>(src.pixels);
    for (int y = r.y; y < r.y + r.h; ++y)
        std::memcpy(b.map + static_cast<size_t>(y) * b.pitch + 4 * static_cast<size_t>(r.x),
                    from + static_cast<size_t>(y) * src.stride + 4 * static_cast<size_t>(r.x),
                    4 * static_cast<size_t>(r.w));
}

// Drivers that scan their buffer out by themselves answer DIRTYFB with one
// of these; they are not asked again.
bool not_needed(int error)
{
    return error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
}

void mark_dirty(DrmDisplay &d, uint32_t fb_id, const DrmRect &r)
{
    if (!d.needs_dirty || r.empty())
        return;
    drm_clip_rect clip{};
    clip.x1 = static_cast<unsigned short>(r.x);
    clip.y1 = static_cast<unsigned short>(r.y);
    clip.x2 = static_cast<unsigned short>(r.x + r.w);
    clip.y2 = static_cast<unsigned short>(r.y + r.h);
    drm_mode_fb_dirty_cmd cmd{};
    cmd.fb_id = fb_id;
    cmd.num_clips = 1;
    cmd.clips_ptr = user_ptr(&clip);
    if (drm_ioctl(d.fd, DRM_IOCTL_MODE_DIRTYFB, &cmd) != 0 && not_needed(errno))
        d.needs_dirty = false;
}

// The buffer last flipped away from is still scanned out until its flip
// completes: no drawing into it before the kernel's event says so.
void wait_flip(DrmDisplay &d)
{
    while (d.flip_pending) {
        alignas(drm_event_vblank) unsigned char events[1024];
        const ssize_t n = read(d.fd, events, sizeof events);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // no event will come: do not wait for ever
        for (size_t at = 0; at + sizeof(drm_event) <= static_cast<size_t>(n);) {
            drm_event e;
            std::memcpy(&e, events + at, sizeof e);
            if (e.type == DRM_EVENT_FLIP_COMPLETE)
                d.flip_pending = false;
            if (e.length < sizeof e)
                break;
            at += e.length;
        }
    }
    d.flip_pending = false;
}

// Cut to what both the source and the mode hold.
DrmRect on_screen(const DrmDisplay &d, const DrmSource &src, const DrmRect &r)
{
    return cut(r, std::min(src.width, d.width), std::min(src.height, d.height));
}

}  // namespace

int drm_choose_mode(const std::vector<DrmMode> &modes, int rotation)
{
    // A panel the screen is turned on holds it sideways.
    const bool sideways = rotation == 90 || rotation == 270;
    const int w = sideways ? kDrmMinHeight : kDrmMinWidth, h = sideways ? kDrmMinWidth : kDrmMinHeight;
    const auto fits = [&](const DrmMode &m) { return m.width >= w && m.height >= h; };
    const auto preferred = std::find_if(modes.begin(), modes.end(), [&](const DrmMode &m) { return m.preferred; });
    if (preferred != modes.end() && fits(*preferred))
        return static_cast<int>(preferred - modes.begin());
    int best = -1;
    for (size_t i = 0; i < modes.size(); ++i) {
        const auto area = [&](size_t k) { return static_cast<long>(modes[k].width) * modes[k].height; };
        if (fits(modes[i]) && (best < 0 || area(i) < area(static_cast<size_t>(best))))
            best = static_cast<int>(i);
    }
    return best;
}

bool drm_describe(const char *path, DrmCardReport &report)
{
    report = {};
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        report.missing = errno == ENOENT;
        report.problem = std::strerror(errno);
        return false;
    }
    drm_version version{};
    if (drm_ioctl(fd, DRM_IOCTL_VERSION, &version) == 0) {
        std::string name(version.name_len, '\0');
        drm_version again{};
        again.name_len = name.size();
        again.name = name.data();
        if (drm_ioctl(fd, DRM_IOCTL_VERSION, &again) == 0)
            report.driver = name.substr(0, std::min(name.size(), static_cast<size_t>(again.name_len)));
    }
    drm_get_cap cap{};
    cap.capability = DRM_CAP_DUMB_BUFFER;
    report.dumb_buffers = drm_ioctl(fd, DRM_IOCTL_GET_CAP, &cap) == 0 && cap.value != 0;
    Card card;
    report.problem = read_card(fd, card);
    close(fd);
    if (!report.problem.empty())
        return false;
    for (const CardConnector &c : card.connectors)
        report.connectors.push_back(c.info);
    report.problem = choose(card).problem;
    if (report.problem.empty() && !report.dumb_buffers)
        report.problem = "no dumb buffers";
    return true;
}

bool drm_open(DrmDisplay &d, const char *path)
{
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        d = {};
        return false;
    }
    return drm_open_fd(d, fd, path);
}

bool drm_open_fd(DrmDisplay &d, int fd, const char *path)
{
    d = {};
    const auto fail = [&](const std::string &what) {
        std::fprintf(stderr, "%s: %s\n", path, what.c_str());
        drm_close(d);
        return false;
    };
    d.fd = fd;
    Card card;
    if (const std::string problem = read_card(d.fd, card); !problem.empty())
        return fail(problem);
    const Choice choice = choose(card);
    if (!choice.problem.empty())
        return fail(choice.problem);
    const CardConnector &c = *choice.connector;
    d.connector_id = c.info.id;
    d.crtc_id = find_crtc(d.fd, card, c);
    if (d.crtc_id == 0)
        return fail("no CRTC for " + c.info.name);
    const drm_mode_modeinfo &mode = c.modes[static_cast<size_t>(choice.mode)];
    d.width = mode.hdisplay;
    d.height = mode.vdisplay;
    for (DrmBuffer &b : d.buffers)
        if (const std::string problem = make_buffer(d.fd, d.width, d.height, b); !problem.empty())
            return fail(problem);
    d.saved.crtc_id = d.crtc_id;
    if (drm_ioctl(d.fd, DRM_IOCTL_MODE_GETCRTC, &d.saved) != 0)
        d.saved = {};
    if (set_crtc(d, d.buffers[0].fb_id, mode) != 0)
        return fail(failed("DRM_IOCTL_MODE_SETCRTC"));
    d.mode = mode;
    return true;
}

void drm_put(DrmDisplay &d, const DrmSource &src, DrmRect r)
{
    if (d.fd < 0 || !d.master)
        return;
    r = on_screen(d, src, r);
    if (r.empty())
        return;
    if (d.can_flip) {
        wait_flip(d);
        const int back = 1 - d.front;
        // The back buffer has missed what went into the other one last time.
        copy_rect(d.buffers[back], src, on_screen(d, src, join(r, d.stale[back])));
        drm_mode_crtc_page_flip flip{};
        flip.crtc_id = d.crtc_id;
        flip.fb_id = d.buffers[back].fb_id;
        flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
        if (drm_ioctl(d.fd, DRM_IOCTL_MODE_PAGE_FLIP, &flip) == 0) {
            d.flip_pending = true;
            d.stale[back] = {};
            d.stale[d.front] = r;
            d.front = back;
            return;
        }
        // No flipping here: the back buffer is whole, so it is shown from
        // now on and drawn into directly.
        d.can_flip = false;
        if (set_crtc(d, d.buffers[back].fb_id, d.mode) == 0)
            d.front = back;
        d.stale[0] = d.stale[1] = {};
        mark_dirty(d, d.buffers[d.front].fb_id, r);
        return;
    }
    copy_rect(d.buffers[d.front], src, r);
    mark_dirty(d, d.buffers[d.front].fb_id, r);
}

void drm_release(DrmDisplay &d)
{
    if (d.fd < 0 || !d.master)
        return;
    wait_flip(d);
    drm_ioctl(d.fd, DRM_IOCTL_DROP_MASTER, nullptr);
    d.master = false;
}

bool drm_retake(DrmDisplay &d, const DrmSource &src)
{
    if (d.fd < 0)
        return false;
    if (!d.master && drm_ioctl(d.fd, DRM_IOCTL_SET_MASTER, nullptr) != 0)
        return false;
    d.master = true;
    // The other program may have shown its own buffer and drawn anywhere:
    // every buffer gets the whole screen, and ours is shown again.
    const DrmRect all = on_screen(d, src, {0, 0, src.width, src.height});
    for (int i = 0; i < (d.can_flip ? 2 : 1); ++i)
        copy_rect(d.buffers[d.can_flip ? i : d.front], src, all);
    d.stale[0] = d.stale[1] = {};
    set_crtc(d, d.buffers[d.front].fb_id, d.mode);
    if (!d.can_flip)
        mark_dirty(d, d.buffers[d.front].fb_id, all);
    return true;
}

void drm_close(DrmDisplay &d)
{
    if (d.fd < 0)
        return;
    wait_flip(d);
    if (d.saved.fb_id != 0 && d.saved.mode_valid) {
        uint32_t connector = d.connector_id;
        d.saved.set_connectors_ptr = user_ptr(&connector);
        d.saved.count_connectors = 1;
        drm_ioctl(d.fd, DRM_IOCTL_MODE_SETCRTC, &d.saved);
    }
    for (DrmBuffer &b : d.buffers)
        free_buffer(d.fd, b);
    close(d.fd);
    d = {};
}
