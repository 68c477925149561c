// Calibration inverse and event records for the simulated touch panel.
#include "model/touch.h"

#include <linux/input.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace boardsim {
namespace {

// Turns touches given in screen coordinates into the raw event records a touch device would
// deliver. The batch builders look up raw values in tables that invert calibrate_x and
// calibrate_y. A batch can then go through InputCoreFilter, which drops what changes nothing, and
// encode_events lays out the bytes. The filter remembers state between calls, so it must see
// batches in the order they are sent.
constexpr int kRawXMax = 1024;
constexpr int kRawYMax = 600;

// Smallest raw value in 0..max for each screen value, found by walking every
// raw value once.
template <int N, typename Cal>
std::array<int, N> first_raw(int max, Cal cal)
{
    std::array<int, N> table;
    // -1 marks a screen value not reached yet. Raw values rise, so the first hit is the smallest.
    // The result of cal is used as an index and must lie in 0..N-1, which the clamps in
    // calibrate_x and calibrate_y ensure.
    table.fill(-1);
    for (int raw = 0; raw <= max; ++raw) {
        int v = cal(raw);
        if (table[static_cast<size_t>(v)] < 0)
            table[static_cast<size_t>(v)] = raw;
    }
    return table;
}

void put(std::string &out, size_t at, const void *src, size_t n)
{
    std::memcpy(out.data() + at, src, n);
}

}  // namespace

// These two mirror the product's calibration (board/touch.cpp) on purpose,
// formula for formula, truncation and clamping included: the model turns a
// scenario's screen point into the smallest raw values that the program's
// own rule maps back onto that very point. The board model may not include
// product code, so the rule is written twice; a change to the product's must
// be made here too, or every tap of the scenarios lands a pixel off.
int calibrate_x(int raw)
{
    return std::clamp(raw * 800 / 1024, 0, kScreenW - 1);
}

int calibrate_y(int raw)
{
    // Raw values up to 96 all give 0 and 97 is the first to give 1, so raw_for_y(0) is 0 and
    // raw_for_y(1) is 97.
    return std::clamp((raw - 95) * 480 / 505, 0, kScreenH - 1);
}

int raw_for_x(int x)
{
    // Built once, at the first call. For x = 400 it holds 512, as 512 * 800 / 1024 is 400 while
    // 511 gives 399.
    static const auto table = first_raw<kScreenW>(kRawXMax, calibrate_x);
    if (x < 0 || x >= kScreenW)
        throw std::out_of_range("x off the screen: " + std::to_string(x));
    return table[static_cast<size_t>(x)];
}

int raw_for_y(int y)
{
    static const auto table = first_raw<kScreenH>(kRawYMax, calibrate_y);
    if (y < 0 || y >= kScreenH)
        throw std::out_of_range("y off the screen: " + std::to_string(y));
    return table[static_cast<size_t>(y)];
}

size_t default_event_size()
{
    const char *v = getenv("BOARDSIM_EVENT_SIZE");
    // Only the exact texts "16" and "24" count; anything else falls through to the size of this
    // build's own input_event.
    if (v != nullptr && std::strcmp(v, "16") == 0)
        return 16;
    if (v != nullptr && std::strcmp(v, "24") == 0)
        return 24;
    return sizeof(input_event);
}

std::string encode_events(const std::vector<RawEvent> &events, size_t record_size)
{
    if (record_size != 16 && record_size != 24)
        throw std::invalid_argument("event record size must be 16 or 24");
    timespec now{};
    // Read once, so all records of a batch carry the same time.
    clock_gettime(CLOCK_REALTIME, &now);
    const size_t time_word = record_size == 16 ? 4 : 8;
    std::string out(events.size() * record_size, '\0');
    for (size_t i = 0; i < events.size(); ++i) {
        const size_t at = i * record_size;
        // Seconds and microseconds as two words of the program's width.
        if (time_word == 4) {
            const uint32_t t[2] = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec / 1000)};
            put(out, at, t, sizeof t);
        } else {
            const uint64_t t[2] = {static_cast<uint64_t>(now.tv_sec), static_cast<uint64_t>(now.tv_nsec / 1000)};
            put(out, at, t, sizeof t);
        }
        // Type, code and value follow the two time words: at bytes 8, 10 and 12 of a 16-byte
        // record, at 16, 18 and 20 of a 24-byte one.
        put(out, at + 2 * time_word, &events[i].type, 2);
        put(out, at + 2 * time_word + 2, &events[i].code, 2);
        put(out, at + 2 * time_word + 4, &events[i].value, 4);
    }
    return out;
}

std::vector<RawEvent> press_batch(int x, int y, bool touch_first)
{
    const RawEvent ax{kEvAbs, kAbsX, raw_for_x(x)}, ay{kEvAbs, kAbsY, raw_for_y(y)};
    const RawEvent touch{kEvKey, kBtnTouch, 1}, report{kEvSyn, kSynReport, 0};
    if (touch_first)
        return {touch, ax, ay, report};
    return {ax, ay, touch, report};
}

