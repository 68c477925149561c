// BMP decoding against files from a real encoder, refusal of malformed files,
// and the clipped, block-copied drawing of Images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "files.h"
#include "row_sets.h"
#include "screen.h"

// Huge requests must come back as null results, also under the address
// sanitizer, whose allocator aborts on them by default.
extern "C" const char *__asan_default_options()
{
    // The sanitizer's runtime looks this hook up by name at startup, hence the C linkage. In a
    // build without the sanitizer nothing calls it.
    return "allocator_may_return_null=1";
}

namespace {

// Pixels owns a buffer the graphics code hands back as a raw pointer and releases it with free,
// not delete, so each result must be wrapped exactly once. A null result is never passed to the
// deleter.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using Pixels = std::unique_ptr<uint32_t, FreeDeleter>;

// Stores v with its lowest byte first, as BMP headers need on any host: 0x01020304 becomes 04 03
// 02 01. There is no bounds check, so at + 4 must not exceed the size of f.
void put32(std::vector<unsigned char> &f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

void put16(std::vector<unsigned char> &f, size_t at, uint16_t v)
{
    f[at] = static_cast<unsigned char>(v);
    f[at + 1] = static_cast<unsigned char>(v >> 8);
}

// A synthetic file: 14-byte file header, info header of info_size bytes with
// any bit field masks at offset 54, then the padded rows.
struct BmpShape {
    // The defaults give the smallest useful file: 3 pixels of 24 bits take 9 bytes, padded to 12,
    // so two rows after a 54-byte header make 78 bytes. A negative h asks for rows stored
    // top-down, and compression 3 marks bit fields.
    int32_t w = 3;
    int32_t h = 2;
    uint16_t bpp = 24;
    uint32_t compression = 0;
    uint32_t info_size = 40;
    std::vector<uint32_t> masks = {};
};

std::vector<unsigned char> make_bmp(const BmpShape &s)
{
    // Masks always start at offset 54, so a 40-byte info header with three masks needs 14 + 52 =
    // 66 bytes before the pixels, while a 108-byte header already has room for them and gives 122.
    const size_t head = 14 + std::max<size_t>(s.info_size, 40 + 4 * s.masks.size());
    // Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, which round up to 4
    // words or 16 bytes. A negative w would turn into a huge size here, so tests write bad widths
    // into the finished file instead.
    const size_t stride = (size_t(s.w) * s.bpp + 31) / 32 * 4;
    // The height is widened before it is negated, because negating the lowest 32-bit value would
    // overflow.
    const size_t rows = size_t(s.h < 0 ? -int64_t(s.h) : s.h);
    // The vector starts zeroed, so header fields that are not written below read as 0.
    std::vector<unsigned char> f(head + stride * rows);
    f[0] = 'B';
    f[1] = 'M';
    put32(f, 2, uint32_t(f.size()));
    put32(f, 10, uint32_t(head));
    put32(f, 14, s.info_size);
    put32(f, 18, uint32_t(s.w));
    put32(f, 22, uint32_t(s.h));
    put16(f, 26, 1);
    put16(f, 28, s.bpp);
    put32(f, 30, s.compression);
    for (size_t i = 0; i < s.masks.size(); ++i)
        put32(f, 54 + 4 * i, s.masks[i]);
    // Since 7 is odd, two filler bytes less than 256 positions apart always differ, so a shifted
    // offset or swapped channels change the decoded pixels. Padding gets the filler too, and must
    // not turn up in the picture.
    for (size_t i = head; i < f.size(); ++i)
        f[i] = static_cast<unsigned char>(i * 7);
    return f;
}

const std::vector<uint32_t> kStdMasks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

void write_bytes(const std::string &path, const std::vector<unsigned char> &f)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
}

// A file one byte shorter than its pixel array, in dir; its path.
std::string write_short_bmp(const boardsim::SimRoot &dir)
{
    const std::string path = dir.path() + "/short.bmp";
    std::vector<unsigned char> f = make_bmp({});
    f.resize(f.size() - 1);
    write_bytes(path, f);
    return path;
}

Pixels decode(const std::vector<unsigned char> &f, int *w, int *h, const char **why = nullptr)
{
    // The result is null on refusal, and the caller then finds the reason through why if it passed
    // a pointer for it.
    return Pixels(bmp_decode(f.data(), f.size(), w, h, nullptr, why));
}

// An Image whose words are all distinct and non-zero.
std::vector<uint32_t> numbered(int w, int h, uint32_t base = 0x10000)
{
    std::vector<uint32_t> v(size_t(w) * size_t(h));
    // Words run row by row, so a wrong pixel tells which source pixel it came from: with the
    // default base and a width of 20, column 3 of row 2 holds 0x10000 + 43 = 0x1002B.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = base + uint32_t(i);
    return v;
}

// The whole visible screen holds the picture at (x, y) and `background` elsewhere.
void expect_picture_at(const std::vector<uint32_t> &pic, int w, int h, int x, int y, uint32_t background = 0)
{
    int wrong = 0;
    const FbState fb = fb_state();
    for (int sy = 0; sy < fb.h; ++sy)
        for (int sx = 0; sx < fb.w; ++sx) {
            const int64_t c = int64_t(sx) - x, r = int64_t(sy) - y;
            const bool inside = c >= 0 && c < w && r >= 0 && r < h;
            const uint32_t want = inside ? pic[size_t(r) * size_t(w) + size_t(c)] : background;
            if (pixel(sx, sy) != want && ++wrong <= 5)
                ADD_FAILURE() << "pixel (" << sx << ", " << sy << ") is " << std::hex << pixel(sx, sy) << ", want "
                              << want;
        }
    EXPECT_EQ(wrong, 0);
}

}  // namespace

