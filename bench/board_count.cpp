// Instruction counts of the loading and drawing paths, for the virtual board
// under QEMU's -icount shift=0,sleep=off: there the guest's clock advances one
// nanosecond per executed instruction, so a CLOCK_MONOTONIC interval is an
// instruction count, the same on every run and every host. Each case runs
// beside a baseline that produces the same bytes in the cheapest way; the
// table gives instructions per pixel and the page faults of the counted run.
//
//   board_count shipped|warm [FOLDER]   the table on standard output
//
// shipped: the heap as the program has it (the C library's defaults and the
// program's own setting) and no passes before the counted ones but what the
// program does itself. warm: three passes first and a heap that keeps every
// freed buffer, so that no counted pass pays a page fault.
//
// The pictures go in FOLDER, made and removed again (by default a new folder
// with a random name under $TMPDIR). The kernel's work to find a file depends
// on its path, so runs that are to give the same counts name the same folder.
//
// Outside such a guest the same numbers are nanoseconds.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "album.h"
#include "bench_support.h"
#include "bmp_files.h"
#include "button.h"
#include "desktop.h"
#include "device.h"
#include "fb_peek.h"
#include "fb_layout.h"
#include "guest_clock.h"
#include "peers.h"
#include "pixel_rows.h"

namespace {

constexpr int kScreenW = 800, kScreenH = 480;
constexpr size_t kScreenPx = size_t(kScreenW) * kScreenH;
// Warm, the first passes pay page faults and the kernel's first touches; a
// run meets a timer interrupt now and then, so the least of several counts.
constexpr int kWarmUps = 3;
constexpr int kRuns = 15;

enum class Heap { shipped, warm };
Heap g_heap = Heap::warm;

using guest_clock::after_next_tick;
using guest_clock::ns_per_tick;
using guest_clock::ticks;

long faults_so_far()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

struct Interval {
    uint64_t count = 0;
    long faults = 0;  // of the run that gave the count
};

// An op of a fixed number of instructions reads one of two tick counts,
// depending on where in a tick it starts; the least over runs that start at
// every point of a tick is the same on every boot.
Interval least_interval(const std::function<void()> &op)
{
    for (int i = 0; g_heap == Heap::warm && i < kWarmUps; ++i)
        op();
    Interval best{UINT64_MAX, 0};
    for (int i = 0; i < kRuns; ++i) {
        const long faults = faults_so_far();
        const uint64_t t0 = after_next_tick(i % 3);
        op();
        const uint64_t n = ticks() - t0;
        const long paid = faults_so_far() - faults;
        if (n < best.count)
            best = {n, paid};
    }
    best.count *= ns_per_tick();
    return best;
}

// What two clock readings around nothing count, taken off every case.
uint64_t g_overhead = 0;

struct Measured {
    std::string name;
    uint64_t count = 0;
    size_t pixels = 0;
    long faults = 0;
    double per_pixel() const { return double(count) / double(pixels); }
};

struct Row {
    Measured subject, baseline;
    double target = 0;  // subject / baseline must not exceed it; 0: none
};

std::vector<Row> g_rows;
std::vector<std::string> g_notes;

Measured measure(const std::string &name, size_t pixels, const std::function<void()> &op)
{
    const Interval n = least_interval(op);
    return {name, n.count > g_overhead ? n.count - g_overhead : 0, pixels, n.faults};
}

void compare(const Measured &subject, const Measured &baseline, double target = 0)
{
    g_rows.push_back({subject, baseline, target});
}

// ---- The screen ------------------------------------------------------------

// An 800x480x4 screen in plain memory: the count is the drawing code's own
// work, without what a driver's mapping adds.
void plain_memory_screen()
{
    const size_t len = kScreenPx * 4;
    void *mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        throw std::runtime_error("cannot map a screen's memory");
    fb_use_memory(static_cast<uint32_t *>(mem), len, kScreenW, kScreenH, kScreenW * 4);
}

// ---- The cases ---------------------------------------------------------------

// Every picture load against the read of its file and one block copy of its
// pixels.
constexpr double kLoadTarget = 1.2;

std::vector<uint32_t> our_pixels(const std::string &path)
{
    int w = 0, h = 0;
    const Bytes px(reinterpret_cast<unsigned char *>(bmp_load(path.c_str(), &w, &h)));
    if (!px)
        return {};
    const auto *words = reinterpret_cast<const uint32_t *>(px.get());
    return {words, words + size_t(w) * size_t(h)};
}

// SDL2 and stb_image, each first checked (untimed) to give the loader's pixels.
void add_peers(const Picture &p, const Measured &load)
{
#if defined(BENCH_PEERS)
    const size_t px = size_t(p.w) * size_t(p.h);
    const std::vector<uint32_t> ours = our_pixels(p.path);
    const struct {
        const char *name;
        std::vector<uint32_t> (*pixels)(const std::string &);
        void (*load)(const char *);
    } peers[] = {{"SDL_LoadBMP+ARGB8888", sdl_pixels, sdl_load_once}, {"stbi_load", stb_pixels, stb_load_once}};
    for (const auto &peer : peers) {
        if (peer.pixels(p.path) != ours) {
            g_notes.push_back(std::string(peer.name) + " gives other pixels than bmp_load for " + p.label +
                              "; not counted");
            continue;
        }
        const std::string path = p.path;
        compare(load, measure(std::string(peer.name) + " " + p.label, px, [&] { peer.load(path.c_str()); }));
    }
#else
    (void)p, (void)load;
    g_notes.push_back("built without the peer decoders (BENCH_PEERS_ROOT)");
#endif
}

void add_loads(const Picture &p, bool word_rows)
{
    const size_t px = size_t(p.w) * size_t(p.h);
    const Measured load = measure("bmp_load " + p.label, px, [&] { load_once(p.path.c_str()); });
    const Measured limit = measure("read+memcpy " + p.label, px, [&] { read_and_copy(p); });
    const Measured read_only = measure("read " + p.label, px, [&] {
        size_t n = 0;
        keep(read_whole(p.path.c_str(), &n).get());
    });
    // A picture of 32-bit rows is one block copy a row on every core; one of
    // 24-bit rows keeps to its copy only with a vector version of the rows.
    const bool vector_rows = word_rows && &pixel_rows() != &pixel_rows_for(0);
    compare(load, limit, vector_rows || !word_rows ? kLoadTarget : 0);
    compare(load, read_only);
    if (!word_rows)
        return;
    add_peers(p, load);
    // The same read and decode through the plain row routines, as on a core
    // without a vector unit.
    const Measured words = measure("read+decode " + p.label + ", word rows", px, [&] {
        size_t n = 0;
        Bytes f = read_whole(p.path.c_str(), &n);
        int w = 0, h = 0;
        Bytes image(reinterpret_cast<unsigned char *>(
            bmp_decode_with(pixel_rows_for(0), f.get(), n, &w, &h, nullptr, nullptr)));
        keep(image.get());
    });
    compare(load, words, vector_rows && g_heap == Heap::warm ? 0.5 : 0);
}

// The desktop's three icons, loaded as desktop_init loads them, against the
// read+memcpy of the three files.
void add_icon_loads(const std::vector<std::string> &icons)
{
    std::vector<Picture> pictures;
    size_t px = 0;
    for (const std::string &icon : icons) {
        pictures.push_back(describe(icon, icon));
        px += size_t(pictures.back().w) * size_t(pictures.back().h);
    }
    const Measured load = measure("bmp_load of the 3 icons 100x100", px, [&] {
        for (const std::string &icon : icons)
            load_once(icon.c_str());
    });
    const Measured limit = measure("read+memcpy of the 3 icons", px, [&] {
        for (const Picture &p : pictures)
            read_and_copy(p);
    });
    // 24-bit rows keep to their copy only with a vector version of the rows.
    compare(load, limit, &pixel_rows() != &pixel_rows_for(0) ? kLoadTarget : 0);
}

enum class Writes { fill, copy };

// A drawing call against the block fill or copy of exactly the bytes it writes.
void add_draw(const std::string &name, const std::function<void()> &draw, Writes kind, double target,
              const void *src = nullptr)
{
    const Spans spans = footprint(draw);
    const size_t px = span_bytes(spans) / 4;
    const auto *from = src ? static_cast<const unsigned char *>(src) : copy_source().data();
    const Measured subject = measure(name, px, draw);
    const bool copies = kind == Writes::copy;
    const std::string base = std::string(copies ? "memcpy" : "memset") + " of the same " + std::to_string(px) + " px";
    const Measured baseline = measure(base, px, [&] { copies ? memcpy_spans(spans, from) : memset_spans(spans); });
    compare(subject, baseline, target);
}

std::vector<uint32_t *> g_kept;  // pictures drawn by the cases, kept to the end

uint32_t *load_kept(const std::string &path, int *w, int *h)
{
    uint32_t *px = bmp_load(path.c_str(), w, h);
    if (!px)
        throw std::runtime_error("cannot load " + path);
    g_kept.push_back(px);
    return px;
}

void add_drawing(const std::string &full_picture)
{
    int w = 0, h = 0;
    const uint32_t *full = load_kept(full_picture, &w, &h);
    add_draw(
        "bmp_display 800x480", [=] { bmp_display(full, w, h); }, Writes::copy, 1.1, full);
    add_draw(
        "fb_fill 800x480 0x1C1C1E", [] { fb_fill(0, 0, kScreenW, kScreenH, 0x1C1C1E); }, Writes::fill, 1.2);
    add_draw(
        "fb_fill 800x480 0x000000", [] { fb_fill(0, 0, kScreenW, kScreenH, 0); }, Writes::fill, 1.2);
    add_draw(
        "fb_fill 130x90 box", [] { fb_fill(95, 215, 130, 90, 0x2C2C2E); }, Writes::fill, 0);
    add_draw("fb_clear", fb_clear, Writes::fill, 1.2);
    // The desktop's pictures, in the sizes and depth of the project's own
    // (the counts of copies do not depend on the colours).
    if (mkdir("icon", 0755) != 0)
        throw std::runtime_error("cannot make the desktop's icon folder");
    write_file("icon/background.bmp", make_bmp(kScreenW, kScreenH, 24));
    const std::vector<std::string> icons = {"icon/photo_icon.bmp", "icon/game_icon.bmp", "icon/ir_icon.bmp"};
    for (const std::string &icon : icons)
        write_file(icon, make_bmp(100, 100, 24));
    add_icon_loads(icons);
    desktop_init();
    add_draw("draw_desktop", draw_desktop, Writes::copy, 1.3);
}

// A drawing call against fb_fill of the rectangle it covers, in one colour.
void add_vs_fill(const std::string &name, const std::function<void()> &draw, int x, int y, int w, int h, uint32_t color,
                 double target)
{
    const size_t px = size_t(w) * size_t(h);
    const Measured subject = measure(name, px, draw);
    const std::string base = "fb_fill of the same " + std::to_string(w) + "x" + std::to_string(h);
    compare(subject, measure(base, px, [=] { fb_fill(x, y, w, h, color); }), target);
}

struct Label {
    const char *what;  // where the screen shows it
    int cx, cy, w, h, radius;
    uint32_t fill, border;
    const char *text;
};

// The labels of the infrared screens (their menu, the Learn page's mode
// switch and keys), drawn as their buttons draw them.
constexpr Label kIrLabels[] = {
    {"menu", 480, 260, 130, 90, 14, 0x34C759, 0x34C759, "LEARN"},
    {"mode", 400, 430, 160, 38, 19, 0x38383A, 0x8E8E93, "SEND"},
    {"key", 400, 150, 90, 70, 12, 0x2C2C2E, 0x38383A, "UP"},
    {"key", 400, 240, 60, 60, 30, 0x2C2C2E, 0x38383A, "OK"},
};
constexpr uint32_t kLabelColor = 0xFFFFFF;
constexpr int kLabelCell = 22;
// Text and buttons against a fill of their rectangles.
constexpr double kLabelTarget = 3;

void add_text_and_buttons()
{
    add_vs_fill(
        "fb_fill_rounded 130x90 r14", [] { fb_fill_rounded(95, 215, 130, 90, 14, 0x0A84FF); }, 95, 215, 130, 90,
        0x0A84FF, 1.3);
    static std::vector<Button> buttons;
    buttons.reserve(std::size(kIrLabels));
    for (const Label &l : kIrLabels) {
        const int n = int(std::strlen(l.text)), w = n * kLabelCell;
        const int x = l.cx - w / 2, y = l.cy - kLabelCell / 2;
        const char *text = l.text;
        add_vs_fill(
            std::string("show_string ") + text + " 22x22",
            [=] { show_string(font_16x16, 16, 16, text, x, y, kLabelCell, kLabelCell, kLabelColor); }, x, y, w,
            kLabelCell, kLabelColor, kLabelTarget);
        Button &b = buttons.emplace_back();
        button_init_rounded(&b, l.cx, l.cy, l.w, l.h, l.fill, l.border, l.radius);
        b.label = l.text;
        b.label_color = kLabelColor;
        button_set_learned(&b, std::strcmp(l.what, "key") == 0);
        const Button *drawn = &b;
        add_vs_fill(
            std::string("button_draw ") + l.what + " " + text + (b.learned ? ", learned" : ""),
            [drawn] { button_draw(drawn); }, l.cx - l.w / 2, l.cy - l.h / 2, l.w, l.h, l.fill, kLabelTarget);
    }
}

// Opening the album: the three stock photos (generated in their sizes and
// depth) loaded and the first one shown, beside the read+memcpy of the three
// files and one copy of a screen.
void add_album()
{
    const std::tuple<int, int, const char *> photos[] = {
        {800, 480, "images/photo_1.bmp"}, {720, 432, "images/photo_2.bmp"}, {640, 400, "images/photo_3.bmp"}};
    if (mkdir("images", 0755) != 0)
        throw std::runtime_error("cannot make the album's folder");
    static std::vector<const char *> names;
    std::vector<Picture> pictures;
    size_t px = 0;
    for (const auto &[w, h, path] : photos) {
        write_file(path, make_bmp(w, h, 24));
        pictures.push_back(describe(path, path));
        names.push_back(path);
        px += size_t(w) * size_t(h);
    }
    const Measured open = measure("album_init 3 photos + album_show 0", px, [] {
        album_init(names.data(), int(names.size()));
        album_show(0);
    });
    const Measured limit = measure("read+memcpy of the 3 + a screen copy", px, [&] {
        for (const Picture &p : pictures)
            read_and_copy(p);
        std::memcpy(fb_state().map, copy_source().data(), kScreenPx * 4);
        keep(fb_state().map);
    });
    compare(open, limit, &pixel_rows() != &pixel_rows_for(0) ? kLoadTarget : 0);
}

// ---- Other displays ------------------------------------------------------------

// A put of the whole surface on a display of another layout against the
// least any put does (one read of the surface and one write of the
// display), a turned put against the upright one, and a photo shown on
// RGB565 against the same on XRGB.
constexpr double kPutTarget = 1.3;

void add_display_puts(const std::string &full_picture)
{
    int w = 0, h = 0;
    const uint32_t *full = load_kept(full_picture, &w, &h);
    static std::vector<uint32_t> surface(kScreenPx);
    static std::vector<unsigned char> display(kScreenPx * 4);
    std::memcpy(surface.data(), copy_source().data(), std::min(copy_source().size(), kScreenPx * 4));
    const FbLayout rgb565 = fb_layout_of(16, 2 * kScreenW, kScreenW, {11, 5}, {5, 6}, {0, 5}, false);
    const FbSource src{surface.data(), kScreenW, kScreenW, kScreenH};
    const FbRect all{0, 0, kScreenW, kScreenH};
    const auto put_on = [&](const FbLayout &layout, int rotation) {
        const bool sideways = rotation == 90 || rotation == 270;
        const size_t line = size_t(layout.bytes) * size_t(sideways ? kScreenH : kScreenW);
        fb_layout_put(src, {display.data(), line, layout}, rotation, all);
        keep(display.data());
    };
    const auto put = [&](int rotation) { put_on(rgb565, rotation); };
    const Measured upright = measure("put 800x480 on RGB565", kScreenPx, [&] { put(0); });
    const Measured floor = measure("read 800x480 words + memset 768000 B", kScreenPx, [&] {
        uint32_t sum = 0;
        for (uint32_t v : surface)
            sum += v;
        keep(&sum);
        std::memset(display.data(), int(sum & 0xFF), kScreenPx * 2);
        keep(display.data());
    });
    compare(upright, floor, kPutTarget);
    compare(measure("put 800x480 on RGB565 turned 90", kScreenPx, [&] { put(90); }), upright, kPutTarget);
    compare(measure("put 800x480 on RGB565 turned 270", kScreenPx, [&] { put(270); }), upright, kPutTarget);
    compare(measure("put 800x480 on RGB565 turned 180", kScreenPx, [&] { put(180); }), upright, kPutTarget);
    // A portrait panel on a 32-bit XRGB display is drawn turned, through the
    // same put: its upright rows are block copies.
    const Measured xrgb = measure("put 800x480 on XRGB8888", kScreenPx, [&] { put_on(kXrgb8888, 0); });
    compare(measure("put 800x480 on XRGB8888 turned 90", kScreenPx, [&] { put_on(kXrgb8888, 90); }), xrgb);

    const Measured on_xrgb = measure("bmp_display 800x480", kScreenPx, [=] { bmp_display(full, w, h); });
    static std::vector<unsigned char> shown(kScreenPx * 2);
    fb_use_display_memory(shown.data(), shown.size(), kScreenW, kScreenH, 2 * kScreenW, rgb565, 0);
    const Measured on_565 = measure("bmp_display 800x480 on RGB565", kScreenPx, [=] { bmp_display(full, w, h); });
    compare(on_565, on_xrgb, kPutTarget);
    plain_memory_screen();
}

void print_table(FILE *out)
{
    std::fprintf(
        out,
        "row routines: %s; heap: %s; each count is the least of %d runs, in nanoseconds of the clock\n"
        "(instructions under -icount shift=0); flt: page faults of that run\n",
        pixel_rows().name,
        g_heap == Heap::warm ? "warm (three passes first, freed buffers kept)" : "as shipped (no passes first)", kRuns);
    std::fprintf(out, "%-40s %9s %7s %4s  %-40s %9s %7s %4s %6s  %s\n", "case", "count", "per px", "flt", "baseline",
                 "count", "per px", "flt", "ratio", "target");
    for (const Row &r : g_rows) {
        const double ratio = double(r.subject.count) / double(r.baseline.count);
        std::string verdict;
        if (r.target > 0) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "<= %.2f %s", r.target, ratio <= r.target ? "ok" : "MISSED");
            verdict = buf;
        }
        std::fprintf(out, "%-40s %9" PRIu64 " %7.3f %4ld  %-40s %9" PRIu64 " %7.3f %4ld %6.2f  %s\n",
                     r.subject.name.c_str(), r.subject.count, r.subject.per_pixel(), r.subject.faults,
                     r.baseline.name.c_str(), r.baseline.count, r.baseline.per_pixel(), r.baseline.faults, ratio,
                     verdict.c_str());
    }
    for (const std::string &note : g_notes)
        std::fprintf(out, "note: %s\n", note.c_str());
}

