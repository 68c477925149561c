// The IR serial link on the simulated board's pseudo-terminal: line settings,
// the transmit command, framing of the byte stream, matching against the
// receive table, resetting and flushing, and a missing or failing port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "files.h"
#include "ir_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The link with the module at the other end of its line.
class IrLink : public IrFixture {
protected:
    // Plays the module: bytes onto the line, then waits until the port has
    // them all queued, so the next read sees the whole piece.
    void send(const std::vector<unsigned char> &bytes)
    {
        const int expected = queued() + static_cast<int>(bytes.size());
        ASSERT_EQ(write(root_.pty_master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (queued() < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(queued(), expected);
    }

    void send_code(const IrCode &code) { send({code.bytes[0], code.bytes[1], code.bytes[2]}); }

    static int queued()
    {
        int n = -1;
        ioctl(ir_link_fd(), FIONREAD, &n);
        return n;
    }

    // Learns code for receive slot k as the Learn page does: file and slot.
    static void learn_recv(int k, const IrCode &code)
    {
        const char *error = "";
        ASSERT_EQ(ir_save_cmd(k, code, 1, &error), 0) << error;
    }

    // Spoils the receive files of keys and reloads the tables: those slots
    // lose their flags and keep their bytes, the others load as they were.
    static void unlearn_recv(std::initializer_list<int> keys)
    {
        for (int k : keys) {
            char name[32];
            code_file_name(name, k, 1);
            write_file(name, "no code\n");
        }
        ir_store_init();
    }
};

TEST_F(IrLink, LineSettingsChangeOnlyTheirFlags)
{
    // Start once from a driver with every touched and untouched flag set, once
    // with all of them clear: the touched ones end the same, the rest stay.
    const tcflag_t kept_c = CRTSCTS, kept_i = IUTF8, kept_o = ONLCR, kept_l = IEXTEN | ECHOK;
    const tcflag_t cleared_i =
        IXON | IXANY | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK | IUCLC | IGNBRK | BRKINT | IMAXBEL;
    for (bool preset : {true, false}) {
        SCOPED_TRACE(preset ? "flags preset" : "flags clear");
        {
            const int slave = open(root_.host("/dev/ttySAC1").c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(slave, 0);
            termios tio{};
            ASSERT_EQ(tcgetattr(slave, &tio), 0);
            const auto set = [preset](tcflag_t &flags, tcflag_t bits) {
                flags = preset ? flags | bits : flags & ~bits;
            };
            set(tio.c_cflag, kept_c | CSTOPB | PARENB);
            set(tio.c_iflag, kept_i | cleared_i);
            set(tio.c_oflag, kept_o | OPOST);
            set(tio.c_lflag, kept_l | ISIG | ICANON | ECHO | ECHOE);
            tio.c_cflag = (tio.c_cflag & ~CSIZE) | CS7;
            tio.c_cc[VMIN] = 4;
            tio.c_cc[VTIME] = 9;
            cfsetspeed(&tio, B115200);
            ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
            close(slave);
        }

        const int fd = ir_port_open();
        ASSERT_GE(fd, 0);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(fd, &tio), 0);
        close(fd);

        EXPECT_EQ(cfgetispeed(&tio), B9600);
        EXPECT_EQ(cfgetospeed(&tio), B9600);
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (CSTOPB | PARENB), 0u);
        EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(tio.c_iflag & cleared_i, 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
        EXPECT_EQ(tio.c_cflag & kept_c, preset ? kept_c : 0);
        EXPECT_EQ(tio.c_iflag & kept_i, preset ? kept_i : 0);
        EXPECT_EQ(tio.c_oflag & kept_o, preset ? kept_o : 0);
        EXPECT_EQ(tio.c_lflag & kept_l, preset ? kept_l : 0);
    }
}

TEST_F(IrLink, TransmitFrameCrossesTheLineUnchanged)
{
    init();
    // Line-feed and carriage-return bytes would be translated if output
    // processing were left on.
    const std::array<unsigned char, 5> frame = {0xA1, 0xF1, 0x0A, 0x0D, 0xFF};
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(ir_send_code(IrCode{{0x0A, 0x0D, 0xFF}}), 5); }), "");

    std::array<unsigned char, 8> got{};
    ssize_t n = 0;
    for (int tries = 0; tries < 5000 && n < 5; ++tries) {
        const ssize_t r = read(root_.pty_master(), got.data() + n, got.size() - static_cast<size_t>(n));
        if (r > 0)
            n += r;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(n, 5);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got.begin()));
}

// ---- framing and matching ------------------------------------------------

