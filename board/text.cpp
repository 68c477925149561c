// Bitmap-font text: glyphs from a 1-bit column-major table painted onto the
// framebuffer surface, at their own size or scaled by nearest neighbour.
// Positions are carried in 64 bits and only the rows and columns of a glyph
// that reach the screen are visited, so a cell of any size or place costs at
// most the pixels it can paint.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "clip.h"
#include "device.h"
#include "fb_surface.h"

namespace {

constexpr int kBand = 32;  // glyph rows per column word
constexpr int kChunk = 64;  // screen columns sampled per pass

int bytes_per_column(int gh)
{
    return (gh + 7) / 8;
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

// The sample t * src / dst of the steps t = lo, lo + 1, ... along one axis of
// a cell. Only steps below dst are asked for, so lo * src fits 64 bits; one
// division gives the first sample and its remainder, the others follow by
// additions in 32 bits (the remainder stays below dst).
class Samples {
public:
    Samples(long long lo, int src, int dst)
          : dst_(uint32_t(dst)), step_(uint32_t(src / dst)), extra_(uint32_t(src % dst))
    {
        const long long p = lo * src;
        pos_ = uint32_t(p / dst);
        rem_ = uint32_t(p - static_cast<long long>(pos_) * dst);
    }
    uint32_t pos() const { return pos_; }
    void next()
    {
        pos_ += step_;
        rem_ += extra_;
        if (rem_ >= dst_) {
            rem_ -= dst_;
            ++pos_;
        }
    }

private:
    uint32_t dst_, step_, extra_, pos_ = 0, rem_ = 0;
};

// Up to kBand rows of one glyph column from `bytes` bytes at p, row r of the
// band in bit r.
uint32_t column_word(const unsigned char *p, size_t bytes)
{
    uint32_t w = 0;
    for (size_t b = 0; b < bytes; ++b)
        w |= uint32_t(p[b]) << (8 * b);
    return w;
}

// The glyph `index` of the table scaled to dw x dh with its top-left corner at
// (x, y). Every screen column's sample column depends on the column alone, so
// the visible columns are sampled once per pass and each keeps its glyph
// column's rows as one word; a row is then one bit test per pixel, and rows
// and columns without ink are passed over.
void draw_glyph(const FbSurface &surface, const unsigned char *font, int index, int gw, int gh, long long x,
                long long y, int dw, int dh, uint32_t color)
{
    if (dh <= 0 || dw <= 0 || gw <= 0 || gh <= 0)
        return;
    const FbArea area = surface.area(x, y, dw, dh);
    if (area.empty())
        return;
    // The cell's own rows and columns that reach the screen.
    const StepRange rows = {area.top() - y, area.top() - y + area.rows() - 1};
    const StepRange cols = {area.left() - x, area.left() - x + area.cols() - 1};
    const auto bpc = static_cast<size_t>(bytes_per_column(gh));
    const unsigned char *glyph = font + static_cast<long long>(index) * gw * static_cast<long long>(bpc);
    const size_t line = area.line();
    auto *const first_row = reinterpret_cast<unsigned char *>(area.row(0));

    Samples sx(cols.lo, gw, dw);
    size_t offset[kChunk];
    uint32_t words[kChunk];
    for (long long c0 = cols.lo; c0 <= cols.hi; c0 += kChunk) {
        const int n = static_cast<int>(std::min<long long>(kChunk, cols.hi - c0 + 1));
        for (int k = 0; k < n; ++k, sx.next())
            offset[k] = static_cast<size_t>(sx.pos()) * bpc;
        unsigned char *row = first_row + 4 * static_cast<size_t>(c0 - cols.lo);
        Samples sy(rows.lo, gh, dh);
        uint32_t band = UINT32_MAX, rows_inked = 0;
        int left = 0, right = -1;
        for (long long i = rows.lo; i <= rows.hi; ++i, sy.next(), row += line) {
            const uint32_t s = sy.pos();
            if (s / kBand != band) {
                band = s / kBand;
                const size_t from = size_t(band) * (kBand / 8), bytes = std::min<size_t>(kBand / 8, bpc - from);
                rows_inked = 0;
                left = n;
                right = -1;
                for (int k = 0; k < n; ++k) {
                    words[k] = column_word(glyph + offset[k] + from, bytes);
                    if (words[k]) {
                        rows_inked |= words[k];
                        left = std::min(left, k);
                        right = k;
                    }
                }
            }
            const uint32_t bit = 1u << (s % kBand);
            if (!(rows_inked & bit))
                continue;
            auto *dst = reinterpret_cast<uint32_t *>(row);
            for (int k = left; k <= right; ++k)
                if (words[k] & bit)
                    dst[k] = color;
        }
    }
}

}  // namespace

void show_char(const unsigned char *font, int index, int gw, int gh, int x, int y, uint32_t color)
{
    const FbDrawCall call;
    // At its own size every sample is the pixel's own row and column.
    draw_glyph(fb_surface(), font, index, gw, gh, x, y, gw, gh, color);
}

void show_char_scale(const unsigned char *font, int index, int gw, int gh, int x, int y, int dw, int dh, uint32_t color)
{
    const FbDrawCall call;
    draw_glyph(fb_surface(), font, index, gw, gh, x, y, dw, dh, color);
}

void show_string(const unsigned char *font, int gw, int gh, const char *text, int x, int y, int dw, int dh,
                 uint32_t color)
{
    const FbDrawCall call;
    show_string_wide(font, gw, gh, text, x, y, dw, dh, color);
}

void show_string_wide(const unsigned char *font, int gw, int gh, const char *text, long long x, long long y, int dw,
                      int dh, uint32_t color)
{
    if (!font || !text)
        return;
    const FbSurface surface = fb_surface();
    long long px = x;
    for (const char *p = text; *p; ++p, px += dw) {
        const int glyph = glyph_of(*p);
        if (glyph >= 0)
            draw_glyph(surface, font, glyph, gw, gh, px, y, dw, dh, color);
    }
}

void show_number(const unsigned char *digits, int step, int value, int gw, int gh, int x, int y, int dw, int dh,
                 uint32_t color)
{
    const FbDrawCall call;
    char buf[12];
    std::snprintf(buf, sizeof buf, "%d", value);
    const FbSurface surface = fb_surface();
    long long px = x;
    // The table holds digits only: the minus sign keeps an empty cell.
    for (const char *p = buf; *p; ++p, px += dw)
        if (*p >= '0' && *p <= '9')
            draw_glyph(surface, digits + step * (*p - '0'), 0, gw, gh, px, y, dw, dh, color);
}
