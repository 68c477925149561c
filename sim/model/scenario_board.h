// The board as a scenario sees it: touch and infrared in; lines, pixels,
// transmit frames, LEDs, tones and the exit status out. The simulated board
// and the virtual board (a real kernel under QEMU) both stand behind it, so a
// scenario cannot tell which one it runs on. A word that cannot mean the same
// thing on a board throws std::invalid_argument naming the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/outputs.h"
#include "model/program.h"
#include "model/sim_board.h"
#include "model/wait.h"

namespace boardsim {

class ScenarioBoard {
public:
    virtual ~ScenarioBoard() = default;

    virtual void press(int x, int y) = 0;
    virtual void move(int x, int y) = 0;
    virtual void release() = 0;
    virtual void tap(int x, int y) = 0;
    virtual void swipe(int x1, int y1, int x2, int y2, int steps) = 0;
    virtual void event(uint16_t type, uint16_t code, int32_t value) = 0;
    virtual void hold(Reader reader) = 0;
    virtual void set_touch_first(bool on) = 0;
    virtual void ir_bytes(const std::vector<uint8_t> &bytes) = 0;
    // The program has read every touch sent so far and then found the queue
    // empty: whatever screen read them is past its set-up.
    virtual bool wait_touch_read(Millis timeout) = 0;

    // The next line of the stream after the last matched that equals text.
    virtual bool wait_output(Stream s, const std::string &text, Millis timeout) = 0;
    virtual std::vector<std::string> output_lines(Stream s) const = 0;
    virtual uint32_t pixel(int x, int y) = 0;
    virtual bool wait_pixel(int x, int y, uint32_t rgb, Millis timeout) = 0;
    virtual std::vector<TxFrame> tx_frames() = 0;
    virtual OutputWatch &outputs() = 0;
    virtual std::optional<int> exit_status(Millis timeout) = 0;
    virtual void screenshot(const std::string &path) = 0;
    virtual bool started() const = 0;
    virtual void stop() = 0;
};

// The simulated board behind the scenario interface.
class SimScenarioBoard : public ScenarioBoard {
public:
    explicit SimScenarioBoard(SimBoard &board) : b_(board) {}

    void press(int x, int y) override { b_.press(x, y); }
    void move(int x, int y) override { b_.move(x, y); }
    void release() override { b_.release(); }
    void tap(int x, int y) override { b_.tap(x, y); }
    void swipe(int x1, int y1, int x2, int y2, int steps) override { b_.swipe(x1, y1, x2, y2, steps); }
    void event(uint16_t type, uint16_t code, int32_t value) override { b_.event(type, code, value); }
    void hold(Reader reader) override { b_.hold(reader); }
    void set_touch_first(bool on) override { b_.set_touch_first(on); }
    void ir_bytes(const std::vector<uint8_t> &bytes) override { b_.ir_bytes(bytes); }
    bool wait_touch_read(Millis timeout) override { return b_.wait_touch_idle(timeout); }

    bool wait_output(Stream s, const std::string &text, Millis timeout) override
    {
        return b_.program().wait_line(s, text, timeout);
    }
    std::vector<std::string> output_lines(Stream s) const override { return b_.program().lines(s); }
    uint32_t pixel(int x, int y) override { return b_.pixel(x, y); }
    bool wait_pixel(int x, int y, uint32_t rgb, Millis timeout) override { return b_.wait_pixel(x, y, rgb, timeout); }
    std::vector<TxFrame> tx_frames() override { return b_.tx_frames(); }
    OutputWatch &outputs() override { return b_.outputs(); }
    std::optional<int> exit_status(Millis timeout) override { return b_.exit_status(timeout); }
    void screenshot(const std::string &path) override { b_.screenshot(path); }
    bool started() const override { return b_.started(); }
    void stop() override { b_.stop(); }

private:
    SimBoard &b_;
};

}  // namespace boardsim
