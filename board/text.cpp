// Bitmap-font text: glyphs from a 1-bit column-major table painted point by
// point through fb_put, at their own size or scaled by nearest neighbour.
// Positions are carried in 64 bits and only the rows and columns of a glyph
// that reach the screen are visited, so a cell of any size or place costs at
// most the pixels it can paint.
#include <cstdio>

#include "clip.h"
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

// The glyph `index` of the table scaled to dw x dh with its top-left corner at (x, y).
void draw_glyph(const unsigned char *font, int index, int gw, int gh, long long x, long long y, int dw, int dh,
                uint32_t color)
{
    if (dh <= 0 || dw <= 0)
        return;
    const int bpc = bytes_per_column(gh);
    const unsigned char *glyph = font + static_cast<long long>(index) * gw * bpc;
    const StepRange rows = steps_within(y, 1, fb_get_h(), dh - 1);
    const StepRange cols = steps_within(x, 1, fb_get_w(), dw - 1);
    for (long long i = rows.lo; i <= rows.hi; ++i) {
        const auto sy = static_cast<int>(i * gh / dh);
        for (long long j = cols.lo; j <= cols.hi; ++j)
            if (ink(glyph, bpc, static_cast<int>(j * gw / dw), sy))
                fb_put_wide(x + j, y + i, color);
    }
}

}  // namespace

void show_char(const unsigned char *font, int index, int gw, int gh, int x, int y, uint32_t color)
{
    // At its own size every sample is the pixel's own row and column.
    draw_glyph(font, index, gw, gh, x, y, gw, gh, color);
}

void show_char_scale(const unsigned char *font, int index, int gw, int gh, int x, int y, int dw, int dh,
                     uint32_t color)
{
    draw_glyph(font, index, gw, gh, x, y, dw, dh, color);
}

void show_string(const unsigned char *font, int gw, int gh, const char *text, int x, int y, int dw, int dh,
                 uint32_t color)
{
    show_string_wide(font, gw, gh, text, x, y, dw, dh, color);
}

void show_string_wide(const unsigned char *font, int gw, int gh, const char *text, long long x, long long y, int dw,
                      int dh, uint32_t color)
{
    if (!font || !text)
        return;
    long long px = x;
    for (const char *p = text; *p; ++p, px += dw) {
        const int glyph = glyph_of(*p);
        if (glyph >= 0)
            draw_glyph(font, glyph, gw, gh, px, y, dw, dh, color);
    }
}

void show_number(const unsigned char *digits, int step, int value, int gw, int gh, int x, int y, int dw, int dh,
                 uint32_t color)
{
    char buf[12];
    std::snprintf(buf, sizeof buf, "%d", value);
    long long px = x;
    // The table holds digits only: the minus sign keeps an empty cell.
    for (const char *p = buf; *p; ++p, px += dw)
        if (*p >= '0' && *p <= '9')
            draw_glyph(digits + step * (*p - '0'), 0, gw, gh, px, y, dw, dh, color);
}