// ---- Files written by an encoder ---------------------------------------------

class EncoderFile : public ::testing::TestWithParam<const char *> { };

TEST_P(EncoderFile, DecodesLikeTheEncoder)
{
    // Each parameter names a pair of files: the .bmp to decode and a .rgba with the expected
    // pixels, four bytes each, top row first whatever the row order of the BMP.
    const std::string base = std::string(BMP_FIXTURE_DIR) + "/" + GetParam();
    const std::string rgba = read_file(base + ".rgba");
    ASSERT_FALSE(rgba.empty());
    int w = -1, h = -1;
    ::testing::internal::CaptureStdout();
    Pixels px(bmp_load((base + ".bmp").c_str(), &w, &h));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(px);
    // This must hold before the loop, which indexes both buffers by the decoded size.
    ASSERT_EQ(size_t(w) * size_t(h) * 4, rgba.size());
    // Searching backwards from position 0 makes this a prefix test. The depth after the @ is left
    // open, because the fixtures come in 24 and 32 bits.
    EXPECT_EQ(out.rfind("bmp_load: " + std::to_string(w) + "x" + std::to_string(h) + " @ ", 0), 0u) << out;
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
        // The bytes are read as unsigned char, since a plain char may be signed and would spread
        // its sign bit over the higher channels. R, G, B, A of 10 20 30 FF in hex become the word
        // 0xFF102030.
        const auto *p = reinterpret_cast<const unsigned char *>(&rgba[4 * i]);
        const uint32_t want = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        ASSERT_EQ(px.get()[i], want) << "pixel " << i % size_t(w) << ", " << i / size_t(w);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EncoderFile,
                         ::testing::Values("rose24_33x21", "rose32_33x21", "rose24_3x2", "rose32_5x3", "rose24_1x1",
                                           "rose24_33x21_topdown", "rose32_33x21_topdown"));

TEST(BmpLoad, ReportsDepthAndKeepsStoredAlpha)
{
    int w = 0, h = 0;
    ::testing::internal::CaptureStdout();
    Pixels px(bmp_load(BMP_FIXTURE_DIR "/rose32_5x3.bmp", &w, &h));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bmp_load: 5x3 @ 32bpp\n");
    ASSERT_TRUE(px);
    // The fixture's alpha ramps from opaque at the top to clear at the bottom.
    EXPECT_EQ(px.get()[0] >> 24, 0xFFu);
    // Index 14 is the last pixel of the 5x3 picture, at column 4 of row 2.
    EXPECT_EQ(px.get()[14] >> 24, 0x00u);
}

TEST(BmpLoad, MissingFileLeavesOutputsAlone)
{
    // 7 and 9 are marker values: finding them unchanged afterwards shows that a failed load wrote
    // nothing to its outputs.
    int w = 7, h = 9;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bmp_load("no/such/picture.bmp", &w, &h), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bmp_load: cannot open no/such/picture.bmp\n");
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 9);
}

TEST(BmpLoad, MalformedFileIsRefusedWithOneLine)
{
    boardsim::SimRoot dir;
    const std::string path = write_short_bmp(dir);
    int w = 7, h = 9;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(bmp_load(path.c_str(), &w, &h), nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string head = "bmp_load: cannot read " + path + ": ";
    EXPECT_EQ(out.rfind(head, 0), 0u) << out;
    EXPECT_GT(out.size(), head.size() + 1);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 9);
}

