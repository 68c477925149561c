// The IR serial link on the simulated board's pseudo-terminal: line settings,
// framing of the byte stream, matching against the receive table, flushing,
// a missing or failing port, and the code files read at start and written by
// the Learn page.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "files.h"
#include "ir_state.h"
#include "model/sim_root.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Every fsync of this process passes here while a test watches: the test
// learns which file or folder was synced and what the code file held then.
struct SyncWatch {
    bool on = false;
    fs::path code_file;
    struct Synced {
        dev_t dev;
        ino_t ino;
        bool folder;
        std::string code_then;
    };
    std::vector<Synced> synced;
};
SyncWatch g_sync_watch;

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    if (g_sync_watch.on) {
        struct stat st { };
        if (fstat(fd, &st) == 0)
            g_sync_watch.synced.push_back(
                {st.st_dev, st.st_ino, S_ISDIR(st.st_mode), read_file(g_sync_watch.code_file)});
    }
    return real(fd);
}

namespace {

constexpr IrCode code_a{{0x11, 0x22, 0x33}};
constexpr IrCode code_b{{0x44, 0x55, 0x66}};

// Start-up ends with the screens' picture loads (none in these working
// folders), then its own line.
constexpr const char *init_output = "bmp_load: cannot open icon/bg_page.bmp\n"
                                    "bmp_load: cannot open icon/bar_top.bmp\n"
                                    "IR app init OK\n";

// A fresh board and a fresh working directory (where the code files live);
// the link's file-scope state starts as at program start.
class IrLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.export_env();
        old_cwd_ = fs::current_path();
        ASSERT_FALSE(dir_.path().empty());
        fs::current_path(dir_.path());
        std::fill(std::begin(g_send_cmds), std::end(g_send_cmds), IrCode{});
        std::fill(std::begin(g_recv_cmds), std::end(g_recv_cmds), IrCode{});
        std::fill(std::begin(g_send_learned), std::end(g_send_learned), 0);
        std::fill(std::begin(g_recv_learned), std::end(g_recv_learned), 0);
        ir_buf_idx = 0;
    }

    void TearDown() override
    {
        if (ir_fd >= 0)
            close(ir_fd);
        ir_fd = -1;
        fs::current_path(old_cwd_);
    }

    void init()
    {
        std::string out = stdout_of(ir_app_init);
        ASSERT_EQ(out, init_output);
        ASSERT_GE(ir_fd, 0);
    }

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

    int queued() const
    {
        int n = -1;
        ioctl(ir_fd, FIONREAD, &n);
        return n;
    }

    static void learn_recv(int k, const IrCode &code)
    {
        g_recv_cmds[k] = code;
        g_recv_learned[k] = 1;
    }

    boardsim::SimRoot root_;
    fs::path old_cwd_;
    TempDir dir_{"irlink"};
};

// ---- line settings -------------------------------------------------------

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
    const auto frame = ir_tx_frame(IrCode{{0x0A, 0x0D, 0xFF}});
    EXPECT_EQ(frame, (std::array<unsigned char, 5>{0xA1, 0xF1, 0x0A, 0x0D, 0xFF}));
    ASSERT_EQ(write(ir_fd, frame.data(), frame.size()), 5);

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
        if (ir_fd >= 0)
            close(ir_fd);
        ir_fd = -1;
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
        ASSERT_EQ(tcgetattr(ir_fd, &tio), 0);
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
    learn_recv(2, code_a);
    int key = -1;

    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 0); }), "");  // nothing waiting is silent
    send({0x11});
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 0); }), "  ir: got 1 byte(s)\n");
    EXPECT_EQ(ir_buf_idx, 1);
    // The rest of the code with the next one behind it: the read stops at the
    // code's end.
    send({0x22, 0x33, 0x44, 0x55, 0x66});
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 1); }), "  ir: got 2 byte(s)\nIR remote: btn[2] 112233\n");
    EXPECT_EQ(key, KEY_LT);
    EXPECT_EQ(ir_buf_idx, 0);
    EXPECT_EQ(queued(), 3);
}

