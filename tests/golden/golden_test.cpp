// Every screen of the three programs against its golden picture: the
// scenarios under scenarios/ drive the real programs on a board and take
// each picture at a settled moment; all 800x480 pixels must match the PNG of
// the same name here. With GOLDEN_UPDATE=1 (make goldens) the pictures and the
// gallery docs/screens.md are written instead.
//
// A scenario file is a script of the simulator's scenario language, so
// boardsim replays it too; its "#>" lines (comments to boardsim, in the
// set-up grammar of model/scenario_setup.h) name the program and lay out the
// working folder over the stock pictures and the game, e.g. remove PATH (a
// stock picture) or file PATH TEXT (a code file). Here shot NAME.png compares the still picture
// with the golden. The expect-pixel lines right above a shot are checked in
// that very picture (not as waits of their own): they say which pixels show
// that the drawing is complete, so a picture is never taken half drawn.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "golden_board.h"
#include "model/scenario_setup.h"
#include "model/wait.h"
#include "png.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace golden;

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
    const fs::path path = golden_dir / "scenarios" / (name + ".scn");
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

// A shot with what leads to it: the comment paragraph and the commands
// since the shot before.
struct Shot {
    Line line;
    std::string golden;
    std::vector<std::string> notes;
    std::vector<std::string> commands;
};

std::vector<Shot> shots_of(const ScenarioFile &s)
{
    std::vector<Shot> shots;
    Shot next{};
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
        if (words[0] == "shot") {
            if (words.size() != 2 || !words[1].ends_with(".png") || words[1].find('/') != std::string::npos)
                throw std::runtime_error(s.name + ".scn:" + std::to_string(l.number) + ": shot NAME.png");
            next.line = l;
            next.golden = words[1];
            shots.push_back(next);
            next = Shot{};
            paragraph_ended = false;
        }
    }
    return shots;
}

// The stock pictures of assets/, the board's game and the set-up.
void lay_out(const ScenarioFile &s, GoldenBoard &board, const fs::path &dir)
{
    fs::copy(fs::path(ASSET_DIR) / "icon", dir / "icon", fs::copy_options::recursive);
    fs::copy(fs::path(ASSET_DIR) / "images", dir / "images", fs::copy_options::recursive);
    board.put_game(dir);
    boardsim::lay_out(s.setup, dir);
}

// ---- comparing pictures --------------------------------------------------

struct Difference {
    size_t pixels = 0;
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;  // bounding box, inclusive
};

Difference difference(const Picture &a, const Picture &b)
{
    Difference d;
    d.x0 = a.width;
    d.y0 = a.height;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.at(x, y) != b.at(x, y)) {
                ++d.pixels;
                d.x0 = std::min(d.x0, x);
                d.y0 = std::min(d.y0, y);
                d.x1 = std::max(d.x1, x);
                d.y1 = std::max(d.y1, y);
            }
    return d;
}

// The actual picture dimmed to a quarter, its changed pixels in magenta.
Picture diff_picture(const Picture &actual, const Picture &golden)
{
    Picture d = actual;
    for (size_t i = 0; i < d.rgb.size(); ++i)
        d.rgb[i] = actual.rgb[i] != golden.rgb[i] ? 0xFF00FF : (actual.rgb[i] >> 2) & 0x3F3F3F;
    return d;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%06X", v);
    return buf;
}

// Hands each still picture that satisfies the probes to done until it
// returns true or the board's limit passes; whether it did. Between tries
// the program runs a moment of varying length, so the stops do not lock
// onto one phase of a program that redraws in a loop.
template <class Done>
bool watch(GoldenBoard &board, const std::vector<Probe> &probes, Done done)
{
    std::minstd_rand pause(1);
    const auto deadline = std::chrono::steady_clock::now() + board.limit() * boardsim::wait_scale();
    for (;;) {
        if (auto pic = board.still_picture(probes); pic && done(std::move(*pic)))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100 + pause() % 900));
    }
}

