// bmp_load on a file system whose reads come up short or are interrupted, as
// FUSE and network file systems legitimately do: read() is wrapped at link
// time (-Wl,--wrap=read), so the library's own call meets it. Such a file
// system may not map files either: while armed, mmap() (wrapped too) refuses,
// as it does there, and bmp_load reads the file instead.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "device.h"

extern "C" ssize_t __real_read(int fd, void *buf, size_t n);
extern "C" void *__real_mmap(void *addr, size_t n, int prot, int flags, int fd, off_t off);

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

extern "C" void *__wrap_mmap(void *addr, size_t n, int prot, int flags, int fd, off_t off)
{
    if (g_piece == 0 || fd < 0)
        return __real_mmap(addr, n, prot, flags, fd, off);
    errno = ENODEV;
    return MAP_FAILED;
}

TEST(BmpLoadShortReads, PiecesAndInterruptionsMakeTheWholePicture)
{
    int w = 0, h = 0;
    std::unique_ptr<uint32_t, Free> whole(bmp_load(BMP_FIXTURE_DIR "/rose32_5x3.bmp", &w, &h));
    ASSERT_TRUE(whole);
    ::testing::internal::CaptureStdout();
    int pw = 0, ph = 0;
    std::unique_ptr<uint32_t, Free> pieces;
    {
        Armed armed(7);
        pieces.reset(bmp_load(BMP_FIXTURE_DIR "/rose32_5x3.bmp", &pw, &ph));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bmp_load: 5x3 @ 32bpp\n");
    ASSERT_TRUE(pieces);
    EXPECT_GT(g_calls, 2);
    EXPECT_EQ(pw, w);
    EXPECT_EQ(ph, h);
    EXPECT_TRUE(std::equal(whole.get(), whole.get() + w * h, pieces.get()));
}