// The folder for the pictures: the given one, or a new one with a random
// name in the temporary folder ($TMPDIR).
std::string make_picture_folder(const char *given)
{
    if (given) {
        if (mkdir(given, 0755) != 0)
            throw std::runtime_error(std::string("cannot make ") + given);
        return std::filesystem::absolute(given).string();
    }
    std::string dir = (std::filesystem::temp_directory_path() / "board-count-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        throw std::runtime_error("cannot make a folder for the pictures");
    return dir;
}

void run(const char *folder, FILE *out)
{
    // Warm means that freed buffers stay with the heap for the next load
    // instead of going back to the kernel, so a warm case pays no page
    // faults; as shipped the heap is left as the program has it.
    if (g_heap == Heap::warm) {
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
    }
    g_overhead = least_interval([] {}).count;
    // The desktop reads its pictures from the working directory.
    struct Cleanup {
        std::string dir;
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{make_picture_folder(folder)};
    if (chdir(cleanup.dir.c_str()) != 0)
        throw std::runtime_error("cannot enter " + cleanup.dir);
    plain_memory_screen();

    std::vector<Picture> pictures;
    for (int bits : {24, 32}) {
        const std::string path = std::to_string(bits) + "_800.bmp";
        write_file(path, make_bmp(kScreenW, kScreenH, bits));
        pictures.push_back(describe(std::to_string(bits) + "-bit 800x480", path));
    }
    add_loads(pictures[0], true);
    add_loads(pictures[1], false);
    add_drawing(pictures[0].path);
    add_text_and_buttons();
    add_album();
    add_display_puts(pictures[0].path);
    print_table(out);
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (argc > 3 || (mode != "shipped" && mode != "warm")) {
        std::fprintf(stderr, "usage: board_count shipped|warm [FOLDER]\n");
        return 2;
    }
    g_heap = mode == "warm" ? Heap::warm : Heap::shipped;
    FILE *out = divert_stdout();
    if (!out) {
        std::perror("board_count: redirecting standard output");
        return 2;
    }
    try {
        run(argc == 3 ? argv[2] : nullptr, out);
        std::fclose(out);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "board_count: %s\n", e.what());
        return 2;
    }
}
