// The window's picture as plain pixels: the board's visible page copied from
// the framebuffer file, and beside it a panel with the LEDs, the buzzer, the
// last infrared transmit frames and the remote's key map, lettered with a
// small 5x7 font.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/sim_board.h"
#include "window/remote.h"

namespace boardsim {

constexpr int kPanelWidth = 184;  // panel columns right of the board's screen
constexpr int kMargin = 8;  // blank columns either side of the panel's text

// One key of the remote as the program sees it: the code it sends, and the
// board key (UP, DN, LT, RT, OK) the program has that code learned as, if any.
struct KeyMapLine {
    std::string key;
    IrCode code;
    std::string board;
};

// Every key of the remote, with the board keys learned in the program's
// working directory (ir_recv_0.txt to ir_recv_4.txt; "" is the current
// one). Where two files hold a key's code, the first counts, as in the
// programs.
std::vector<KeyMapLine> key_map(const std::string &workdir);

// What the panel shows.
struct PanelState {
    bool leds[5] = {};
    bool buzzer = false;
    bool recording = false;
    std::vector<TxFrame> frames;  // every transmit frame so far, oldest first
    std::vector<KeyMapLine> keys;
};

// An ARGB picture of the board's screen with the panel on its right.
struct Canvas {
    int screen_w = 0, h = 0;
    std::vector<uint32_t> pixels;  // (screen_w + kPanelWidth) x h
    int width() const { return screen_w + kPanelWidth; }
    void fill(int x, int y, int w, int h, uint32_t rgb);
};

Canvas make_canvas(int screen_w, int screen_h);

// The panel's rows below the buzzer, for a canvas h rows high: the transmit
// frames under their heading, the key map (its heading included) and the
// recording mark, each ending before the next begins.
struct PanelLayout {
    int tx_top, tx_bottom;
    size_t tx_lines;  // frames shown
    int keys_top, keys_bottom;
    int rec_top;
};
PanelLayout panel_layout(int h);

// Copies the visible page (under the pan offset) out of root's framebuffer
// file into the canvas; what the file lacks stays black.
void copy_screen(const std::string &root, Canvas &c);
// Draws the panel.
void draw_panel(Canvas &c, const PanelState &s);
// Writes text with the 5x7 font at (x, y), each font pixel size x size;
// letters are shown as capitals, characters it lacks as blanks.
void draw_text(Canvas &c, int x, int y, const std::string &text, uint32_t rgb, int size);
// Centre of LED n's (1..5) circle in canvas coordinates, and its colours.
void led_centre(const Canvas &c, int n, int &x, int &y);
constexpr uint32_t kLedOn = 0x30FF60, kLedOff = 0x404040;

}  // namespace boardsim