// Still pictures until one satisfies the probes and equals the golden:
// nullopt when one did, else what to report, with the last one that
// satisfied them (or the last one) and its diff written under out.
std::optional<std::string> mismatch(GoldenBoard &board, const std::string &where, const std::string &name,
                                    const Picture &golden, const std::vector<Probe> &probes, const fs::path &out)
{
    std::optional<Picture> qualified;
    const bool matched = watch(board, probes, [&](Picture pic) {
        qualified = std::move(pic);
        return *qualified == golden;
    });
    if (matched)
        return std::nullopt;
    // With no picture that satisfied the probes, the screen as it is.
    const Picture actual = qualified ? *qualified : *board.still_picture({});
    fs::create_directories(out);
    const std::string stem = where.substr(0, where.find(':')) + "-" + where.substr(where.find(':') + 1) + "-" +
                             fs::path(name).stem().string();
    const fs::path actual_path = out / (stem + ".actual.png");
    write_png(actual_path, actual);
    std::ostringstream msg;
    msg << where << ": the screen does not match " << name << "\n  actual " << actual_path.string();
    if (!qualified)
        for (const Probe &p : probes)
            if (!holds(actual, p))
                msg << "\n  (no picture held every expect-pixel above the shot: in this one pixel " << p.x << "," << p.y
                    << " is " << hex(actual.at(p.x, p.y)) << ", not " << hex(p.rgb) << ")";
    if (actual.width != golden.width || actual.height != golden.height) {
        msg << "\n  size " << actual.width << "x" << actual.height << ", golden " << golden.width << "x"
            << golden.height;
    } else {
        const Difference d = difference(actual, golden);
        const fs::path diff_path = out / (stem + ".diff.png");
        write_png(diff_path, diff_picture(actual, golden));
        msg << "\n  diff   " << diff_path.string() << "\n  " << d.pixels << " pixels differ, within x " << d.x0 << ".."
            << d.x1 << ", y " << d.y0 << ".." << d.y1;
    }
    return msg.str();
}

void expect_golden(GoldenBoard &board, const std::string &where, const std::string &name,
                   const std::vector<Probe> &probes)
{
    const fs::path path = golden_dir / name;
    if (!fs::exists(path)) {
        ADD_FAILURE() << where << ": no golden " << name << " (make goldens writes it)";
        return;
    }
    if (const auto msg = mismatch(board, where, name, read_png(path), probes, out_dir))
        ADD_FAILURE() << *msg;
}

// The goldens written in this run, so two shots of one name must agree.
std::map<std::string, Picture> &written()
{
    static std::map<std::string, Picture> pictures;
    return pictures;
}

// A still picture that satisfies the probes; without probes, two in a row
// that are the same (the screen has settled).
void write_golden(GoldenBoard &board, const std::string &where, const std::string &name,
                  const std::vector<Probe> &probes)
{
#ifndef GOLDEN_HAVE_PNG
    ADD_FAILURE() << where << ": goldens are written by a build with libpng, like the screenshots";
    return;
#endif
    std::optional<Picture> before;
    Picture pic;
    const bool settled = watch(board, probes, [&](Picture next) {
        pic = std::move(next);
        if (!probes.empty() || (before && *before == pic))
            return true;
        before = pic;
        return false;
    });
    if (!settled) {
        ADD_FAILURE() << where << ": the screen never held still for " << name;
        return;
    }
    const auto [it, fresh] = written().emplace(name, pic);
    if (!fresh) {
        if (!(it->second == pic))
            ADD_FAILURE() << where << ": " << name << " differs from the picture of the same name shot before";
        return;
    }
    const fs::path tmp = golden_dir / (name + ".tmp");
    write_png(tmp, pic);
    fs::rename(tmp, golden_dir / name);
}

