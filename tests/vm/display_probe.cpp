// A static armhf program that states what the guest's display is and draws
// three bands on it, so a scenario checks the device's facts and, through
// the host's screen dump, that what is written shows where and in the colour
// it should:
//
// - /dev/fb0, when there is one: its geometry and layout as the driver
//   gives them; the bands go into the mapping in that layout.
// - otherwise /dev/dri/card0: its resources and first connector; the bands go
//   into a 32-bit dumb buffer set on the CRTC with the connector's preferred
//   mode, then marked dirty (virtio-gpu shows nothing before).
//
// "drawn" once the bands are there; then it waits to be stopped, or with
// --once (for vm-exec, which waits for the end) exits with status 0.
#include <drm/drm.h>
#include <drm/drm_mode.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Left to right, one channel strongest in each: a swap of red and blue or a
// misplaced field changes every band.
constexpr uint32_t kBands[] = {0xFF8040, 0x00FF00, 0x0000FF};

uint32_t band_at(unsigned x, unsigned width)
{
    return kBands[x * 3 / width];
}

// An 8-bit channel into a field of the driver's layout, keeping its top bits.
uint32_t field(uint32_t channel, const fb_bitfield &f)
{
    return (channel >> (8 - f.length)) << f.offset;
}

// The bands into a mapping whose rows are pitch bytes apart, each pixel the
// low bytes of what encode makes of its colour (the CPU is little-endian).
template <class Encode>
void draw_bands(uint8_t *mem, unsigned width, unsigned height, size_t pitch, unsigned bytes, Encode encode)
{
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const uint32_t v = encode(band_at(x, width));
            std::memcpy(mem + y * pitch + x * bytes, &v, bytes);
        }
}

bool g_once = false;

int drawn()
{
    std::printf("drawn\n");
    while (!g_once)
        pause();
    return 0;
}

int framebuffer(int fd)
{
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        std::perror("/dev/fb0: screen info");
        return 1;
    }
    std::printf("/dev/fb0: \"%.16s\", %ux%u, %u bits per pixel, red %u/%u, green %u/%u, blue %u/%u, line length %u\n",
                fix.id, var.xres, var.yres, var.bits_per_pixel, var.red.offset, var.red.length, var.green.offset,
                var.green.length, var.blue.offset, var.blue.length, fix.line_length);
    const unsigned bytes = var.bits_per_pixel / 8;
    if (bytes != 2 && bytes != 4) {
        std::printf("/dev/fb0: no drawing at %u bits per pixel\n", var.bits_per_pixel);
        return 1;
    }
    const size_t size = static_cast<size_t>(fix.line_length) * var.yres;
    auto *mem = static_cast<uint8_t *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (mem == MAP_FAILED) {
        std::perror("/dev/fb0: mmap");
        return 1;
    }
    draw_bands(mem, var.xres, var.yres, fix.line_length, bytes, [&](uint32_t rgb) {
        return field(rgb >> 16 & 0xFF, var.red) | field(rgb >> 8 & 0xFF, var.green) | field(rgb & 0xFF, var.blue);
    });
    return drawn();
}

const char *connector_type(uint32_t type)
{
    switch (type) {
    case DRM_MODE_CONNECTOR_VIRTUAL:
        return "Virtual";
    case DRM_MODE_CONNECTOR_HDMIA:
        return "HDMI-A";
    case DRM_MODE_CONNECTOR_DPI:
        return "DPI";
    default:
        return "Unknown";
    }
}

const char *connection(uint32_t c)
{
    return c == 1 ? "connected" : c == 2 ? "disconnected" : "unknown";
}

