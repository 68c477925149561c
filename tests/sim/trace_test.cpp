// BOARDSIM_DEBUG tells what the interposer does, by category: each category
// named tells its own lines and no other's, and a value that names none
// tells them all.
#include <linux/input.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "interposer.h"
#include "model/sim_board.h"

using namespace boardsim;

namespace {

// Whether a line is a record of outputs.log, "SECONDS.NANOSECONDS WHAT VALUE
// tid TID", as the interposer tells it.
bool is_record(const std::string &line)
{
    std::istringstream in(line);
    std::string tag, stamp, what, tid_word, rest;
    long long value = 0, tid = 0;
    return in >> tag >> stamp >> what >> value >> tid_word >> tid && !(in >> rest) && tag == "boardsim:" &&
           stamp.find('.') == stamp.size() - 10 && tid_word == "tid";
}

// The category a line of the interposer's is of, as docs/simulator.md shows
// each; "" for a line of none.
std::string category_of(const std::string &line)
{
    if (line.find(" -> ") != std::string::npos)
        return "paths";
    if (line.find("batch held for") != std::string::npos)
        return "handoff";
    if (is_record(line))
        return "records";
    if (line.starts_with("boardsim: FBIO"))
        return "fb";
    return "";
}

const std::set<std::string> kAll = {"paths", "handoff", "records", "fb"};

}  // namespace

TEST(Tracing, EachCategoryTellsOnlyItsOwnLines)
{
    const struct {
        const char *value;
        std::set<std::string> told;
    } cases[] = {
        {"paths", {"paths"}},
        {"handoff", {"handoff"}},
        {"records", {"records"}},
        {"fb", {"fb"}},
        {"fb,paths", {"fb", "paths"}},
        {"records,nonsense", {"records"}},  // a word of no category is passed over
        {"1", kAll},
        {"yes", kAll},
        {"0", {}},
    };
    for (const auto &c : cases) {
        SimBoard board;
        // Laid down before the program starts, so its one read takes it.
        std::ofstream(board.root().host(BOARDSIM_TOUCH_HELD), std::ios::binary)
            << "ts_read\n"
            << std::string(sizeof(input_event), '\0');
        ASSERT_EQ(setenv("BOARDSIM_DEBUG", c.value, 1), 0);
        board.start({TRACE_PROBE});
        unsetenv("BOARDSIM_DEBUG");
        ASSERT_TRUE(board.wait_stderr("done")) << c.value << ": " << board.program().last_line(Stream::err);

        std::set<std::string> told;
        for (const auto &line : board.program().lines(Stream::err)) {
            if (!line.starts_with("boardsim: "))
                continue;
            const std::string category = category_of(line);
            EXPECT_NE(category, "") << c.value << ": " << line;
            told.insert(category);
        }
        EXPECT_EQ(told, c.told) << c.value;
    }
}
