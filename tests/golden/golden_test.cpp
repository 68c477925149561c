// Every screen of the three programs against its golden picture: the
// scenarios here (NAME.scn beside the pictures) drive the real programs on a
// board, and each expect-screen NAME.png compares all 800x480 pixels of a
// still picture with the PNG of that name. With GOLDEN_UPDATE=1 (make
// goldens) the pictures and the gallery docs/screens.md are written instead.
//
// A scenario file is a script of the simulator's scenario language, so
// boardsim run --script replays it too; its "#>" lines (in the set-up grammar
// of model/scenario_setup.h) name the program and lay out the working folder:
// the stock pictures and the game, then e.g. remove PATH (a stock picture) or
// file PATH TEXT (a code file). The expect-pixel lines right above an
// expect-screen also hold in its picture: they say which pixels show that the
// drawing is complete, so a picture is never taken half drawn. This file runs
// them, tests the comparison and writes the gallery.
#include <gtest/gtest.h>

#include <linux/input.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "golden_board.h"
#include "model/png_file.h"
#include "model/scenario.h"
#include "model/scenario_setup.h"
#include "model/screen.h"
#include "model/screen_check.h"
#include "screenshots.h"
#include "temp_dir.h"
#include "turned.h"

namespace {

namespace fs = std::filesystem;
using namespace golden;
using boardsim::Picture;
using boardsim::read_png;

const fs::path golden_dir = GOLDEN_DIR;
const fs::path out_dir = GOLDEN_OUT;
const fs::path gallery_path = GALLERY_PATH;

// The scenarios in the order of the gallery.
const std::vector<std::string> scenario_names = {
    "desktop", "desktop_plain", "album_touch", "album_remote",     "game",
    "ir",      "ir_plain",      "slidetrial",  "slidetrial_plain", "gesturetrial",
};

bool updating()
{
    const char *v = std::getenv("GOLDEN_UPDATE");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

std::vector<std::string> words_of(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w && w[0] != '#';)
        words.push_back(w);
    return words;
}

// ---- scenario files ------------------------------------------------------

struct Line {
    int number;
    std::string text;
};

struct ScenarioFile {
    std::string name;
    std::vector<std::string> about;  // the comment block it opens with
    boardsim::ScenarioSetup setup;  // its "#>" lines
    std::vector<Line> body;  // everything after the set-up, comments included
};

ScenarioFile read_scenario(const std::string &name)
{
    const fs::path path = golden_dir / (name + ".scn");
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("no scenario " + path.string());
    ScenarioFile s{name, {}, boardsim::read_setup(path), {}};
    // The pictures are the check: a file check afterwards has no place here.
    if (!s.setup.after.empty())
        throw std::runtime_error(s.setup.after[0].where + ": golden scenarios check pictures, not files");
    if (s.setup.program.empty())
        throw std::runtime_error(path.string() + ": no program");
    bool opening = true;
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        if (boardsim::is_setup_line(text)) {
            if (!s.body.empty())
                throw std::runtime_error(path.string() + ":" + std::to_string(number) + ": set-up after a command");
            continue;
        }
        if (opening && text.starts_with("#")) {
            s.about.push_back(text.size() > 1 && text[1] == ' ' ? text.substr(2) : text.substr(1));
            continue;
        }
        opening = false;
        s.body.push_back({number, text});
    }
    return s;
}

// An expect-screen with what leads to it: the comment paragraph and the
// commands since the one before.
struct Screen {
    Line line;
    std::string golden;
    std::vector<std::string> notes;
    std::vector<std::string> commands;
};

std::vector<Screen> screens_of(const ScenarioFile &s)
{
    std::vector<Screen> screens;
    Screen next{};
    bool paragraph_ended = false;
    for (const Line &l : s.body) {
        if (l.text.starts_with("#")) {
            if (paragraph_ended)
                next.notes.clear();
            paragraph_ended = false;
            next.notes.push_back(l.text.size() > 1 && l.text[1] == ' ' ? l.text.substr(2) : l.text.substr(1));
            continue;
        }
        const auto words = words_of(l.text);
        if (words.empty())
            continue;
        paragraph_ended = true;
        next.commands.push_back(l.text);
        if (words[0] == "expect-screen") {
            if (words.size() != 2 || !words[1].ends_with(".png") || words[1].find('/') != std::string::npos)
                throw std::runtime_error(s.name + ".scn:" + std::to_string(l.number) + ": expect-screen NAME.png");
            next.line = l;
            next.golden = words[1];
            screens.push_back(next);
            next = Screen{};
            paragraph_ended = false;
        }
    }
    return screens;
}

