// Instruction counts of the loading and drawing paths, for the virtual board
// under QEMU's -icount shift=0,sleep=off: there the guest's clock advances one
// nanosecond per executed instruction, so a CLOCK_MONOTONIC interval is an
// instruction count, the same on every run and every host. Each case runs
// warm (its page faults paid before) beside a baseline that produces the same
// bytes in the cheapest way; the table gives instructions per pixel.
//
//   board_count [FOLDER]   the table on standard output
//
// The pictures go in FOLDER, made and removed again (by default a new folder
// with a random name under $TMPDIR). The kernel's work to find a file depends
// on its path, so runs that are to give the same counts name the same folder.
//
// Outside such a guest the same numbers are nanoseconds.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "bmp_files.h"
#include "desktop.h"
#include "device.h"
#include "fb_state.h"
#include "pixel_rows.h"

namespace {

constexpr int kScreenW = 800, kScreenH = 480;
constexpr size_t kScreenPx = size_t(kScreenW) * kScreenH;
// The first passes pay page faults and the kernel's first touches; a run
// meets a timer interrupt now and then, so the least of several counts.
constexpr int kWarmUps = 3;
constexpr int kRuns = 15;

#if defined(__arm__)
// The generic timer's virtual count, the clock CLOCK_MONOTONIC is read from
// (ticks of 16 ns there). Read directly it costs one instruction.
uint64_t ticks()
{
    uint32_t lo = 0, hi = 0;
    asm volatile("mrrc p15, 1, %0, %1, c14" : "=r"(lo), "=r"(hi));
    return uint64_t(hi) << 32 | lo;
}

uint64_t ns_per_tick()
{
    uint32_t hz = 0;
    asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(hz));
    return hz ? 1000000000u / hz : 1;
}

// Waits for the next tick in a loop of three instructions (a system clock
// call takes seventy), so a run starts within two instructions of a tick;
// n (0 to 2) moves where in the loop the tick falls. Returns the new count.
uint64_t after_next_tick(int n)
{
    // 2, 4 and 6 instructions for n = 0, 1, 2: one of each remainder of 3.
    asm volatile(
        "   cmp %0, #0\n"
        "   beq 2f\n"
        "   cmp %0, #1\n"
        "   beq 2f\n"
        "   nop\n"
        "   nop\n"
        "2:\n"
        :
        : "r"(n)
        : "cc");
    uint32_t lo = 0, hi = 0;
    const uint32_t start = uint32_t(ticks());
    asm volatile(
        "1: mrrc p15, 1, %0, %1, c14\n"
        "   cmp %0, %2\n"
        "   beq 1b\n"
        : "=&r"(lo), "=&r"(hi)
        : "r"(start)
        : "cc");
    return uint64_t(hi) << 32 | lo;
}
#else
uint64_t ticks()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

uint64_t ns_per_tick() { return 1; }

uint64_t after_next_tick(int)
{
    const uint64_t start = ticks();
    uint64_t t = start;
    while (t == start)
        t = ticks();
    return t;
}
#endif

// An op of a fixed number of instructions reads one of two tick counts,
// depending on where in a tick it starts; the least over runs that start at
// every point of a tick is the same on every boot.
uint64_t least_interval(const std::function<void()> &op)
{
    for (int i = 0; i < kWarmUps; ++i)
        op();
    uint64_t best = UINT64_MAX;
    for (int i = 0; i < kRuns; ++i) {
        const uint64_t t0 = after_next_tick(i % 3);
        op();
        best = std::min(best, ticks() - t0);
    }
    return best * ns_per_tick();
}

// What two clock readings around nothing count, taken off every case.
uint64_t g_overhead = 0;

uint64_t count(const std::function<void()> &op)
{
    const uint64_t n = least_interval(op);
    return n > g_overhead ? n - g_overhead : 0;
}

struct Measured {
    std::string name;
    uint64_t count = 0;
    size_t pixels = 0;
    double per_pixel() const { return double(count) / double(pixels); }
};

struct Row {
    Measured subject, baseline;
    double target = 0;  // subject / baseline must not exceed it; 0: none
};

std::vector<Row> g_rows;

