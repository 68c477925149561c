// The desktop's first frame drawn by a peer stack, for startup_count's rows
// beside touchdesk's start: a static program that opens the framebuffer,
// clears it, loads the desktop's background and three icons with the peer's
// decoder and puts them where the desktop puts them, then reads the guest's
// clock and its page faults and ends, as touchdesk's first-frame probe does.
// It opens no touch panel, console, LEDs or serial port, so it is less than a
// desktop's start.
//
//   peer_start sdl|stb   in a folder with the desktop's pictures
//
// sdl: SDL2's SDL_LoadBMP, SDL_ConvertSurfaceFormat to ARGB8888 and
// SDL_BlitSurface onto a surface over the mapped framebuffer (SDL_Init's
// video needs a back end this board has none of). stb: stbi_load with four
// channels, each row swizzled into the framebuffer.
#include <SDL.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "guest_clock.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

namespace {

struct Place {
    const char *path;
    int cx, cy;  // the centre, as the desktop's buttons have it
};
constexpr std::array<Place, 3> kIcons = {{
    {"icon/photo_icon.bmp", 160, 260},
    {"icon/game_icon.bmp", 400, 260},
    {"icon/ir_icon.bmp", 640, 260},
}};

struct Screen {
    unsigned char *map = nullptr;
    int w = 0, h = 0, line = 0;
};

bool open_screen(Screen *s)
{
    const int fd = open("/dev/fb0", O_RDWR | O_CLOEXEC);
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    if (fd < 0 || ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0)
        return false;
    void *map = mmap(nullptr, size_t(fix.line_length) * var.yres, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return false;
    *s = {static_cast<unsigned char *>(map), int(var.xres), int(var.yres), int(fix.line_length)};
    std::memset(s->map, 0, size_t(s->line) * size_t(s->h));
    return true;
}

bool draw_sdl(const Screen &s)
{
    SDL_Surface *screen = SDL_CreateRGBSurfaceWithFormatFrom(s.map, s.w, s.h, 32, s.line, SDL_PIXELFORMAT_ARGB8888);
    if (!screen)
        return false;
    const auto load = [](const char *path) {
        SDL_Surface *loaded = SDL_LoadBMP(path);
        SDL_Surface *argb = loaded ? SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0) : nullptr;
        SDL_FreeSurface(loaded);
        return argb;
    };
    SDL_Surface *bg = load("icon/background.bmp");
    if (!bg)
        return false;
    SDL_Rect at{(s.w - bg->w) / 2, (s.h - bg->h) / 2, 0, 0};
    SDL_BlitSurface(bg, nullptr, screen, &at);
    for (const Place &p : kIcons) {
        SDL_Surface *icon = load(p.path);
        if (!icon)
            return false;
        at = {p.cx - icon->w / 2, p.cy - icon->h / 2, 0, 0};
        SDL_BlitSurface(icon, nullptr, screen, &at);
    }
    return true;
}

void put_rgba(const Screen &s, const unsigned char *rgba, int w, int h, int x, int y)
{
    for (int r = 0; r < h; ++r) {
        auto *row = reinterpret_cast<uint32_t *>(s.map + size_t(y + r) * size_t(s.line)) + x;
        for (int c = 0; c < w; ++c) {
            const unsigned char *p = rgba + 4 * (size_t(r) * size_t(w) + size_t(c));
            row[c] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
    }
}

bool draw_stb(const Screen &s)
{
    int w = 0, h = 0, n = 0;
    unsigned char *bg = stbi_load("icon/background.bmp", &w, &h, &n, 4);
    if (!bg || w > s.w || h > s.h)
        return false;
    put_rgba(s, bg, w, h, (s.w - w) / 2, (s.h - h) / 2);
    for (const Place &p : kIcons) {
        unsigned char *icon = stbi_load(p.path, &w, &h, &n, 4);
        if (!icon)
            return false;
        put_rgba(s, icon, w, h, p.cx - w / 2, p.cy - h / 2);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool sdl = argc == 2 && std::strcmp(argv[1], "sdl") == 0;
    if (argc != 2 || (!sdl && std::strcmp(argv[1], "stb") != 0)) {
        std::fprintf(stderr, "usage: peer_start sdl|stb\n");
        return 2;
    }
    Screen screen;
    if (!open_screen(&screen) || !(sdl ? draw_sdl(screen) : draw_stb(screen))) {
        std::fprintf(stderr, "peer_start: no first frame\n");
        return 1;
    }
    // The pictures stay loaded, as a desktop keeps them for its redraws.
    return guest_clock::write_first_frame_line() ? 0 : 1;
}
