// The window's pixels: the board's screen copied from the framebuffer file,
// and the side panel drawn with rectangles, discs and a 5x7 font.
#include "window/panel.h"

#include "interposer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <optional>

namespace boardsim {
namespace {

// Builds the window picture in one Canvas whose left screen_w columns hold the board's screen and
// whose right kPanelWidth columns hold the panel. copy_screen refills the left part from files
// under the root, and draw_panel repaints the right part from a PanelState, so neither depends on
// the other having run. The panel's shapes and letters end in Canvas::fill, which clips them;
// copy_screen writes rows directly and bounds its own sizes. key_map does the reading of the code
// files, so draw_panel itself opens no file and can run at every redraw.
constexpr uint32_t kPanelBg = 0x202024, kText = 0xE0E0E0, kDim = 0x808088, kBoardKey = 0x60C0FF;
constexpr uint32_t kBuzzOn = 0xFF3030, kBuzzOff = 0x303030, kRec = 0xFF2020;
// Discs are 25 pixels across, so a step of 34 leaves 9 blank columns between them, and five span 4
// * 34 + 25 = 161 of the column's 168.
constexpr int kLedRadius = 12, kLedStep = 34, kLedTop = 36;
constexpr int kColumn = kPanelWidth - 2 * kMargin;  // the text's width
// Text rows are 7 font pixels high: 14 at size 2, 7 at size 1.
constexpr int kTxHeading = 168, kTxFirst = 188, kTxStep = 18;
// The digits start at 90 because a named row ends before it: ten characters take 60 pixels and a
// two-letter board key 11 more.
constexpr int kKeyFirst = 20, kKeyStep = 10, kKeyDigits = 90;  // size 1, two columns
constexpr int kGap = 8;

// The tests run left to right, so an empty name stops at its terminator and name[1] is not read.
constexpr bool digit_key(const char *name)
{
    return name[0] >= '0' && name[0] <= '9' && name[1] == '\0';
}

// The key map's rows: the named keys on the left, the digits on the right.
constexpr int key_rows()
{
    int digits = 0;
    for (const RemoteKey &k : kRemoteKeys)
        digits += digit_key(k.name);
    // The longer column sets the height: 17 keys with 10 digits leave 7 named ones, which gives 10
    // rows.
    return std::max(digits, static_cast<int>(std::size(kRemoteKeys)) - digits);
}

// A character cell is 6 font pixels wide, 5 of glyph and 1 blank, and the last blank is not
// counted. Fourteen characters at size 2 take 14 * 12 - 2 = 166 pixels.
int text_width(const std::string &text, int size)
{
    return text.empty() ? 0 : static_cast<int>(text.size()) * 6 * size - size;
}

std::string hex(uint8_t b)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// Rows of 5 bits, the leftmost column in bit 4.
struct Glyph {
    char c;
    std::array<uint8_t, 7> rows;
};

constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x11, 0x1F, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
};

const Glyph *glyph(char c)
{
    if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    auto it = std::find_if(std::begin(kFont), std::end(kFont), [c](const Glyph &g) { return g.c == c; });
    // Null is an expected result, for a space among others; draw_text then leaves the cell blank.
    return it == std::end(kFont) ? nullptr : it;
}

void disc(Canvas &c, int cx, int cy, int r, uint32_t rgb)
{
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (dx * dx + dy * dy <= r * r)
                c.fill(cx + dx, cy + dy, 1, 1, rgb);
}

// The code a program's code file holds, read as the programs read it: only
// a regular file (a FIFO in its place would hold the window up in open),
// three hexadecimal bytes.
std::optional<IrCode> learned_code(const std::string &path)
{
    // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can reject
    // it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st { };
    char text[64] = {};
    // The type is checked on the open descriptor, so the file tested is the one read. An empty
    // file reads 0 bytes and counts as no code; reading one byte less than the buffer keeps the
    // text terminated.
    const bool read_it = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, text, sizeof text - 1) > 0;
    ::close(fd);
    unsigned v[3] = {};
    // Each field takes at most two characters and the blanks are optional, so "00 FF 18" and
    // "00FF18" both give 0, 255, 24.
    if (!read_it || std::sscanf(text, "%2X %2X %2X", &v[0], &v[1], &v[2]) != 3)
        return std::nullopt;
    return IrCode{static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2])};
}

