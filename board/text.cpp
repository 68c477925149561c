// Bitmap-font text: glyphs from a 1-bit column-major table painted onto the
// framebuffer surface, at their own size or scaled by nearest neighbour.
// Positions are carried in 64 bits and only the rows and columns of a glyph
// that reach the screen are visited, so a cell of any size or place costs at
// most the pixels it can paint.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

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
          : dst_(uint32_t(dst)), step_(uint32_t(src / dst)), extra_(uint32_t(src) - step_ * dst_)
    {
        // A whole cell starts at step 0: no division (a library call on 32-bit ARM).
        if (lo == 0)
            return;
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
    // The 16-row font's columns: one load of two bytes.
    if (bytes == 2)
        return uint32_t(p[0]) | uint32_t(p[1]) << 8;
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

// The ink masks of glyphs drawn lately (StringCells::draw's ink), each with
// the glyph's bytes and the sizes they were worked out for: a label is drawn
// again with every redraw of its button, and its masks cost more than its
// pixels. A slot holds one glyph; the bytes, not the table's address, say
// whether it is the glyph asked for.
struct KeptInk {
    int gw = 0, gh = 0, dw = 0;  // 0: nothing kept
    unsigned char bytes[128];
    uint32_t ink[kBand];
};
constexpr size_t kKeptGlyphs = 32;
std::array<KeptInk, kKeptGlyphs> g_kept_ink;

KeptInk &kept_ink_slot(const unsigned char *glyph, size_t glyph_bytes)
{
    // The glyphs of one table lie glyph_bytes apart, at least the power of
    // two below it: that many bytes a slot puts neighbours in slots of their
    // own.
    const auto shift = std::bit_width(glyph_bytes) - 1;
    return g_kept_ink[(reinterpret_cast<uintptr_t>(glyph) >> shift) % kKeptGlyphs];
}

// The cells of one string: all of a size and on the same rows, so each
// screen column's and row's sample is the same in every cell and is worked out
// once for the string. For a cell of at most 32 columns whose glyph has at
// most 32 rows (the labels'), a cell is then drawn from its glyph columns'
// words turned into one mask of inked cell columns per glyph row: each row on
// screen writes just its inked pixels. Other cells are drawn by draw_glyph,
// which samples each one itself.
class StringCells {
public:
    StringCells(const FbSurface &surface, int gw, int gh, long long y, int dw, int dh)
          : surface_(surface), gw_(gw), gh_(gh), dw_(dw), dh_(dh), y_(y)
    {
        if (dw <= 0 || dh <= 0 || gw <= 0 || gh <= 0 || dw > kMaskBits || gh > kBand)
            return;
        // The rows are the same for every cell: those of a one-column cell.
        const FbArea rows = surface.area(0, y, 1, dh);
        if (rows.empty() || rows.rows() > kMaxRows)
            return;
        rows_ = static_cast<int>(rows.rows());
        Samples sy(rows.top() - y, gh, dh);
        for (int i = 0; i < rows_; ++i, sy.next())
            row_sample_[i] = static_cast<unsigned char>(sy.pos());
        // Samples never fall from one cell column to the next, so the cell
        // columns of one glyph column are neighbours: one group each.
        const auto bpc = static_cast<size_t>(bytes_per_column(gh));
        Samples sx(0, gw, dw);
        for (int k = 0; k < dw; ++k, sx.next()) {
            const size_t offset = static_cast<size_t>(sx.pos()) * bpc;
            if (groups_ == 0 || group_offset_[groups_ - 1] != offset)
                group_offset_[groups_++] = offset;
            group_mask_[groups_ - 1] |= 1u << k;
        }
        sampled_ = true;
    }

    // The glyph whose columns start at `glyph`, in the cell at column x.
    void draw(const unsigned char *glyph, long long x, uint32_t color) const
    {
        if (!sampled_) {
            draw_glyph(surface_, glyph, 0, gw_, gh_, x, y_, dw_, dh_, color);
            return;
        }
        const FbArea area = surface_.area(x, y_, dw_, dh_);
        if (area.empty())
            return;
        const auto first = static_cast<int>(area.left() - x), cols = static_cast<int>(area.cols());
        const auto bpc = static_cast<size_t>(bytes_per_column(gh_));
        // ink[s]: the cell columns whose sample column has glyph row s,
        // worked out in `masks` or kept from an earlier draw.
        uint32_t masks[kBand];
        const uint32_t *ink = masks;
        const size_t glyph_bytes = static_cast<size_t>(gw_) * bpc;
        KeptInk *kept = glyph_bytes <= sizeof(KeptInk::bytes) ? &kept_ink_slot(glyph, glyph_bytes) : nullptr;
        if (kept && kept->gw == gw_ && kept->gh == gh_ && kept->dw == dw_ &&
            std::memcmp(kept->bytes, glyph, glyph_bytes) == 0) {
            ink = kept->ink;
        } else {
            std::fill_n(masks, gh_, 0u);
            for (int g = 0; g < groups_; ++g)
                for (uint32_t w = column_word(glyph + group_offset_[g], bpc); w != 0; w &= w - 1)
                    masks[std::countr_zero(w)] |= group_mask_[g];
            if (kept) {
                *kept = KeptInk{gw_, gh_, dw_, {}, {}};
                std::copy_n(glyph, glyph_bytes, kept->bytes);
                std::copy_n(masks, gh_, kept->ink);
            }
        }
        // A cell cut by an edge: its columns on screen (first to first + cols
        // - 1) from the first of them, once a glyph row (there are fewer
        // glyph rows than cell rows).
        if (cols != dw_) {
            const uint32_t visible = (cols == kMaskBits ? UINT32_MAX : (1u << cols) - 1) << first;
            for (int r = 0; r < gh_; ++r)
                masks[r] = (ink[r] & visible) >> first;
            ink = masks;
        }
        for (int i = 0; i < rows_; ++i) {
            uint32_t *dst = area.row(i);
            for (uint32_t m = ink[row_sample_[i]]; m != 0; m &= m - 1)
                dst[std::countr_zero(m)] = color;
        }
    }

private:
    static constexpr int kMaskBits = 32;  // cell columns in one mask word
    static constexpr int kMaxRows = 64;  // rows on screen whose samples are kept
    FbSurface surface_;
    int gw_, gh_, dw_, dh_;
    long long y_;
    bool sampled_ = false;
    int rows_ = 0;
    unsigned char row_sample_[kMaxRows] = {};
    // The glyph columns sampled, each with the mask of its cell columns.
    int groups_ = 0;
    size_t group_offset_[kMaskBits] = {};
    uint32_t group_mask_[kMaskBits] = {};
};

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
    const StringCells cells(fb_surface(), gw, gh, y, dw, dh);
    const auto glyph_bytes = static_cast<long long>(gw) * bytes_per_column(gh);
    long long px = x;
    for (const char *p = text; *p; ++p, px += dw) {
        const int glyph = glyph_of(*p);
        if (glyph >= 0)
            cells.draw(font + glyph * glyph_bytes, px, color);
    }
}

void show_number(const unsigned char *digits, int step, int value, int gw, int gh, int x, int y, int dw, int dh,
                 uint32_t color)
{
    const FbDrawCall call;
    char buf[12];
    std::snprintf(buf, sizeof buf, "%d", value);
    const StringCells cells(fb_surface(), gw, gh, y, dw, dh);
    long long px = x;
    // The table holds digits only: the minus sign keeps an empty cell.
    for (const char *p = buf; *p; ++p, px += dw)
        if (*p >= '0' && *p <= '9')
            cells.draw(digits + step * (*p - '0'), px, color);
}
