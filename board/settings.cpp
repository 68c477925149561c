// The settings' table, and the one reading of the environment behind it. A
// value the setting does not take falls back to the default with one line,
// so a typing error in a unit file shows in its journal and the board still
// starts as it would without it.
#include "settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "printable.h"

namespace {

// A setting takes one of its choices, or (with none) an absolute path.
struct Row {
    BoardSetting setting;
    std::vector<std::string_view> choices;
};

const std::vector<Row> &rows()
{
    static const std::vector<Row> table = {
        {{"TOUCHDESK_DISPLAY", "found", "an absolute path",
          "the display's device: a DRM card under /dev/dri/, else a framebuffer; without it /dev/fb0, or "
          "/dev/dri/card0 on a board that has no /dev/fb0"},
         {}},
        {{"TOUCHDESK_ROTATE", "0", "0, 90, 180 or 270",
          "how far the screen is turned clockwise on the panel, in degrees"},
         {"0", "90", "180", "270"}},
        {{"TOUCHDESK_TOUCH", "found", "an absolute path",
          "the touch panel's device; without it /dev/input/event0 when it is a panel, else the first that says it is "
          "one"},
         {}},
        {{"TOUCHDESK_CALIBFILE", "none", "an absolute path",
          "a pointercal file (tslib's seven numbers) that maps the panel onto the screen; wins over TSLIB_CALIBFILE"},
         {}},
        {{"TSLIB_CALIBFILE", "none", "an absolute path",
          "tslib's name for the same file, read when TOUCHDESK_CALIBFILE is not set"},
         {}},
        {{"TOUCHDESK_TOUCH_SWAP_XY", "0", "0 or 1",
          "1: the panel's X axis runs along the screen's height, and Y along its width"},
         {"0", "1"}},
        {{"TOUCHDESK_TOUCH_INVERT_X", "0", "0 or 1", "1: the panel's X axis runs from the screen's right edge"},
         {"0", "1"}},
        {{"TOUCHDESK_TOUCH_INVERT_Y", "0", "0 or 1", "1: the panel's Y axis runs from the screen's bottom edge"},
         {"0", "1"}},
    };
    return table;
}

const Row *find_row(const char *name)
{
    const auto &table = rows();
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const Row &r) { return std::strcmp(r.setting.name, name) == 0; });
    return it == table.end() ? nullptr : &*it;
}

bool takes(const Row &row, std::string_view value)
{
    if (row.choices.empty())
        return value.size() > 1 && value[0] == '/';
    return std::find(row.choices.begin(), row.choices.end(), value) != row.choices.end();
}

struct Value {
    std::string text;
    bool given = false;
};

// Read once a setting: the environment does not change under a running
// program, and the line about a refused value is said once.
const Value &value_of(const Row &row)
{
    static std::map<std::string, Value> read;
    const auto found = read.find(row.setting.name);
    if (found != read.end())
        return found->second;
    Value v{row.setting.fallback, false};
    if (const char *env = std::getenv(row.setting.name); env != nullptr) {
        if (takes(row, env)) {
            v = {env, true};
        } else {
            std::fprintf(stderr, "%s=%s: takes %s; %s is used\n", row.setting.name, printable(env).c_str(),
                         row.setting.values, row.setting.fallback);
        }
    }
    return read.emplace(row.setting.name, v).first->second;
}

}  // namespace

const std::vector<BoardSetting> &board_setting_table()
{
    static const std::vector<BoardSetting> table = [] {
        std::vector<BoardSetting> out;
        for (const Row &r : rows())
            out.push_back(r.setting);
        return out;
    }();
    return table;
}

std::string board_setting(const char *name)
{
    const Row *row = find_row(name);
    return row ? value_of(*row).text : std::string();
}

bool board_setting_given(const char *name)
{
    const Row *row = find_row(name);
    return row && value_of(*row).given;
}

int board_rotation()
{
    return std::atoi(board_setting("TOUCHDESK_ROTATE").c_str());
}

std::string board_display()
{
    return board_setting_given("TOUCHDESK_DISPLAY") ? board_setting("TOUCHDESK_DISPLAY") : std::string();
}

bool board_display_is_card(const std::string &path)
{
    return path.starts_with("/dev/dri/");
}
