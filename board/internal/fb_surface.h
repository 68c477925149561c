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

#include "fb_layout.h"

// The part of the surface drawn since it was last put on the display: one
// rectangle around every area handed out, kept only while the surface is not
// the display itself (a converted or turned display).
class FbDamage {
public:
    void add(long long left, long long top, long long cols, long long rows)
    {
        x0_ = std::min(x0_, left);
        y0_ = std::min(y0_, top);
        x1_ = std::max(x1_, left + cols);
        y1_ = std::max(y1_, top + rows);
    }
    bool empty() const { return x1_ <= x0_ || y1_ <= y0_; }
    // The rectangle, forgotten.
    FbRect take()
    {
        const FbRect r = empty() ? FbRect{}
                                 : FbRect{static_cast<int>(x0_), static_cast<int>(y0_), static_cast<int>(x1_ - x0_),
                                          static_cast<int>(y1_ - y0_)};
        *this = {};
        return r;
    }

private:
    long long x0_ = LLONG_MAX, y0_ = LLONG_MAX, x1_ = LLONG_MIN, y1_ = LLONG_MIN;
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