TEST(BmpLoad, OnlyRegularFilesAreRead)
{
    // Each of these once hung the open or the read, or gave a misleading reason.
    boardsim::SimRoot dir;
    const std::string base = dir.path() + "/";
    // This FIFO has no writer, so an ordinary blocking open for reading would wait here, whereas
    // held.bmp below would get past the open and block in the read.
    ASSERT_EQ(mkfifo((base + "fifo.bmp").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((base + "held.bmp").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((base + "folder.bmp").c_str(), 0700), 0);
    // The relative target is resolved from the link's own folder, so this link leads to the FIFO
    // beside it. The kind of file has to be judged at the end of the link.
    ASSERT_EQ(symlink("fifo.bmp", (base + "link.bmp").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (base + "device.bmp").c_str()), 0);
    // A writer that keeps the FIFO open and sends nothing: a blocking read would wait for ever.
    const int writer = open((base + "held.bmp").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    for (const char *name : {"fifo.bmp", "held.bmp", "folder.bmp", "link.bmp", "device.bmp"}) {
        const std::string path = base + name;
        int w = 7, h = 9;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(bmp_load(path.c_str(), &w, &h), nullptr) << name;
        // The message names the path as the caller gave it, also for the links, and not the
        // target.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bmp_load: cannot read " + path + ": not a regular file\n");
        EXPECT_EQ(w, 7);
        EXPECT_EQ(h, 9);
    }
    // The writer has to stay open until the loop is over, otherwise held.bmp would no longer have
    // a silent writer when it is tried.
    close(writer);

    // A link to a picture is followed: the picture is read.
    ASSERT_EQ(symlink(BMP_FIXTURE_DIR "/rose32_5x3.bmp", (base + "picture.bmp").c_str()), 0);
    int w = 0, h = 0;
    ::testing::internal::CaptureStdout();
    Pixels px(bmp_load((base + "picture.bmp").c_str(), &w, &h));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bmp_load: 5x3 @ 32bpp\n");
    EXPECT_TRUE(px);
}

// A deferred load prints at its first step what bmp_load prints, and its
// second step gives bmp_load's pixels; a file bmp_load refuses is refused at
// the first step with the same line, so a picture shown late still reports at
// start.
TEST(BmpLoadDeferred, SameLinesAtStartSamePixelsLater)
{
    boardsim::SimRoot dir;
    const std::string cut = write_short_bmp(dir);
    const std::string empty = dir.path() + "/empty.bmp";
    std::ofstream(empty).close();
    for (const std::string &path :
         {std::string(BMP_FIXTURE_DIR "/rose24_33x21.bmp"), std::string(BMP_FIXTURE_DIR "/rose32_5x3.bmp"), cut, empty,
          std::string("no/such/picture.bmp"), dir.path()}) {
        SCOPED_TRACE(path);
        int w = 7, h = 9;
        ::testing::internal::CaptureStdout();
        Pixels now(bmp_load(path.c_str(), &w, &h));
        const std::string load_lines = ::testing::internal::GetCapturedStdout();
        int dw = 7, dh = 9;
        ::testing::internal::CaptureStdout();
        BmpPending *pending = bmp_load_deferred(path.c_str(), &dw, &dh);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), load_lines);
        EXPECT_EQ(pending != nullptr, now != nullptr);
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
        ::testing::internal::CaptureStdout();
        int fw = 7, fh = 9;
        Pixels later(bmp_finish_load(pending, &fw, &fh));
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(fw, now ? w : 7);
        EXPECT_EQ(fh, now ? h : 9);
        ASSERT_EQ(later != nullptr, now != nullptr);
        if (now) {
            EXPECT_TRUE(std::equal(now.get(), now.get() + size_t(w) * size_t(h), later.get()));
        }
    }
}

// ---- The decoder on synthetic files ----------------------------------------

TEST(BmpDecode, LayoutOfRowsAndPixels)
{
    // 24-bit, 3 wide: 9 bytes of pixels and 3 of padding per row.
    std::vector<unsigned char> f = make_bmp({.w = 3, .h = 2});
    // Each pixel is stored blue, green, red, so 1, 2, 3 must decode to 0xFF030201. The 0xEE bytes
    // are padding and would show up in the result if the stride were ignored.
    const unsigned char bottom[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 0xEE, 0xEE};
    const unsigned char top[12] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 0xEE, 0xEE, 0xEE};
    // A positive height means the bottom row comes first in the file, at offset 54, with the top
    // row 12 bytes later at 66.
    std::memcpy(&f[54], bottom, 12);
    std::memcpy(&f[66], top, 12);
    int w = 0, h = 0;
    Pixels px = decode(f, &w, &h);
    ASSERT_TRUE(px);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    // The expected words start with the top row, and the alpha byte that 24-bit files lack is
    // filled with 0xFF.
    const uint32_t want[6] = {0xFF0C0B0A, 0xFF0F0E0D, 0xFF121110, 0xFF030201, 0xFF060504, 0xFF090807};
    EXPECT_TRUE(std::equal(want, want + 6, px.get()));

    // The same rows stored top-down are read top-down.
    put32(f, 22, uint32_t(-2));
    std::memcpy(&f[54], top, 12);
    std::memcpy(&f[66], bottom, 12);
    px = decode(f, &w, &h);
    ASSERT_TRUE(px);
    // The sign only tells the row order: a stored height of -2 is reported as 2.
    EXPECT_EQ(h, 2);
    EXPECT_TRUE(std::equal(want, want + 6, px.get()));
}