void run_scenario(GoldenBoard &board, const ScenarioFile &s, const fs::path &dir)
{
    lay_out(s, board, dir);
    // Waits end as soon as their condition holds; the limit only bounds a
    // failing one, generously for a loaded machine and emulated programs.
    if (const auto seen = board.execute("timeout 15000"))
        FAIL() << *seen;
    board.start(s.setup.program, dir);
    // The expect-pixel lines right above a shot are checked in its picture
    // only, so a wrong colour there shows as that golden's diff.
    std::vector<bool> probe(s.body.size(), false);
    for (size_t i = s.body.size(), above_shot = 0; i-- > 0;) {
        const auto words = words_of(s.body[i].text);
        if (words.empty())
            continue;
        above_shot = words[0] == "shot" || (above_shot && words[0] == "expect-pixel");
        probe[i] = above_shot && words[0] == "expect-pixel";
    }
    std::vector<Probe> probes;
    for (size_t i = 0; i < s.body.size(); ++i) {
        const Line &l = s.body[i];
        const auto words = words_of(l.text);
        if (words.empty())
            continue;
        const std::string where = s.name + ".scn:" + std::to_string(l.number);
        if (words[0] == "shot") {
            if (updating())
                write_golden(board, where, words.at(1), probes);
            else
                expect_golden(board, where, words.at(1), probes);
            probes.clear();
            continue;
        }
        if (probe[i]) {
            if (words.size() != 4)
                FAIL() << where << ": expect-pixel X Y 0xRRGGBB";
            probes.push_back({std::stoi(words[1]), std::stoi(words[2]),
                              static_cast<uint32_t>(std::stoul(words[3], nullptr, 16)) & 0xFFFFFF});
            continue;
        }
        if (const auto seen = board.execute(l.text))
            FAIL() << where << ": " << l.text << "\n  " << *seen;
    }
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
// simulator's only) on a board whose screen is one fixed picture.
#ifndef GOLDEN_VM_PROGRAMS
class FixedScreen : public GoldenBoard {
public:
    explicit FixedScreen(Picture picture) : picture_(std::move(picture)) { }
    void start(const std::string &, const fs::path &) override { }
    void put_game(const fs::path &) override { }
    std::optional<std::string> execute(const std::string &) override { return std::nullopt; }
    std::optional<Picture> still_picture(const std::vector<Probe> &probes) override
    {
        if (!std::all_of(probes.begin(), probes.end(), [&](const Probe &p) { return holds(picture_, p); }))
            return std::nullopt;
        return picture_;
    }
    std::chrono::milliseconds limit() const override { return std::chrono::milliseconds(0); }

private:
    Picture picture_;
};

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
        FixedScreen board(c.actual);
        const auto report = mismatch(board, "tiny.scn:7", "tiny.png", golden, {}, out);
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
          "a scenario in `tests/golden/scenarios/`, a script of the simulator's scenario\n"
          "language (`docs/simulator.md`) run on the simulated board with the stock\n"
          "pictures of `assets/`. Its `#>` lines, comments to `boardsim`, name the program\n"
          "and lay out the working folder (`remove` a stock picture, `file` a code file).\n"
          "A picture is taken at each `shot` with the program stopped, once the\n"
          "`expect-pixel` lines right above the `shot` hold in it. On a mismatch the test\n"
          "prints the number of differing pixels and their bounding box, and writes the\n"
          "actual picture and a diff (changed pixels in magenta over a dimmed copy) under\n"
          "`tests/golden/golden-out/` of the build. `make goldens` rewrites the pictures\n"
          "and this page on purpose; review the change with `git diff` like code.\n\n"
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
        md << (s.about.size() > 1 ? "\n" : "") << "Scenario `tests/golden/scenarios/" << name << ".scn`, set-up:\n\n";
        md << "    #> program " << s.setup.program << "\n";
        for (const boardsim::SetupLine &l : s.setup.layout)
            md << "    " << l.text << "\n";
        for (const Shot &shot : shots_of(s)) {
            const bool again = !shown.insert(shot.golden).second;
            md << "\n### " << shot.golden << (again ? " (again)" : "") << "\n\n";
            if (!again)
                md << "![" << shot.golden << "](../tests/golden/" << shot.golden << ")\n\n";
            for (const std::string &n : shot.notes)
                md << n << "\n";
            md << (shot.notes.empty() ? "" : "\n");
            for (const std::string &c : shot.commands)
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

// No golden without a shot, no scenario file left out of the list.
TEST(Gallery, EveryGoldenHasItsShot)
{
    std::set<std::string> shot;
    for (const std::string &name : scenario_names)
        for (const Shot &s : shots_of(read_scenario(name)))
            shot.insert(s.golden);
    for (const auto &entry : fs::directory_iterator(golden_dir)) {
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() != ".png" || shot.count(file))
            continue;
        if (updating())
            fs::remove(entry.path());
        else
            ADD_FAILURE() << file << " is shot by no scenario";
    }
    for (const auto &entry : fs::directory_iterator(golden_dir / "scenarios")) {
        const std::string stem = entry.path().stem().string();
        EXPECT_NE(std::find(scenario_names.begin(), scenario_names.end(), stem), scenario_names.end())
            << entry.path().filename().string() << " is not in the list of scenarios";
    }
}

}  // namespace
