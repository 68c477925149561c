// Opening the album again and again releases the previous pictures: the heap
// in use and the open descriptors come back to where they were. (In the
// sanitizer build, LeakSanitizer checks the heap at exit instead.)
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "album.h"
#include "device.h"
#include "scale.h"
#include "model/sim_root.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

long open_fds()
{
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

size_t heap_in_use()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // arena blocks and the mmapped ones (the pictures)
}

class AlbumLeak : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.export_env();
        ASSERT_EQ(fb_open(), 0);
        old_ = fs::current_path();
        ASSERT_FALSE(dir_.path().empty());
        fs::copy(fs::path(ASSET_DIR) / "images", dir_.path() / "images");
        fs::current_path(dir_.path());
    }
    void TearDown() override
    {
        album_init(nullptr, 0);
        fb_close();
        fs::current_path(old_);
    }
    boardsim::SimRoot root_;
    fs::path old_;
    TempDir dir_{"album-leak"};
};

}  // namespace

TEST_F(AlbumLeak, ThousandOpeningsKeepHeapAndDescriptors)
{
    static const char *const names[] = {"images/photo_1.bmp", "images/photo_2.bmp", "images/photo_3.bmp",
                                        "images/missing.bmp"};
    const auto open_album = [] {
        album_init(names, 4);
        album_show(0);
        album_next();
        album_prev();
    };
    testing::internal::CaptureStdout();
    open_album();  // the first opening sets up stdio's buffers and the like
    const size_t heap0 = heap_in_use();
    const long fds0 = open_fds();
    const int openings = robustness_scale(1000, 1000);
    for (int i = 0; i < openings; ++i)
        open_album();
    const size_t heap1 = heap_in_use();
    const long fds1 = open_fds();
    testing::internal::GetCapturedStdout();

    std::cout << "[ figures  ] " << openings << " openings: heap " << heap0 << " -> " << heap1 << " bytes, descriptors "
              << fds0 << " -> " << fds1 << "\n";
    EXPECT_EQ(fds1, fds0);
#ifndef __SANITIZE_ADDRESS__
    // One kept picture would be hundreds of KiB; stdio may shrink a little.
    EXPECT_LE(heap1, heap0 + 16 * 1024);
#endif
}
