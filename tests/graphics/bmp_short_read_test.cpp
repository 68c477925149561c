// bmp_load on a file system whose reads come up short or are interrupted, as
// FUSE and network file systems legitimately do: read() is wrapped at link
// time (-Wl,--wrap=read), so the library's own call meets it. Such a file
// system may not map files either, and a mapped file cut short by another
// program ends the reader with SIGBUS: no load maps its file, which mmap()
// (wrapped too) checks while armed, refusing as such a file system does.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "device.h"

extern "C" ssize_t __real_read(int fd, void *buf, size_t n);
extern "C" void *__real_mmap(void *addr, size_t n, int prot, int flags, int fd, off_t off);
extern "C" void *__real_mmap64(void *addr, size_t n, int prot, int flags, int fd, int64_t off);

namespace {

// How each read behaves while armed: the first is interrupted, the rest
// give at most this many bytes.
size_t g_piece = 0;
bool g_interrupt_next = false;
int g_calls = 0;

struct Armed {
    explicit Armed(size_t piece)
    {
        g_piece = piece;
        g_interrupt_next = true;
        g_calls = 0;
    }
    ~Armed() { g_piece = 0; }
};

struct Free {
    void operator()(uint32_t *p) const { std::free(p); }
};

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void *buf, size_t n)
{
    if (g_piece == 0)
        return __real_read(fd, buf, n);
    ++g_calls;
    if (g_interrupt_next) {
        g_interrupt_next = false;
        errno = EINTR;
        return -1;
    }
    return __real_read(fd, buf, std::min(n, g_piece));
}

namespace {

// While armed, a mapping of a file fails the test and is refused; anonymous
// memory (the allocator's) is let through.
bool refuse_file_mapping(int fd)
{
    if (g_piece == 0 || fd < 0)
        return false;
    ADD_FAILURE() << "a file mapped";
    errno = ENODEV;
    return true;
}

}  // namespace

extern "C" void *__wrap_mmap(void *addr, size_t n, int prot, int flags, int fd, off_t off)
{
    return refuse_file_mapping(fd) ? MAP_FAILED : __real_mmap(addr, n, prot, flags, fd, off);
}

// A 32-bit build with 64-bit file offsets calls this one.
extern "C" void *__wrap_mmap64(void *addr, size_t n, int prot, int flags, int fd, int64_t off)
{
    return refuse_file_mapping(fd) ? MAP_FAILED : __real_mmap64(addr, n, prot, flags, fd, off);
}

// A 24-bit picture of w x h with a 54-byte header, larger than one chunk of a
// deferred load's reads.
std::string write_large_bmp(int w, int h)
{
    const uint32_t stride = (uint32_t(w) * 3 + 3) / 4 * 4;
    std::vector<unsigned char> f(54 + size_t(stride) * size_t(h));
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[at + size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    f[0] = 'B';
    f[1] = 'M';
    put32(2, uint32_t(f.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(w));
    put32(22, uint32_t(h));
    f[26] = 1;
    f[28] = 24;
    for (size_t i = 54; i < f.size(); ++i)
        f[i] = static_cast<unsigned char>(i * 13);
    std::string path = (std::filesystem::temp_directory_path() / "bmp-short-read-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    const bool written = write(fd, f.data(), f.size()) == ssize_t(f.size());
    close(fd);
    return written ? path : "";
}

uint32_t *load(const std::string &path, int *w, int *h, bool deferred)
{
    return deferred ? bmp_finish_load(bmp_load_deferred(path.c_str(), w, h), w, h) : bmp_load(path.c_str(), w, h);
}

TEST(BmpLoadShortReads, PiecesAndInterruptionsMakeTheWholePicture)
{
    const std::string large = write_large_bmp(400, 120);
    ASSERT_FALSE(large.empty());
    for (const auto &[path, deferred, piece, line] :
         {std::tuple{std::string(BMP_FIXTURE_DIR "/rose32_5x3.bmp"), false, size_t(7), "bmp_load: 5x3 @ 32bpp\n"},
          std::tuple{large, false, size_t(4093), "bmp_load: 400x120 @ 24bpp\n"},
          std::tuple{large, true, size_t(4093), "bmp_load: 400x120 @ 24bpp\n"}}) {
        SCOPED_TRACE(::testing::Message() << path << (deferred ? ", deferred" : ""));
        int w = 0, h = 0;
        ::testing::internal::CaptureStdout();
        std::unique_ptr<uint32_t, Free> whole(load(path, &w, &h, deferred));
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(whole);
        ::testing::internal::CaptureStdout();
        int pw = 0, ph = 0;
        std::unique_ptr<uint32_t, Free> pieces;
        {
            Armed armed(piece);
            pieces.reset(load(path, &pw, &ph, deferred));
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), line);
        ASSERT_TRUE(pieces);
        EXPECT_GT(g_calls, 2);
        EXPECT_EQ(pw, w);
        EXPECT_EQ(ph, h);
        EXPECT_TRUE(std::equal(whole.get(), whole.get() + w * h, pieces.get()));
    }
    unlink(large.c_str());
}
