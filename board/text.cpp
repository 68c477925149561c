// Bitmap-font text: glyphs from a 1-bit column-major table painted point by
// point through fb_put, at their own size or scaled by nearest neighbour.
#include <cstdio>

#include "device.h"

namespace {

int bytes_per_column(int gh) { return (gh + 7) / 8; }

bool ink(const unsigned char *glyph, int bpc, int col, int row)
{
    return (glyph[col * bpc + row / 8] >> (row % 8)) & 1;
}

// Glyph of one text byte in a table of letters then digits, or -1 for none.
int glyph_of(char ch)
{
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a';
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 26;
    return -1;
}

}  // namespace

void show_char(const unsigned char *font, int index, int gw, int gh, int x, int y, uint32_t color)
{
    const int bpc = bytes_per_column(gh);
    const unsigned char *glyph = font + index * gw * bpc;
    for (int i = 0; i < gh; ++i)
        for (int c = 0; c < gw; ++c)
            if (ink(glyph, bpc, c, i))
                fb_put(x + c, y + i, color);
}

void show_char_scale(const unsigned char *font, int index, int gw, int gh, int x, int y, int dw, int dh,
                     uint32_t color)
{
    const int bpc = bytes_per_column(gh);
    const unsigned char *glyph = font + index * gw * bpc;
    for (int i = 0; i < dh; ++i) {
        const int sy = i * gh / dh;
        for (int j = 0; j < dw; ++j)
            if (ink(glyph, bpc, j * gw / dw, sy))
                fb_put(x + j, y + i, color);
    }
}

void show_string(const unsigned char *font, int gw, int gh, const char *text, int x, int y, int dw, int dh,
                 uint32_t color)
{
    if (!font || !text)
        return;
    int px = x;
    for (const char *p = text; *p; ++p, px += dw) {
        const int glyph = glyph_of(*p);
        if (glyph >= 0)
            show_char_scale(font, glyph, gw, gh, px, y, dw, dh, color);
    }
}

void show_number(const unsigned char *digits, int step, int value, int gw, int gh, int x, int y, int dw, int dh,
                 uint32_t color)
{
    char buf[12];
    std::snprintf(buf, sizeof buf, "%d", value);
    int px = x;
    // The table holds digits only: the minus sign keeps an empty cell.
    for (const char *p = buf; *p; ++p, px += dw)
        if (*p >= '0' && *p <= '9')
            show_char_scale(digits + step * (*p - '0'), 0, gw, gh, px, y, dw, dh, color);
}
