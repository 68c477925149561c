// The window's side panel without a window: the board keys of its key map
// come from the program's code files as the programs read them, and every
// section stays inside the panel and clear of the next, however much there
// is to show.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "files.h"
#include "temp_dir.h"
#include "window/panel.h"

namespace {

using boardsim::KeyMapLine;
using Learned = std::map<std::string, std::string>;  // remote key -> board key

Learned learned(const std::vector<KeyMapLine> &lines)
{
    Learned out;
    for (const KeyMapLine &l : lines)
        if (!l.board.empty())
            out[l.key] = l.board;
    return out;
}

TEST(KeyMap, BoardKeysFollowTheLearnedCodeFiles)
{
    struct Case {
        const char *what;
        std::map<std::string, std::string> files;
        Learned want;
        const char *fifo = nullptr;  // a FIFO of this name as well
    };
    const Case cases[] = {
        {"nothing learned", {}, {}},
        {"as the build's run directory comes",
         {{"ir_recv_0.txt", "00 FF 18\n"},
          {"ir_recv_1.txt", "00 FF 52\n"},
          {"ir_recv_2.txt", "00 FF 08\n"},
          {"ir_recv_3.txt", "00 FF 5A\n"},
          {"ir_recv_4.txt", "00 FF 1C\n"}},
         {{"Up", "UP"}, {"Down", "DN"}, {"Left", "LT"}, {"Right", "RT"}, {"Enter", "OK"}}},
        {"other keys, written in the other ways the programs accept",
         {{"ir_recv_0.txt", "00 ff 45"}, {"ir_recv_4.txt", "00\nFF\n16\n"}},
         {{"1", "UP"}, {"Space", "OK"}}},
        {"one code in two files: the first, as the programs match",
         {{"ir_recv_1.txt", "00 FF 52\n"}, {"ir_recv_3.txt", "00 FF 52\n"}},
         {{"Down", "DN"}}},
        {"files that hold no code",
         {{"ir_recv_0.txt", "00 FF"}, {"ir_recv_1.txt", "hello"}, {"ir_recv_2.txt", ""}},
         {}},
        {"another remote's code", {{"ir_recv_0.txt", "01 FE 18\n"}}, {}},
        {"a FIFO in a code file's place is not waited on",
         {{"ir_recv_1.txt", "00 FF 09\n"}},
         {{"9", "DN"}},
         "ir_recv_0.txt"},
    };
    for (const Case &c : cases) {
        TempDir dir("panel-keys");
        ASSERT_FALSE(dir.path().empty());
        for (const auto &[name, text] : c.files)
            write_file(dir.path() / name, text);
        if (c.fifo != nullptr) {
            ASSERT_EQ(mkfifo((dir.path() / c.fifo).c_str(), 0600), 0);
        }
        EXPECT_EQ(learned(boardsim::key_map(dir.path().string())), c.want) << c.what;
    }
}

// The panel at its fullest: more frames than it shows, the LEDs and the
// buzzer on, board keys on the longest lines of the key map, recording.
TEST(Panel, EverySectionStaysInsideThePanel)
{
    TempDir dir("panel-full");
    ASSERT_FALSE(dir.path().empty());
    const char *longest[] = {"00 FF 0D", "00 FF 16", "00 FF 07", "00 FF 15", "00 FF 09"};  // Escape, Space, 7, 8, 9
    for (int k = 0; k < 5; ++k)
        write_file(dir.path() / ("ir_recv_" + std::to_string(k) + ".txt"), longest[k]);
    boardsim::PanelState s;
    std::fill(std::begin(s.leds), std::end(s.leds), true);
    s.buzzer = s.recording = true;
    for (int i = 0; i < 40; ++i)
        s.frames.push_back({{static_cast<uint8_t>(0xA0 + i), 0xFF, static_cast<uint8_t>(0x88 + i)}});
    s.keys = boardsim::key_map(dir.path().string());
    ASSERT_EQ(learned(s.keys).size(), 5u);

    boardsim::Canvas c = boardsim::make_canvas(800, 480);
    boardsim::draw_panel(c, s);
    const boardsim::PanelLayout l = boardsim::panel_layout(c.h);
    const uint32_t bg = c.pixels[static_cast<size_t>(c.width()) - 1];  // the top right corner
    auto inked = [&](int x0, int x1, int y0, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += c.pixels[static_cast<size_t>(y) * static_cast<size_t>(c.width()) + static_cast<size_t>(x)] != bg;
        return n;
    };
    const int left = c.screen_w, right = c.width();
    EXPECT_EQ(inked(left, left + boardsim::kMargin, 0, c.h), 0) << "left margin";
    EXPECT_EQ(inked(right - boardsim::kMargin, right, 0, c.h), 0) << "right margin";
    ASSERT_LE(l.tx_bottom, l.keys_top);
    ASSERT_LE(l.keys_bottom, l.rec_top);
    EXPECT_EQ(inked(left, right, l.tx_bottom, l.keys_top), 0) << "between the frames and the key map";
    EXPECT_EQ(inked(left, right, l.keys_bottom, l.rec_top), 0) << "between the key map and the recording mark";
    // The sections reach their last rows: the last frame shown, the last
    // row of the key map.
    EXPECT_GT(inked(left, right, l.tx_bottom - 14, l.tx_bottom), 0);
    EXPECT_GT(inked(left, right, l.keys_bottom - 7, l.keys_bottom), 0);
}

}  // namespace
