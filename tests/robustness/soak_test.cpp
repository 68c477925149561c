// The soak: touchdesk under a seeded random stream of touches (anywhere, the
// top band included) and infrared bytes (noise mixed with learned codes).
// Afterwards it must be alive, open the album from the desktop, and hold no
// more memory or descriptors than after the warm-up.
#include <fcntl.h>
#include <sys/ioctl.h>

#include <chrono>
#include <iostream>
#include <random>
#include <vector>

#include "desk.h"
#include "scale.h"

using namespace robust;

namespace {

// Receive codes learned for the five keys, so the stream also drives the
// desktop and the album by remote.
constexpr uint8_t learned[5][3] = {
    {0x10, 0x20, 0x30}, {0x11, 0x21, 0x31}, {0x12, 0x22, 0x32}, {0x13, 0x23, 0x33}, {0x14, 0x24, 0x34}};

// Bytes waiting in a queue that the program reads: the touch FIFO, or the
// serial port's input, seen through a descriptor of our own.
size_t queued(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return size_t(n);
}

class Soak : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (int k = 0; k < 5; ++k) {
            char line[16];
            snprintf(line, sizeof line, "%02X %02X %02X\n", learned[k][0], learned[k][1], learned[k][2]);
            std::ofstream(desk_.dir() / ("ir_recv_" + std::to_string(k) + ".txt")) << line;
        }
        desk_.start();
        touch_q_ = open(desk_.board().root().host("/dev/input/event0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ir_q_ = open(desk_.board().root().host("/dev/ttySAC1").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(touch_q_, 0);
        ASSERT_GE(ir_q_, 0);
    }
    void TearDown() override
    {
        close(touch_q_);
        close(ir_q_);
    }

    // Plays count touch samples and about ir_count infrared bytes, every one
    // of them however long that takes: the stream is the same on any machine.
    // Only the desktop, the album and the Receive page read the port; bytes
    // sent while another screen is up wait in the line's queue. So a byte is
    // added only while the queue is nearly empty (a screen is reading it);
    // while bytes are still waiting there, the touch queue is let run dry
    // first, so that the screen gets to its port at all.
    void play(int count, long ir_count)
    {
        std::uniform_int_distribution<int> pick(0, 99), xs(0, 799), ys(0, 479), band(0, 43), byte(0, 255);
        auto &board = desk_.board();
        const long touches0 = touches_, bytes0 = ir_bytes_;
        bool down = false;
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(touches_read_down_to(16 * 1024)) << "touchdesk read no touch for a minute: hung";
            const int p = pick(rng_);
            const int x = xs(rng_), y = p < 10 ? band(rng_) : ys(rng_);
            if (!down || p < 15) {
                board.press(x, y);
                down = true;
            } else if (p < 60) {
                board.move(x, y);
            } else {
                board.release();
                down = false;
            }
            ++touches_;

            const bool behind = (ir_bytes_ - bytes0) * count < ir_count * (touches_ - touches0);
            if (!behind || pick(rng_) >= 60 || queued(ir_q_) >= 64)
                continue;
            if (queued(ir_q_) > 0) {
                ASSERT_TRUE(touches_read_down_to(0)) << "touchdesk read no touch for a minute: hung";
            }
            std::vector<uint8_t> bytes;
            if (pick(rng_) < 50) {
                const auto &code = learned[pick(rng_) % 5];
                bytes.assign(code, code + 3);
            } else {
                bytes.push_back(uint8_t(byte(rng_)));
            }
            board.ir_bytes(bytes);
            ir_bytes_ += long(bytes.size());
        }
        board.release();
    }

    // Waits until the program has read the touch queue down to limit bytes.
    // Every screen reads its touches between its pauses and tones, so this
    // waits as long as the program takes; a minute without one byte read is
    // only a guard against a hung program.
    bool touches_read_down_to(size_t limit)
    {
        using clock = std::chrono::steady_clock;
        auto hung = clock::now() + std::chrono::minutes(1);
        for (size_t left = queued(touch_q_); left > limit;) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            const size_t now_left = queued(touch_q_);
            if (now_left < left)
                hung = clock::now() + std::chrono::minutes(1);
            else if (clock::now() > hung)
                return false;
            left = now_left;
        }
        return true;
    }

    // The same known state before each measurement: the desktop after one
    // album visit, in its own loop again. Codes still queued on the port
    // would step the album or open an entry, so the desktop first reads them
    // all; a screen that stops reading them (the IR menu never does) is left
    // by home() again.
    void settle()
    {
        bool idle = false;
        for (int attempt = 0; attempt < 10 && !idle; ++attempt) {
            ASSERT_TRUE(desk_.home()) << "could not get back to the desktop";
            idle = port_read_out() && desk_.home();
        }
        ASSERT_TRUE(idle) << "infrared input still queued";
        ASSERT_NO_FATAL_FAILURE(desk_.visit_album());
        ASSERT_TRUE(desk_.desktop_reads()) << "the desktop's loop did not come back after the album";
    }

    // Whether the port's queue is read empty; false once no byte of it has
    // been read for two seconds (the screen up does not read the port).
    bool port_read_out()
    {
        for (size_t left = queued(ir_q_); left > 0;) {
            if (!boardsim::wait_for([&] { return queued(ir_q_) < left; }, Millis(2000)))
                return false;
            left = queued(ir_q_);
        }
        return true;
    }

    Desk desk_;
    std::mt19937 rng_{20240611};
    int touch_q_ = -1, ir_q_ = -1;
    long touches_ = 0, ir_bytes_ = 0;
};

}  // namespace

TEST_F(Soak, RandomTouchesAndInfraredLeaveTheProgramWorking)
{
    const int samples = robustness_scale(10000, 100000);
    const long ir_count = robustness_scale(4000, 20000);
    const auto t0 = std::chrono::steady_clock::now();

    // The warm-up: a tenth of the stream, all of it.
    ASSERT_NO_FATAL_FAILURE(play(samples / 10, ir_count / 10));
    ASSERT_NO_FATAL_FAILURE(settle());
    const long mem0 = desk_.memory_kib(), rss0 = desk_.rss_kib(), fds0 = desk_.fd_count();
    ASSERT_GE(mem0, 0) << "the program's memory cannot be told from the emulator's";

    ASSERT_NO_FATAL_FAILURE(play(samples - samples / 10, ir_count - ir_count / 10));
    ASSERT_TRUE(desk_.alive()) << "touchdesk ended during the soak";
    ASSERT_NO_FATAL_FAILURE(settle());
    const long mem1 = desk_.memory_kib(), rss1 = desk_.rss_kib(), fds1 = desk_.fd_count();
    const auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::cout << "[ figures  ] " << touches_ << " touch samples, " << ir_bytes_ << " IR bytes in " << secs << " s; "
              << desk_.memory_name() << " " << mem0 << " -> " << mem1 << " KiB";
    if (Desk::emulated())
        std::cout << " (the emulator's VmRSS " << rss0 << " -> " << rss1 << " KiB)";
    std::cout << "; descriptors " << fds0 << " -> " << fds1 << "\n";
    EXPECT_TRUE(desk_.alive());
    EXPECT_GE(ir_bytes_, ir_count / 2) << "the screens that read the port were hardly ever up";
#ifndef __SANITIZE_ADDRESS__
    // A sanitized program keeps freed blocks in quarantine; only the plain
    // build's memory says anything about leaks.
    EXPECT_LT(mem1 - mem0, 1024) << desk_.memory_name() << " grew by a MiB or more";
#endif
    EXPECT_EQ(fds1, fds0);
}