TEST_F(IrLink, ReceivedCodeBytesArriveUnchanged)
{
    // A driver that starts with an input flag on that still translates bytes:
    // each would change a code on its way in, and a learned code would then
    // never match (or be sent wrongly). IEXTEN is on too, as drivers have it,
    // since lower-casing needs it. The flags without a visible effect on a
    // pseudo-terminal (break and parity handling, the bell) must end off all
    // the same.
    struct Case {
        const char *name;
        tcflag_t flags;
        IrCode code;
    };
    const Case cases[] = {
        {"ICRNL INLCR", ICRNL | INLCR, {{0x0D, 0x0A, 0x8D}}},  // CR and NL swapped
        {"IGNCR", IGNCR, {{0x0D, 0x0D, 0x0D}}},  // CR dropped
        {"ISTRIP", ISTRIP, {{0x8D, 0xFF, 0x00}}},  // the high bit stripped
        {"PARMRK", PARMRK, {{0x00, 0xFF, 0x41}}},  // 0xFF doubled
        {"IUCLC", IUCLC, {{0x41, 0x5A, 0x4D}}},  // letters lowered
        {"INPCK", INPCK, {{0x00, 0xFF, 0x42}}},
        {"IGNBRK", IGNBRK, {{0x00, 0xFF, 0x43}}},
        {"BRKINT", BRKINT, {{0x00, 0xFF, 0x44}}},
        {"IMAXBEL", IMAXBEL, {{0x00, 0xFF, 0x45}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        close_port();
        {
            const int slave = open(root_.host("/dev/ttySAC1").c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(slave, 0);
            termios tio{};
            ASSERT_EQ(tcgetattr(slave, &tio), 0);
            tio.c_iflag |= c.flags;
            tio.c_lflag |= IEXTEN;
            ASSERT_EQ(tcsetattr(slave, TCSANOW, &tio), 0);
            close(slave);
        }
        init();
        termios tio{};
        ASSERT_EQ(tcgetattr(ir_link_fd(), &tio), 0);
        EXPECT_EQ(tio.c_iflag & c.flags, 0u);

        learn_recv(1, c.code);
        send({c.code.bytes[0], c.code.bytes[1], c.code.bytes[2]});
        int key = -1, got = 0;
        char want[64];
        snprintf(want, sizeof want, "  ir: got 3 byte(s)\nIR remote: btn[1] %02X%02X%02X\n", c.code.bytes[0],
                 c.code.bytes[1], c.code.bytes[2]);
        EXPECT_EQ(stdout_of([&] { got = ir_poll(&key); }), want);
        EXPECT_EQ(got, 1);
        EXPECT_EQ(key, KEY_DN);
        ir_flush();
    }
}

TEST_F(IrLink, CodeInPiecesCompletesOnItsThirdByte)
{
    init();
    learn_recv(2, kCodeA);
    int key = -1;

    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 0); }), "");  // nothing waiting is silent
    send({0x11});
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 0); }), "  ir: got 1 byte(s)\n");
    EXPECT_EQ(ir_framing_count(), 1);
    // The rest of the code with the next one behind it: the read stops at the
    // code's end.
    send({0x22, 0x33, 0x44, 0x55, 0x66});
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 1); }), "  ir: got 2 byte(s)\nIR remote: btn[2] 112233\n");
    EXPECT_EQ(key, KEY_LT);
    EXPECT_EQ(ir_framing_count(), 0);
    EXPECT_EQ(queued(), 3);
}

TEST_F(IrLink, QueuedCodesCompleteOnePerPoll)
{
    init();
    learn_recv(0, kCodeA);
    learn_recv(4, kCodeB);
    send({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    int key = -1;

    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 1); }), "  ir: got 3 byte(s)\nIR remote: btn[0] 112233\n");
    EXPECT_EQ(key, KEY_UP);
    EXPECT_EQ(queued(), 3);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 1); }), "  ir: got 3 byte(s)\nIR remote: btn[4] 445566\n");
    EXPECT_EQ(key, KEY_OK);
}

TEST_F(IrLink, LostByteShiftsFramingUntilFlush)
{
    init();
    learn_recv(0, kCodeA);
    learn_recv(1, kCodeB);
    send({0x11, 0x22});  // 0x33 lost on the way
    send_code(kCodeB);
    send_code(kCodeA);
    int key = -1;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ir_poll(&key), 0) << "poll " << i;
    EXPECT_EQ(key, -1);
    EXPECT_EQ(ir_framing_count(), 2);  // 0x22 0x33 waiting for a third byte

    ir_flush();
    send_code(kCodeB);
    EXPECT_EQ(ir_poll(&key), 1);
    EXPECT_EQ(key, KEY_DN);
}