// Whitespace-separated numbers of a small file of the root; false when short.
template <size_t N>
bool read_numbers(const std::string &path, long (&out)[N])
{
    std::ifstream in(path);
    // Stops at the first number that fails, so on false the earlier elements may already be
    // overwritten.
    return std::all_of(std::begin(out), std::end(out), [&](long &v) { return static_cast<bool>(in >> v); });
}

}  // namespace

void Canvas::fill(int x, int y, int w, int hgt, uint32_t rgb)
{
    // Clips to the whole canvas, not to the panel: x = -3 with w = 10 paints columns 0 to 6. A
    // rectangle wholly outside gives a negative width, which becomes 0 below.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, width()), y1 = std::min(y + hgt, h);
    for (int yy = y0; yy < y1; ++yy)
        std::fill_n(&pixels[static_cast<size_t>(yy) * static_cast<size_t>(width()) + static_cast<size_t>(x0)],
                    std::max(x1 - x0, 0), rgb);
}

Canvas make_canvas(int screen_w, int screen_h)
{
    Canvas c;
    // Must be set before width() is used for the allocation.
    c.screen_w = screen_w;
    c.h = screen_h;
    c.pixels.assign(static_cast<size_t>(c.width()) * static_cast<size_t>(screen_h), 0);
    return c;
}

PanelLayout panel_layout(int h)
{
    PanelLayout l{};
    // Worked upwards from the bottom edge, leaving the transmit list what remains. For h = 480:
    // rec_top 453, keys_bottom 445, keys_top 445 - 117 = 328, room 118, so 7 frames ending at 310.
    l.rec_top = h - 27;
    l.keys_bottom = l.rec_top - kGap;
    l.keys_top = l.keys_bottom - (kKeyFirst + (key_rows() - 1) * kKeyStep + 7);
    l.tx_top = kTxHeading;
    // As many frames as end before the key map.
    const int room = l.keys_top - kGap - kTxFirst - 14;
    // The negative case needs its own test because division truncates towards zero: -5 / 18 + 1
    // would still give one line.
    l.tx_lines = room < 0 ? 0 : static_cast<size_t>(room / kTxStep + 1);
    l.tx_bottom = l.tx_lines == 0 ? kTxHeading + 14 : kTxFirst + static_cast<int>(l.tx_lines - 1) * kTxStep + 14;
    return l;
}

std::vector<KeyMapLine> key_map(const std::string &workdir)
{
    const std::string dir = workdir.empty() ? "." : workdir;
    std::optional<IrCode> learned[std::size(kBoardKeys)];
    for (size_t k = 0; k < std::size(kBoardKeys); ++k)
        learned[k] = learned_code(dir + "/ir_recv_" + std::to_string(k) + ".txt");
    std::vector<KeyMapLine> lines;
    for (const RemoteKey &r : kRemoteKeys) {
        // An empty optional equals no code, so absent or unreadable files do not match. The index
        // found also selects the name in kBoardKeys, so both arrays must keep the same order.
        const auto k = std::find(std::begin(learned), std::end(learned), r.code);
        lines.push_back({r.name, r.code, k == std::end(learned) ? "" : kBoardKeys[k - std::begin(learned)]});
    }
    return lines;
}

