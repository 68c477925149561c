// The fuzzing entries: each feeds one byte string to the product code the way
// the board would (a file image, a code file on disk, records on the touch
// device, bytes on the IR line) and checks the results against what the
// input allows, so a fuzzer finds wrong answers as well as memory faults.
#include "entries.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "device.h"
#include "fb_peek.h"
#include "model/sim_root.h"

// ir_code.h names its keys KEY_UP .. KEY_OK, as <linux/input.h> does; only
// the table-level interface is needed here, so the IR faces come in unnamed.
#undef KEY_UP
#undef KEY_DN
#undef KEY_LT
#undef KEY_RT
#undef KEY_OK
#include "ir_app.h"
#include "ir_link.h"
#include "ir_store.h"

namespace {

namespace fs = std::filesystem;

std::string describe(const char *what, long a, long b)
{
    std::ostringstream s;
    s << what << " (" << a << ", " << b << ")";
    return s.str();
}

// ---- BMP --------------------------------------------------------------------

// A framebuffer held in a heap buffer of exactly the mapped length, with a
// canary in every line's padding, so a draw past the visible rectangle shows
// up as a changed canary (or, past the buffer, as an ASan report).
struct FakeScreen {
    int w, h, line_words;
    std::vector<uint32_t> mem;
    static constexpr uint32_t canary = 0x5A5A5A5Au;

    FakeScreen(int width, int height, int line) : w(width), h(height), line_words(line)
    {
        mem.assign(size_t(line_words) * size_t(h), canary);
        fb_use_memory(mem.data(), mem.size() * 4, w, h, line_words * 4);
    }
    ~FakeScreen() { fb_use_memory(nullptr, 0, 0, 0, 0); }
    FakeScreen(const FakeScreen &) = delete;
    FakeScreen &operator=(const FakeScreen &) = delete;

    bool padding_intact() const
    {
        for (int r = 0; r < h; ++r)
            for (int c = w; c < line_words; ++c)
                if (mem[size_t(r) * size_t(line_words) + size_t(c)] != canary)
                    return false;
        return true;
    }
};

std::string draw_everywhere(const uint32_t *pixels, int w, int h)
{
    // One screen whose lines are exactly a 40-pixel picture wide (the block
    // copy path), one with padding after the visible columns.
    for (auto [sw, sh, line] : {std::array{40, 30, 40}, std::array{33, 20, 36}}) {
        FakeScreen screen(sw, sh, line);
        const std::array<std::array<int, 2>, 6> spots{{{0, 0},
                                                       {-w / 2, -h / 2},
                                                       {sw - 1, sh - 1},
                                                       {-w + 1, sh / 2},
                                                       {sw / 3, -h + 1},
                                                       {INT32_MIN / 2, INT32_MAX / 2}}};
        for (auto [x, y] : spots)
            show_bmp(pixels, w, h, x, y);
        bmp_display(pixels, w, h);
        if (!screen.padding_intact())
            return describe("drawing wrote into a line's padding, picture", w, h);
    }
    return {};
}

// ---- touch ------------------------------------------------------------------

// The panel of a simulated board, opened by ts_open through the interposer,
// and the test's writing end of its queue. Made on first use, kept.
struct Panel {
    boardsim::SimRoot root;
    int writer = -1;

