// The simulated board as a test sees it: a fresh root, the program running
// on it, and the hands and eyes of the test: touch panel, infrared module,
// buzzer and LED timelines, screen pixels. It is a scenario board itself, so
// scenarios, tests and the window drive it through one interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/board_words.h"
#include "model/outputs.h"
#include "model/program.h"
#include "model/scenario_board.h"
#include "model/screen.h"
#include "model/touch.h"
#include "model/sim_root.h"

namespace boardsim {

class SimBoard : public ScenarioBoard {
public:
    // A fresh board with the geometry; with root_dir, laid out in that folder
    // and left there afterwards.
    explicit SimBoard(const FbGeometry &geometry = {}, const std::string &root_dir = {});
    ~SimBoard() override;
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    SimRoot &root() { return *root_; }

    // ---- the program
    // Starts argv under the interposer in workdir (empty: the current one).
    Program &start(const std::vector<std::string> &argv, const std::string &workdir = {},
                   std::function<void(Stream, const std::string &)> on_line = {});
    // The running program; throws std::logic_error before start.
    Program &program();
    const Program &program() const;
    bool started() const override { return program_ != nullptr; }
    // Next stdout / stderr line after the last matched that equals text.
    bool wait_line(const std::string &text, Millis timeout = Millis(5000));
    bool wait_stderr(const std::string &text, Millis timeout = Millis(5000));
    bool wait_output(Stream s, const std::string &text, Millis timeout = Millis(5000)) override;
    std::vector<std::string> output_lines(Stream s) const override;
    std::optional<int> exit_status(Millis timeout = Millis(5000)) override;
    void stop() override;

    // ---- touch panel, in screen coordinates
    // Also tells the interposer, which reports a program that reads records
    // of another size.
    void set_event_size(size_t bytes);
    // Makes the panel one of another kind, node or range (BOARDSIM_PANEL's
    // words, "mt-b node 1", are the default). A wide range comes with a
    // pointercal file that maps it, named to the program by TSLIB_CALIBFILE in its
    // environment.
    void set_panel(const PanelProfile &panel);
    const PanelProfile &panel() const { return panel_; }
    // The panel unplugged: once its queue is read, its reads fail (ENODEV).
    void unplug() override;
    // And back, a new device at /dev/input/eventN (the same node or another).
    void replug(int node) override;
    // The programs' clock jumps ms ahead (a skip the interposer adds).
    void pass_time(Millis ms) override;
    void set_backlight(const std::string &kind) override { root_->set_backlight(kind); }
    size_t event_size() const { return event_size_; }
    // The touch words (press, move, release, tap, swipe) are the scenario
    // board's; they arrive here as batches.
    // One batch of events as the driver reports it, through the input core.
    void touch(const std::vector<RawEvent> &events) override;
    // One raw record, as written (no input-core filtering).
    void event(uint16_t type, uint16_t code, int32_t value) override;
    // The next touch command's bytes wait until reader reads the queue.
    void hold(Reader reader) override { hold_ = reader; }
    // Whether a held batch has not been taken yet.
    bool handoff_pending() const;
    // Waits until the program has read every touch event written so far (and
    // no held batch is left): whatever screen read them is past its set-up.
    bool wait_touch_consumed(Millis timeout = Millis(5000)) const;
    // Waits until the program has read every touch event written so far and
    // then found the queue empty: the loop that read them has ended, so the
    // next touch reaches whatever comes after it. Each of the two waits has
    // the timeout.
    bool wait_touch_read(Millis timeout = Millis(5000)) override;

    // ---- infrared module on the serial port
    void ir_send(uint8_t b0, uint8_t b1, uint8_t b2);
    void ir_bytes(const std::vector<uint8_t> &bytes) override { ir_bytes(bytes, 0, Millis(0)); }
    // Writes bytes; with piece > 0, in pieces of that size with a pause between.
    void ir_bytes(const std::vector<uint8_t> &bytes, size_t piece, Millis pause = Millis(0));
    // Everything the program wrote to the port, and the transmit frames in it.
    std::vector<uint8_t> tx_bytes() override;
    std::vector<TxFrame> tx_frames();
    void hang_up_pty();

    // ---- buzzer, LEDs, screen
    OutputWatch &outputs() override { return *outputs_; }
    // The length in milliseconds of every sleep the program (its main
    // thread, not what it started) has asked for so far, in order: its
    // pauses as it programmed them, whatever the machine's load. Always
    // there on this board (empty before the start).
    std::optional<std::vector<double>> program_sleeps() const override;
    Screen &screen() { return *screen_; }
    uint32_t pixel(int x, int y) override { return screen_->pixel(x, y); }
    bool wait_pixel(int x, int y, uint32_t rgb, Millis timeout = Millis(5000)) override
    {
        return screen_->wait_pixel(x, y, rgb, timeout);
    }
    void screenshot(const std::string &path) override { screen_->screenshot(path); }
    // Read with the program's process group stopped (SIGSTOP), so a screen
    // that is redrawn all the time, or a flash that lasts a moment, is seen
    // whole.
    std::optional<Picture> still_screen(const std::vector<Probe> &probes, Millis limit) override;

private:
    void write_touch(const std::vector<RawEvent> &events);
    void plug_in(int node);
    void note_touch_position();  // what EVIOCGABS answers a program
    void write_pty(const uint8_t *data, size_t n);

    std::unique_ptr<SimRoot> root_;
    int touch_fd_ = -1;
    size_t event_size_;
    std::optional<Reader> hold_;
    InputCoreFilter input_core_;  // the touch words pass what the kernel would
    PanelProfile panel_;
    PanelEncoder encoder_;  // and reach the program as the panel's kind sends them
    std::vector<std::string> program_env_;  // the panel's settings for the program
    std::mutex tx_mutex_;
    std::vector<uint8_t> tx_;
    std::unique_ptr<OutputWatch> outputs_;
    std::unique_ptr<Screen> screen_;
    std::unique_ptr<Program> program_;  // last: ends before the devices go
};

}  // namespace boardsim