// Lays the working folder out, starts the program and runs the whole file;
// the waits end as soon as their condition holds, and the limit only bounds
// a failing one, generously for a loaded machine and emulated programs.
// The file at path on board (the rig's own unless given), its pictures
// those of screens.
void run_file(GoldenBoard &rig, const fs::path &path, const boardsim::ScenarioSetup &setup, const fs::path &dir,
              const boardsim::ScreenOptions &screens, boardsim::ScenarioBoard *board = nullptr)
{
    boardsim::lay_out(setup, dir, {rig.game(), ASSET_DIR});
    boardsim::Scenario scenario(board != nullptr ? *board : rig.board());
    scenario.set_screens(screens);
    if (const auto seen = scenario.execute("timeout 15000"))
        FAIL() << *seen;
    // A setting the scenario runs with (each test is a process of its own).
    for (const std::string &e : setup.env)
        setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    rig.start(setup.program, dir);
    std::ifstream in(path);
    if (const auto f = scenario.run(in))
        FAIL() << path.filename().string() << ":" << f->line << ": " << f->text << "\n  " << f->seen;
}

// The golden as a screen that keeps bits[i] of each colour shows it in its
// dump: packed into the display's word, then each colour back at the top of
// its byte with the low bits zero.
Picture as_dumped(const Picture &golden, const std::array<int, 3> &bits)
{
    const int g_at = bits[2], r_at = bits[1] + bits[2];
    Picture out = golden;
    for (uint32_t &px : out.rgb) {
        const uint32_t word = (px >> 16 & 0xFFu) >> (8 - bits[0]) << r_at | (px >> 8 & 0xFFu) >> (8 - bits[1]) << g_at |
                              (px & 0xFFu) >> (8 - bits[2]);
        const auto field = [&](int at, int n) { return (word >> at & ((1u << n) - 1u)) << (8 - n); };
        px = field(r_at, bits[0]) << 16 | field(g_at, bits[1]) << 8 | field(0, bits[2]);
    }
    return out;
}

void run_scenario(GoldenBoard &rig, const ScenarioFile &s, const fs::path &dir)
{
    const fs::path script = golden_dir / (s.name + ".scn");
    const boardsim::ScreenOptions screens{golden_dir, out_dir, s.name + ".scn", updating()};
    if (rig.colour_bits() == std::array<int, 3>{8, 8, 8}) {
        run_file(rig, script, s.setup, dir, screens);
        return;
    }
    // A shorter colour: the goldens as that screen shows them, beside the run.
    if (updating())
        GTEST_SKIP() << "the goldens are written on a screen that keeps every colour whole";
    TempDir pictures("golden-pictures");
    ASSERT_FALSE(pictures.path().empty());
    for (const Screen &screen : screens_of(s))
        boardsim::write_png(pictures.path() / screen.golden,
                            as_dumped(read_png(golden_dir / screen.golden), rig.colour_bits()));
    run_file(rig, script, s.setup, dir, {pictures.path(), out_dir, screens.stem, false});
}

// ---- the tests -----------------------------------------------------------

struct BoardKind {
    const char *name;
    std::unique_ptr<GoldenBoard> (*make)();
    std::optional<std::string> (*cannot_run)(const std::string &word);
};
// One golden, two boards: the virtual board runs the same scenarios, in an
// executable of its own labelled vm (it needs QEMU and a staged cross build).
#ifdef GOLDEN_VM_PROGRAMS
const BoardKind boards[] = {{"vm", make_vm_board, vm_cannot_run}};
#else
const BoardKind boards[] = {{"sim", make_sim_board, nullptr}};
#endif

void PrintTo(const BoardKind &kind, std::ostream *os)
{
    *os << kind.name;
}

class Screens : public ::testing::TestWithParam<std::tuple<BoardKind, std::string>> { };

