// The touch panel's side of the simulator: raw values whose calibration
// gives back a chosen screen point, and input event records in the reading
// program's layout.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace boardsim {

constexpr int kScreenW = 800;
constexpr int kScreenH = 480;
constexpr uint16_t kEvSyn = 0, kEvKey = 1, kEvAbs = 3;
constexpr uint16_t kAbsX = 0, kAbsY = 1, kBtnTouch = 0x14A, kSynReport = 0;

// The product's calibration of raw panel values to the screen.
int calibrate_x(int raw);
int calibrate_y(int raw);
// The smallest non-negative raw value that calibrates to the screen column /
// row; throws std::out_of_range off the 800x480 screen.
int raw_for_x(int x);
int raw_for_y(int y);

struct RawEvent {
    uint16_t type, code;
    int32_t value;
};

// Bytes of one record: 16 (32-bit time words, the ARM board) or 24 (x86_64).
// The default follows BOARDSIM_EVENT_SIZE, else this build's struct input_event.
size_t default_event_size();
// The records of the events, time stamped now, in the given layout.
std::string encode_events(const std::vector<RawEvent> &events, size_t record_size);

// Event batches in the driver's order; touch_first puts BTN_TOUCH before the
// coordinates of a press.
std::vector<RawEvent> press_batch(int x, int y, bool touch_first);
std::vector<RawEvent> move_batch(int x, int y);
std::vector<RawEvent> release_batch();
// Press, release; and press at the start, steps moves along the line, release
// (steps >= 1, else std::invalid_argument).
std::vector<RawEvent> tap_batch(int x, int y, bool touch_first);
std::vector<RawEvent> swipe_batch(int x1, int y1, int x2, int y2, int steps, bool touch_first);

// The kinds of touch panel the board model stands in for: a single-touch
// panel with BTN_TOUCH (the board's), multi-touch ones of protocol B and A
// without BTN_TOUCH, a mouse-like one (BTN_LEFT), one whose contact shows
// only as pressure.
enum class PanelKind { single, mt_b, mt_a, mouse, pressure };

// A panel: its kind, the node it is at (event0 is then another device, a
// power button), and whether it reports another raw range (0 to 4095 on
// both axes, Y inverted) that a pointercal file maps.
struct PanelProfile {
    PanelKind kind = PanelKind::single;
    int node = 0;
    bool wide_range = false;

    bool operator==(const PanelProfile &) const = default;
};
// The largest raw value on each axis of a panel of the other range.
constexpr int kWidePanelMax = 4095;
// "KIND [node N] [range]", KIND one of single, mt-b, mt-a, mouse, pressure;
// throws std::invalid_argument naming what does not fit.
PanelProfile parse_panel(const std::string &words);
// The word of parse_panel for a kind.
const char *panel_word(PanelKind kind);
// The side files of the panel's node as the interposer reads them: its name,
// axes, keys and properties (the suffix, and the text).
std::vector<std::pair<std::string, std::string>> panel_files(const PanelProfile &panel);
// A wide-range panel's pointercal (tslib's seven numbers and the screen).
std::string wide_range_pointercal();

// Turns the single-touch batches the touch words make (after the input core)
// into the panel's own events.
class PanelEncoder {
public:
    explicit PanelEncoder(const PanelProfile &panel = {}) : panel_(panel) { }
    std::vector<RawEvent> encode(const std::vector<RawEvent> &events);
    // The panel's current raw position, as EVIOCGABS answers it.
    std::pair<int, int> position(int single_x, int single_y) const;

private:
    int raw(uint16_t code, int single) const;
    void end_report(std::vector<RawEvent> &out, std::vector<RawEvent> &report);

    PanelProfile panel_;
    bool down_ = false;
    int tracking_ = 0;
    int x_ = 0, y_ = 0;  // protocol A sends the whole contact each report
};

// What the kernel's input core passes on to readers of one device: a
// coordinate equal to the device's current one and a key state it already
// has are dropped, and so is a SYN_REPORT with nothing left before it since
// the last one. Anything else passes in order.
class InputCoreFilter {
public:
    std::vector<RawEvent> pass(const std::vector<RawEvent> &events);
    // Takes in records that went to the device unfiltered.
    void follow(const std::vector<RawEvent> &events);
    // The device's current value of a key or coordinate (0 before any).
    int32_t value(uint16_t type, uint16_t code) const;

private:
    std::map<std::pair<uint16_t, uint16_t>, int32_t> state_;  // (type, code): value
    bool pending_ = false;  // something passed since the last report
};

}  // namespace boardsim