TEST_F(IrLink, QueuedCodesCompleteOnePerPoll)
{
    init();
    learn_recv(0, code_a);
    learn_recv(4, code_b);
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
    learn_recv(0, code_a);
    learn_recv(1, code_b);
    send({0x11, 0x22});  // 0x33 lost on the way
    send_code(code_b);
    send_code(code_a);
    int key = -1;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ir_poll(&key), 0) << "poll " << i;
    EXPECT_EQ(key, -1);
    EXPECT_EQ(ir_buf_idx, 2);  // 0x22 0x33 waiting for a third byte

    ir_flush();
    send_code(code_b);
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
    learn_recv(2, code_a);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        send(c.noise);
        EXPECT_EQ(ir_poll(nullptr), 0);
        ASSERT_EQ(ir_buf_idx, static_cast<int>(c.noise.size()));
        // Past the 250 ms window on the link's own clock; load only lengthens it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(stdout_of([] { EXPECT_EQ(ir_poll(nullptr), 0); }), "") << "nothing came: the bytes stay";
        EXPECT_EQ(ir_buf_idx, static_cast<int>(c.noise.size()));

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
        EXPECT_EQ(ir_buf_idx, 0);
    }
}

TEST_F(IrLink, CodeThatCameInTimeCompletesAfterAHoldUp)
{
    // The rest of the code came at once, but the program was held up (a
    // loaded machine) for longer than the window before it read again: no
    // read saw the line empty, so nothing says the bytes were late.
    init();
    learn_recv(2, code_a);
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
    learn_recv(2, code_a);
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
            ASSERT_EQ(ir_buf_idx, static_cast<int>(c.first.size()));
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
        EXPECT_EQ(ir_buf_idx, 0);
    }
}

TEST_F(IrLink, FlushDropsQueuedBytesAndPartialCode)
{
    init();
    learn_recv(3, code_a);
    send({0x44});
    EXPECT_EQ(ir_poll(nullptr), 0);
    ASSERT_EQ(ir_buf_idx, 1);
    // More than the flush's scratch buffer holds at once.
    send(std::vector<unsigned char>(100, 0x55));

    EXPECT_EQ(stdout_of(ir_flush), "");
    EXPECT_EQ(ir_buf_idx, 0);
    EXPECT_EQ(queued(), 0);

    send_code(code_a);
    int key = -1;
    EXPECT_EQ(ir_poll(&key), 1);
    EXPECT_EQ(key, KEY_RT);
}

TEST_F(IrLink, MatchingTakesFirstLearnedSlot)
{
    init();
    g_recv_cmds[0] = code_a;  // same bytes, but never learned
    learn_recv(1, code_b);
    learn_recv(2, code_a);
    learn_recv(3, code_a);

    int key = -1;
    send_code(code_a);
    EXPECT_EQ(ir_poll(&key), 1);
    EXPECT_EQ(key, KEY_LT);

    // A code held only by unlearned slots is dropped without a message.
    g_recv_learned[2] = g_recv_learned[3] = 0;
    key = -1;
    send_code(code_a);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(ir_poll(&key), 0); }), "  ir: got 3 byte(s)\n");
    EXPECT_EQ(key, -1);
    EXPECT_EQ(ir_buf_idx, 0);

    send_code(code_b);
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(ir_poll(nullptr), 1); }), "  ir: got 3 byte(s)\nIR remote: btn[1] 445566\n");
}

// ---- a missing or failing port -------------------------------------------

TEST_F(IrLink, MissingPortIsReportedAndTolerated)
{
    root_.remove("/dev/ttySAC1");
    write_file("ir_recv_1.txt", "44 55 66\n");
    CaptureStderr();
    EXPECT_EQ(stdout_of(ir_app_init), init_output);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("ttySAC1: ", 0), 0u) << err;
    EXPECT_EQ(ir_fd, -1);
    EXPECT_EQ(g_recv_learned[1], 1);  // the tables still load

    int key = -1;
    EXPECT_EQ(stdout_of([&] {
                  EXPECT_EQ(ir_poll(&key), 0);
                  ir_flush();
              }),
              "");
    EXPECT_EQ(key, -1);
}