TEST_P(Screens, MatchTheirGoldens)
{
    const auto &[kind, name] = GetParam();
    const ScenarioFile s = read_scenario(name);
    TempDir dir("golden-" + name);  // outlives the board, so the program is gone before it is removed
    ASSERT_FALSE(dir.path().empty());
    for (const Line &l : s.body)
        if (const auto words = words_of(l.text); !words.empty() && kind.cannot_run)
            if (const auto why = kind.cannot_run(words[0]))
                GTEST_SKIP() << name << ".scn:" << l.number << ": " << *why;
    const auto board = kind.make();
    run_scenario(*board, s, dir.path());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Screens,
                         ::testing::Combine(::testing::ValuesIn(boards), ::testing::ValuesIn(scenario_names)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

#ifndef GOLDEN_VM_PROGRAMS
// ---- the goldens and the shared scenarios on other displays ---------------

// A display the programs meet on other boards, and how the test expects it
// to show the screen: each colour's length in its layout, and the clockwise
// turn of the screen on it. A layout other than XRGB refuses the switch to
// it, as DRM drivers' framebuffer emulations do, so the programs convert.
// A DRM card is a board with no framebuffer and a card of one connector
// whose one mode is xres x yres; its shown dumb buffer is the screen read.
// A card without page flips is drawn in its shown buffer, each change told
// to the driver (DIRTYFB).
struct Display {
    const char *name;
    boardsim::FbFormat format;
    unsigned xres, yres, bytes;
    int red_bits, green_bits, blue_bits;
    int rotation;
    bool card = false;
    bool flips = true;
};

// The layouts first: the shared scenarios run on those.
constexpr size_t kLayouts = 5;
const Display displays[] = {
    {"XBGR8888", {32, 0, 8, 16}, 800, 480, 4, 8, 8, 8, 0},
    {"RGB565", {16, 11, 5, 0}, 800, 480, 2, 5, 6, 5, 0},
    {"BGR565", {16, 0, 5, 11}, 800, 480, 2, 5, 6, 5, 0},
    {"RGB888", {24, 16, 8, 0}, 800, 480, 3, 8, 8, 8, 0},
    {"Drm", {}, 800, 480, 4, 8, 8, 8, 0, true},
    {"Portrait90", {}, 480, 800, 4, 8, 8, 8, 90},
    {"Upside180", {}, 800, 480, 4, 8, 8, 8, 180},
    {"DrmPortrait90", {}, 480, 800, 4, 8, 8, 8, 90, true},
    {"DrmWithoutFlips", {}, 800, 480, 4, 8, 8, 8, 0, true, false},
};

void PrintTo(const Display &d, std::ostream *os)
{
    *os << d.name;
}

boardsim::FbGeometry geometry_of(const Display &d)
{
    boardsim::FbGeometry g;
    g.xres = d.xres;
    g.yres = d.yres;
    g.line_length = d.xres * d.bytes;
    g.format = d.format;
    g.put = boardsim::FbPut::refuse;
    return g;
}

// The test's own converter: a colour of 8 bits cut to bits and widened back
// by repeating its top bits, as a person sees it on the display.
std::unique_ptr<GoldenBoard> board_for(const Display &d)
{
    if (!d.card)
        return make_sim_board_with(geometry_of(d));
    boardsim::DrmCard card;
    card.connectors.front().modes = {std::to_string(d.xres) + "x" + std::to_string(d.yres) + "*"};
    card.page_flip = d.flips;
    return make_sim_board_on_card(card);
}

uint32_t quantised(const Display &d, uint32_t rgb)
{
    const auto cut = [](uint32_t v, int bits) {
        const uint32_t q = (v & 0xFFu) >> (8 - bits);
        return (q << (8 - bits) | q >> (2 * bits - 8)) & 0xFFu;
    };
    return cut(rgb >> 16, d.red_bits) << 16 | cut(rgb >> 8, d.green_bits) << 8 | cut(rgb, d.blue_bits);
}

// Where the screen's pixel (x, y) of a w x h screen lies on the display.
std::pair<int, int> on_display(const Display &d, int x, int y, int w, int h)
{
    return turned_position(d.rotation, w, h, x, y);
}

Picture as_displayed(const Display &d, const Picture &golden)
{
    const bool sideways = d.rotation == 90 || d.rotation == 270;
    Picture out{sideways ? golden.height : golden.width, sideways ? golden.width : golden.height,
                std::vector<uint32_t>(golden.rgb.size())};
    for (int y = 0; y < golden.height; ++y)
        for (int x = 0; x < golden.width; ++x) {
            const auto [dx, dy] = on_display(d, x, y, golden.width, golden.height);
            out.rgb[static_cast<size_t>(dy) * static_cast<size_t>(out.width) + static_cast<size_t>(dx)] =
                quantised(d, golden.at(x, y));
        }
    return out;
}

// The board as the scenario sees it on a turned display: its expect-pixel
// points are the screen's, looked up where they lie on the display, and a
// touch at a point of the screen is made where a finger would touch the
// panel mounted with the display: the panel's axes run along the display's,
// its 800 x 480 calibrated grid stretched over the display's 480 x 800.
class TurnedBoard : public boardsim::ScenarioBoard {
public:
    TurnedBoard(boardsim::ScenarioBoard &inner, const Display &display) : inner_(inner), display_(display) { }

    void touch(const std::vector<boardsim::RawEvent> &events) override
    {
        if (display_.rotation == 0) {
            inner_.touch(events);
            return;
        }
        // Each report's position, turned: both axes go out where either came.
        std::vector<boardsim::RawEvent> out;
        size_t first_abs = SIZE_MAX;
        for (const boardsim::RawEvent &e : events) {
            if (e.type == EV_ABS && (e.code == ABS_X || e.code == ABS_Y)) {
                (e.code == ABS_X ? x_ : y_) =
                    e.code == ABS_X ? boardsim::calibrate_x(e.value) : boardsim::calibrate_y(e.value);
                if (first_abs == SIZE_MAX)
                    first_abs = out.size();
                continue;
            }
            if (e.type == EV_SYN && e.code == SYN_REPORT && first_abs != SIZE_MAX) {
                const auto [px, py] = on_panel(x_, y_);
                out.insert(out.begin() + static_cast<std::ptrdiff_t>(first_abs),
                           {{EV_ABS, ABS_X, boardsim::raw_for_x(px)}, {EV_ABS, ABS_Y, boardsim::raw_for_y(py)}});
                first_abs = SIZE_MAX;
            }
            out.push_back(e);
        }
        inner_.touch(out);
    }
    void event(uint16_t type, uint16_t code, int32_t value) override { inner_.event(type, code, value); }
    void hold(boardsim::Reader reader) override { inner_.hold(reader); }
    void ir_bytes(const std::vector<uint8_t> &bytes) override { inner_.ir_bytes(bytes); }
    bool wait_touch_read(boardsim::Millis timeout) override { return inner_.wait_touch_read(timeout); }
    bool wait_output(boardsim::Stream s, const std::string &text, boardsim::Millis timeout) override
    {
        return inner_.wait_output(s, text, timeout);
    }
    std::vector<std::string> output_lines(boardsim::Stream s) const override { return inner_.output_lines(s); }
    uint32_t pixel(int x, int y) override
    {
        const auto [dx, dy] = turn(x, y);
        return inner_.pixel(dx, dy);
    }
    bool wait_pixel(int x, int y, uint32_t rgb, boardsim::Millis timeout) override
    {
        const auto [dx, dy] = turn(x, y);
        return inner_.wait_pixel(dx, dy, rgb, timeout);
    }
    std::vector<uint8_t> tx_bytes() override { return inner_.tx_bytes(); }
    boardsim::OutputWatch &outputs() override { return inner_.outputs(); }
    std::optional<std::vector<double>> program_sleeps() const override { return inner_.program_sleeps(); }
    std::optional<int> exit_status(boardsim::Millis timeout) override { return inner_.exit_status(timeout); }
    void screenshot(const std::string &path) override { inner_.screenshot(path); }
    std::optional<Picture> still_screen(const std::vector<boardsim::Probe> &probes, boardsim::Millis limit) override
    {
        std::vector<boardsim::Probe> turned;
        for (const boardsim::Probe &p : probes) {
            const auto [dx, dy] = turn(p.x, p.y);
            turned.push_back({dx, dy, p.rgb});
        }
        return inner_.still_screen(turned, limit);
    }
    bool started() const override { return inner_.started(); }
    void stop() override { inner_.stop(); }

private:
    std::pair<int, int> turn(int x, int y) const { return on_display(display_, x, y, 800, 480); }

    // The point of the panel's 800 x 480 grid under the display's pixel where
    // the screen's (x, y) is drawn: the first grid step at or past it, so a
    // touch lands on the pixel or, along the display's coarse axis, the next.
    std::pair<int, int> on_panel(int x, int y) const
    {
        const auto [dx, dy] = turn(x, y);
        if (display_.rotation == 180)
            return {dx, dy};
        const int dw = display_.rotation == 90 || display_.rotation == 270 ? 480 : 800;
        const int dh = dw == 480 ? 800 : 480;
        const auto up = [](int v, int from, int to) { return (v * (to - 1) + from - 2) / (from - 1); };
        return {std::min(up(dx, dw, 800), 799), std::min(up(dy, dh, 480), 479)};
    }

    int x_ = 0, y_ = 0;  // the screen's point of the last position sent

    boardsim::ScenarioBoard &inner_;
    const Display &display_;
};

// The turn the programs are asked for, for the length of one test.
class RotationSetting {
public:
    explicit RotationSetting(int degrees)
    {
        if (degrees != 0)
            setenv("TOUCHDESK_ROTATE", std::to_string(degrees).c_str(), 1);
    }
    ~RotationSetting() { unsetenv("TOUCHDESK_ROTATE"); }
    RotationSetting(const RotationSetting &) = delete;
    RotationSetting &operator=(const RotationSetting &) = delete;
};

class OtherDisplays : public ::testing::TestWithParam<std::tuple<Display, std::string>> { };

// Each golden as the display would show it (quantised, turned), written
// beside the run, against the screen the programs put on that display.
TEST_P(OtherDisplays, ShowTheGoldensAsTheDisplayWould)
{
    const auto &[display, name] = GetParam();
    if (updating())
        GTEST_SKIP() << "the goldens are written on the board's own display";
    const ScenarioFile s = read_scenario(name);
    TempDir dir("golden-" + name), pictures("golden-pictures");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_FALSE(pictures.path().empty());
    for (const Screen &screen : screens_of(s))
        boardsim::write_png(pictures.path() / screen.golden,
                            as_displayed(display, read_png(golden_dir / screen.golden)));
    const RotationSetting rotation(display.rotation);
    const auto rig = board_for(display);
    TurnedBoard board(rig->board(), display);
    run_file(*rig, golden_dir / (name + ".scn"), s.setup, dir.path(),
             {pictures.path(), out_dir, name + "-" + display.name + ".scn", false}, &board);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, OtherDisplays,
                         ::testing::Combine(::testing::ValuesIn(displays), ::testing::ValuesIn(scenario_names)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                         });

// Every shared scenario (tests/scenarios) of the three programs, with its
// file checks, on each layout; the touch reader's draw nothing. Listed
// before main, so by their text, not through the set-up's tables.
std::vector<std::string> shared_scenarios()
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(SCENARIO_DIR)) {
        const std::string file = entry.path().filename().string();
        if (file.ends_with(".scn") && read_file(entry.path()).find("#> program touch_probe") == std::string::npos)
            names.push_back(file.substr(0, file.size() - 4));
    }
    std::sort(names.begin(), names.end());
    return names;
}

