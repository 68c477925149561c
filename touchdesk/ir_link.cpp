// The lower half of the infrared application: the serial link to the IR
// module, the framing of its three-byte codes, the learned-code tables and
// their files, and the matching that lets a handheld remote drive touchdesk.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "ir_state.h"

IrCode g_send_cmds[IR_KEY_COUNT];
int g_send_learned[IR_KEY_COUNT];
IrCode g_recv_cmds[IR_KEY_COUNT];
int g_recv_learned[IR_KEY_COUNT];

int ir_fd = -1;
unsigned char ir_buf[3];
int ir_buf_idx = 0;

namespace {

constexpr const char *port_path = "/dev/ttySAC1";
constexpr int code_len = sizeof ir_buf;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};

bool valid_key(int index) { return index >= 0 && index < IR_KEY_COUNT; }

void learn_slot(int index, const IrCode &code, int recv)
{
    (recv ? g_recv_cmds : g_send_cmds)[index] = code;
    (recv ? g_recv_learned : g_send_learned)[index] = 1;
}

// Writes all of text to fd; false with errno set when any write fails.
bool write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Creates a fresh temporary file next to name. Our pid makes the name ours, so
// a leftover of that name can only come from an earlier run and is replaced.
int create_temp(const char *name, char (&tmp)[64])
{
    snprintf(tmp, sizeof tmp, "%s.%ld.tmp", name, static_cast<long>(getpid()));
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = open(tmp, flags, 0666);
    if (fd < 0 && errno == EEXIST && unlink(tmp) == 0)
        fd = open(tmp, flags, 0666);
    return fd;
}

// Whether name is a save's temporary file, "ir_send_<k>.txt.<pid>.tmp" or
// "ir_recv_<k>.txt.<pid>.tmp" for a key k.
bool is_save_temp(std::string_view name)
{
    constexpr std::string_view kinds[] = {"ir_send_", "ir_recv_"};
    constexpr std::string_view mid = ".txt.", end = ".tmp";
    const auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (std::none_of(std::begin(kinds), std::end(kinds), [&](std::string_view k) { return name.starts_with(k); }))
        return false;
    name.remove_prefix(kinds[0].size());
    if (name.empty() || name[0] < '0' || name[0] >= '0' + IR_KEY_COUNT)
        return false;
    name.remove_prefix(1);
    if (name.size() < mid.size() + end.size() || !name.starts_with(mid) || !name.ends_with(end))
        return false;
    return digits(name.substr(mid.size(), name.size() - mid.size() - end.size()));
}

// A save cut off between creating its temporary file and the rename (power
// pulled, process killed) leaves that file behind. Nothing ever reads one, but
// they would pile up; at start-up no save is under way, so all are stale.
void remove_save_temps()
{
    const std::unique_ptr<DIR, DirCloser> dir(opendir("."));
    if (!dir)
        return;
    while (const dirent *entry = readdir(dir.get()))
        if (is_save_temp(entry->d_name))
            unlink(entry->d_name);
}

}  // namespace

int ir_port_open()
{
    const int fd = open(port_path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXANY | IXOFF);
    // Codes are opaque bytes: a driver's default CR/NL translation would turn a
    // received 0x0D into 0x0A and the Send page would transmit the wrong code.
    tio.c_iflag &= ~(ICRNL | INLCR | IGNCR | ISTRIP);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ISIG | ICANON | ECHO | ECHOE);
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

int ir_load_cmd(int index, IrCode *code, int recv)
{
    char name[32];
    code_file_name(name, index, recv);
    unsigned v[code_len] = {};
    {
        std::unique_ptr<FILE, FileCloser> file(fopen(name, "r"));
        if (!file)
            return 0;
        if (fscanf(file.get(), "%02X %02X %02X", &v[0], &v[1], &v[2]) < code_len)
            return 0;
    }
    std::transform(v, v + code_len, code->bytes, [](unsigned x) { return static_cast<unsigned char>(x & 0xFF); });
    return 1;
}

int ir_save_cmd(int index, const IrCode &code, int recv, std::string *error)
{
    const auto fail = [error](int err) {
        if (error)
            *error = strerror(err);
        return -1;
    };
    if (!valid_key(index))
        return fail(EINVAL);

    char name[32];
    code_file_name(name, index, recv);
    char text[16];
    const int len = snprintf(text, sizeof text, "%02X %02X %02X\n", code.bytes[0], code.bytes[1], code.bytes[2]);

    // The new content goes to a temporary file that replaces the old one only
    // when complete, so a failure never leaves a half-written code file.
    char tmp[64];
    const int fd = create_temp(name, tmp);
    if (fd < 0)
        return fail(errno);
    bool ok = write_all(fd, text, static_cast<size_t>(len)) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp, name) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp);
        return fail(err);
    }

    learn_slot(index, code, recv);
    return 0;
}

std::array<unsigned char, 5> ir_tx_frame(const IrCode &code)
{
    return {0xA1, 0xF1, code.bytes[0], code.bytes[1], code.bytes[2]};
}

void code_file_name(char (&name)[32], int index, int recv)
{
    snprintf(name, sizeof name, recv ? "ir_recv_%d.txt" : "ir_send_%d.txt", index);
}

int ir_read_code(int fd, IrCode *code, bool report_errors)
{
    if (fd < 0)
        return 0;
    const ssize_t n = read(fd, ir_buf + ir_buf_idx, static_cast<size_t>(code_len - ir_buf_idx));
    if (n < 0) {
        if (report_errors && errno != EAGAIN)
            printf("  ir: read error %d\n", errno);
        return 0;
    }
    if (n == 0)
        return 0;
    printf("  ir: got %d byte(s)\n", static_cast<int>(n));
    ir_buf_idx += static_cast<int>(n);
    if (ir_buf_idx < code_len)
        return 0;
    std::copy(ir_buf, ir_buf + code_len, code->bytes);
    ir_buf_idx = 0;
    return 1;
}

int ir_poll_3bytes(IrCode *code)
{
    return ir_read_code(ir_fd, code, true);
}

int ir_recv_match(const IrCode &code)
{
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        if (g_recv_learned[k] && g_recv_cmds[k] == code)
            return k;
    return -1;
}

int ir_poll(int *key)
{
    IrCode code{};
    if (!ir_poll_3bytes(&code))
        return 0;
    const int k = ir_recv_match(code);
    if (k < 0)
        return 0;
    if (key)
        *key = k;
    printf("IR remote: btn[%d] %02X%02X%02X\n", k, code.bytes[0], code.bytes[1], code.bytes[2]);
    return 1;
}

void ir_flush()
{
    unsigned char scratch[64];
    while (read(ir_fd, scratch, sizeof scratch) > 0) {
    }
    ir_buf_idx = 0;
}

void ir_app_init()
{
    ir_fd = ir_port_open();
    if (ir_fd < 0)
        perror("ttySAC1");

    remove_save_temps();
    // A slot whose file does not load loses only its flag.
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        for (int recv : {0, 1}) {
            IrCode code{};
            if (ir_load_cmd(k, &code, recv))
                learn_slot(k, code, recv);
            else
                (recv ? g_recv_learned : g_send_learned)[k] = 0;
        }

    ir_screens_init();
    printf("IR app init OK\n");
}
