// The photo album: holds the decoded pictures of one opening and shows one at
// a time centred on the screen. It reads no input; its callers decide when to step.
#include "album.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "device.h"

namespace {

constexpr int kAlbumCapacity = 10;

uint32_t *g_pixels[kAlbumCapacity] = {};
int g_w[kAlbumCapacity] = {};
int g_h[kAlbumCapacity] = {};
int g_idx = 0;
int g_count = 0;

void album_release()
{
    for (int i = 0; i < kAlbumCapacity; ++i) {
        std::free(g_pixels[i]);
        g_pixels[i] = nullptr;
        g_w[i] = 0;
        g_h[i] = 0;
    }
}

}  // namespace

void album_init(const char *const names[], int count)
{
    album_release();
    // Only entries that exist may be stepped onto, so the count is kept within
    // what the album can hold.
    const int n = std::clamp(count, 0, kAlbumCapacity);
    for (int i = 0; i < n; ++i) {
        int w = 0;
        int h = 0;
        g_pixels[i] = bmp_load(names[i], &w, &h);
        if (g_pixels[i]) {
            g_w[i] = w;
            g_h[i] = h;
            std::printf("Album[%d]: %s (%dx%d)\n", i, names[i], w, h);
        } else {
            std::printf("Album[%d]: FAILED to load %s\n", i, names[i]);
        }
    }
    g_idx = 0;
    g_count = n;
}

void album_show(int index)
{
    if (index < 0 || index >= g_count || !g_pixels[index])
        return;
    g_idx = index;
    bmp_display(g_pixels[index], g_w[index], g_h[index]);
}

void album_next()
{
    if (g_count == 0)
        return;
    g_idx = g_idx + 1 >= g_count ? 0 : g_idx + 1;
    album_show(g_idx);
}

void album_prev()
{
    if (g_count == 0)
        return;
    g_idx = g_idx <= 0 ? g_count - 1 : g_idx - 1;
    album_show(g_idx);
}

int album_current()
{
    return g_idx;
}

int album_count()
{
    return g_count;
}