// Every width around the widths the row conversions handle in blocks, both row
// orders and both depths, through every version of the row routines this CPU
// can run, against a plain per-pixel reading; the file buffer is exactly the
// file, so a read past a row's end is caught by the sanitizer.
TEST(BmpDecode, EveryWidthConvertsLikeThePlainReading)
{
    // Calling each row set explicitly also covers those that a normal decode on this CPU would not
    // pick.
    const std::vector<const PixelRows *> sets = runnable_row_sets();
    ASSERT_FALSE(sets.empty());
    for (const PixelRows *rows : sets)
        for (uint16_t bpp : {24, 32})
            for (int w = 1; w <= 70; ++w)
                for (int h : {3, -3}) {
                    SCOPED_TRACE(testing::Message() << rows->name << ", " << bpp << " bits, " << w << " x " << h);
                    // The header is 54 bytes for both depths here, as there are no masks, which is
                    // why the reading below starts at that offset.
                    const std::vector<unsigned char> f = make_bmp({.w = w, .h = h, .bpp = bpp});
                    const size_t stride = (size_t(w) * bpp + 31) / 32 * 4;
                    const size_t bytes = bpp / 8;
                    std::vector<uint32_t> want;
                    for (int r = 0; r < 3; ++r) {
                        // Finds where output row r lies in the file: with h = 3 row 0 is stored
                        // row 2, with h = -3 it is stored row 0.
                        const size_t stored = h > 0 ? size_t(2 - r) : size_t(r);
                        for (int c = 0; c < w; ++c) {
                            const unsigned char *p = &f[54 + stored * stride + size_t(c) * bytes];
                            // 32-bit files keep the alpha byte they store, even though it is only
                            // filler here; 24-bit pixels become opaque.
                            const uint32_t alpha = bpp == 32 ? uint32_t(p[3]) << 24 : 0xFF000000u;
                            want.push_back(alpha | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
                        }
                    }
                    int dw = 0, dh = 0;
                    Pixels px(bmp_decode_with(*rows, f.data(), f.size(), &dw, &dh, nullptr, nullptr));
                    ASSERT_TRUE(px);
                    ASSERT_EQ(dw, w);
                    ASSERT_EQ(dh, 3);
                    EXPECT_TRUE(std::equal(want.begin(), want.end(), px.get()));
                }
}

TEST(BmpDecode, AcceptedShapes)
{
    struct Case {
        const char *name;
        BmpShape shape;
        // The size the decoder must report, written out separately from the shape.
        int w, h;
    } cases[] = {
        {"no rows", {.w = 4, .h = 0}, 4, 0},
        {"no columns", {.w = 0, .h = 3}, 0, 3},
        {"32-bit plain", {.w = 3, .h = 2, .bpp = 32}, 3, 2},
        {"bit fields with alpha mask",
         {.w = 2, .h = 2, .bpp = 32, .compression = 3, .info_size = 108, .masks = kStdMasks},
         2,
         2},
        {"bit fields, alpha mask 0",
         {.w = 2, .h = 2, .bpp = 32, .compression = 3, .info_size = 56, .masks = {0xFF0000, 0xFF00, 0xFF, 0}},
         2,
         2},
        {"bit fields after a short header",
         {.w = 2, .h = 1, .bpp = 32, .compression = 3, .info_size = 40, .masks = {0xFF0000, 0xFF00, 0xFF}},
         2,
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from -1 shows that a size of 0 was really written by the decoder.
        int w = -1, h = -1;
        Pixels px = decode(make_bmp(c.shape), &w, &h);
        // A picture without rows or columns still gives a non-null result, so callers can tell it
        // from a refusal.
        ASSERT_TRUE(px);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
    }
}

TEST(BmpDecode, MalformedFilesAreRefused)
{
    using Mutate = std::function<void(std::vector<unsigned char> &)>;
    // 5 pixels of 24 bits make a 16-byte stride, so the whole file is 54 + 48 = 102 bytes. An
    // offset equal to the file size therefore leaves none of the 48 bytes needed.
    const BmpShape plain{.w = 5, .h = 3};
    // With a 108-byte info header the pixels start at 122 and the masks lie at 54, 58, 62 and 66.
    // A pixel offset of 58 would thus point into the masks.
    const BmpShape fields{.w = 2, .h = 2, .bpp = 32, .compression = 3, .info_size = 108, .masks = kStdMasks};
    struct Case {
        std::string name;
        BmpShape shape;
        // Changes the bytes after the file is built, so that the header can contradict the real
        // length. Huge sizes are only ever claimed in the header and never allocated by the test.
        Mutate mutate;
    };
    // The largest claim, 0x7FFFFFFF both ways at 32 bits, has a stride of almost 2^33 and a pixel
    // array of 2^64 - 2^34 + 4 bytes, so size sums in fewer than 64 bits would wrap and might look
    // small enough.
    std::vector<Case> cases = {
        {"one byte short of the pixel array", plain, [](auto &f) { f.pop_back(); }},
        {"16 bits per pixel", plain, [](auto &f) { put16(f, 28, 16); }},
        {"8 bits per pixel", plain, [](auto &f) { put16(f, 28, 8); }},
        {"0 bits per pixel", plain, [](auto &f) { put16(f, 28, 0); }},
        {"negative depth", plain, [](auto &f) { put16(f, 28, uint16_t(-24)); }},
        {"RLE8", plain, [](auto &f) { put32(f, 30, 1); }},
        {"RLE4", plain, [](auto &f) { put32(f, 30, 2); }},
        {"JPEG", plain, [](auto &f) { put32(f, 30, 4); }},
        {"PNG", plain, [](auto &f) { put32(f, 30, 5); }},
        {"bit fields at 24 bits", plain, [](auto &f) { put32(f, 30, 3); }},
        {"negative width", plain, [](auto &f) { put32(f, 18, uint32_t(-5)); }},
        {"height of -2^31", plain, [](auto &f) { put32(f, 22, 0x80000000u); }},
        {"huge width", plain, [](auto &f) { put32(f, 18, 0x7FFFFFFF); }},
        {"huge height", plain, [](auto &f) { put32(f, 22, 0x7FFFFFFF); }},
        {"huge top-down height", plain, [](auto &f) { put32(f, 22, uint32_t(-0x7FFFFFFF)); }},
        {"huge both", plain, [](auto &f) { put32(f, 18, 0x7FFFFFFF), put32(f, 22, 0x7FFFFFFF); }},
        {"stride times rows near 2^64", BmpShape{.w = 5, .h = 3, .bpp = 32},
         [](auto &f) { put32(f, 18, 0x7FFFFFFF), put32(f, 22, 0x7FFFFFFF); }},
        {"offset inside the header", plain, [](auto &f) { put32(f, 10, 20); }},
        {"offset 0", plain, [](auto &f) { put32(f, 10, 0); }},
        {"offset past the end", plain, [](auto &f) { put32(f, 10, uint32_t(f.size() + 1)); }},
        {"offset at the end", plain, [](auto &f) { put32(f, 10, uint32_t(f.size())); }},
        {"offset near 2^32", plain, [](auto &f) { put32(f, 10, 0xFFFFFFF0u); }},
        {"bit fields, red and blue swapped", fields, [](auto &f) { put32(f, 54, 0xFF), put32(f, 62, 0xFF0000); }},
        {"bit fields, 565 masks", fields,
         [](auto &f) { put32(f, 54, 0xF800), put32(f, 58, 0x7E0), put32(f, 62, 0x1F); }},
        {"bit fields, alpha in the low byte", fields, [](auto &f) { put32(f, 66, 0xFF); }},
        {"bit fields, masks overlapping the pixels", fields, [](auto &f) { put32(f, 10, 58); }},
    };
    // Cut short anywhere within the header.
    for (size_t len = 0; len < 54; ++len)
        cases.push_back({"cut to " + std::to_string(len) + " bytes", plain, [len](auto &f) { f.resize(len); }});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> f = make_bmp(c.shape);
        c.mutate(f);
        // A heap copy of exactly the file, so any read past it is caught.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[std::max<size_t>(f.size(), 1)]);
        // For the file cut to 0 bytes nothing is copied, and the decoder gets a valid pointer with
        // length 0.
        std::copy(f.begin(), f.end(), exact.get());
        int w = 11, h = 13;
        const char *why = nullptr;
        Pixels px(bmp_decode(exact.get(), f.size(), &w, &h, nullptr, &why));
        EXPECT_FALSE(px);
        // Each refusal must come with a reason and leave the marker sizes 11 and 13 alone.
        EXPECT_NE(why, nullptr);
        EXPECT_EQ(w, 11);
        EXPECT_EQ(h, 13);
    }
}

// ---- Drawing -------------------------------------------------------------

class ShowBmp : public Screen { };

TEST_F(ShowBmp, ClipsOnEverySide)
{
    const int w = 20, h = 10;
    const std::vector<uint32_t> pic = numbered(w, h);
    // The 800x480 screen cuts the 20x10 picture in different ways: at (-15, -7) its lower right
    // 5x3 pixels remain, at (795, 476) its upper left 5x4. At (800, 0), (-20, 0), (0, 480) and (0,
    // -10) it lies just outside. The INT_MIN and INT_MAX places would overflow an int if the
    // position and size were combined carelessly.
    const struct {
        int x, y;
    } places[] = {
        {30, 40}, {-10, 3}, {790, 3}, {3, -4},      {3, 475},     {-15, -7},    {795, 476},   {800, 0},
        {-20, 0}, {0, 480}, {0, -10}, {INT_MIN, 5}, {INT_MAX, 5}, {5, INT_MAX}, {5, INT_MIN},
    };
    for (const auto &p : places) {
        SCOPED_TRACE(::testing::Message() << "at " << p.x << ", " << p.y);
        fb_clear();
        show_bmp(pic.data(), w, h, p.x, p.y);
        expect_picture_at(pic, w, h, p.x, p.y);
    }
}

TEST_F(ShowBmp, NothingForEmptyOrNegativeSizes)
{
    const std::vector<uint32_t> pic = numbered(4, 4);
    // Zero and negative sizes go through both the placed and the centred drawing, and one stray
    // pixel from any of them fails the check at the end.
    for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-4, 4}, {4, -4}}) {
        show_bmp(pic.data(), w, h, 10, 10);
        bmp_display(pic.data(), w, h);
    }
    EXPECT_TRUE(painted().empty());
}