class SharedScenarios : public ::testing::TestWithParam<std::tuple<Display, std::string>> { };

TEST_P(SharedScenarios, HoldOnTheLayout)
{
    const auto &[display, name] = GetParam();
    const fs::path path = fs::path(SCENARIO_DIR) / (name + ".scn");
    const boardsim::ScenarioSetup setup = boardsim::read_setup(path);
    // The still screen is two screenshots; the cross build leaves libpng out.
    if (!screenshots_work() && read_file(path).find("\nexpect-still ") != std::string::npos)
        GTEST_SKIP() << name << ".scn: expect-still compares screenshots, which a simulator without libpng "
                     << "cannot take (the cross build leaves it out)";
    TempDir dir("shared-" + name);
    ASSERT_FALSE(dir.path().empty());
    const auto rig = board_for(display);
    run_file(*rig, path, setup, dir.path(), {fs::path(SCENARIO_DIR), out_dir, name + "-" + display.name, false});
    if (HasFatalFailure())
        return;
    rig->board().stop();
    for (const std::string &f : boardsim::failed_after_checks(setup, dir.path()))
        ADD_FAILURE() << name << ".scn: after the run: " << f;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SharedScenarios,
                         ::testing::Combine(::testing::ValuesIn(displays, displays + kLayouts),
                                            ::testing::ValuesIn(shared_scenarios())),
                         [](const auto &info) {
                             // NAME.sim runs here too; a test's name takes no dot.
                             std::string name =
                                 std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });
