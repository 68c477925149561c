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

#include <stdlib.h>

#include <algorithm>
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
#include "model/screen_check.h"
#include "temp_dir.h"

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
void run_scenario(GoldenBoard &rig, const ScenarioFile &s, const fs::path &dir)
{
    boardsim::lay_out(s.setup, dir, {rig.game(), ASSET_DIR});
    boardsim::Scenario scenario(rig.board());
    scenario.set_screens({golden_dir, out_dir, s.name + ".scn", updating()});
    if (const auto seen = scenario.execute("timeout 15000"))
        FAIL() << *seen;
    rig.start(s.setup.program, dir);
    std::ifstream in(golden_dir / (s.name + ".scn"));
    if (const auto f = scenario.run(in))
        FAIL() << s.name << ".scn:" << f->line << ": " << f->text << "\n  " << f->seen;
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
