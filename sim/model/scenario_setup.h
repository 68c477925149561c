// The set-up lines of a scenario file: "#> WORD ..." lines, comments to the
// scenario engine, that say which program runs, how its working folder is
// laid out before and what it must hold after. One grammar for every runner
// (the golden pictures, the scenarios on both boards):
//   #> include FILE               the set-up lines of FILE (beside this one)
//   #> program NAME               which program runs
//   #> stock                      the stock pictures (icon/, images/)
//   #> picture PATH W H 0xRRGGBB  a one-colour BMP in the working folder
//   #> file PATH TEXT             a text file (TEXT and a newline)
//   #> remove PATH                a file already there (a stock picture) removed
//   #> game                       the stand-in game at ./corridor3d
//   #> after PATH TEXT            afterwards PATH holds TEXT and a newline
//   #> after-missing PATH         afterwards there is no PATH
//   #> panel KIND [node N] [range]  the touch panel's kind, node and range
//   #> env NAME=VALUE             a variable in the program's environment
// Every PATH is relative and stays inside the working folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace boardsim {

struct SetupLine {
    std::string where;  // "FILE:LINE", for messages
    std::string text;  // the line as written
    std::string word;
    std::string path;  // the PATH or FILE argument, when the word takes one
    std::string rest;  // everything after it
};

struct ScenarioSetup {
    std::string program;
    std::vector<SetupLine> layout;  // picture, file, remove, game: in order
    std::vector<SetupLine> after;  // after, after-missing
    std::string panel;  // the panel line's words; empty: the board's panel
    std::vector<std::string> env;  // NAME=VALUE for the program, in order
};

// Every set-up word as it is written, "#> file PATH TEXT", in the order above.
std::vector<std::string> setup_usages();
// Whether a line of a scenario file is a set-up line.
bool is_setup_line(const std::string &line);
// One set-up line taken apart and checked against the grammar; throws
// std::runtime_error "WHERE: reason" for a word or path that does not fit.
SetupLine parse_setup_line(const std::string &line, const std::string &where);
// The set-up lines of file, those of the files it includes in their place;
// throws std::runtime_error naming the file and line of what does not fit.
ScenarioSetup read_setup(const std::filesystem::path &file);
// Adds one parsed line (not include) to setup.
void add_setup_line(ScenarioSetup &setup, SetupLine line);

// What the runner gives the layout: the stand-in game that "#> game" copies
// and the folder of stock pictures (its icon/ and images/) "#> stock" copies.
struct LayoutSources {
    std::filesystem::path game;
    std::filesystem::path stock;
};
// Lays the working folder out as the set-up says. Throws std::runtime_error
// on what cannot be done.
void lay_out(const ScenarioSetup &setup, const std::filesystem::path &dir, const LayoutSources &sources = {});
// The after checks that do not hold in dir, one line each.
std::vector<std::string> failed_after_checks(const ScenarioSetup &setup, const std::filesystem::path &dir);

}  // namespace boardsim