#endif

// The comparison itself (the same code in both executables, so tried in the
// simulator's only) on a screen that is one fixed picture.
#ifndef GOLDEN_VM_PROGRAMS
TEST(GoldenComparison, EveryPixelCounts)
{
    constexpr uint32_t grey = 0x808080, dimmed = 0x202020, marked = 0xFF00FF;
    const Picture golden{4, 3, std::vector<uint32_t>(12, grey)};
    Picture one_off = golden;
    one_off.rgb[1 * 4 + 2] = grey + 1;  // pixel 2,1
    Picture one_off_diff{4, 3, std::vector<uint32_t>(12, dimmed)};
    one_off_diff.rgb[1 * 4 + 2] = marked;
    struct Case {
        const char *name;
        Picture actual;
        std::string report;  // empty: the picture matches
        std::optional<Picture> diff;  // the diff written, if any
    };
    const Case cases[] = {
        {"identical", golden, "", std::nullopt},
        {"one pixel off", one_off, "1 pixels differ, within x 2..2, y 1..1", one_off_diff},
        {"a row short", Picture{4, 2, std::vector<uint32_t>(8, grey)}, "size 4x2, golden 4x3", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("golden-compare");
        ASSERT_FALSE(dir.path().empty());
        const fs::path out = dir.path() / "out";
        const auto fixed = [&](const std::vector<boardsim::Probe> &) { return std::optional<Picture>(c.actual); };
        const auto report =
            boardsim::mismatch(fixed, boardsim::Millis(0), "tiny.png", golden, {}, out, "tiny.scn-7-tiny");
        if (c.report.empty()) {
            EXPECT_EQ(report, std::nullopt);
            EXPECT_FALSE(fs::exists(out)) << "a match writes nothing";
            continue;
        }
        ASSERT_TRUE(report.has_value());
        EXPECT_NE(report->find(c.report), std::string::npos) << *report;
        const fs::path actual_path = out / "tiny.scn-7-tiny.actual.png", diff_path = out / "tiny.scn-7-tiny.diff.png";
        EXPECT_NE(report->find("actual " + actual_path.string()), std::string::npos) << *report;
        EXPECT_EQ(read_png(actual_path), c.actual);
        EXPECT_EQ(fs::exists(diff_path), c.diff.has_value());
        if (c.diff) {
            EXPECT_NE(report->find("diff   " + diff_path.string()), std::string::npos) << *report;
            EXPECT_EQ(read_png(diff_path), *c.diff);
        }
    }
}
// A golden as a 16-bit screen's dump shows it: each colour cut to its
// length, back at the top of its byte (the virtual board's fb16 guest).
TEST(GoldenComparison, ShorterColoursAsTheDumpShowsThem)
{
    const struct {
        std::array<int, 3> bits;
        uint32_t golden, dumped;
    } cases[] = {
        {{5, 6, 5}, 0xFF8040, 0xF88040}, {{5, 6, 5}, 0x00FF00, 0x00FC00}, {{5, 6, 5}, 0x0000FF, 0x0000F8},
        {{5, 6, 5}, 0x070301, 0x000000}, {{5, 6, 5}, 0x123456, 0x103450}, {{8, 8, 8}, 0x123456, 0x123456},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.golden);
        EXPECT_EQ(as_dumped(Picture{1, 1, {c.golden}}, c.bits).rgb[0], c.dumped);
    }
}
#endif