TEST_F(IrLink, ReadErrorIsReportedAndKeepsPartialCode)
{
    init();
    learn_recv(0, code_a);
    send({0x11});
    EXPECT_EQ(ir_poll(nullptr), 0);
    const int port = dup(ir_fd);
    ASSERT_GE(port, 0);

    // A descriptor that refuses reads: a directory gives EISDIR.
    const int dir = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    ASSERT_EQ(dup2(dir, ir_fd), ir_fd);
    close(dir);
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(ir_poll(nullptr), 0); }), "  ir: read error " + std::to_string(EISDIR) + "\n");
    EXPECT_EQ(ir_buf_idx, 1);

    ASSERT_EQ(dup2(port, ir_fd), ir_fd);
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
    EXPECT_EQ(ir_buf_idx, 0);
}

// ---- code files ----------------------------------------------------------

struct FileCase {
    const char *name;
    std::optional<std::string> content;  // nullopt: no file
    int loads;
    IrCode code;
};

TEST_F(IrLink, CodeFileFormats)
{
    const FileCase cases[] = {
        {"upper case", "A1 B2 C3\n", 1, {{0xA1, 0xB2, 0xC3}}},
        {"lower case", "a1 0f c3\n", 1, {{0xA1, 0x0F, 0xC3}}},
        {"fields run together", "A1B2C3", 1, {{0xA1, 0xB2, 0xC3}}},
        {"single digits", "1 2 3", 1, {{0x01, 0x02, 0x03}}},
        {"trailing text", "00 FF 7E and more\nnext line\n", 1, {{0x00, 0xFF, 0x7E}}},
        {"two fields", "A1 B2\n", 0, {}},
        {"not hex", "A1 ZZ C3\n", 0, {}},
        {"empty", "", 0, {}},
        {"missing", std::nullopt, 0, {}},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (int recv : {0, 1}) {
            const std::string name = std::string(recv ? "ir_recv_" : "ir_send_") + "3.txt";
            fs::remove(name);
            if (c.content)
                write_file(name, *c.content);
            IrCode code{{0xEE, 0xEE, 0xEE}};
            EXPECT_EQ(ir_load_cmd(3, &code, recv), c.loads);
            EXPECT_EQ(code, (c.loads ? c.code : IrCode{{0xEE, 0xEE, 0xEE}}));
        }
    }
}

TEST_F(IrLink, OnlyRegularCodeFilesAreRead)
{
    // What else can stand at a code file's name: a FIFO would block a plain
    // open for good (no writer) or deliver whatever a writer sends, a folder
    // opens but cannot be read. Links are followed to the end.
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    ASSERT_EQ(mkfifo("fed_pipe", 0644), 0);
    // A writer with a valid code already in the FIFO: still not a code file.
    const int writer = open("fed_pipe", O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "11 22 33\n", 9), 9);
    fs::create_directory("folder");
    write_file("real", "A1 B2 C3\n");
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> make;
        int loads;
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, 0},
        {"FIFO with a writer", [](const fs::path &p) { fs::create_symlink("fed_pipe", p); }, 0},
        {"link to a FIFO", [](const fs::path &p) { fs::create_symlink("pipe", p); }, 0},
        {"folder", [](const fs::path &p) { fs::create_directory(p); }, 0},
        {"link to a folder", [](const fs::path &p) { fs::create_symlink("folder", p); }, 0},
        {"dangling link", [](const fs::path &p) { fs::create_symlink("nowhere", p); }, 0},
        {"link to a regular file", [](const fs::path &p) { fs::create_symlink("real", p); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int recv : {0, 1}) {
            const fs::path name = std::string(recv ? "ir_recv_" : "ir_send_") + "1.txt";
            fs::remove_all(name);
            c.make(name);
            IrCode code{{0xEE, 0xEE, 0xEE}};
            EXPECT_EQ(ir_load_cmd(1, &code, recv), c.loads);
            EXPECT_EQ(code, (c.loads ? IrCode{{0xA1, 0xB2, 0xC3}} : IrCode{{0xEE, 0xEE, 0xEE}}));
        }
    }
    close(writer);

    // Every slot a FIFO at start-up: the same lines as with no files at all.
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        for (const char *kind : {"send", "recv"}) {
            const std::string name = "ir_" + std::string(kind) + "_" + std::to_string(k) + ".txt";
            fs::remove_all(name);
            ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
        }
    init();
    EXPECT_EQ(std::count(std::begin(g_send_learned), std::end(g_send_learned), 0), IR_KEY_COUNT);
    EXPECT_EQ(std::count(std::begin(g_recv_learned), std::end(g_recv_learned), 0), IR_KEY_COUNT);
}

