// The steps of calibrating a panel of another range with boardcheck
// --calibrate and checking where touches then land, on either board: the
// cross a person sees, the taps a finger gives near it, and the samples the
// board's own panel would have given for the same touch words.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "model/scenario.h"
#include "model/scenario_board.h"
#include "model/touch.h"

namespace calibration_steps {

// Where a finger lands off each cross, in the panel's raw units: enough that
// no three taps fit a line exactly, so the fit's least squares have work.
constexpr int kFingerError[5][2] = {{2, -1}, {-3, 2}, {1, 3}, {-2, -3}, {3, 1}};

constexpr uint32_t kCross = 0xFFFFFF;
inline const std::string kPrompt = "calibrate: touch the cross at ";

// The centre of what is drawn in the cross's colour: where a person sees the
// target. Nothing else on the calibration screen is white.
inline std::optional<std::pair<int, int>> cross_on_screen(boardsim::ScenarioBoard &board, boardsim::Millis limit)
{
    const auto pic = board.still_screen({}, limit);
    if (!pic)
        return std::nullopt;
    int x0 = pic->width, y0 = pic->height, x1 = -1, y1 = -1;
    for (int y = 0; y < pic->height; ++y)
        for (int x = 0; x < pic->width; ++x)
            if ((pic->at(x, y) & 0xFFFFFF) == kCross) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    if (x1 < 0)
        return std::nullopt;
    return std::pair{(x0 + x1) / 2, (y0 + y1) / 2};
}

// The program's nth line (from 0) of those that begin with prefix.
inline std::optional<std::string> nth_line_with(boardsim::ScenarioBoard &board, const std::string &prefix, size_t nth,
                                                boardsim::Millis limit)
{
    std::optional<std::string> found;
    boardsim::wait_for(
        [&] {
            size_t seen = 0;
            for (const std::string &l : board.output_lines(boardsim::Stream::out))
                if (l.starts_with(prefix) && seen++ == nth)
                    found = l;
            return found.has_value();
        },
        limit);
    return found;
}

// The panel's own records for a finger at the raw point: position, contact,
// then the lift, as its driver reports a tap.
inline std::vector<boardsim::RawEvent> tap_records(int raw_x, int raw_y)
{
    using namespace boardsim;
    return {RawEvent{kEvAbs, kAbsX, raw_x},  RawEvent{kEvAbs, kAbsY, raw_y}, RawEvent{kEvKey, kBtnTouch, 1},
            RawEvent{kEvSyn, kSynReport, 0}, RawEvent{kEvKey, kBtnTouch, 0}, RawEvent{kEvSyn, kSynReport, 0}};
}

// The raw point of the wide panel where the finger for cross i lands: the
// cross's pixel on the panel, a few units off.
inline std::pair<int, int> finger_on_cross(const boardsim::PanelProfile &panel, std::pair<int, int> cross, size_t i)
{
    const auto [raw_x, raw_y] =
        boardsim::PanelEncoder(panel).position(boardsim::raw_for_x(cross.first), boardsim::raw_for_y(cross.second));
    return {raw_x + kFingerError[i][0], raw_y + kFingerError[i][1]};
}

// boardcheck --calibrate's five crosses, each asked for in a line naming
// where it is drawn and tapped there by a finger a few units off on the
// panel: tap(i, records) sends cross i's tap. False, with a failure added,
// once a cross is not asked for or not drawn.
inline bool tap_the_crosses(boardsim::ScenarioBoard &board, const boardsim::PanelProfile &panel,
                            const std::function<void(size_t, const std::vector<boardsim::RawEvent> &)> &tap,
                            boardsim::Millis limit)
{
    for (size_t i = 0; i < 5; ++i) {
        const auto line = nth_line_with(board, kPrompt, i, limit);
        const auto cross = cross_on_screen(board, limit);
        if (!line || !cross) {
            ADD_FAILURE() << "cross " << i + 1 << (line ? " not drawn" : " not asked for");
            return false;
        }
        EXPECT_EQ(*line, kPrompt + std::to_string(cross->first) + ", " + std::to_string(cross->second));
        const auto [raw_x, raw_y] = finger_on_cross(panel, *cross, i);
        tap(i, tap_records(raw_x, raw_y));
    }
    return true;
}

struct Sample {
    int x, y, pressed;
};

// The samples a program reads on the board's own panel for these batches, at
// the screen points their raw values calibrate to: one at each change of
// contact and one at each report while the finger is down, of what the input
// core passes.
inline std::vector<Sample> samples_on_own_panel(const std::vector<std::vector<boardsim::RawEvent>> &batches)
{
    boardsim::InputCoreFilter core;
    std::vector<Sample> out;
    int raw_x = 0, raw_y = 0, down = 0;
    const auto sample = [&] { out.push_back({boardsim::calibrate_x(raw_x), boardsim::calibrate_y(raw_y), down}); };
    for (const auto &batch : batches)
        for (const boardsim::RawEvent &e : core.pass(batch)) {
            if (e.type == boardsim::kEvAbs) {
                (e.code == boardsim::kAbsX ? raw_x : raw_y) = e.value;
            } else if (e.type == boardsim::kEvKey && e.code == boardsim::kBtnTouch) {
                down = e.value != 0 ? 1 : 0;
                sample();
            } else if (e.type == boardsim::kEvSyn && down) {
                sample();
            }
        }
    return out;
}

// The sample probe's "sample X Y PRESSED" lines.
inline std::vector<Sample> samples_seen(const std::vector<std::string> &lines)
{
    std::vector<Sample> out;
    for (const std::string &line : lines) {
        Sample s{};
        if (std::sscanf(line.c_str(), "sample %d %d %d", &s.x, &s.y, &s.pressed) == 3)
            out.push_back(s);
    }
    return out;
}

// The scenario's touch words alone (and the order they are sent in), on a
// board where the sample probe reads the panel and says so: every sample
// within 2 pixels of the point the board's own panel gives. batches fills
// with what the board sends; read waits for the probe to have read it all.
inline void touches_land_on(boardsim::ScenarioBoard &board, const std::filesystem::path &script,
                            const std::vector<std::vector<boardsim::RawEvent>> &batches,
                            const std::function<bool()> &read, boardsim::Millis limit)
{
    ASSERT_TRUE(board.wait_output(boardsim::Stream::out, "ready", limit));
    boardsim::Scenario scenario(board);
    const std::set<std::string> touch_words = {"tap", "press", "move", "release", "swipe", "order"};
    std::ifstream in(script);
    for (std::string line; std::getline(in, line);) {
        std::string word;
        std::istringstream(line) >> word;
        if (touch_words.contains(word)) {
            ASSERT_EQ(scenario.execute(line), std::nullopt) << line;
        }
    }
    const auto want = samples_on_own_panel(batches);
    ASSERT_FALSE(want.empty());
    ASSERT_TRUE(read());
    const auto seen_now = [&] { return samples_seen(board.output_lines(boardsim::Stream::out)); };
    boardsim::wait_for([&] { return seen_now().size() >= want.size(); }, limit);
    const auto seen = seen_now();
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i + 1) + " of " + std::to_string(want.size()) + ", made at " +
                     std::to_string(want[i].x) + ", " + std::to_string(want[i].y));
        EXPECT_LE(std::abs(seen[i].x - want[i].x), 2) << "seen at x " << seen[i].x;
        EXPECT_LE(std::abs(seen[i].y - want[i].y), 2) << "seen at y " << seen[i].y;
        EXPECT_EQ(seen[i].pressed, want[i].pressed);
    }
}

}  // namespace calibration_steps
