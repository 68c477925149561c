// The board as a scenario sees it: touch and infrared in; lines, pixels,
// transmit frames, LEDs, tones and the exit status out. The simulated board
// and the virtual board (a real kernel under QEMU) both stand behind it, so a
// scenario cannot tell which one it runs on. A word that cannot mean the same
// thing on a board throws std::invalid_argument naming the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/board_words.h"
#include "model/outputs.h"
#include "model/screen_check.h"
#include "model/touch.h"
#include "model/wait.h"

namespace boardsim {

class ScenarioBoard {
public:
    virtual ~ScenarioBoard() = default;

    // The touch words, built into batches here for every board. A tap or a
    // swipe is one batch, so a held reader gets the whole touch.
    void press(int x, int y) { touch(press_batch(x, y, touch_first_)); }
    void move(int x, int y) { touch(move_batch(x, y)); }
    void release() { touch(release_batch()); }
    void tap(int x, int y) { touch(tap_batch(x, y, touch_first_)); }
    // Press at the start, steps moves along the line, release.
    void swipe(int x1, int y1, int x2, int y2, int steps = 10)
    {
        touch(swipe_batch(x1, y1, x2, y2, steps, touch_first_));
    }
    // Puts BTN_TOUCH ahead of the coordinates in press batches.
    void set_touch_first(bool on) { touch_first_ = on; }

    // One batch as the driver reports it, in one write.
    virtual void touch(const std::vector<RawEvent> &events) = 0;
    // One raw record, as written.
    virtual void event(uint16_t type, uint16_t code, int32_t value) = 0;
    virtual void hold(Reader reader) = 0;
    // The touch panel unplugged, and back at /dev/input/eventN; a board that
    // cannot throws std::invalid_argument.
    virtual void unplug() { throw std::invalid_argument("unplug: not on this board"); }
    virtual void replug(int) { throw std::invalid_argument("replug: not on this board"); }
    // The programs' clock moves ms ahead at once, as if that long had passed
    // with nothing touched; and the display's backlight in sysfs
    // ("bl_power", "brightness" or "none"). A board that cannot throws.
    virtual void pass_time(Millis) { throw std::invalid_argument("pass-time: not on this board"); }
    virtual void set_backlight(const std::string &) { throw std::invalid_argument("backlight: not on this board"); }
    // Whether the display is dark (or lit): as the last backlight or blank
    // record left it, where the board shows no more of it.
    virtual bool display_is(bool dark) { return outputs().display_dark() == dark; }
    virtual void ir_bytes(const std::vector<uint8_t> &bytes) = 0;
    // The program has read every touch sent so far and then found the queue
    // empty: whatever screen read them is past its set-up.
    virtual bool wait_touch_read(Millis timeout) = 0;

    // The next line of the stream after the last matched that equals text.
    virtual bool wait_output(Stream s, const std::string &text, Millis timeout) = 0;
    virtual std::vector<std::string> output_lines(Stream s) const = 0;
    virtual uint32_t pixel(int x, int y) = 0;
    virtual bool wait_pixel(int x, int y, uint32_t rgb, Millis timeout) = 0;
    // Every byte the program has written to the infrared module, in order.
    virtual std::vector<uint8_t> tx_bytes() = 0;
    virtual OutputWatch &outputs() = 0;
    // The lengths in ms of every sleep the program's main thread asked for,
    // in order; nullopt on a board that does not record them.
    virtual std::optional<std::vector<double>> program_sleeps() const = 0;
    virtual std::optional<int> exit_status(Millis timeout) = 0;
    virtual void screenshot(const std::string &path) = 0;
    // The visible page as a still picture, read while nothing is drawn on it,
    // so no drawing is caught half done; nullopt when a probe does not hold in
    // it. Here a screenshot, which a board that dumps its screen only gives
    // once two dumps agree; limit bounds the wait for the stillness.
    virtual std::optional<Picture> still_screen(const std::vector<Probe> &probes, Millis limit);
    virtual bool started() const = 0;
    virtual void stop() = 0;

private:
    bool touch_first_ = false;
};

}  // namespace boardsim
