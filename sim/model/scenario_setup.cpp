// The set-up lines of scenario files: parsing, the working folder's layout
// and the checks afterwards.
#include "model/scenario_setup.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "model/bmp_file.h"
#include "model/touch.h"
#include "model/whole_file.h"

namespace boardsim {
namespace fs = std::filesystem;
namespace {

// Each word as it is written (docs/simulator.md's table is checked against
// these) and whether a path follows it.
struct Word {
    const char *name;
    const char *usage;
    bool takes_path;
};
// A word with no path here, such as panel or env, keeps everything after it in rest.
// setup_usages() hands the usages out in this order.
constexpr std::array<Word, 11> kWords = {{
    {"include", "#> include FILE", true},
    {"program", "#> program NAME", true},
    {"stock", "#> stock", false},
    {"picture", "#> picture PATH W H 0xRRGGBB", true},
    {"file", "#> file PATH TEXT", true},
    {"remove", "#> remove PATH", true},
    {"game", "#> game", false},
    {"after", "#> after PATH TEXT", true},
    {"after-missing", "#> after-missing PATH", true},
    {"panel", "#> panel KIND [node N] [range]", false},
    {"env", "#> env NAME=VALUE", false},
}};

// Walks the file line by line and recurses at each include, so included lines land in setup
// exactly where the include stands. That order matters to lay_out().
void read_into(const fs::path &file, ScenarioSetup &setup, int depth)
{
    std::ifstream in(file);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    // The first file is depth 0, so a chain of five files is read and a sixth is refused. This
    // also ends a file that includes itself.
    if (depth > 4)
        throw std::runtime_error(file.string() + ": includes nested too deep");
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        // Counted before the filter, so the number in a message matches the script even when
        // scenario commands stand between set-up lines.
        ++number;
        if (!is_setup_line(text))
            continue;
        SetupLine line = parse_setup_line(text, file.filename().string() + ":" + std::to_string(number));
        // The path is taken from the folder of the including file, not from the process's current
        // folder.
        if (line.word == "include")
            read_into(file.parent_path() / line.path, setup, depth + 1);
        else
            add_setup_line(setup, std::move(line));
    }
}

}  // namespace

std::vector<std::string> setup_usages()
{
    std::vector<std::string> out;
    std::transform(kWords.begin(), kWords.end(), std::back_inserter(out), [](const Word &w) { return w.usage; });
    return out;
}

bool is_setup_line(const std::string &line)
{
    // The blank is part of the mark: "#>file" stays an ordinary comment. It also guarantees the
    // three characters that parse_setup_line() cuts off.
    return line.starts_with("#> ");
}

SetupLine parse_setup_line(const std::string &text, const std::string &where)
{
    SetupLine line{where, text, {}, {}, {}};
    std::istringstream in(text.substr(3));
    in >> line.word;
    // The whole word must match, so "after-missing" is never taken for "after".
    const auto word = std::find_if(kWords.begin(), kWords.end(), [&](const Word &w) { return line.word == w.name; });
    if (word == kWords.end())
        throw std::runtime_error(where + ": unknown set-up word \"" + line.word + "\"");
    if (word->takes_path) {
        in >> line.path;
        // Set-up writes and checks only inside the working folder.
        const fs::path p(line.path);
        // A missing argument leaves path empty and is refused here too. The test goes by path
        // component: "a/../b" is refused, while a file called "a..b" passes.
        if (line.path.empty() || p.is_absolute() ||
            std::any_of(p.begin(), p.end(), [](const fs::path &part) { return part == ".."; }))
            throw std::runtime_error(where + ": " + line.word + " needs a path inside the working folder");
    }
    // Only the blanks before the text are dropped; "#> file a.txt  two  words" gives rest "two
    // words". With nothing after the path, rest stays empty.
    std::getline(in >> std::ws, line.rest);
    return line;
}