// The gallery: every golden with what it shows and the scenario lines that
// lead to it.
std::string gallery()
{
    std::ostringstream md;
    md << "# Screens\n\n"
          "Every screen of the three programs as the golden picture that `make test`\n"
          "compares with the board's screen, all 800x480 pixels exactly. Each comes from\n"
          "a scenario beside it in `tests/golden/`, a script of the simulator's scenario\n"
          "language (`docs/simulator.md`) run on the simulated board. Its `#>` lines,\n"
          "comments to the scenario engine, name the program and lay out the working\n"
          "folder (`stock` the pictures of `assets/`, `game` the stand-in game, `remove`\n"
          "a stock picture, `file` a code file). At each `expect-screen` a picture is\n"
          "taken with the program stopped, once the `expect-pixel` lines right above it\n"
          "hold in it. On a mismatch the test prints the number of differing pixels and\n"
          "their bounding box, and writes the actual picture and a diff (changed pixels in\n"
          "magenta over a dimmed copy) under `tests/golden/golden-out/` of the build.\n"
          "`boardsim run --script tests/golden/NAME.scn -- PROGRAM` replays one by hand.\n"
          "`make goldens` rewrites the pictures and this page on purpose; review the\n"
          "change with `git diff` like code.\n\n"
          "The same scenarios run against the same pictures on the virtual board (a real\n"
          "ARM kernel under QEMU, `docs/vm.md`) in `make test-vm`; those that hand touch\n"
          "batches to one reader with `hold` are skipped there, since the kernel's timing\n"
          "decides which reader gets a batch. There a picture is a screen dump once two\n"
          "dumps in a row agree, without stopping the program.\n";
    std::set<std::string> shown;
    for (const std::string &name : scenario_names) {
        const ScenarioFile s = read_scenario(name);
        md << "\n## " << (s.about.empty() ? name : s.about[0]) << "\n\n";
        for (size_t i = 1; i < s.about.size(); ++i)
            md << s.about[i] << "\n";
        md << (s.about.size() > 1 ? "\n" : "") << "Scenario `tests/golden/" << name << ".scn`, set-up:\n\n";
        md << "    #> program " << s.setup.program << "\n";
        for (const boardsim::SetupLine &l : s.setup.layout)
            md << "    " << l.text << "\n";
        for (const Screen &screen : screens_of(s)) {
            const bool again = !shown.insert(screen.golden).second;
            md << "\n### " << screen.golden << (again ? " (again)" : "") << "\n\n";
            if (!again)
                md << "![" << screen.golden << "](../tests/golden/" << screen.golden << ")\n\n";
            for (const std::string &n : screen.notes)
                md << n << "\n";
            md << (screen.notes.empty() ? "" : "\n");
            for (const std::string &c : screen.commands)
                md << "    " << c << "\n";
        }
    }
    return md.str();
}

