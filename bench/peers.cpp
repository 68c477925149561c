// SDL2 and stb_image decoding a BMP file, the way a program would call them.
#include "peers.h"

#include <SDL.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

#include <cstring>

#include "bench_support.h"

namespace {

// The caller owns the returned surface and must free it; null means the load or the conversion
// failed.
SDL_Surface *sdl_argb(const char *path)
{
    SDL_Surface *loaded = SDL_LoadBMP(path);
    if (!loaded)
        return nullptr;
    SDL_Surface *argb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
    // Conversion allocates a separate surface, so the loaded one is released here even when the
    // conversion returned null.
    SDL_FreeSurface(loaded);
    return argb;
}

}  // namespace

std::vector<uint32_t> sdl_pixels(const std::string &path)
{
    SDL_Surface *s = sdl_argb(path.c_str());
    if (!s)
        return {};
    std::vector<uint32_t> out(size_t(s->w) * size_t(s->h));
    // Rows are copied one at a time because pitch, the surface's row length in bytes, may exceed 4
    // * w; the output has no padding.
    for (int r = 0; r < s->h; ++r)
        std::memcpy(out.data() + size_t(r) * size_t(s->w),
                    static_cast<const unsigned char *>(s->pixels) + size_t(r) * size_t(s->pitch), size_t(s->w) * 4);
    SDL_FreeSurface(s);
    return out;
}

std::vector<uint32_t> stb_pixels(const std::string &path)
{
    int w = 0, h = 0, n = 0;
    unsigned char *rgba = stbi_load(path.c_str(), &w, &h, &n, 4);
    if (!rgba)
        return {};
    std::vector<uint32_t> out(size_t(w) * size_t(h));
    for (size_t i = 0; i < out.size(); ++i) {
        const unsigned char *p = rgba + 4 * i;
        // stb_image delivers bytes in R, G, B, A order: 11 22 33 FF (hex) becomes 0xFF112233.
        out[i] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    stbi_image_free(rgba);
    return out;
}

void sdl_load_once(const char *path)
{
    SDL_Surface *s = sdl_argb(path);
    keep(s);
    // After a failed load s is null, which SDL_FreeSurface accepts.
    SDL_FreeSurface(s);
}

void stb_load_once(const char *path)
{
    int w = 0, h = 0, n = 0;
    unsigned char *rgba = stbi_load(path, &w, &h, &n, 4);
    keep(rgba);
    stbi_image_free(rgba);
}