TEST_F(IrLink, StartUpLoadsEachSlotFromItsOwnFile)
{
    write_file("ir_send_0.txt", "01 02 03\n");
    write_file("ir_recv_0.txt", "04 05 06\n");
    write_file("ir_recv_4.txt", "07 08 09\n");
    write_file("ir_send_2.txt", "01 02\n");
    // A slot that fails to load loses its flag but keeps its bytes.
    g_send_cmds[2] = code_b;
    g_send_learned[2] = 1;
    g_recv_learned[3] = 1;

    init();
    const int send_learned[] = {1, 0, 0, 0, 0}, recv_learned[] = {1, 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(std::begin(send_learned), std::end(send_learned), g_send_learned));
    EXPECT_TRUE(std::equal(std::begin(recv_learned), std::end(recv_learned), g_recv_learned));
    EXPECT_EQ(g_send_cmds[0], (IrCode{{1, 2, 3}}));
    EXPECT_EQ(g_recv_cmds[0], (IrCode{{4, 5, 6}}));
    EXPECT_EQ(g_recv_cmds[4], (IrCode{{7, 8, 9}}));
    EXPECT_EQ(g_send_cmds[2], code_b);
}

TEST_F(IrLink, SaveWritesNineBytesAndReplacesOldFile)
{
    write_file("ir_recv_2.txt", "old content that is longer than nine bytes\n");
    // A temporary file left behind by an earlier run of this pid.
    write_file("ir_send_4.txt." + std::to_string(getpid()) + ".tmp", "stale");
    const char *error = "";
    ASSERT_EQ(ir_save_cmd(2, IrCode{{0x0A, 0xBC, 0x00}}, 1, &error), 0) << error;
    ASSERT_EQ(ir_save_cmd(4, code_a, 0, &error), 0) << error;

    EXPECT_EQ(read_file("ir_recv_2.txt"), "0A BC 00\n");
    EXPECT_EQ(read_file("ir_send_4.txt"), "11 22 33\n");
    EXPECT_EQ(dir_entries("."), (std::vector<std::string>{"ir_recv_2.txt", "ir_send_4.txt"}));
    EXPECT_EQ(g_recv_learned[2], 1);
    EXPECT_EQ(g_recv_cmds[2], (IrCode{{0x0A, 0xBC, 0x00}}));
    EXPECT_EQ(g_send_learned[4], 1);
    EXPECT_EQ(g_send_cmds[4], code_a);
    EXPECT_EQ(g_send_learned[2] + g_recv_learned[4], 0);

    // What was saved loads back.
    IrCode code{};
    EXPECT_EQ(ir_load_cmd(2, &code, 1), 1);
    EXPECT_EQ(code, (IrCode{{0x0A, 0xBC, 0x00}}));
}