TEST(Gallery, ShowsEveryGolden)
{
    const std::string md = gallery();
    if (updating()) {
        write_file(gallery_path.string() + ".tmp", md);
        fs::rename(gallery_path.string() + ".tmp", gallery_path);
        return;
    }
    const std::string now = read_file(gallery_path);
    if (now == md)
        return;
    std::istringstream want(md), have(now);
    std::string w, h;
    int line = 1;
    while (std::getline(want, w) && std::getline(have, h) && w == h)
        ++line;
    ADD_FAILURE() << gallery_path.string() << " is not current (from line " << line
                  << " on): make goldens rewrites it\n  expected: " << w << "\n  found:    " << h;
}

// No golden without its expect-screen, no scenario file left out of the list.
TEST(Gallery, EveryGoldenHasItsScenario)
{
    std::set<std::string> expected;
    for (const std::string &name : scenario_names)
        for (const Screen &s : screens_of(read_scenario(name)))
            expected.insert(s.golden);
    for (const auto &entry : fs::directory_iterator(golden_dir)) {
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() != ".png" || expected.count(file))
            continue;
        if (updating())
            fs::remove(entry.path());
        else
            ADD_FAILURE() << file << " is expected by no scenario";
    }
    for (const auto &entry : fs::directory_iterator(golden_dir)) {
        if (entry.path().extension() != ".scn")
            continue;
        const std::string stem = entry.path().stem().string();
        EXPECT_NE(std::find(scenario_names.begin(), scenario_names.end(), stem), scenario_names.end())
            << entry.path().filename().string() << " is not in the list of scenarios";
    }
}

}  // namespace