TEST_F(ShowBmp, CentresOddSizes)
{
    const std::vector<uint32_t> pic = numbered(101, 51);
    bmp_display(pic.data(), 101, 51);
    // (800 - 101) / 2 is 349 and (480 - 51) / 2 is 214, both rounded down, so the odd spare pixel
    // falls to the right and below.
    expect_picture_at(pic, 101, 51, 349, 214);
}

TEST_F(ShowBmp, LargerThanScreenIsCutAroundTheCentre)
{
    // One pixel larger truncates to offset 0; two pixels larger gives -1.
    for (auto [w, h, x, y] : {std::tuple{801, 481, 0, 0}, {802, 482, -1, -1}, {800, 500, 0, -10}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        const std::vector<uint32_t> pic = numbered(w, h);
        fb_clear();
        bmp_display(pic.data(), w, h);
        expect_picture_at(pic, w, h, x, y);
    }
}

TEST_F(ShowBmp, FullScreenAndOneRowShort)
{
    const std::vector<uint32_t> full = numbered(800, 480);
    bmp_display(full.data(), 800, 480);
    expect_picture_at(full, 800, 480, 0, 0);

    // A colour not found in either picture fills the screen first, so the last line, which the
    // 479-row picture leaves uncovered, must still show it. The spare row lies at the bottom
    // because (480 - 479) / 2 is 0.
    fb_fill(0, 0, 800, 480, 0x123456);
    const std::vector<uint32_t> shorter = numbered(800, 479, 0x900000);
    bmp_display(shorter.data(), 800, 479);
    expect_picture_at(shorter, 800, 479, 0, 0, 0x123456);
}

// Whole-line pictures go in one block copy when lines are unpadded and row by
// row when they are padded: both must give the same screen.
// The visible screen, row by row.
std::vector<uint32_t> screen_words()
{
    const FbState fb = fb_state();
    std::vector<uint32_t> out;
    for (int y = 0; y < fb.h; ++y)
        for (int x = 0; x < fb.w; ++x)
            out.push_back(pixel(x, y));
    return out;
}

// A pending load drawn straight from its file paints what bmp_display paints
// of its Image: whole lines in one call, narrower and clipped pictures row by
// row, both depths, both row orders.
TEST_F(ShowBmp, PendingLoadDrawsLikeItsImage)
{
    boardsim::SimRoot dir;
    const std::string path = dir.path() + "/picture.bmp";
    const BmpShape shapes[] = {
        {.w = 800, .h = 480},
        {.w = 800, .h = -480},
        {.w = 800, .h = 480, .bpp = 32},
        {.w = 33, .h = 21},
        {.w = 33, .h = -21, .bpp = 32, .compression = 3, .info_size = 108, .masks = kStdMasks},
        {.w = 803, .h = 483},
        {.w = 900, .h = 7, .bpp = 32},
        {.w = 0, .h = 5},
    };
    for (const BmpShape &shape : shapes) {
        SCOPED_TRACE(::testing::Message() << shape.w << "x" << shape.h << " @ " << shape.bpp);
        write_bytes(path, make_bmp(shape));
        int w = 0, h = 0;
        ::testing::internal::CaptureStdout();
        Pixels image(bmp_load(path.c_str(), &w, &h));
        BmpPending *pending = bmp_load_deferred(path.c_str(), &w, &h);
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(image);
        ASSERT_NE(pending, nullptr);
        fb_clear();
        bmp_display(image.get(), w, h);
        const std::vector<uint32_t> want = screen_words();
        fb_clear();
        int dw = 0, dh = 0;
        EXPECT_TRUE(bmp_display_pending(pending, &dw, &dh));
        EXPECT_EQ(screen_words(), want);
        EXPECT_EQ(dw, w);
        EXPECT_EQ(dh, h);
        std::free(bmp_finish_load(pending, &w, &h));
    }
}

// A pending load reads its file again at use, as the file is by then,
// whether drawn first or decoded at once: one cut short in place, removed or
// replaced with something that is not a picture is refused with bmp_load's
// line (the caller then draws its fallback) and never read past its end; one
// replaced with another picture gives that picture with its own size, and
// bmp_load's line for it when its size differs from the one reported.
TEST_F(ShowBmp, PendingLoadReadsItsFileAgainAtUse)
{
    boardsim::SimRoot dir;
    const std::string path = dir.path() + "/picture.bmp";
    const std::vector<unsigned char> first = make_bmp({.w = 800, .h = 480});
    std::vector<unsigned char> same_size = first;
    std::fill(same_size.begin() + 54, same_size.end(), 0x5A);
    std::vector<unsigned char> not_a_picture = first;
    put16(not_a_picture, 28, 16);
    const std::vector<unsigned char> other = make_bmp({.w = 33, .h = -21, .bpp = 32});
    const std::string refused = "bmp_load: cannot read " + path + ": ";
    struct Case {
        const char *what;
        std::function<void()> change;
        std::string line;
        const std::vector<unsigned char> *now;  // the picture at use, or null
    };
    const Case cases[] = {
        {"unchanged", [] {}, "", &first},
        {"cut short in place", [&] { ASSERT_EQ(truncate(path.c_str(), off_t(first.size() / 2)), 0); },
         refused + "pixel array runs past the end of the file\n", nullptr},
        {"cut inside its header", [&] { ASSERT_EQ(truncate(path.c_str(), 20), 0); },
         refused + "file shorter than its header\n", nullptr},
        {"removed", [&] { ASSERT_EQ(unlink(path.c_str()), 0); }, "bmp_load: cannot open " + path + "\n", nullptr},
        {"no longer a picture", [&] { write_bytes(path, not_a_picture); }, refused + "depth is not 24 or 32 bits\n",
         nullptr},
        {"another picture of its size", [&] { write_bytes(path, same_size); }, "", &same_size},
        {"another picture of another size", [&] { write_bytes(path, other); }, "bmp_load: 33x21 @ 32bpp\n", &other},
    };
    for (const Case &c : cases) {
        for (const bool drawn_first : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.what << (drawn_first ? ", drawn first" : ", decoded at once"));
            write_bytes(path, first);
            int w = 0, h = 0;
            ::testing::internal::CaptureStdout();
            BmpPending *pending = bmp_load_deferred(path.c_str(), &w, &h);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bmp_load: 800x480 @ 24bpp\n");
            ASSERT_NE(pending, nullptr);
            ASSERT_NO_FATAL_FAILURE(c.change());

            int want_w = 800, want_h = 480;
            Pixels want;
            if (c.now)
                want.reset(bmp_decode(c.now->data(), c.now->size(), &want_w, &want_h, nullptr, nullptr));
            if (drawn_first) {
                fb_clear();
                if (want)
                    bmp_display(want.get(), want_w, want_h);
                const std::vector<uint32_t> want_screen = screen_words();
                fb_clear();
                ::testing::internal::CaptureStdout();
                EXPECT_EQ(bmp_display_pending(pending, &w, &h), c.now != nullptr);
                EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
                if (c.now) {
                    EXPECT_EQ(screen_words(), want_screen);
                }
            }
            ::testing::internal::CaptureStdout();
            Pixels got(bmp_finish_load(pending, &w, &h));
            // A new size is reported once; a refusal at each attempt.
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), drawn_first && c.now ? "" : c.line);
            ASSERT_EQ(got != nullptr, c.now != nullptr);
            EXPECT_EQ(w, want_w);
            EXPECT_EQ(h, want_h);
            if (got) {
                EXPECT_TRUE(std::equal(want.get(), want.get() + size_t(w) * size_t(h), got.get()));
            }
        }
    }
}