void copy_screen(const std::string &root, Canvas &c)
{
    c.fill(0, 0, c.screen_w, c.h, 0);
    long geom[4] = {}, pan[2] = {};
    if (!read_numbers(root + BOARDSIM_FB_GEOM, geom) || geom[0] <= 0 || geom[1] <= 0 || geom[2] <= 0)
        return;
    if (!read_numbers(root + BOARDSIM_FB_PAN, pan))
        pan[0] = pan[1] = 0;
    const int fd = ::open((root + "/dev/fb0").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    const long cols = std::min<long>(geom[0], c.screen_w), rows = std::min<long>(geom[1], c.h);
    std::vector<uint32_t> row(static_cast<size_t>(cols));
    for (long y = 0; y < rows; ++y) {
        const off_t at = static_cast<off_t>((pan[1] + y) * geom[2] + pan[0] * 4);
        const ssize_t n = pread(fd, row.data(), row.size() * 4, at);
        if (n <= 0)
            break;
        std::copy_n(row.begin(), n / 4, &c.pixels[static_cast<size_t>(y) * static_cast<size_t>(c.width())]);
    }
    ::close(fd);
}

void draw_text(Canvas &c, int x, int y, const std::string &text, uint32_t rgb, int size)
{
    for (char ch : text) {
        if (const Glyph *g = glyph(ch))
            for (int r = 0; r < 7; ++r)
                for (int col = 0; col < 5; ++col)
                    if (g->rows[static_cast<size_t>(r)] & (0x10 >> col))
                        c.fill(x + col * size, y + r * size, size, size, rgb);
        // Advances for missing characters too, so columns stay aligned.
        x += 6 * size;
    }
}

void led_centre(const Canvas &c, int n, int &x, int &y)
{
    // LEDs count from 1: with screen_w 800, LED 3 is centred at 800 + 8 + 12 + 68 = 888.
    x = c.screen_w + kMargin + kLedRadius + (n - 1) * kLedStep;
    y = kLedTop + kLedRadius;
}

void draw_panel(Canvas &c, const PanelState &s)
{
    const int left = c.screen_w + kMargin;
    c.fill(c.screen_w, 0, kPanelWidth, c.h, kPanelBg);
    draw_text(c, left, 12, "LEDS", kDim, 2);
    for (int n = 1; n <= 5; ++n) {
        int x, y;
        led_centre(c, n, x, y);
        disc(c, x, y, kLedRadius, s.leds[n - 1] ? kLedOn : kLedOff);
        // A digit at size 2 is 10 pixels wide, so starting 5 left of the centre puts it under its
        // disc.
        draw_text(c, x - 5, y + kLedRadius + 6, std::to_string(n), kText, 2);
    }
    draw_text(c, left, 104, "BUZZER", kDim, 2);
    c.fill(left, 124, kColumn, 28, s.buzzer ? kBuzzOn : kBuzzOff);
    draw_text(c, left + 8, 131, s.buzzer ? "ON" : "OFF", kText, 2);

    const PanelLayout l = panel_layout(c.h);
    // Counts all frames sent, including those the list has no room for.
    draw_text(c, left, l.tx_top, "IR TX " + std::to_string(s.frames.size()), kDim, 2);
    // Newest first, so the frame just sent is always at the top.
    const size_t shown = std::min(s.frames.size(), l.tx_lines);
    for (size_t i = 0; i < shown; ++i) {
        const TxFrame &f = s.frames[s.frames.size() - 1 - i];
        const std::string code = hex(f.code[0]) + " " + hex(f.code[1]) + " " + hex(f.code[2]);
        // The A1 F1 every frame starts with goes first when the line is too wide.
        const std::string line = text_width("A1 F1 " + code, 2) <= kColumn ? "A1 F1 " + code : code;
        draw_text(c, left, kTxFirst + static_cast<int>(i) * kTxStep, line, i == 0 ? kText : kDim, 2);
    }

    // Every key sends 00 FF and its byte; the board key it is learned as follows.
    draw_text(c, left, l.keys_top, "KEYS 00 FF XX", kDim, 2);
    // Next free row of each column, indexed by digit: 0 for named keys, 1 for digits.
    int row[2] = {};
    for (const KeyMapLine &k : s.keys) {
        const bool digit = digit_key(k.key.c_str());
        const int x = left + (digit ? kKeyDigits : 0), y = l.keys_top + kKeyFirst + row[digit]++ * kKeyStep;
        std::string text = k.key;
        // Padding to a fixed length lines up the code bytes; "Escape" fills the six characters
        // exactly, and a longer name would be cut.
        text.resize(digit ? 1 : 6, ' ');
        text += " " + hex(k.code[2]) + " ";
        draw_text(c, x, y, text, kText, 1);
        draw_text(c, x + 6 * static_cast<int>(text.size()), y, k.board, kBoardKey, 1);
    }
    // The mark's top, c.h - 27, repeats panel_layout's rec_top; change them together or it may run
    // into the key map.
    if (s.recording) {
        disc(c, left + 8, c.h - 20, 7, kRec);
        draw_text(c, left + 22, c.h - 27, "REC", kRec, 2);
    }
}

}  // namespace boardsim