// Every entry below dir, with a link's text after "->", sorted.
std::vector<std::string> tree(const fs::path &dir)
{
    std::vector<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        std::string line = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink())
            line += " -> " + fs::read_symlink(entry.path()).string();
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(IrLink, SaveThroughLinksReplacesTheirFinalTarget)
{
    // The code file as a link, the way a board keeps its codes elsewhere: the
    // link stays and the file at its end gets the code, also when that file
    // does not exist yet; the temporary file was made beside it.
    const TempDir store("irlink-store");
    const fs::path &elsewhere = store.path();
    ASSERT_FALSE(elsewhere.empty());
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;  // name, text
        std::string target;  // relative to the working directory
        bool exists;
    };
    const std::string abs_target = (elsewhere / "codes0").string();
    const Case cases[] = {
        {"relative link into a folder", {{"ir_send_0.txt", "store/codes0"}}, "store/codes0", true},
        {"absolute link", {{"ir_send_0.txt", abs_target}}, abs_target, true},
        // The second link is relative to its own folder, not to ours.
        {"chain of links", {{"ir_send_0.txt", "store/link"}, {"store/link", "codes0"}}, "store/codes0", true},
        {"link to a file not there yet", {{"ir_send_0.txt", "store/codes0"}}, "store/codes0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        fs::remove(abs_target);
        fs::create_directory("store");
        if (c.exists)
            write_file(c.target, "11 22 33\n");
        for (const auto &[name, text] : c.links)
            fs::create_symlink(text, name);
        const auto before = tree(".");

        const char *error = "";
        ASSERT_EQ(ir_save_cmd(0, code_b, 0, &error), 0) << error;
        EXPECT_EQ(read_file(c.target), "44 55 66\n");
        EXPECT_EQ(g_send_cmds[0], code_b);
        auto want = before;
        if (!c.exists && c.target.starts_with("store/")) {
            want.push_back(c.target);
            std::sort(want.begin(), want.end());
        }
        EXPECT_EQ(tree("."), want) << "links kept, nothing left beside the target";
        const auto want_elsewhere =
            c.target == abs_target ? std::vector<std::string>{"codes0"} : std::vector<std::string>{};
        EXPECT_EQ(dir_entries(elsewhere), want_elsewhere);
        IrCode code{};
        EXPECT_EQ(ir_load_cmd(0, &code, 0), 1);
        EXPECT_EQ(code, code_b);
    }

    // Links that loop: the save fails, the slot stays as it was.
    for (const auto &entry : fs::directory_iterator("."))
        fs::remove_all(entry.path());
    fs::create_symlink("ir_recv_0.txt", "ir_send_0.txt");
    fs::create_symlink("ir_send_0.txt", "ir_recv_0.txt");
    g_send_cmds[0] = code_a;
    const char *error = "";
    EXPECT_EQ(ir_save_cmd(0, code_b, 0, &error), -1);
    EXPECT_STREQ(error, strerror(ELOOP));
    EXPECT_EQ(g_send_cmds[0], code_a);
    EXPECT_EQ(dir_entries("."), (std::vector<std::string>{"ir_recv_0.txt", "ir_send_0.txt"}));
}

