// The virtual board: Debian's armhf kernel under qemu-system-arm with the
// guest agent (vm_agent.cpp) playing the devices a virt machine lacks, behind
// the same scenario interface as the simulated board. QEMU is started from a
// saved state of the booted guest when there is one (and saves one after a
// cold boot), so a board is up in about a second.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/scenario_board.h"
#include "vm/agent/wire.h"

namespace boardsim {

struct VmConfig {
    std::string guest;  // folder with vmlinuz and initrd.gz (build-guest's)
    std::string machine_args;  // file of QEMU words, one a line
    // The screen's and the infrared line's QEMU words (the line is the
    // chardev ir), which depend on the machine.
    std::string devices_args;
    // Words added to QEMU's command line; a board with any starts cold (the
    // saved state belongs to the plain machine).
    std::vector<std::string> qemu_extra;
    bool use_saved_state = true;
    Millis boot_timeout{120000};
    // How many bits of each colour (red, green, blue) the screen keeps: the
    // screen dump shows a shorter colour shifted up with its low bits zero.
    std::array<int, 3> colour_bits{8, 8, 8};
};

// The lines of one of the program's streams, matched in order as the
// simulated board's are.
class LineLog {
public:
    void add(const std::string &line);
    bool wait_line(const std::string &text, Millis timeout);
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
};

class VmBoard : public ScenarioBoard {
public:
    // Boots (or restores) the board; throws std::runtime_error when it does
    // not come up.
    explicit VmBoard(const VmConfig &config);
    ~VmBoard() override;
    VmBoard(const VmBoard &) = delete;
    VmBoard &operator=(const VmBoard &) = delete;

    // Carries the program (argv[0], a host path) and the files of workdir into
    // the guest and starts it there, in the copy of workdir.
    void start(const std::vector<std::string> &argv, const std::string &workdir,
               std::function<void(Stream, const std::string &)> on_line = {});
    // Carries back into the host's workdir every file the program wrote or
    // removed there; the program must have ended. Returns the paths changed.
    std::vector<std::string> carry_back(Millis timeout = Millis(10000));
    // QEMU's process (the leader of its own group) and the run folder.
    pid_t qemu_pid() const { return qemu_; }
    const std::string &run_dir() const { return run_; }
    // Whether the board came from a saved state, and how long it took to be up.
    bool restored() const { return restored_; }
    double up_ms() const { return up_ms_; }

    // The panel the program finds: its kind, node and range. BOARDSIM_PANEL's
    // words, as on the simulator, choose it when the board is made.
    void set_panel(const PanelProfile &panel);
    // A batch of the panel's own records, as they are (no words' encoding for
    // the panel's kind or range): what a finger gives the driver, which the
    // kernel's input core then filters.
    void panel_records(const std::vector<RawEvent> &events);
    void unplug() override;
    void replug(int node) override;
    // A colour as the screen dump shows it.
    uint32_t shown(uint32_t rgb) const;

    // The guest's clock is the host's: time passes here as it does.
    void pass_time(Millis ms) override;
    // The guest has no backlight in sysfs (the programs blank the display
    // itself): only "none" is this board.
    void set_backlight(const std::string &kind) override;
    // Dark as the blank requests left it, and the screen agrees: QEMU shows
    // its own black "Display output is not active." page while the guest's
    // display is blanked, and the program's screen otherwise.
    bool display_is(bool dark) override;
    void touch(const std::vector<RawEvent> &events) override;
    void event(uint16_t type, uint16_t code, int32_t value) override;
    void hold(Reader reader) override;
    void ir_bytes(const std::vector<uint8_t> &bytes) override;
    bool wait_touch_read(Millis timeout) override;

