// Benchmarks of the board library's loading and drawing paths on a simulated
// 800x480 framebuffer, each beside the memcpy/memset of the bytes it has to
// produce and, for the loader, beside SDL2 and stb_image. All cases and their
// baselines run interleaved in one process; one table of medians and ratios
// is printed at the end.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "album.h"
#include "bench_support.h"
#include "bmp_files.h"
#include "button.h"
#include "desktop.h"
#include "device.h"
#include "peers.h"
#include "model/sim_root.h"

namespace fs = std::filesystem;

namespace {

// Registers each loading or drawing case together with a baseline, runs them all, and prints the
// ratio of their medians. The add_ functions register benchmark bodies under a name and record in
// g_rows which names to compare; nothing is timed until run starts the library. MedianTable
// collects medians by name during the run, and its print joins them with g_rows. The framebuffer
// must be open before drawing cases are added, because add_draw already calls the drawing code to
// find its footprint.
constexpr int kRepetitions = 15;
constexpr double kMinSeconds = 0.05;  // per repetition

enum class Memory { warm, cold };

const char *memory_name(Memory m)
{
    return m == Memory::warm ? "warm" : "cold";
}

// One op per iteration. Cold first hands the free heap back to the system,
// untimed, so the op pays the page faults of every buffer it allocates.
template <typename Op>
void timed(benchmark::State &st, Memory mem, Op op)
{
    for (auto _ : st) {
        if (mem == Memory::cold) {
            st.PauseTiming();
            malloc_trim(0);
            st.ResumeTiming();
        }
        op();
    }
}

// ---- Registry and the table --------------------------------------------------

void add(const std::string &name, std::function<void(benchmark::State &)> body)
{
    // The body is copied into the registration because it runs long after add has returned.
    // Repetitions make the library report aggregates, including the median that MedianTable keeps.
    benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State &st) { body(st); })
        ->Repetitions(kRepetitions)
        ->MinTime(kMinSeconds)
        ->UseRealTime()
        ->Unit(benchmark::kNanosecond);
}

// One line of the table. Both names must equal the registered ones exactly, since print looks the
// medians up by them.
struct Row {
    std::string subject;
    std::string baseline;
    double target = 0;  // ratio subject / baseline must not exceed it; 0: none
};
std::vector<Row> g_rows;
std::vector<std::string> g_notes;

void compare(const std::string &subject, const std::string &baseline, double target = 0)
{
    g_rows.push_back({subject, baseline, target});
}

enum class Writes { fill, copy };

// A drawing call against the block fill or copy of exactly the bytes it
// writes; a copy of one span reads from src (by default a screen-sized buffer).
void add_draw(const std::string &name, const std::function<void()> &draw, Writes kind, double target = 0,
              const void *src = nullptr)
{
    // Runs draw at registration, twice, and clears the screen, so whatever draw needs must be set
    // up before add_draw is called.
    const Spans spans = footprint(draw);
    const bool copies = kind == Writes::copy;
    // The row number keeps names apart: two full-screen fills both write 384000 px, and under one
    // name their baselines would share a single entry in the median map.
    const std::string base = std::string(copies ? "memcpy" : "memset") + " of the same " +
                             std::to_string(span_bytes(spans) / 4) + " px [" + std::to_string(g_rows.size()) + "]";
    // Only the pointer is kept for the baseline, so src must stay allocated until the benchmarks
    // have run.
    const auto *from = src ? static_cast<const unsigned char *>(src) : copy_source().data();
    add(name, [draw](benchmark::State &st) { timed(st, Memory::warm, draw); });
    add(base, [spans, copies, from](benchmark::State &st) {
        timed(st, Memory::warm, [&] { copies ? memcpy_spans(spans, from) : memset_spans(spans); });
    });
    compare(name, base, target);
}