std::vector<RawEvent> move_batch(int x, int y)
{
    return {{kEvAbs, kAbsX, raw_for_x(x)}, {kEvAbs, kAbsY, raw_for_y(y)}, {kEvSyn, kSynReport, 0}};
}

std::vector<RawEvent> release_batch()
{
    return {{kEvKey, kBtnTouch, 0}, {kEvSyn, kSynReport, 0}};
}

std::vector<RawEvent> tap_batch(int x, int y, bool touch_first)
{
    auto events = press_batch(x, y, touch_first);
    const auto up = release_batch();
    events.insert(events.end(), up.begin(), up.end());
    return events;
}

std::vector<RawEvent> swipe_batch(int x1, int y1, int x2, int y2, int steps, bool touch_first)
{
    // steps is the divisor below, so 0 must not get through.
    if (steps < 1)
        throw std::invalid_argument("a swipe needs at least one step");
    auto events = press_batch(x1, y1, touch_first);
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing makes the last step land exactly on the end point. From 100
        // to 205 in 10 steps, step 3 gives 100 + 315 / 10 = 131 and step 10 gives 205.
        const auto m = move_batch(x1 + (x2 - x1) * i / steps, y1 + (y2 - y1) * i / steps);
        events.insert(events.end(), m.begin(), m.end());
    }
    const auto up = release_batch();
    events.insert(events.end(), up.begin(), up.end());
    return events;
}

namespace {

constexpr std::pair<const char *, PanelKind> kPanelKinds[] = {{"single", PanelKind::single},
                                                              {"mt-b", PanelKind::mt_b},
                                                              {"mt-a", PanelKind::mt_a},
                                                              {"mouse", PanelKind::mouse},
                                                              {"pressure", PanelKind::pressure}};

}  // namespace

const char *panel_word(PanelKind kind)
{
    const auto k =
        std::find_if(std::begin(kPanelKinds), std::end(kPanelKinds), [&](const auto &w) { return w.second == kind; });
    return k == std::end(kPanelKinds) ? "single" : k->first;
}

PanelProfile parse_panel(const std::string &words)
{
    std::istringstream in(words);
    std::string word;
    in >> word;
    PanelProfile p;
    const auto kind =
        std::find_if(std::begin(kPanelKinds), std::end(kPanelKinds), [&](const auto &k) { return word == k.first; });
    if (kind == std::end(kPanelKinds))
        throw std::invalid_argument("panel: a kind is single, mt-b, mt-a, mouse or pressure, not \"" + word + "\"");
    p.kind = kind->second;
    while (in >> word) {
        if (word == "range") {
            p.wide_range = true;
        } else if (word == "node" && in >> p.node && p.node >= 0 && p.node < 32) {
        } else {
            throw std::invalid_argument("panel: KIND [node N] [range], not \"" + words + "\"");
        }
    }
    return p;
}

