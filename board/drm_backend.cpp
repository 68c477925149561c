// The DRM card as a display back end (fb_backend.h): the display's memory is
// the back end's own, 32-bit XRGB at the mode's size, and each rectangle the
// surface writes into it is put on the card's buffers (drm_display.h). The
// programs' screen lies at its top left; a larger mode's rest stays black,
// as on a larger framebuffer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drm_display.h"
#include "fb_backend.h"

namespace {

// ---- State ---------------------------------------------------------------

DrmDisplay g_card;
// The display's memory: the mode's width x height words, row by row.
std::vector<uint32_t> g_memory;

// ---- Helpers -------------------------------------------------------------

DrmSource source()
{
    return {g_memory.data(), g_card.width, g_card.height, 4 * static_cast<size_t>(g_card.width)};
}

DisplayMemory memory()
{
    DisplayMemory m;
    m.map = reinterpret_cast<unsigned char *>(g_memory.data());
    m.map_len = g_memory.size() * sizeof(uint32_t);
    m.xres = g_card.width;
    m.yres = g_card.height;
    m.line = 4 * g_card.width;
    m.size = static_cast<int>(std::min<size_t>(m.map_len, INT32_MAX));
    m.layout = kXrgb8888;
    m.scanned = false;
    return m;
}

// ---- The back end ----------------------------------------------------------

int card_open(const char *, const char *path, DisplayMemory *shown)
{
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return kDisplayAbsent;
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(errno));
        return -1;
    }
    if (!drm_open_fd(g_card, fd, path))
        return -1;
    g_memory.assign(static_cast<size_t>(g_card.width) * static_cast<size_t>(g_card.height), 0);
    *shown = memory();
    return 0;
}

// The mode stays the one chosen at open; the screen is cleared by the reset
// that called this, so the game's last picture is not put back first.
bool card_retake(const char *who, DisplayMemory *shown)
{
    std::fill(g_memory.begin(), g_memory.end(), 0);
    *shown = memory();
    if (drm_retake(g_card, source()))
        return true;
    std::fprintf(stderr, "%s: the DRM card refused to give the display back (%s); nothing is drawn\n", who,
                 std::strerror(errno));
    return false;
}

void card_release()
{
    drm_release(g_card);
}

void card_show(FbRect written)
{
    drm_put(g_card, source(), {written.x, written.y, written.w, written.h});
}

int card_close()
{
    if (g_card.fd < 0)
        return -1;
    drm_close(g_card);
    std::vector<uint32_t>().swap(g_memory);
    return 0;
}

}  // namespace

const DisplayBackend kDrmBackend{"DRM card", card_open, card_retake, card_release, card_show, card_close};
