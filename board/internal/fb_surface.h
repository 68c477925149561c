// The surface that pictures, text and fills draw through (not part of the
// library's interface): rows of 32-bit pixel words, already cut to what is
// both visible and mapped. Drawing code asks for the part of a rectangle it
// may write and writes only there, so whatever later stands between these
// rows and the display sees every row that is drawn.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fb_layout.h"

// The part of the surface drawn since it was last put on the display: one
// rectangle around every area handed out, kept only while the surface is not
// the display itself (a converted or turned display). Rows that were put on
// the display as they were drawn (a picture's) are kept apart: they are
// only to be shown.
class FbDamage {
public:
    // Drawn on the surface, to be put on the display.
    void add(long long left, long long top, long long cols, long long rows) { drawn_.add(left, top, cols, rows); }
    // On the display already, to be shown with the rest.
    void add_put(long long left, long long top, long long cols, long long rows) { put_.add(left, top, cols, rows); }
    bool empty() const { return drawn_.empty() && put_.empty(); }
    // What is to be put, and what is to be shown (around both), forgotten.
    struct Taken {
        FbRect drawn, shown;
    };
    Taken take()
    {
        Box shown = drawn_;
        if (!put_.empty())
            shown.add(put_.x0, put_.y0, put_.x1 - put_.x0, put_.y1 - put_.y0);
        const Taken t{drawn_.rect(), shown.rect()};
        *this = {};
        return t;
    }

private:
    struct Box {
        long long x0 = LLONG_MAX, y0 = LLONG_MAX, x1 = LLONG_MIN, y1 = LLONG_MIN;
        void add(long long left, long long top, long long cols, long long rows)
        {
            x0 = std::min(x0, left);
            y0 = std::min(y0, top);
            x1 = std::max(x1, left + cols);
            y1 = std::max(y1, top + rows);
        }
        bool empty() const { return x1 <= x0 || y1 <= y0; }
        FbRect rect() const
        {
            return empty() ? FbRect{}
                           : FbRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                                    static_cast<int>(y1 - y0)};
        }
    };
    Box drawn_, put_;
};

// A display that takes a picture's rows as they are copied to the surface:
// one that is converted but not turned. Its memory from its first visible
// row on, line bytes a row, and the routine that copies and puts a row.
struct FbShownRows {
    unsigned char *pixels = nullptr;
    size_t line = 0;
    FbLayout layout;
    FbCopyPutRow copy_put = nullptr;
    unsigned char *at(long long x, long long y) const
    {
        return pixels + static_cast<size_t>(y) * line + static_cast<size_t>(x) * static_cast<size_t>(layout.bytes);
    }
};

// The visible part of one rectangle of the surface: cols x rows pixels from
// screen column left and row top on. Empty when nothing of it can be drawn.
class FbArea {
public:
    FbArea() = default;
    FbArea(unsigned char *first, size_t line, long long left, long long top, long long cols, long long rows)
          : first_(first), line_(line), left_(left), top_(top), cols_(cols), rows_(rows)
    { }
    bool empty() const { return cols_ <= 0 || rows_ <= 0; }
    long long left() const { return left_; }
    long long top() const { return top_; }
    long long cols() const { return cols_; }
    long long rows() const { return rows_; }
    // Bytes from one row to the next.
    size_t line() const { return line_; }
    // Row i of the area (0 <= i < rows()), from its column left() on.
    uint32_t *row(long long i) const { return reinterpret_cast<uint32_t *>(first_ + static_cast<size_t>(i) * line_); }
    // Whether the rows are whole lines lying back to back: then all of them
    // are one run of cols() x rows() words from row(0).
    bool one_run() const { return 4 * static_cast<size_t>(cols_) == line_; }

private:
    unsigned char *first_ = nullptr;
    size_t line_ = 0;
    long long left_ = 0, top_ = 0, cols_ = 0, rows_ = 0;
};

// The drawable surface as it is now: a view taken once per drawing call (the
// surface changes only when the display is opened, reset or closed).
class FbSurface {
public:
    FbSurface() = default;
    // w x h pixels whose row y starts y * line bytes after base.
    // Areas handed out are added to damage when it is not null.
    FbSurface(unsigned char *base, size_t line, int w, int h, FbDamage *damage = nullptr)
          : base_(base), line_(line), w_(w), h_(h), damage_(damage)
    { }
    // Columns and rows drawing may touch; 0 x 0 while nothing is drawn.
    int width() const { return w_; }
    int height() const { return h_; }
    // The part of the rectangle of w x h pixels at (x, y) that lies on the
    // surface. Wide arguments, so sums of caller coordinates cannot overflow.
    FbArea area(long long x, long long y, long long w, long long h) const
    {
        const long long left = std::max(x, 0LL), top = std::max(y, 0LL);
        const long long cols = std::min(x + w, static_cast<long long>(w_)) - left;
        const long long rows = std::min(y + h, static_cast<long long>(h_)) - top;
        if (cols <= 0 || rows <= 0)
            return {};
        if (damage_ != nullptr)
            damage_->add(left, top, cols, rows);
        return {base_ + static_cast<size_t>(top) * line_ + 4 * static_cast<size_t>(left), line_, left, top, cols, rows};
    }

private:
    unsigned char *base_ = nullptr;
    size_t line_ = 0;
    int w_ = 0, h_ = 0;
    FbDamage *damage_ = nullptr;
};

// The surface of the open display (empty before fb_open and after fb_close).
FbSurface fb_surface();

// The part of a rectangle of the open display's surface that a picture is
// copied into, row by row.
class FbPictureArea {
public:
    FbPictureArea() = default;
    FbPictureArea(const FbArea &area, const FbShownRows *shown) : area_(area), shown_(shown) { }
    const FbArea &area() const { return area_; }
    // Whether copy_row puts each row on the display as well.
    bool puts_rows() const { return shown_ != nullptr; }
    // Copies area().cols() words from src into row i of the area, and onto
    // the display where it takes them.
    void copy_row(long long i, const uint32_t *src) const
    {
        const auto n = static_cast<size_t>(area_.cols());
        if (shown_ != nullptr)
            shown_->copy_put(shown_->layout, src, area_.row(i), shown_->at(area_.left(), area_.top() + i), n);
        else
            std::memcpy(area_.row(i), src, 4 * n);
    }

private:
    FbArea area_;
    const FbShownRows *shown_ = nullptr;
};

// The part of the rectangle on the surface, as FbSurface::area, for a caller
// that fills every row of it with copy_row (a picture). Where the display is
// converted and not turned, the rows go onto it as they are copied, and the
// area is noted as put, so the drawing call does not convert it again.
FbPictureArea fb_picture_area(long long x, long long y, long long w, long long h);

// Puts what was drawn since the last time on the display (fb.cpp).
void fb_put_changes();

// While the surface is not the display, what has been drawn on it and not
// yet put out; null while the programs draw straight into the display.
inline FbDamage *g_fb_changed = nullptr;
// Public drawing calls under way: only the outermost one puts out.
inline int g_fb_call_depth = 0;

// Held by every public drawing call for its length: when the outermost one
// returns, what it drew is on the display, even if the program then sleeps.
// Drawing straight into the display costs a count and a test.
class FbDrawCall {
public:
    FbDrawCall() { ++g_fb_call_depth; }
    ~FbDrawCall()
    {
        if (--g_fb_call_depth == 0 && g_fb_changed != nullptr && !g_fb_changed->empty())
            fb_put_changes();
    }
    FbDrawCall(const FbDrawCall &) = delete;
    FbDrawCall &operator=(const FbDrawCall &) = delete;
};