Measured measure(const std::string &name, size_t pixels, const std::function<void()> &op)
{
    return {name, count(op), pixels};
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
    fb_map = static_cast<uint32_t *>(mem);
    fb_map_len = len;
    fb_w = fb_clip_w = kScreenW;
    fb_h = fb_clip_h = kScreenH;
    fb_line = kScreenW * 4;
    fb_size = int(len);
}

// ---- The cases ---------------------------------------------------------------

void add_loads(const Picture &p, bool word_rows)
{
    const size_t px = size_t(p.w) * size_t(p.h);
    const Measured load = measure("bmp_load " + p.label, px, [&] { load_once(p.path.c_str()); });
    const Measured limit = measure("read+memcpy " + p.label, px, [&] { read_and_copy(p); });
    const Measured read_only = measure("read " + p.label, px, [&] {
        size_t n = 0;
        keep(read_whole(p.path.c_str(), &n).get());
    });
    // The targets are those of a vector version of the 24-bit rows.
    const bool vector_rows = word_rows && &pixel_rows() != &pixel_rows_for(0);
    compare(load, limit, vector_rows ? 1.5 : 0);
    compare(load, read_only);
    if (!word_rows)
        return;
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
    compare(load, words, vector_rows ? 0.5 : 0);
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
    const Measured baseline =
        measure(base, px, [&] { copies ? memcpy_spans(spans, from) : memset_spans(spans); });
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
    add_draw("bmp_display 800x480", [=] { bmp_display(full, w, h); }, Writes::copy, 1.1, full);
    add_draw("fb_fill 800x480 0x1C1C1E", [] { fb_fill(0, 0, kScreenW, kScreenH, 0x1C1C1E); }, Writes::fill, 1.2);
    add_draw("fb_fill 800x480 0x000000", [] { fb_fill(0, 0, kScreenW, kScreenH, 0); }, Writes::fill, 1.2);
    add_draw("fb_fill 130x90 box", [] { fb_fill(95, 215, 130, 90, 0x2C2C2E); }, Writes::fill, 0);
    add_draw("fb_clear", fb_clear, Writes::fill, 1.2);
    // The desktop's pictures, in the sizes and depth of the project's own
    // (the counts of copies do not depend on the colours).
    if (mkdir("icon", 0755) != 0)
        throw std::runtime_error("cannot make the desktop's icon folder");
    write_file("icon/background.bmp", make_bmp(kScreenW, kScreenH, 24));
    for (const char *icon : {"icon/photo_icon.bmp", "icon/game_icon.bmp", "icon/ir_icon.bmp"})
        write_file(icon, make_bmp(100, 100, 24));
    desktop_init();
    add_draw("draw_desktop", draw_desktop, Writes::copy, 1.3);
}

void print_table(FILE *out)
{
    std::fprintf(out, "row routines: %s; each count is the least of %d warm runs, in nanoseconds of the clock\n"
                 "(instructions under -icount shift=0)\n", pixel_rows().name, kRuns);
    std::fprintf(out, "%-38s %10s %7s  %-38s %10s %7s %6s  %s\n", "case", "count", "per px", "baseline", "count",
                 "per px", "ratio", "target");
    for (const Row &r : g_rows) {
        const double ratio = double(r.subject.count) / double(r.baseline.count);
        std::string verdict;
        if (r.target > 0) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "<= %.2f %s", r.target, ratio <= r.target ? "ok" : "MISSED");
            verdict = buf;
        }
        std::fprintf(out, "%-38s %10" PRIu64 " %7.3f  %-38s %10" PRIu64 " %7.3f %6.2f  %s\n", r.subject.name.c_str(),
                     r.subject.count, r.subject.per_pixel(), r.baseline.name.c_str(), r.baseline.count,
                     r.baseline.per_pixel(), ratio, verdict.c_str());
    }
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
    // instead of going back to the kernel (glibc maps and unmaps blocks of
    // this size on every request by default, until a free raises its
    // threshold), so a warm case pays no page faults.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    g_overhead = least_interval([] {});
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
    print_table(out);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: board_count [FOLDER]\n");
        return 2;
    }
    FILE *out = divert_stdout();
    if (!out) {
        std::perror("board_count: redirecting standard output");
        return 2;
    }
    try {
        run(argc == 2 ? argv[1] : nullptr, out);
        std::fclose(out);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "board_count: %s\n", e.what());
        return 2;
    }
}
