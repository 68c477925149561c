// The touch panel's device side: which kind of panel a device is, how its
// kind's events become the single-touch events the readers know, which device
// is the panel, and tslib's pointercal calibration files.
#pragma once

#include <linux/input.h>

#include <cstdint>
#include <string>

// One absolute axis: answered (EVIOCGABS) and listed among the device's axes.
struct TsAxis {
    bool known = false;  // EVIOCGABS answered: info holds its range and value
    bool has = false;  // known, and the device lists the axis
    input_absinfo info{};
};

// Where a panel's positions come from, and what says a finger is down.
enum class TsProtocol { single, mt_a, mt_b };
enum class TsContact { btn_touch, btn_left, tracking_id, pressure, contacts };

struct TsKind {
    TsProtocol protocol = TsProtocol::single;
    TsContact contact = TsContact::btn_touch;
    TsAxis x, y;  // ABS_X / ABS_Y, or the multi-touch positions
    bool direct = false;  // INPUT_PROP_DIRECT: a screen, not a pad
    // "single-touch", "multi-touch (protocol B)", ... and how contact shows.
    const char *name() const;
    bool is_panel() const { return x.has && y.has; }
};
// Asks the device on fd which kind it is. A device that will not say (no
// key bitmap) is taken as the single-touch panel with BTN_TOUCH.
TsKind ts_ask_kind(int fd);

// Turns a panel's events into those of a single-touch panel: ABS_X, ABS_Y,
// BTN_TOUCH and SYN_REPORT. The first finger is the one followed until it
// lifts; a contact without BTN_TOUCH is told at the report that shows it,
// ahead of that report.
struct TsStream {
    TsKind kind;
    bool translating = false;  // false: the events are taken as they come

    // current_slot: protocol B's slot in use when the device was opened.
    void start(int current_slot = 0)
    {
        translating = kind.protocol != TsProtocol::single || kind.contact != TsContact::btn_touch;
        slot = current_slot;
    }
    // The next event after translation; false when none is pending.
    bool next(int fd, input_event &ev);
    // Takes one raw event; true when ev (possibly rewritten) is passed on.
    bool take(input_event &ev);
    // Whether next has an event to give without reading the device.
    bool buffered() const { return report_pending; }

private:
    bool take_abs(input_event &ev);
    bool take_report(input_event &ev);
    void take_pressure(int value);
    void take_tracking(int id);
    bool in_finger() const;

    int slot = 0;  // protocol B: the slot the events are for
    int finger = -1;  // protocol B: the slot followed, -1 for none
    int index = 0;  // protocol A: the contact within the report
    bool contact_data = false;  // protocol A: the current contact has values
    int contacts = 0;  // protocol A: contacts ended in this report
    uint64_t slots = 0;  // protocol B: the slots with a contact seen to begin
    int pressure = 0;
    // A lift in this report: passed on as the device's even when this reader
    // never saw the touch begin (another program, or the other reader, took
    // its start), as a single-touch panel's BTN_TOUCH 0 is.
    bool lift = false;
    bool down = false;  // the contact last passed on
    bool report_pending = false;  // a report to pass on after a made BTN_TOUCH
};

// The panel's device: TOUCHDESK_TOUCH, else /dev/input/event0 when it is a
// panel, else the first device with INPUT_PROP_DIRECT and absolute axes, then
// the first with absolute X and Y, else event0 as it is. say: perror when
// nothing opens.
struct TsChoice {
    int fd = -1;
    std::string path;
    std::string name;
    const char *why = "";
};
TsChoice ts_choose_device(bool say = true);

// A pointercal file: seven numbers a0 .. a6, with
//   x = (a2 + a0 * raw_x + a1 * raw_y) / a6
//   y = (a5 + a3 * raw_x + a4 * raw_y) / a6
// and, optionally, the screen size they were made for, then the turn
// (0 to 3) newer ts_calibrate drew its crosses at: a file made turned is
// refused, since this board's turn is its own setting.
struct TsPointercal {
    int64_t a[7] = {1, 0, 0, 0, 1, 0, 1};
    int xres = 0, yres = 0;  // 0: made for this screen

    void apply(int64_t raw_x, int64_t raw_y, int64_t *x, int64_t *y) const;
};
// A point of the 800x480 panel, in its own terms, turned back into the
// screen's that is drawn turned clockwise by rotation degrees (90 and 270:
// the panel stands upright, 480 wide, and each axis is scaled to the
// other's length).
void ts_rotate_point(int rotation, int *x, int *y);

// Reads path into cal; returns null, or why the file is refused.
const char *ts_read_pointercal(const char *path, TsPointercal *cal);
// The file's text, as tslib writes it, with the screen's size.
std::string ts_pointercal_text(const TsPointercal &cal);
// Writes the file whole or not at all: a temporary file beside it, synced,
// then renamed over it. Returns null, or why it could not be written.
const char *ts_write_pointercal(const char *path, const TsPointercal &cal);
// Fits the calibration that maps five raw points onto their screen points
// (least squares, as tslib's calibration does); returns null, or why the
// taps cannot make one (the same point twice, all on a line).
const char *ts_fit_pointercal(const int screen[5][2], const int raw[5][2], TsPointercal *cal);
