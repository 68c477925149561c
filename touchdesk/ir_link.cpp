// The serial link to the IR module: the port and its line settings, the
// framing of the module's three-byte codes and the frame that makes it send.
#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "device.h"
#include "ir_app.h"
#include "ir_link.h"
#include "settings.h"

namespace {

// The serial port (-1 when it did not open) and the code being assembled.
int ir_fd = -1;
unsigned char ir_buf[3];
int ir_buf_idx = 0;

constexpr const char *kPortPath = "/dev/ttySAC1";
constexpr int kCodeLen = sizeof ir_buf;

// A module sends a code's three bytes back to back (about 3 ms at 9600 baud).
// A partial code whose next byte comes later than this is what a lost or
// extra byte left, and completing it with the next code's bytes would
// misframe every later code.
constexpr int64_t kStaleAfterNs = 250'000'000;
// When the last byte of the partial code in ir_buf was read.
int64_t g_last_byte_ns = 0;
// Whether a read found the line empty longer than that after it. Only then is
// the next byte known to be late: a program held up between two reads may
// find the rest of a code that came in time all waiting at once.
bool g_partial_stale = false;

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int ir_port_open()
{
    const int fd = open(kPortPath, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXANY | IXOFF);
    // Codes are opaque bytes, so the input flags are those of a raw line:
    // a driver's CR/NL translation would turn a received 0x0D into 0x0A,
    // PARMRK doubles every 0xFF (codes look like 00 FF xx), IUCLC lowers
    // letters, and the break, parity and bell handling has no place on it.
    tio.c_iflag &= ~(ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | INPCK | IUCLC | IGNBRK | BRKINT | IMAXBEL);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

int ir_link_open()
{
    ir_fd = ir_port_open();
    return ir_fd < 0 ? -1 : 0;
}

int ir_link_fd()
{
    return ir_fd;
}

void ir_link_attach(int fd)
{
    ir_fd = fd;
}

int ir_read_code(int fd, IrCode *code, bool report_errors)
{
    if (fd < 0)
        return 0;
    // A stale partial code is dropped only when a byte comes (no timer): the
    // read then starts a fresh code and may take all three of its bytes.
    const bool stale = ir_buf_idx > 0 && g_partial_stale;
    unsigned char piece[kCodeLen];
    const ssize_t n = read(fd, piece, static_cast<size_t>(stale ? kCodeLen : kCodeLen - ir_buf_idx));
    if (n <= 0) {
        if (n < 0 && report_errors && errno != EAGAIN)
            printf("  ir: read error %d\n", errno);
        if (ir_buf_idx > 0 && !g_partial_stale)
            g_partial_stale = monotonic_ns() - g_last_byte_ns > kStaleAfterNs;
        return 0;
    }
    g_last_byte_ns = monotonic_ns();
    g_partial_stale = false;
    if (stale) {
        printf("  ir: dropped %d stale byte(s)\n", ir_buf_idx);
        ir_buf_idx = 0;
    }
    printf("  ir: got %d byte(s)\n", static_cast<int>(n));
    std::copy(piece, piece + n, ir_buf + ir_buf_idx);
    ir_buf_idx += static_cast<int>(n);
    if (ir_buf_idx < kCodeLen)
        return 0;
    ir_buf_idx = 0;
    if (board_key_wakes())
        return 0;
    std::copy(ir_buf, ir_buf + kCodeLen, code->bytes);
    return 1;
}

int ir_poll_3bytes(IrCode *code)
{
    return ir_read_code(ir_fd, code, true);
}

int ir_framing_count()
{
    return ir_buf_idx;
}

void ir_framing_reset()
{
    ir_buf_idx = 0;
}

ssize_t ir_send_code(const IrCode &code)
{
    const std::array<unsigned char, 5> frame = {0xA1, 0xF1, code.bytes[0], code.bytes[1], code.bytes[2]};
    return write(ir_fd, frame.data(), frame.size());
}

void ir_flush()
{
    unsigned char scratch[64];
    while (read(ir_fd, scratch, sizeof scratch) > 0) { }
    ir_framing_reset();
}

void ir_idle()
{
    board_idle({ir_fd}, ir_framing_wait_ms());
}

int ir_framing_wait_ms()
{
    // Only a wait needs the limit: without one an empty pass reads no clock.
    if (!board_idle_wait() || ir_buf_idx == 0 || g_partial_stale)
        return -1;
    // One millisecond past the limit, so the read after the wait finds it passed.
    const int64_t left = g_last_byte_ns + kStaleAfterNs - monotonic_ns();
    return left < 0 ? 0 : static_cast<int>(left / 1'000'000) + 1;
}