class MedianTable : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }

    // Returns the number of rows that missed their target.
    int print(FILE *out) const
    {
        std::fprintf(out, "%-44s %10s  %-44s %10s %6s  %s\n", "case", "median", "baseline", "median", "ratio",
                     "target");
        int missed = 0;
        for (const Row &row : g_rows) {
            const auto s = medians_.find(row.subject), b = medians_.find(row.baseline);
            // A case left out by a filter on the command line has no median, so its rows are
            // dropped and do not count as missed.
            if (s == medians_.end() || b == medians_.end())
                continue;
            const double ratio = s->second / b->second;
            std::string verdict;
            if (row.target > 0) {
                // Compares the unrounded ratio: 1.204 against a target of 1.2 prints as 1.20 and
                // still counts as missed.
                const bool ok = ratio <= row.target;
                missed += !ok;
                char buf[32];
                std::snprintf(buf, sizeof buf, "<= %.2f %s", row.target, ok ? "ok" : "MISSED");
                verdict = buf;
            }
            std::fprintf(out, "%-44s %10s  %-44s %10s %6.2f  %s\n", row.subject.c_str(), human(s->second).c_str(),
                         row.baseline.c_str(), human(b->second).c_str(), ratio, verdict.c_str());
        }
        for (const std::string &note : g_notes)
            std::fprintf(out, "note: %s\n", note.c_str());
        return missed;
    }

private:
    static std::string human(double ns)
    {
        // Picks the unit by size: 1536000 becomes "1.54 ms", 12345 becomes "12.3 us" and 850 stays
        // "850 ns".
        char buf[32];
        if (ns >= 1e6)
            std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
        else if (ns >= 1e3)
            std::snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
        else
            std::snprintf(buf, sizeof buf, "%.0f ns", ns);
        return buf;
    }
    std::map<std::string, double> medians_;
};

// ---- The cases ---------------------------------------------------------------

std::vector<uint32_t> our_pixels(const std::string &path)
{
    int w = 0, h = 0;
    std::unique_ptr<uint32_t, FreeDeleter> px(bmp_load(path.c_str(), &w, &h));
    if (!px)
        return {};
    // The vector copies the pixels before px frees the loader's buffer on return.
    return {px.get(), px.get() + size_t(w) * size_t(h)};
}

// Times another decoder only when it yields the same pixels as bmp_load; otherwise a note is
// printed in place of the rows. ours is the loader's case name without the memory suffix, and a
// null targets means no target.
void add_peer(const Picture &p, const char *peer, std::vector<uint32_t> (*pixels)(const std::string &),
              void (*load)(const char *), const std::string &ours, const double targets[2])
{
    if (pixels(p.path) != our_pixels(p.path)) {
        g_notes.push_back(std::string(peer) + " gives other pixels than bmp_load for " + p.label + "; not timed");
        return;
    }
    for (Memory m : {Memory::warm, Memory::cold}) {
        const std::string name = std::string(peer) + " " + p.label + " " + memory_name(m);
        const std::string path = p.path;
        add(name, [m, path, load](benchmark::State &st) { timed(st, m, [&] { load(path.c_str()); }); });
        // The comparison serves as an index, 0 for warm and 1 for cold, matching the order in
        // LoadTargets.
        compare(ours + " " + memory_name(m), name, targets ? targets[m == Memory::cold] : 0);
    }
}

// Largest allowed ratios of bmp_load to read+memcpy (limit) and to SDL (sdl). A zero means the
// ratio is shown but not judged, so an empty {} sets no target at all.
struct LoadTargets {
    double limit[2] = {0, 0};  // warm, cold
    double sdl[2] = {0, 0};
};

// Registers the loader, a bare read and read+memcpy in both memory states, then the other
// decoders. The loader is timed once per state and its median is reused in several rows.
void add_loads(const Picture &p, const LoadTargets &t)
{
    const std::string ours = "bmp_load " + p.label;
    for (Memory m : {Memory::warm, Memory::cold}) {
        const std::string suffix = std::string(" ") + p.label + " " + memory_name(m);
        add("bmp_load" + suffix, [m, p](benchmark::State &st) { timed(st, m, [&] { load_once(p.path.c_str()); }); });
        add("read" + suffix, [m, p](benchmark::State &st) {
            timed(st, m, [&] {
                size_t n = 0;
                // The temporary buffer is freed at the end of this statement, so each iteration
                // includes its allocation and release.
                benchmark::DoNotOptimize(read_whole(p.path.c_str(), &n).get());
            });
        });
        add("read+memcpy" + suffix, [m, p](benchmark::State &st) { timed(st, m, [&] { read_and_copy(p); }); });
        compare("bmp_load" + suffix, "read+memcpy" + suffix, t.limit[m == Memory::cold]);
        compare("bmp_load" + suffix, "read" + suffix);
    }
    add_peer(p, "SDL_LoadBMP+ARGB8888", sdl_pixels, sdl_load_once, ours, t.sdl);
    add_peer(p, "stbi_load", stb_pixels, stb_load_once, ours, nullptr);
}