TEST_F(IrLink, SaveKeepsThePermissionBitsOfTheFileItReplaces)
{
    // The mask would give a new file other bits than the old one had.
    struct Case {
        mode_t mode, mask;
    };
    const Case cases[] = {{0600, 022}, {0644, 077}, {0640, 0}, {0444, 022}};
    const mode_t old_mask = umask(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.mode << ", mask " << c.mask);
        for (const char *name : {"ir_recv_4.txt", "target"})
            fs::remove(name);
        umask(c.mask);
        // Once the file itself, once the target of a link.
        write_file("ir_recv_4.txt", "11 22 33\n");
        ASSERT_EQ(chmod("ir_recv_4.txt", c.mode), 0);
        write_file("target", "11 22 33\n");
        ASSERT_EQ(chmod("target", c.mode), 0);
        fs::create_symlink("target", "ir_send_4.txt");

        for (const char *name : {"ir_recv_4.txt", "target"}) {
            SCOPED_TRACE(name);
            const char *error = "";
            ASSERT_EQ(ir_save_cmd(4, code_b, name[0] == 'i', &error), 0) << error;
            struct stat st { };
            ASSERT_EQ(stat(name, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(read_file(name), "44 55 66\n");
        }
        fs::remove("ir_send_4.txt");
    }
    umask(old_mask);

    // A first save makes the file as a plain create would.
    umask(027);
    const char *error = "";
    ASSERT_EQ(ir_save_cmd(1, code_b, 1, &error), 0) << error;
    umask(old_mask);
    struct stat st { };
    ASSERT_EQ(stat("ir_recv_1.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IrLink, SaveSyncsTheFileAndThenItsFolder)
{
    // Without a sync of the folder after the rename, a power cut soon after
    // the save can bring back the old file (or none). The folder synced is the
    // one the rename was in: the link's target's.
    fs::create_directory("store");
    write_file("store/codes2", "11 22 33\n");
    fs::create_symlink("store/codes2", "ir_recv_2.txt");
    struct stat folder { };
    ASSERT_EQ(stat("store", &folder), 0);

    g_sync_watch = {};
    g_sync_watch.code_file = "store/codes2";
    g_sync_watch.on = true;
    const char *error = "";
    const int rc = ir_save_cmd(2, code_b, 1, &error);
    g_sync_watch.on = false;
    ASSERT_EQ(rc, 0) << error;

    const auto &synced = g_sync_watch.synced;
    const auto file_sync = std::find_if(synced.begin(), synced.end(), [](const auto &s) { return !s.folder; });
    ASSERT_NE(file_sync, synced.end()) << "the new file was not synced";
    EXPECT_EQ(file_sync->code_then, "11 22 33\n") << "synced after it replaced the old one";
    const auto folder_sync = std::find_if(synced.begin(), synced.end(), [&](const auto &s) {
        return s.folder && s.dev == folder.st_dev && s.ino == folder.st_ino;
    });
    ASSERT_NE(folder_sync, synced.end()) << "the target's folder was not synced";
    EXPECT_EQ(folder_sync->code_then, "44 55 66\n") << "the folder was synced before the rename";
}

TEST_F(IrLink, SaveFailureLeavesFileAndSlotAlone)
{
    write_file("ir_send_1.txt", "44 55 66\n");
    g_send_cmds[1] = code_b;
    g_send_learned[1] = 1;
    fs::create_directory("ir_recv_1.txt");  // a name that cannot become a file

    struct Case {
        const char *name;
        int index;
        int recv;
        bool limit_size;  // a file size limit makes the fifth byte's write fail (EFBIG)
    };
    const Case cases[] = {
        {"final name is a directory", 1, 1, false}, {"writes cut short", 1, 0, true}, {"no such key", 5, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *error = "";
        int rc = 0;
        if (c.limit_size) {
            rlimit old{};
            ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
            rlimit tiny = old;
            tiny.rlim_cur = 4;
            const auto old_handler = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
            rc = ir_save_cmd(c.index, code_a, c.recv, &error);
            setrlimit(RLIMIT_FSIZE, &old);
            signal(SIGXFSZ, old_handler);
        } else {
            rc = ir_save_cmd(c.index, code_a, c.recv, &error);
        }
        EXPECT_EQ(rc, -1);
        EXPECT_STRNE(error, "");
        EXPECT_EQ(read_file("ir_send_1.txt"), "44 55 66\n");
        EXPECT_TRUE(fs::is_directory("ir_recv_1.txt"));
        EXPECT_EQ(dir_entries("."), (std::vector<std::string>{"ir_recv_1.txt", "ir_send_1.txt"}));
        EXPECT_EQ(g_send_cmds[1], code_b);
        EXPECT_EQ(g_recv_learned[1], 0);
    }
    EXPECT_EQ(ir_save_cmd(1, code_a, 1, nullptr), -1);  // no error text wanted
}

// A code made read-only to keep it is not replaced by Learn: for a user its
// bits forbid, the save fails like any other (file, table and folder as they
// were), while a writable code beside it is replaced as always. Run as a
// user who is not root (root may write any file and replaces it, as before).
TEST_F(IrLink, ReadOnlyCodeFileIsKept)
{
    write_file("ir_send_2.txt", "44 55 66\n");
    write_file("ir_send_3.txt", "44 55 66\n");
    ASSERT_EQ(chmod("ir_send_2.txt", 0444), 0);
    const bool root = geteuid() == 0;
    constexpr uid_t nobody = 65534;
    if (root) {
        ASSERT_EQ(chmod(".", 0777), 0);
        ASSERT_EQ(chown("ir_send_2.txt", nobody, nobody), 0);
        ASSERT_EQ(chown("ir_send_3.txt", nobody, nobody), 0);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (root && (setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(2);
        const char *error = "";
        const bool kept =
            ir_save_cmd(2, code_a, 0, &error) == -1 && strcmp(error, strerror(EACCES)) == 0 && g_send_learned[2] == 0;
        const bool replaced = ir_save_cmd(3, code_a, 0, nullptr) == 0 && g_send_learned[3] == 1;
        _exit(kept && replaced ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "could not become another user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the read-only save did not fail with EACCES, or the writable one failed";
    EXPECT_EQ(read_file("ir_send_2.txt"), "44 55 66\n");
    EXPECT_EQ(fs::status("ir_send_2.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(read_file("ir_send_3.txt"), "11 22 33\n");
    EXPECT_EQ(dir_entries("."), (std::vector<std::string>{"ir_send_2.txt", "ir_send_3.txt"})) << "nothing left behind";
    if (root) {
        EXPECT_EQ(ir_save_cmd(2, code_a, 0, nullptr), 0);
        EXPECT_EQ(read_file("ir_send_2.txt"), "11 22 33\n");
    }
}

}  // namespace
