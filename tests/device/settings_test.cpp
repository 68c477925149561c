// The settings' table against the deploy guide's, and the printing of text
// that comes from a device or a file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "printable.h"
#include "settings.h"

namespace {

// The guide's table names every setting with its default and its values,
// as the code has them (a setting added or changed on one side only shows).
TEST(Settings, DocsTableListsEverySetting)
{
    std::ifstream doc(DEPLOY_DOC);
    ASSERT_TRUE(doc) << DEPLOY_DOC;
    std::vector<std::string> documented;
    bool in_section = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.starts_with("## "))
            in_section = line == "## Settings";
        if (in_section && line.starts_with("| `"))
            documented.push_back(line);
    }
    std::vector<std::string> coded;
    for (const BoardSetting &s : board_setting_table())
        coded.push_back(std::string("| `") + s.name + "` | `" + s.fallback + "` | " + s.values + " | " + s.meaning +
                        " |");
    EXPECT_EQ(documented, coded);
}

TEST(Printable, ControlCharactersCannotSplitOrForgeALine)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"ADS7846 Touchscreen", "ADS7846 Touchscreen"},
        {"panel\n/dev/fb0: ok", "panel\\n/dev/fb0: ok"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("\x1b[2J\x7f\0z", 7), "\\x1B[2J\\x7F\\x00z"},
        {"ümlaut", "ümlaut"},  // bytes of UTF-8 stay as they are
    };
    for (const auto &c : cases)
        EXPECT_EQ(printable(c.in), c.out) << c.out;
}

}  // namespace