// Whole-line pictures go in one block copy when lines are unpadded and row by
// row when they are padded: both must give the same screen.
TEST(ShowBmpPaths, BlockAndRowCopiesAgree)
{
    // 64 pixels take 256 bytes. The padded layout adds 32 bytes to each line, so one block copy of
    // consecutive picture rows would drift by 8 pixels per line.
    const boardsim::FbGeometry unpadded{.xres = 64, .yres = 40, .line_length = 64 * 4};
    const boardsim::FbGeometry padded{.xres = 64, .yres = 40, .line_length = 64 * 4 + 32};
    const std::vector<uint32_t> pic = numbered(64, 40);
    const std::vector<uint32_t> band = numbered(64, 15, 0x700000);
    for (const auto &geometry : {unpadded, padded}) {
        SCOPED_TRACE(geometry.line_length);
        Board board(geometry);
        ASSERT_TRUE(board.opened);
        show_bmp(pic.data(), 64, 40, 0, 0);
        expect_picture_at(pic, 64, 40, 0, 0);
        fb_clear();
        show_bmp(band.data(), 64, 15, 0, 20);
        expect_picture_at(band, 64, 15, 0, 20);
        fb_clear();
        show_bmp(band.data(), 64, 15, 0, 30);  // partly below: row path either way
        expect_picture_at(band, 64, 15, 0, 30);
        fb_clear();
        bmp_display(pic.data(), 64, 40);
        expect_picture_at(pic, 64, 40, 0, 0);
    }
}