TEST_F(IrLink, StalePartialCodeIsDroppedWhenTheNextByteComes)
{
    // A module sends a code's bytes back to back: one or two bytes left over
    // for longer than 250 ms are noise or the rest of a lost code. They stay
    // while nothing comes (there is no timer) and go when the next byte does,
    // which then starts a code of its own, whole or in pieces.
    struct Case {
        const char *name;
        std::vector<unsigned char> noise;
        std::vector<std::vector<unsigned char>> pieces;  // the next code, piece by piece
        std::string lines;
    };
    const Case cases[] = {
        {"one byte, then a whole code",
         {0x99},
         {{0x11, 0x22, 0x33}},
         "  ir: dropped 1 stale byte(s)\n  ir: got 3 byte(s)\nIR remote: btn[2] 112233\n"},
        {"two bytes, then a whole code",
         {0x99, 0x98},
         {{0x11, 0x22, 0x33}},
         "  ir: dropped 2 stale byte(s)\n  ir: got 3 byte(s)\nIR remote: btn[2] 112233\n"},
        {"one byte, then a code in pieces",
         {0x99},
         {{0x11}, {0x22, 0x33}},
         "  ir: dropped 1 stale byte(s)\n  ir: got 1 byte(s)\n  ir: got 2 byte(s)\nIR remote: btn[2] 112233\n"},
    };
    init();
    learn_recv(2, kCodeA);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        send(c.noise);
        EXPECT_EQ(ir_poll(nullptr), 0);
        ASSERT_EQ(ir_framing_count(), static_cast<int>(c.noise.size()));
        // Past the 250 ms window on the link's own clock; load only lengthens it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(stdout_of([] { EXPECT_EQ(ir_poll(nullptr), 0); }), "") << "nothing came: the bytes stay";
        EXPECT_EQ(ir_framing_count(), static_cast<int>(c.noise.size()));

        int key = -1, completed = 0;
        const std::string out = stdout_of([&] {
            for (const auto &piece : c.pieces) {
                send(piece);
                completed += ir_poll(&key);
            }
        });
        EXPECT_EQ(out, c.lines);
        EXPECT_EQ(completed, 1);
        EXPECT_EQ(key, KEY_LT);
        EXPECT_EQ(ir_framing_count(), 0);
    }
}

TEST_F(IrLink, CodeThatCameInTimeCompletesAfterAHoldUp)
{
    // The rest of the code came at once, but the program was held up (a
    // loaded machine) for longer than the window before it read again: no
    // read saw the line empty, so nothing says the bytes were late.
    init();
    learn_recv(2, kCodeA);
    send({0x11});
    EXPECT_EQ(ir_poll(nullptr), 0);
    send({0x22, 0x33});
    // The hold-up itself: longer than the window, and load only lengthens it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int key = -1;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 1); }), "  ir: got 2 byte(s)\nIR remote: btn[2] 112233\n");
    EXPECT_EQ(key, KEY_LT);
}

TEST_F(IrLink, EmptyReadsWithinTheWindowKeepThePartialCode)
{
    // Reads that find the line empty between the pieces of one code, but
    // within 250 ms of its last byte so far, are no gap: the rest completes
    // the code. The second empty read comes 50 ms on, so a window cut far
    // below that would call the partial code stale.
    struct Case {
        const char *name;
        std::vector<unsigned char> first, rest;
        std::string lines;  // of the read that takes the rest
    };
    const Case cases[] = {
        {"one byte, then two", {0x11}, {0x22, 0x33}, "  ir: got 2 byte(s)\nIR remote: btn[2] 112233\n"},
        {"two bytes, then one", {0x11, 0x22}, {0x33}, "  ir: got 1 byte(s)\nIR remote: btn[2] 112233\n"},
    };
    init();
    learn_recv(2, kCodeA);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the clock around the reads shows that they all fell within the
        // window; a try that the machine held up past it shows nothing, and
        // is made again on a flushed line.
        bool within = false;
        for (int attempt = 0; attempt < 5 && !within; ++attempt) {
            ir_flush();
            send(c.first);
            const auto start = std::chrono::steady_clock::now();  // before the link stamps the piece
            EXPECT_EQ(ir_poll(nullptr), 0);
            ASSERT_EQ(ir_framing_count(), static_cast<int>(c.first.size()));
            EXPECT_EQ(stdout_of([] { EXPECT_EQ(ir_poll(nullptr), 0); }), "");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(stdout_of([] { EXPECT_EQ(ir_poll(nullptr), 0); }), "");
            within = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(250);
        }
        if (!within)
            GTEST_SKIP() << "the machine never let two reads 50 ms apart end within 250 ms of a piece";

        send(c.rest);
        int key = -1;
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 1); }), c.lines);
        EXPECT_EQ(key, KEY_LT);
        EXPECT_EQ(ir_framing_count(), 0);
    }
}