struct Loaded {
    uint32_t *px = nullptr;
    int w = 0, h = 0;
};

// Throws when the picture cannot be loaded, so the drawing cases can hold the raw pointer without
// testing it.
Loaded load_kept(const std::string &path)
{
    Loaded l;
    l.px = bmp_load(path.c_str(), &l.w, &l.h);
    if (!l.px)
        throw std::runtime_error("cannot load " + path);
    return l;  // kept for the whole run
}

void add_album(const fs::path &assets)
{
    // Static because the registered lambdas use names after this function has returned, and names
    // points into the strings of paths.
    static std::vector<std::string> paths;
    static std::vector<const char *> names;
    std::vector<Picture> photos;
    for (int i = 1; i <= 3; ++i) {
        paths.push_back((assets / "images" / ("photo_" + std::to_string(i) + ".bmp")).string());
        photos.push_back(describe("photo " + std::to_string(i), paths.back()));
    }
    // A separate loop, after paths is complete: a push_back that reallocates the vector can move
    // the strings and leave earlier c_str pointers dangling.
    for (const std::string &p : paths)
        names.push_back(p.c_str());

    add("album_init 3 photos + album_show 0", [](benchmark::State &st) {
        timed(st, Memory::warm, [] {
            album_init(names.data(), 3);
            album_show(0);
        });
    });
    add("read+memcpy of the 3 photos", [photos](benchmark::State &st) {
        timed(st, Memory::warm, [&] {
            for (const Picture &p : photos)
                read_and_copy(p);
        });
    });
    compare("album_init 3 photos + album_show 0", "read+memcpy of the 3 photos");

    // One step shows the next photo; the baseline copies the same three
    // footprints in the same turn.
    album_init(names.data(), 3);
    std::vector<Spans> steps;
    for (int i = 0; i < 3; ++i)
        steps.push_back(footprint([] { album_next(); }));
    album_init(names.data(), 3);
    const std::string base = "memcpy of the pixels of each step";
    add("album_next over 3 photos", [](benchmark::State &st) { timed(st, Memory::warm, album_next); });
    add(base, [steps](benchmark::State &st) {
        size_t i = 0;
        // i goes on counting across iterations, so the baseline takes the footprints in turn: 0,
        // 1, 2, 0 and so on.
        timed(st, Memory::warm, [&] { memcpy_spans(steps[i++ % steps.size()], copy_source().data()); });
    });
    compare("album_next over 3 photos", base);
}

// The limit of a ratio that swings with the machine's load.
constexpr double kSwingLimit = 1.5;