// A driver that maps less memory than its visible size needs: drawing stops at
// the last mapped line instead of writing past the mapping.
TEST(ShowBmpPaths, ShortMappingBoundsEveryCopy)
{
    Board board({.xres = 64, .yres = 40, .line_length = 64 * 4, .smem_len = 64 * 4 * 32});
    ASSERT_TRUE(board.opened);
    ASSERT_EQ(fb_state().clip_h, 32);
    const std::vector<uint32_t> pic = numbered(64, 40);
    show_bmp(pic.data(), 64, 40, 0, 0);
    show_bmp(pic.data(), 64, 40, 0, 5);
    bmp_display(pic.data(), 64, 40);
    for (int x : {0, 63})
        EXPECT_EQ(pixel(x, 31), pic[31 * 64 + size_t(x)]);
}

// ---- Resizing ------------------------------------------------------------

TEST(BmpReshape, NearestNeighbour)
{
    const uint32_t two[4] = {1, 2, 3, 4};
    Pixels up(bmp_reshape(two, 2, 2, 4, 4));
    ASSERT_TRUE(up);
    const uint32_t want_up[16] = {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4};
    EXPECT_TRUE(std::equal(want_up, want_up + 16, up.get()));

    // With base 0 each value is its own index, so the result shows directly that columns and rows
    // 0 and 2 were sampled.
    const std::vector<uint32_t> four = numbered(4, 4, 0);
    Pixels down(bmp_reshape(four.data(), 4, 4, 2, 2));
    ASSERT_TRUE(down);
    const uint32_t want_down[4] = {0, 2, 8, 10};
    EXPECT_TRUE(std::equal(want_down, want_down + 4, down.get()));

    // Uneven factors: 3 columns to 7 samples 0 0 0 1 1 2 2.
    const uint32_t row[3] = {5, 6, 7};
    // Column x takes source column x * 3 / 7 rounded down: x = 2 gives 6 / 7, so 0, and x = 3
    // gives 9 / 7, so 1. The single source row serves both target rows.
    Pixels wide(bmp_reshape(row, 3, 1, 7, 2));
    ASSERT_TRUE(wide);
    const uint32_t want_wide[14] = {5, 5, 5, 6, 6, 7, 7, 5, 5, 5, 6, 6, 7, 7};
    EXPECT_TRUE(std::equal(want_wide, want_wide + 14, wide.get()));
}

TEST(BmpReshape, SizesThatCannotBeMade)
{
    const uint32_t one[1] = {9};
    EXPECT_FALSE(Pixels(bmp_reshape(one, 1, 1, -1, 4)));
    EXPECT_FALSE(Pixels(bmp_reshape(one, 1, 1, 4, -1)));
    // This asks for nearly 2^64 bytes, so it has to end in null and not in a small wrapped
    // allocation.
    EXPECT_FALSE(Pixels(bmp_reshape(one, 1, 1, INT_MAX, INT_MAX)));
    // Nothing to sample from.
    EXPECT_FALSE(Pixels(bmp_reshape(one, 0, 1, 2, 2)));
    EXPECT_FALSE(Pixels(bmp_reshape(nullptr, 1, 1, 2, 2)));
    // Empty targets are fine.
    EXPECT_TRUE(Pixels(bmp_reshape(one, 1, 1, 0, 5)));
    // An empty result is still a non-null pointer, which Pixels frees like any other.
    EXPECT_TRUE(Pixels(bmp_reshape(one, 1, 1, 5, 0)));
}