int drm(int fd)
{
    drm_mode_card_res res{};
    if (ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &res) != 0) {
        std::perror("/dev/dri/card0: DRM_IOCTL_MODE_GETRESOURCES");
        return 1;
    }
    std::vector<uint32_t> crtcs(res.count_crtcs), connectors(res.count_connectors);
    drm_mode_card_res ids{};
    ids.count_crtcs = res.count_crtcs;
    ids.count_connectors = res.count_connectors;
    ids.crtc_id_ptr = reinterpret_cast<uintptr_t>(crtcs.data());
    ids.connector_id_ptr = reinterpret_cast<uintptr_t>(connectors.data());
    drm_get_cap dumb{DRM_CAP_DUMB_BUFFER, 0};
    if (ioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &ids) != 0 || ioctl(fd, DRM_IOCTL_GET_CAP, &dumb) != 0) {
        std::perror("/dev/dri/card0: resources");
        return 1;
    }
    std::printf("/dev/dri/card0: %u connectors, %u CRTCs, dumb buffers %s\n", res.count_connectors, res.count_crtcs,
                dumb.value ? "yes" : "no");
    if (connectors.empty() || crtcs.empty())
        return 1;
    // Asked twice: the counts (the question makes the driver probe), then
    // the modes themselves.
    drm_mode_get_connector conn{};
    conn.connector_id = connectors[0];
    if (ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &conn) != 0) {
        std::perror("/dev/dri/card0: DRM_IOCTL_MODE_GETCONNECTOR");
        return 1;
    }
    std::vector<drm_mode_modeinfo> modes(conn.count_modes);
    drm_mode_get_connector with_modes{};
    with_modes.connector_id = connectors[0];
    with_modes.count_modes = conn.count_modes;
    with_modes.modes_ptr = reinterpret_cast<uintptr_t>(modes.data());
    if (ioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &with_modes) != 0 || modes.empty()) {
        std::perror("/dev/dri/card0: the connector's modes");
        return 1;
    }
    drm_mode_modeinfo mode = modes[0];
    for (const auto &m : modes)
        if (m.type & DRM_MODE_TYPE_PREFERRED) {
            mode = m;
            break;
        }
    std::printf("connector %s-%u: %s, preferred %ux%u\n", connector_type(with_modes.connector_type),
                with_modes.connector_type_id, connection(with_modes.connection), mode.hdisplay, mode.vdisplay);

    drm_mode_create_dumb create{};
    create.width = mode.hdisplay;
    create.height = mode.vdisplay;
    create.bpp = 32;
    drm_mode_fb_cmd fb{};
    drm_mode_map_dumb map{};
    if (ioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
        std::perror("/dev/dri/card0: DRM_IOCTL_MODE_CREATE_DUMB");
        return 1;
    }
    fb.width = create.width;
    fb.height = create.height;
    fb.pitch = create.pitch;
    fb.bpp = 32;
    fb.depth = 24;
    fb.handle = create.handle;
    map.handle = create.handle;
    if (ioctl(fd, DRM_IOCTL_MODE_ADDFB, &fb) != 0 || ioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        std::perror("/dev/dri/card0: the dumb buffer's framebuffer");
        return 1;
    }
    auto *mem = static_cast<uint8_t *>(
        mmap(nullptr, create.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(map.offset)));
    if (mem == MAP_FAILED) {
        std::perror("/dev/dri/card0: mmap");
        return 1;
    }
    draw_bands(mem, create.width, create.height, create.pitch, 4, [](uint32_t rgb) { return rgb; });
    drm_mode_crtc crtc{};
    crtc.crtc_id = crtcs[0];
    crtc.fb_id = fb.fb_id;
    crtc.set_connectors_ptr = reinterpret_cast<uintptr_t>(&connectors[0]);
    crtc.count_connectors = 1;
    crtc.mode = mode;
    crtc.mode_valid = 1;
    drm_mode_fb_dirty_cmd dirty{};
    dirty.fb_id = fb.fb_id;
    if (ioctl(fd, DRM_IOCTL_MODE_SETCRTC, &crtc) != 0 || ioctl(fd, DRM_IOCTL_MODE_DIRTYFB, &dirty) != 0) {
        std::perror("/dev/dri/card0: showing the buffer");
        return 1;
    }
    return drawn();
}

}  // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    g_once = argc > 1 && std::strcmp(argv[1], "--once") == 0;
    const int fb = open("/dev/fb0", O_RDWR | O_CLOEXEC);
    if (fb >= 0)
        return framebuffer(fb);
    std::printf("/dev/fb0: %s\n", std::strerror(errno));
    const int card = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
    if (card < 0) {
        std::perror("/dev/dri/card0");
        return 1;
    }
    return drm(card);
}
