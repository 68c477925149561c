// The simulated board behind the scenario interface.
#pragma once

#include "model/scenario_board.h"
#include "model/sim_board.h"

namespace boardsim {

// Lets scenarios drive a SimBoard through the ScenarioBoard interface by forwarding each call to
// it; the adapter keeps no state of its own.
class SimScenarioBoard : public ScenarioBoard {
public:
    explicit SimScenarioBoard(SimBoard &board) : b_(board) { }

    void touch(const std::vector<RawEvent> &events) override { b_.touch(events); }
    void event(uint16_t type, uint16_t code, int32_t value) override { b_.event(type, code, value); }
    void hold(Reader reader) override { b_.hold(reader); }
    void ir_bytes(const std::vector<uint8_t> &bytes) override { b_.ir_bytes(bytes); }
    // Uses the stricter of the board's two waits: the queue must be emptied and then found empty
    // by another read.
    bool wait_touch_read(Millis timeout) override { return b_.wait_touch_idle(timeout); }

    bool wait_output(Stream s, const std::string &text, Millis timeout) override
    {
        // program() throws std::logic_error before a start, here and in output_lines; started()
        // can be asked at any time.
        return b_.program().wait_line(s, text, timeout);
    }
    std::vector<std::string> output_lines(Stream s) const override { return b_.program().lines(s); }
    uint32_t pixel(int x, int y) override { return b_.pixel(x, y); }
    bool wait_pixel(int x, int y, uint32_t rgb, Millis timeout) override { return b_.wait_pixel(x, y, rgb, timeout); }
    std::vector<uint8_t> tx_bytes() override { return b_.tx_raw(); }
    OutputWatch &outputs() override { return b_.outputs(); }
    // The optional is always filled here; before a start it holds an empty list.
    std::optional<std::vector<double>> program_sleeps() const override { return b_.program_sleeps(); }
    std::optional<int> exit_status(Millis timeout) override { return b_.exit_status(timeout); }
    void screenshot(const std::string &path) override { b_.screenshot(path); }
    bool started() const override { return b_.started(); }
    void stop() override { b_.stop(); }

private:
    // Borrowed, not owned: the board must outlive this object.
    SimBoard &b_;
};

}  // namespace boardsim