    bool wait_output(Stream s, const std::string &text, Millis timeout) override;
    std::vector<std::string> output_lines(Stream s) const override;
    uint32_t pixel(int x, int y) override;
    bool wait_pixel(int x, int y, uint32_t rgb, Millis timeout) override;
    std::vector<uint8_t> tx_bytes() override;
    OutputWatch &outputs() override { return *outputs_; }
    // The programs run without the interposer here, so nothing sees their sleeps.
    std::optional<std::vector<double>> program_sleeps() const override { return std::nullopt; }
    std::optional<int> exit_status(Millis timeout) override;
    void screenshot(const std::string &path) override;
    std::optional<Picture> still_screen(const std::vector<Probe> &probes, Millis limit) override;
    bool started() const override { return started_; }
    void stop() override;

private:
    struct Frame {
        unsigned width = 0, height = 0;
        std::vector<uint8_t> rgb;  // 3 bytes a pixel
    };

    void close_all();
    // Starts QEMU and waits for its agent, in the steps that follow.
    void launch(bool restore);
    std::vector<std::string> qemu_command(bool restore) const;
    void spawn_qemu(std::vector<std::string> args);
    void accept_channels(const std::map<std::string, int> &listeners, std::chrono::steady_clock::time_point t0);
    void start_readers();
    void wait_for_agent(bool restore);
    void save_state();
    std::string qmp(const std::string &command);
    Frame dump();
    void send(const std::string &line, const std::string &bytes = {});
    void read_control();
    void read_stream(Stream s);
    void read_ir();
    void on_message(const std::string &line);
    bool wait_message(const std::function<bool()> &seen, Millis timeout);
    void record_output(const std::string &stamp, const std::string &record);
    // Has the agent put the panel of kind at node (kind "none": no panel),
    // of the range panel_ says.
    void place_panel(const std::string &kind, int node);
    void send_touch(const std::vector<RawEvent> &events);

    VmConfig config_;
    std::string run_;  // a fresh folder: sockets, screen dumps, logs
    std::string state_;  // the saved state's path
    std::string workdir_;  // the host's working directory of the program
    pid_t qemu_ = -1;
    int qmp_ = -1, ctl_ = -1, out_ = -1, err_ = -1, ir_ = -1;
    std::mutex send_mutex_, qmp_mutex_;
    vm_wire::LineReader qmp_lines_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false, hello_ = false;
    std::optional<int> exit_;
    long touch_sent_ = 0, touch_read_ = 0;
    // The program started last has begun reading the panel; the infrared
    // bytes sent to it.
    bool panel_read_ = false;
    long ir_sent_ = 0;
    // Files carried back: relative path to contents (nullopt: removed).
    std::map<std::string, std::optional<std::pair<unsigned, std::string>>> carried_;
    bool carry_done_ = false;
    // The working directory's files put into the guest, by relative path:
    // only these may be removed on the host when the guest no longer has them.
    std::set<std::string> put_paths_;
    std::vector<std::string> errors_;
    std::vector<uint8_t> tx_;
    // The panel's kind and node, its answer to the last change, and what the
    // input core has of its records (the kinds other than the board's get
    // their records from the single-touch words through it, as on the
    // simulator).
    PanelProfile panel_;
    std::optional<std::string> panel_answer_;
    InputCoreFilter input_core_;
    PanelEncoder encoder_;

    LineLog out_lines_, err_lines_;
    std::function<void(Stream, const std::string &)> on_line_;
    std::unique_ptr<OutputWatch> outputs_;
    int outputs_log_ = -1;
    bool started_ = false, restored_ = false;
    double up_ms_ = 0;
    std::vector<std::thread> readers_;
};

// The build's defaults: the guest cache, build-guest, the agent, the machine
// file (each overridable with BOARDSIM_VM_CACHE, BOARDSIM_VM_SCRIPTS and
// BOARDSIM_VM_AGENT). BOARDSIM_VM_GUEST=nolibc chooses the guest without a
// C library, where only static programs run (the deploy archive's); the
// default guest has the cross toolchain's. BOARDSIM_VM_GUEST=fb16 is the
// vexpress-a9 machine with a 16-bit framebuffer, =drm virt with DRM alone
// (no /dev/fb0); both have the toolchain's libraries. Builds the guest when it is
// missing or stale and returns the configuration; throws when it cannot.
VmConfig prepare_vm();

}  // namespace boardsim