void add_drawing(const std::vector<Picture> &pictures, const fs::path &assets)
{
    const Loaded full = load_kept(pictures.front().path);
    add_draw(
        "bmp_display 800x480", [full] { bmp_display(full.px, full.w, full.h); }, Writes::copy, 1.05, full.px);
    const Loaded big = load_kept(pictures.back().path);
    add_draw(
        "show_bmp 1920x1080 clipped on every side", [big] { show_bmp(big.px, big.w, big.h, -560, -300); },
        Writes::copy);

    // A colour of unlike bytes is the row routines' fill, set beside the C
    // library's memset: 1.0x to 1.25x from run to run with the machine's
    // load, so the limit is one that a quiet and a loaded run both meet.
    add_draw(
        "fb_fill 800x480 0x1C1C1E", [] { fb_fill(0, 0, 800, 480, 0x1C1C1E); }, Writes::fill, kSwingLimit);
    add_draw(
        "fb_fill 800x480 0x000000", [] { fb_fill(0, 0, 800, 480, 0); }, Writes::fill, 1.2);
    add_draw(
        "fb_fill 130x90 box", [] { fb_fill(95, 215, 130, 90, 0x2C2C2E); }, Writes::fill);
    add_draw("fb_clear", fb_clear, Writes::fill, 1.05);
    add_draw(
        "fb_fill_rounded 130x90 r14", [] { fb_fill_rounded(95, 215, 130, 90, 14, 0x0A84FF); }, Writes::fill);

    static Button key;
    button_init_rounded(&key, 400, 150, 90, 70, 0x2C2C2E, 0x38383A, 12);
    key.label = "UP";
    key.label_color = 0xFFFFFF;
    button_set_learned(&key, 1);
    add_draw(
        "button_draw IR key UP, labelled, learned", [] { button_draw(&key); }, Writes::fill);
    add_draw(
        "show_string LEARN 22x22", [] { show_string(font_16x16, 16, 16, "LEARN", 345, 249, 22, 22, 0xFFFFFF); },
        Writes::fill);

    // The desktop reads its pictures from the working directory.
    if (chdir(assets.c_str()) != 0)
        throw std::runtime_error("cannot enter " + assets.string());
    desktop_init();
    add_draw("draw_desktop", draw_desktop, Writes::copy, 1.2);
    add_album(assets);
}

// The simulated framebuffer is a file; in memory it is not written back to a
// disk in the middle of a measurement.
void prefer_memory_tmpdir()
{
    std::error_code ec;
    // A TMPDIR set by the user wins. With the error code, a missing /dev/shm gives false and not
    // an exception.
    if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm", ec))
        setenv("TMPDIR", "/dev/shm", 1);
}

fs::path make_temp_dir()
{
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so templ ends
    // up holding the real folder name.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/board-bench-XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    return templ;
}

int run(int argc, char **argv, FILE *out)
{
    prefer_memory_tmpdir();
    // Cases and baselines alternate in a random order, so that a slow spell
    // of the machine hits both alike.
    std::vector<char *> args{argv[0], const_cast<char *>("--benchmark_enable_random_interleaving=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());

    boardsim::SimRoot root;
    root.export_env();
    if (fb_open() != 0)
        throw std::runtime_error("fb_open failed on the simulated board");
    const fs::path dir = make_temp_dir();
    struct Cleanup {
        fs::path dir;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};

    const fs::path assets = BENCH_ASSET_DIR;
    std::vector<Picture> pictures;
    for (auto [w, h, bits] : {std::tuple{800, 480, 24}, {800, 480, 32}, {100, 100, 24}, {1920, 1080, 24}}) {
        const std::string label = std::to_string(bits) + "-bit " + std::to_string(w) + "x" + std::to_string(h);
        const std::string path = (dir / (std::to_string(bits) + "_" + std::to_string(w) + ".bmp")).string();
        write_file(path, make_bmp(w, h, bits));
        pictures.push_back(describe(label, path));
    }
    // SDL2's reads go through a stdio buffer, many small system calls whose
    // cost swings with the machine's load (0.16x to 0.24x warm, 0.52x to
    // 0.75x cold): limits that a quiet and a loaded run both meet.
    add_loads(pictures[0], {{2.5, 0}, {0.3, 0.85}});
    add_loads(pictures[1], {{1.3, 1.3}, {0, 0}});
    add_loads(pictures[2], {});
    add_loads(pictures[3], {});
    add_drawing(pictures, assets);

    MedianTable table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    std::fflush(stdout);
    const int missed = table.print(out);
    fb_close();
    return missed;
}

}  // namespace

int main(int argc, char **argv)
{
    // Comes first so that nothing the library prints can mix with the table.
    FILE *out = divert_stdout();
    if (!out) {
        std::perror("board_bench: redirecting standard output");
        return 2;
    }
    try {
        const int missed = run(argc, argv, out);
        // Missed targets are reported but leave the exit status at 0; status 2 means that the
        // benchmark could not run.
        if (missed)
            std::fprintf(out, "%d case(s) missed their target\n", missed);
        std::fclose(out);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "board_bench: %s\n", e.what());
        return 2;
    }
}