namespace {

constexpr int kWideMax = kWidePanelMax;

std::string axis_line(const char *axis, int lo, int hi)
{
    return std::string(axis) + " " + std::to_string(lo) + " " + std::to_string(hi) + "\n";
}

bool multi_touch(PanelKind k)
{
    return k == PanelKind::mt_a || k == PanelKind::mt_b;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> panel_files(const PanelProfile &panel)
{
    const bool mt = multi_touch(panel.kind);
    const int x_hi = panel.wide_range ? kWideMax : 1023;
    const int y_hi = panel.wide_range ? kWideMax : 1023;
    std::string axes = axis_line(mt ? "mt-x" : "x", 0, x_hi) + axis_line(mt ? "mt-y" : "y", 0, y_hi);
    if (panel.kind == PanelKind::mt_b)
        axes += axis_line("slot", 0, 9) + axis_line("tracking", 0, 65535);
    if (panel.kind == PanelKind::pressure)
        axes += axis_line("pressure", 0, 255);
    const char *keys = panel.kind == PanelKind::single ? "touch\n" : panel.kind == PanelKind::mouse ? "left\n" : "\n";
    static const char *const names[] = {"boardsim touch panel", "boardsim MT-B panel", "boardsim MT-A panel",
                                        "boardsim mouse-like panel", "boardsim pressure panel"};
    return {{".name", std::string(names[static_cast<int>(panel.kind)]) + "\n"},
            {".axes", axes},
            {".keys", keys},
            {".props", mt ? "direct\n" : "\n"}};
}

std::string wide_range_pointercal()
{
    // x = raw_x * 800 / 4096, y = (4095 - raw_y) * 480 / 4096, in 1/65536ths.
    return "12800 0 0 0 -7680 " + std::to_string(4095LL * 7680) + " 65536 800 480\n";
}

int PanelEncoder::raw(uint16_t code, int single) const
{
    if (!panel_.wide_range)
        return single;
    // The middle of the raw values the pointercal maps onto the same pixel:
    // a finger on the pixel, not on its edge, so a calibration a fraction of a
    // pixel off (one made from taps) still finds that pixel.
    const auto middle = [](int pixel, int pixels) {
        const auto first = [&](int p) { return (p * (kWideMax + 1) + pixels - 1) / pixels; };
        return (first(pixel) + first(pixel + 1) - 1) / 2;
    };
    if (code == kAbsX)
        return middle(calibrate_x(single), kScreenW);
    return kWideMax - middle(calibrate_y(single), kScreenH);
}

std::pair<int, int> PanelEncoder::position(int single_x, int single_y) const
{
    return {raw(kAbsX, single_x), raw(kAbsY, single_y)};
}

void PanelEncoder::end_report(std::vector<RawEvent> &out, std::vector<RawEvent> &report)
{
    constexpr uint16_t mt_x = 0x35, mt_y = 0x36, mt_tracking = 0x39, syn_mt = 2, pressure = 0x18, btn_left = 0x110;
    bool press = false, lift = false;
    for (const RawEvent &e : report)
        if (e.type == kEvKey && e.code == kBtnTouch)
            (e.value != 0 ? press : lift) = true;
    // Protocol B: a new contact opens with its tracking id, ahead of its
    // position. Its slot is always 0, which the input core never passes on:
    // it sends a slot only when it differs from the last one sent, and a new
    // device's is 0.
    if (panel_.kind == PanelKind::mt_b && press && !down_)
        out.push_back({kEvAbs, mt_tracking, ++tracking_});
    down_ = lift ? false : press ? true : down_;
    for (RawEvent e : report) {
        if (e.type == kEvAbs && (e.code == kAbsX || e.code == kAbsY)) {
            e.value = raw(e.code, e.value);
            (e.code == kAbsX ? x_ : y_) = e.value;
        }
        switch (panel_.kind) {
        case PanelKind::single:
            break;
        case PanelKind::mouse:
            if (e.type == kEvKey && e.code == kBtnTouch)
                e.code = btn_left;
            break;
        case PanelKind::pressure:
            if (e.type == kEvKey && e.code == kBtnTouch)
                e = {kEvAbs, pressure, e.value != 0 ? 200 : 0};
            break;
        case PanelKind::mt_b:
            // A contact opens with its tracking id ahead of its position.
            if (e.type == kEvKey && e.code == kBtnTouch) {
                if (e.value != 0)
                    continue;
                e = {kEvAbs, mt_tracking, -1};
            } else if (e.type == kEvAbs) {
                e.code = e.code == kAbsX ? mt_x : mt_y;
            }
            break;
        case PanelKind::mt_a:
            // Every report carries the whole contact, or none once lifted.
            if (e.type != kEvSyn)
                continue;
            if (down_)
                out.insert(out.end(), {{kEvAbs, mt_x, x_}, {kEvAbs, mt_y, y_}});
            out.push_back({kEvSyn, syn_mt, 0});
            break;
        }
        out.push_back(e);
    }
    report.clear();
}

std::vector<RawEvent> PanelEncoder::encode(const std::vector<RawEvent> &events)
{
    std::vector<RawEvent> out, report;
    for (const RawEvent &e : events) {
        report.push_back(e);
        if (e.type == kEvSyn && e.code == kSynReport)
            end_report(out, report);
    }
    if (!report.empty())
        end_report(out, report);
    return out;
}

// For events sent unfiltered: it drops nothing but keeps the state current, so the next pass
// compares with what the reader was really sent.
void InputCoreFilter::follow(const std::vector<RawEvent> &events)
{
    for (const RawEvent &e : events) {
        if (e.type == kEvAbs || e.type == kEvKey)
            state_[{e.type, e.code}] = e.value;
        // The last event decides: a report closes the batch, anything else leaves one open, and
        // pass will then let the next report through.
        pending_ = !(e.type == kEvSyn && e.code == kSynReport);
    }
}

int32_t InputCoreFilter::value(uint16_t type, uint16_t code) const
{
    const auto it = state_.find({type, code});
    return it == state_.end() ? 0 : it->second;
}

std::vector<RawEvent> InputCoreFilter::pass(const std::vector<RawEvent> &events)
{
    std::vector<RawEvent> out;
    for (const RawEvent &e : events) {
        if (e.type == kEvSyn && e.code == kSynReport) {
            // A report goes out only if something passed since the last one. A move to the same
            // spot therefore yields an empty result.
            if (pending_)
                out.push_back(e);
            pending_ = false;
            continue;
        }
        if (e.type == kEvAbs || e.type == kEvKey) {
            // Keys start up and coordinates at 0, as a new device's do.
            int32_t &now = state_[{e.type, e.code}];
            // After a press and release at one spot, a second press there passes only the touch
            // key and the report, since the coordinates have not changed.
            if (now == e.value)
                continue;
            now = e.value;
        }
        // Events other than keys and coordinates come here uncompared, so repeats of them pass.
        out.push_back(e);
        pending_ = true;
    }
    return out;
}

}  // namespace boardsim