    Panel()
    {
        root.export_env();
        if (ts_open() != 0)
            std::abort();
        writer = open(root.host("/dev/input/event0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0)
            std::abort();
    }
    ~Panel()
    {
        ts_close();
        close(writer);
    }

    size_t pending() const
    {
        int n = 0;
        ioctl(writer, FIONREAD, &n);
        return size_t(n);
    }
    void put(const void *bytes, size_t n) const
    {
        if (write(writer, bytes, n) != ssize_t(n))
            std::abort();
    }
    void put_event(uint16_t type, uint16_t code, int32_t value) const
    {
        input_event ev{};
        ev.type = type;
        ev.code = code;
        ev.value = value;
        put(&ev, sizeof ev);
    }
    // A lift at raw (0, 0) read by each reader puts both back to their start
    // state, so every input begins the same way whatever came before.
    void reset() const
    {
        for (int reader = 0; reader < 2; ++reader) {
            put_event(EV_ABS, ABS_X, 0);
            put_event(EV_ABS, ABS_Y, 0);
            put_event(EV_KEY, BTN_TOUCH, 0);
            if (reader == 0) {
                int x, y, p;
                while (ts_read(&x, &y, &p) == 1) { }
            } else {
                while (pending() > 0)
                    get_touch_dir();
            }
        }
    }
};

Panel &panel()
{
    static Panel p;
    return p;
}

// The queue holds 64 KiB; inputs are cut well below so a write never blocks.
constexpr size_t touch_max = 32 * 1024;

// ---- infrared ---------------------------------------------------------------

// A non-blocking pipe stands in for the serial port: the framing depends only
// on what each read returns, and a pipe returns it at once, so every run of
// an input is the same.
struct IrLine {
    int reader = -1, writer = -1;
    IrLine()
    {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            std::abort();
        reader = fds[0];
        writer = fds[1];
    }
    ~IrLine()
    {
        close(reader);
        close(writer);
    }
    size_t pending() const
    {
        int n = 0;
        ioctl(reader, FIONREAD, &n);
        return size_t(n);
    }
};

IrLine &ir_line()
{
    static IrLine line;
    return line;
}

// Receive codes set up for matching: slot 3 repeats slot 0 so it must never
// win, and slot 1 is all zeros, the commonest code in random bytes.
constexpr std::array<IrCode, IR_KEY_COUNT> recv_codes{
    {{{0x01, 0x02, 0x03}}, {{0x00, 0x00, 0x00}}, {{0xAA, 0xBB, 0xCC}}, {{0x01, 0x02, 0x03}}, {{0xFF, 0xFF, 0xFF}}}};

// The first slot of recv_codes learned in mask (bit k: slot k) holding code, or -1.
int expected_match(const IrCode &code, unsigned mask)
{
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        if ((mask >> k & 1) && recv_codes[size_t(k)] == code)
            return k;
    return -1;
}

// Makes the receive table hold recv_codes with the slots of mask learned, the
// way the program comes by them: from code files at start-up. The files go
// again once loaded, so the working directory stays empty. Only a table that
// differs is reloaded (the code file entry saves into it too).
void learn_recv_slots(unsigned mask)
{
    const auto holds = [mask](int k) {
        const bool learned = mask >> k & 1;
        return ir_slot_learned(k, 1) == int(learned) && (!learned || ir_slot_code(k, 1) == recv_codes[size_t(k)]);
    };
    bool same = true;
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        same = same && holds(k);
    if (same)
        return;
    char names[IR_KEY_COUNT][32];
    for (int k = 0; k < IR_KEY_COUNT; ++k) {
        code_file_name(names[k], k, 1);
        if (mask >> k & 1) {
            const auto &b = recv_codes[size_t(k)].bytes;
            std::FILE *f = std::fopen(names[k], "w");
            if (!f || std::fprintf(f, "%02X %02X %02X\n", b[0], b[1], b[2]) != 9 || std::fclose(f) != 0)
                std::abort();
        }
    }
    ir_store_init();
    for (const auto &name : names)
        std::remove(name);
}

std::string read_all(const char *name)
{
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::string fuzz_bmp(const uint8_t *data, size_t size)
{
    int w = -7, h = -7, bpp = -7;
    const char *why = nullptr;
    std::unique_ptr<uint32_t, decltype(&std::free)> pixels(bmp_decode(data, size, &w, &h, &bpp, &why), &std::free);
    if (!pixels) {
        if (w != -7 || h != -7 || bpp != -7)
            return "a refused file changed the outputs";
        if (!why)
            return "a refused file came without a reason";
        return {};
    }
    if (w < 0 || h < 0 || (bpp != 24 && bpp != 32))
        return describe("decoded size out of range", w, h);
    // Touch every word: a short allocation is an ASan report here.
    const size_t words = size_t(w) * size_t(h);
    const bool opaque = std::all_of(pixels.get(), pixels.get() + words, [](uint32_t p) { return p >> 24 == 0xFF; });
    if (bpp == 24 && !opaque)
        return "a 24-bit picture with a pixel that is not opaque";
    return draw_everywhere(pixels.get(), w, h);
}

std::string fuzz_code_file(const uint8_t *data, size_t size)
{
    constexpr int key = 2;
    const char *send_name = "ir_send_2.txt";
    const char *recv_name = "ir_recv_2.txt";
    {
        std::ofstream out(send_name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    }
    // What the file should give: the same pattern over the same characters
    // (a NUL ends the text here and fails a conversion there, alike).
    const std::string text(reinterpret_cast<const char *>(data), size);
    unsigned v[3] = {};
    const bool valid = std::sscanf(text.c_str(), "%02X %02X %02X", &v[0], &v[1], &v[2]) == 3;

    IrCode code{{0xDE, 0xAD, 0x77}};
    const IrCode untouched = code;
    const int got = ir_load_cmd(key, &code, 0);
    if (got != (valid ? 1 : 0))
        return describe("ir_load_cmd result differs from the file's fields", got, valid);
    if (!valid)
        return code == untouched ? std::string() : "a refused file changed the code";
    for (int i = 0; i < 3; ++i)
        if (code.bytes[i] != (v[i] & 0xFF))
            return describe("loaded byte differs from its field", i, code.bytes[i]);

    // A loaded code survives a save and a reload byte for byte, as nine bytes.
    const char *error = "";
    if (ir_save_cmd(key, code, 1, &error) != 0)
        return std::string("saving a loaded code failed: ") + error;
    char expect[16];
    std::snprintf(expect, sizeof expect, "%02X %02X %02X\n", code.bytes[0], code.bytes[1], code.bytes[2]);
    if (read_all(recv_name) != expect)
        return "the saved file is not the nine-byte line";
    if (!ir_slot_learned(key, 1) || !(ir_slot_code(key, 1) == code))
        return "the table slot does not hold the saved code";
    IrCode again{};
    if (ir_load_cmd(key, &again, 1) != 1 || !(again == code))
        return "the saved file does not load back";
    const auto entries = std::distance(fs::directory_iterator("."), fs::directory_iterator());
    if (entries != 2)
        return describe("files left beside the code files", long(entries), 2);
    fs::remove(recv_name);
    return {};
}

std::string fuzz_touch(const uint8_t *data, size_t size)
{
    Panel &p = panel();
    p.reset();
    if (size == 0)
        return {};
    // The first byte picks which reader takes each call (bit i, call i mod 8).
    const unsigned schedule = data[0];
    const size_t n = std::min(size - 1, touch_max);
    p.put(data + 1, n);

    for (unsigned call = 0; p.pending() > 0; ++call) {
        if (schedule >> (call % 8) & 1) {
            const int dir = get_touch_dir();
            if (dir < SWIPE_NONE || dir > SWIPE_RIGHT)
                return describe("get_touch_dir out of range", dir, 0);
            continue;
        }
        int x = -1, y = -1, pressed = -1;
        const int got = ts_read(&x, &y, &pressed);
        if (got == 0 && (x != -1 || y != -1 || pressed != -1))
            return "ts_read changed its outputs without a sample";
        if (got == 1 && (x < 0 || x > 799 || y < 0 || y > 479 || (pressed != 0 && pressed != 1)))
            return describe("sample off the screen", x, y);
        if (got != 0 && got != 1)
            return describe("ts_read result", got, 0);
    }
    return {};
}

std::string fuzz_ir(const uint8_t *data, size_t size)
{
    IrLine &line = ir_line();
    ir_link_attach(line.reader);
    ir_flush();
    if (size == 0)
        return {};

    // Byte 0: which receive slots count as learned (bits 0-4).
    const unsigned mask = data[0] & 0x1F;
    learn_recv_slots(mask);
    const auto now = [] { return std::chrono::steady_clock::now(); };
    constexpr auto stale_after = std::chrono::milliseconds(250);
    // The moments around the poll that read the partial code's last byte, and
    // whether a poll since then found the line empty surely / perhaps more
    // than 250 ms after that byte (the clock readings around both polls bound
    // what the framing saw).
    std::chrono::steady_clock::time_point last_before{}, last_after{};
    bool surely_stale = false, perhaps_stale = false;
    // Then chunks: a header byte (bits 0-2 length, bit 6 poll without a key
    // pointer, bit 7 flush first) and that many bytes for the line.
    std::array<unsigned char, 3> model{};
    int model_idx = 0;
    for (size_t i = 1; i < size;) {
        const uint8_t header = data[i++];
        const size_t len = std::min<size_t>(header & 7, size - i);
        if (header & 0x80) {
            ir_flush();
            model_idx = 0;
        }
        if (len > 0 && write(line.writer, data + i, len) != ssize_t(len))
            return "the line did not take a chunk";
        const uint8_t *next = data + i;
        i += len;

        // One poll past the last byte too: an empty line must report nothing.
        for (int extra = 0; extra < 2;) {
            const size_t queued = line.pending();
            if (queued == 0)
                ++extra;
            const int idx_before = ir_framing_count();
            int key = -1;
            const bool with_key = !(header & 0x40);
            const auto before = now();
            const int got = ir_poll(with_key ? &key : nullptr);
            const auto after = now();
            const int taken = int(queued - line.pending());
            const int idx = ir_framing_count();
            if (idx < 0 || idx > 2)
                return describe("framing index out of range", idx, 0);

            int expected = -1;
            if (taken == 0 && idx_before > 0) {
                surely_stale = surely_stale || before - last_after > stale_after;
                perhaps_stale = perhaps_stale || after - last_before > stale_after;
            }
            if (taken > 0) {
                // A partial code is dropped when a byte comes after the line
                // was found empty more than 250 ms after the code's last byte.
                // A drop shows in the index: it restarts from the bytes just
                // read.
                const bool dropped = idx_before > 0 && idx != (idx_before + taken) % 3;
                if (dropped && !perhaps_stale)
                    return describe("a partial code was dropped within the window (index before, bytes)", idx_before,
                                    taken);
                if (!dropped && idx_before > 0 && surely_stale)
                    return describe("a stale partial code was kept (index before, bytes)", idx_before, taken);
                if (dropped)
                    model_idx = 0;
                surely_stale = perhaps_stale = false;
                if (taken > 3 - model_idx)
                    return describe("a read took bytes of the following code", taken, model_idx);
                for (int j = 0; j < taken; ++j)
                    model[size_t(model_idx++)] = *next++;
                if (model_idx == 3) {
                    model_idx = 0;
                    expected = expected_match(IrCode{{model[0], model[1], model[2]}}, mask);
                }
                last_before = before;
                last_after = after;
            }
            if (got != (expected >= 0 ? 1 : 0))
                return describe("ir_poll result differs from the byte count's framing (got, expected key)", got,
                                expected);
            if (got == 1 && with_key && key != expected)
                return describe("ir_poll reported another key (got, expected)", key, expected);
            if (got == 0 && key != -1)
                return "ir_poll stored a key without a match";
            if (idx != model_idx)
                return describe("framing index differs from the byte count", idx, model_idx);
        }
    }
    return {};
}