void add_setup_line(ScenarioSetup &setup, SetupLine line)
{
    // A later program or panel line replaces an earlier one, while env, after and layout lines add
    // up in the order written.
    if (line.word == "program") {
        setup.program = line.path;
    } else if (line.word == "panel") {
        try {
            // Called only for its exception, so a bad panel line is reported with its file and
            // line. What is stored below is the text itself.
            parse_panel(line.rest);
        } catch (const std::invalid_argument &e) {
            throw std::runtime_error(line.where + ": " + e.what());
        }
        setup.panel = line.rest;
    } else if (line.word == "env") {
        const size_t eq = line.rest.find('=');
        // A name is required but a value is not: "A=" passes with eq at 1, "=x" fails with eq at
        // 0. A space anywhere in the line is refused.
        if (eq == 0 || eq == std::string::npos || line.rest.find(' ') != std::string::npos)
            throw std::runtime_error(line.where + ": env NAME=VALUE");
        setup.env.push_back(line.rest);
    } else if (line.word == "after" || line.word == "after-missing")
        setup.after.push_back(std::move(line));
    else
        setup.layout.push_back(std::move(line));
}

ScenarioSetup read_setup(const fs::path &file)
{
    ScenarioSetup setup;
    read_into(file, setup, 0);
    return setup;
}

void lay_out(const ScenarioSetup &setup, const fs::path &dir, const LayoutSources &sources)
{
    // Lines run in script order and build on each other: a remove of a stock picture has to come
    // after the stock line that copies it.
    for (const SetupLine &l : setup.layout) {
        const fs::path at = dir / l.path;
        if (l.word == "stock") {
            if (sources.stock.empty())
                throw std::runtime_error(l.where + ": this runner has no stock pictures to copy");
            // Files of the same name are replaced, so a picture line meant to override a stock
            // picture must follow the stock line.
            for (const char *folder : {"icon", "images"})
                fs::copy(sources.stock / folder, dir / folder,
                         fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        } else if (l.word == "picture") {
            int width = 0, height = 0;
            std::string colour;
            std::istringstream(l.rest) >> width >> height >> colour;
            // A number that cannot be read leaves 0 and a missing colour leaves an empty string,
            // so short or garbled lines end here.
            if (width <= 0 || height <= 0 || colour.empty())
                throw std::runtime_error(l.where + ": picture PATH W H 0xRRGGBB");
            // Base 16 accepts the 0x prefix, so "0xFF8000" and "FF8000" give the same colour.
            write_bmp(at, width, height, static_cast<uint32_t>(std::stoul(colour, nullptr, 16)));
        } else if (l.word == "file") {
            fs::create_directories(at.parent_path());
            // The stream is a temporary that closes at the end of this statement, so the text is
            // written out before the check that follows.
            std::ofstream(at, std::ios::binary | std::ios::trunc) << l.rest << "\n";
            if (!fs::is_regular_file(at))
                throw std::runtime_error(l.where + ": cannot write " + l.path);
        } else if (l.word == "remove") {
            // remove() returns false when nothing was there, which counts as an error: the line
            // promises a file to take away.
            if (!fs::remove(at))
                throw std::runtime_error(l.where + ": no file " + l.path + " to remove");
        } else if (l.word == "game") {
            if (sources.game.empty())
                throw std::runtime_error(l.where + ": this runner has no game to copy");
            fs::copy_file(sources.game, dir / "corridor3d", fs::copy_options::overwrite_existing);
        }
    }
}

std::vector<std::string> failed_after_checks(const ScenarioSetup &setup, const fs::path &dir)
{
    // Failures are collected rather than thrown, so one run reports every check that did not hold;
    // an empty result means all held.
    std::vector<std::string> failed;
    for (const SetupLine &l : setup.after) {
        const fs::path p = dir / l.path;
        if (l.word == "after-missing") {
            // symlink_status looks at the link itself, so a link whose target is gone still counts
            // as being there.
            if (fs::exists(fs::symlink_status(p)))
                failed.push_back(l.path + " should not be there");
            continue;
        }
        const std::string want = l.rest + "\n";
        // A missing path or a folder reads as empty text. As want ends in a newline, it can never
        // match by accident, even for an after line with no TEXT.
        const std::string have = fs::is_regular_file(p) ? read_whole(p) : std::string();
        if (!fs::is_regular_file(p) || have != want)
            failed.push_back(l.path + " holds \"" + have + "\", not \"" + want + "\"");
    }
    return failed;
}

}  // namespace boardsim