TEST_F(IrLink, FlushAndFramingResetDropThePartialCode)
{
    // A flush drains the line as well; a framing reset (what the Learn page
    // does on a key) leaves the bytes waiting there to start the next code.
    struct Case {
        const char *name;
        void (*drop)();
        bool drains;
    };
    const Case cases[] = {{"flush", ir_flush, true}, {"framing reset", ir_framing_reset, false}};
    init();
    learn_recv(3, kCodeA);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        send({0x44});
        EXPECT_EQ(ir_poll(nullptr), 0);
        ASSERT_EQ(ir_framing_count(), 1);
        // A code, then more than the flush's scratch buffer holds at once.
        std::vector<unsigned char> waiting(100, 0x55);
        std::copy(std::begin(kCodeA.bytes), std::end(kCodeA.bytes), waiting.begin());
        send(waiting);

        EXPECT_EQ(stdout_of(c.drop), "");
        EXPECT_EQ(ir_framing_count(), 0);
        EXPECT_EQ(queued(), c.drains ? 0 : 100);

        if (c.drains)
            send_code(kCodeA);
        int key = -1;
        EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 1); }), "  ir: got 3 byte(s)\nIR remote: btn[3] 112233\n");
        EXPECT_EQ(key, KEY_RT);
        ir_flush();
    }
}

TEST_F(IrLink, MatchingTakesFirstLearnedSlot)
{
    init();
    // Slot 0 holds the same bytes, but its file no longer loads.
    learn_recv(0, kCodeA);
    unlearn_recv({0});
    learn_recv(1, kCodeB);
    learn_recv(2, kCodeA);
    learn_recv(3, kCodeA);

    int key = -1;
    send_code(kCodeA);
    EXPECT_EQ(ir_poll(&key), 1);
    EXPECT_EQ(key, KEY_LT);

    // A code held only by unlearned slots is dropped without a message.
    unlearn_recv({2, 3});
    key = -1;
    send_code(kCodeA);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 0); }), "  ir: got 3 byte(s)\n");
    EXPECT_EQ(key, -1);
    EXPECT_EQ(ir_framing_count(), 0);

    send_code(kCodeB);
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(ir_poll(nullptr), 1); }), "  ir: got 3 byte(s)\nIR remote: btn[1] 445566\n");
}

// ---- a missing or failing port -------------------------------------------

TEST_F(IrLink, MissingPortIsReportedAndTolerated)
{
    root_.remove("/dev/ttySAC1");
    write_file("ir_recv_1.txt", "44 55 66\n");
    CaptureStderr();
    EXPECT_EQ(stdout_of(ir_app_init), kInitOutput);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("ttySAC1: ", 0), 0u) << err;
    EXPECT_EQ(ir_link_fd(), -1);
    EXPECT_EQ(ir_slot_learned(1, 1), 1);  // the tables still load

    // Nothing is read, and a code sent goes nowhere without a word.
    int key = -1;
    EXPECT_EQ(stdout_of([&] {
                  EXPECT_EQ(ir_poll(&key), 0);
                  ir_flush();
                  EXPECT_EQ(ir_send_code(kCodeB), -1);
              }),
              "");
    EXPECT_EQ(key, -1);
}

TEST_F(IrLink, ReadErrorIsReportedAndKeepsPartialCode)
{
    init();
    learn_recv(0, kCodeA);
    send({0x11});
    EXPECT_EQ(ir_poll(nullptr), 0);
    const int fd = ir_link_fd();
    const int port = dup(fd);
    ASSERT_GE(port, 0);

    // A descriptor that refuses reads: a directory gives EISDIR.
    const int dir = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(dup2(dir, fd), fd);
    close(dir);
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(ir_poll(nullptr), 0); }), "  ir: read error " + std::to_string(EISDIR) + "\n");
    EXPECT_EQ(ir_framing_count(), 1);

    ASSERT_EQ(dup2(port, fd), fd);
    close(port);
    send({0x22, 0x33});
    int key = -1;
    EXPECT_EQ(ir_poll(&key), 1);
    EXPECT_EQ(key, KEY_UP);
}

TEST_F(IrLink, HungUpPortReadsEndOfFileSilently)
{
    init();
    send({0x11});
    EXPECT_EQ(ir_poll(nullptr), 0);
    root_.hang_up_pty();
    EXPECT_EQ(stdout_of([] {
                  EXPECT_EQ(ir_poll(nullptr), 0);
                  ir_flush();  // must stop on end of file
              }),
              "");
    EXPECT_EQ(ir_framing_count(), 0);
}

}  // namespace
