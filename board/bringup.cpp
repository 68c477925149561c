// Bring-up and tear-down of all board devices. The framebuffer and the touch
// panel are required; without either the program cannot run and exits.
// Whatever signal ends a program, the buzzer is silenced and the console given
// back on the way out.
#include <fcntl.h>
#include <linux/kd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "rest.h"
#include "settings.h"

namespace {

// The console this program switched to graphics mode, or -1; the signal
// handler reads it, hence the type.
volatile std::sig_atomic_t g_console_fd = -1;

// The board's program that started this one (the desktop, for its game) and
// still holds the console, or 0: while it lives, the console stays in
// graphics mode when this program ends, since that one still draws.
volatile std::sig_atomic_t g_console_holder = 0;

// Names the program that holds the console to the programs it starts.
constexpr const char *kConsoleHolderVar = "TOUCHDESK_CONSOLE_HOLDER";

// SIGPIPE as the program found it at start, before device_std_fds ignored it:
// the default, or ignored where the launcher ignores it (systemd does for its
// services). A program started through the shell gets it back.
struct sigaction g_launch_sigpipe { };
bool g_launch_sigpipe_saved = false;

// Every catchable signal whose default action ends the process, the crash
// signals among them; the real-time ones are added at run time (SIGRTMIN is
// not a constant). SIGKILL and SIGSTOP cannot be caught.
constexpr std::array kEndingSignals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                       SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                                       SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};

// Room for the handler when the signal is the SIGSEGV of an overflowed stack.
alignas(16) char g_signal_stack[16384];

// A virtual console answers KDGETMODE; a pseudo-terminal, a serial line or a
// missing node does not. Returns its descriptor, or -1.
int open_console(const char *path)
{
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int mode = KD_TEXT;
    if (ioctl(fd, KDGETMODE, &mode) == 0)
        return fd;
    close(fd);
    return -1;
}

void restore_text_at_exit()
{
    console_text();
}

// The pid of the process that started pid (0 when it cannot be read).
pid_t parent_of(pid_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = std::fopen(path, "re");
    if (f == nullptr)
        return 0;
    char text[512] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const char *end = std::strrchr(text, ')');
    int ppid = 0;
    return end != nullptr && std::sscanf(end + 1, " %*c %d", &ppid) == 1 ? pid_t(ppid) : 0;
}

// The holder named in the environment when it started this program, itself
// or through the shell that runs it (system() runs "sh -c"), and is alive.
pid_t holder_above()
{
    const char *named = std::getenv(kConsoleHolderVar);
    const long holder = named != nullptr ? std::strtol(named, nullptr, 10) : 0;
    if (holder <= 0 || holder == getpid())
        return 0;
    const pid_t parent = getppid();
    if (parent != holder && parent_of(parent) != holder)
        return 0;
    return pid_t(holder);
}

// Whether the holder that started this program still lives (a bare system
// call: safe in a signal handler).
bool holder_draws()
{
    const pid_t holder = g_console_holder;
    return holder > 0 && (kill(holder, 0) == 0 || errno == EPERM);
}

// The programs a program started through the shell (the desktop's game) are
// in its process group. When it leads that group (started by init, systemd,
// the init script or a shell's job control, each of which gives it a group of
// its own) and has a child, the group is sent SIGTERM, so that no game is left
// on the display once the desktop is gone. SIGTERM is ignored here first when
// it is not the signal itself: a pending SIGTERM would otherwise run this
// handler again instead of the signal's own default.
void end_group_from_signal(int sig)
{
    if (getpgrp() != getpid())
        return;
    siginfo_t child{};
    if (waitid(P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) != 0)
        return;  // no child at all
    if (sig != SIGTERM) {
        struct sigaction ignore { };
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGTERM, &ignore, nullptr);
    }
    kill(0, SIGTERM);
}

// What each signal was found set to, before the handler took it: a crash
// reporter's handler (a sanitizer's) gets the faults the kernel raises back.
std::array<struct sigaction, NSIG> g_found{};

bool is_fault(int sig)
{
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP;
}

bool has_handler(const struct sigaction &sa)
{
    if ((sa.sa_flags & SA_SIGINFO) != 0)
        return sa.sa_sigaction != nullptr;
    return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

// SA_RESETHAND has put the default action back, and the signal is blocked
// while this runs: raised again, it ends the process as it would have without
// the handler (its exit status, a core dump), once this returns. A fault the
// kernel raised (si_code > 0: the instruction runs again on the return) goes
// to the handler found at start when there was one, so a sanitizer still
// reports the wild pointer; a fault sent with kill ends by its default.
extern "C" void silence_and_die(int sig, siginfo_t *info, void *)
{
    beep_off_from_signal();
    console_text_from_signal();
    end_group_from_signal(sig);
    if (info != nullptr && info->si_code > 0 && is_fault(sig) && sig < NSIG && has_handler(g_found[size_t(sig)])) {
        sigaction(sig, &g_found[size_t(sig)], nullptr);
        return;
    }
    raise(sig);
}

void silence_on(int sig, const struct sigaction &sa)
{
    // A signal ignored at launch (nohup, a background job) stays ignored.
    struct sigaction old { };
    if (sig >= NSIG || sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
        return;
    if ((old.sa_flags & SA_SIGINFO) == 0 || old.sa_sigaction != silence_and_die)
        g_found[size_t(sig)] = old;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void console_graphics()
{
    if (g_console_fd != -1) {
        // Ours already: put it back in case the game gave it back to text.
        ioctl(g_console_fd, KDSETMODE, KD_GRAPHICS);
        return;
    }
    int fd = open_console("/dev/tty");
    if (fd < 0)
        fd = open_console("/dev/tty0");
    if (fd < 0)
        return;
    // A console found in graphics mode is taken too: these programs are the
    // display's only users, so it was left so by one that a SIGKILL ended
    // before it could give it back, and nothing else ever would. A game the
    // desktop starts knows the desktop from the environment and leaves the
    // console in graphics mode as it ends, while the desktop lives; the
    // desktop sets graphics again after it all the same (fb_reset).
    // With the board's own blank on, the console's blank timer is switched
    // off (setterm -blank 0): the blank is ours, and its wake is a touch.
    if (board_blank_minutes() > 0) {
        constexpr char kNoConsoleBlank[] = "\033[9;0]";
        [[maybe_unused]] const ssize_t w = write(fd, kNoConsoleBlank, sizeof kNoConsoleBlank - 1);
    }
    if (ioctl(fd, KDSETMODE, KD_GRAPHICS) != 0) {
        close(fd);
        return;
    }
    g_console_fd = fd;
    g_console_holder = holder_above();
    char pid[16];
    std::snprintf(pid, sizeof pid, "%d", int(getpid()));
    setenv(kConsoleHolderVar, pid, 1);
    static const bool registered = std::atexit(restore_text_at_exit) == 0;
    (void)registered;
}

void console_text_from_signal()
{
    // ioctl is a bare system call on Linux, as safe here as write.
    const int fd = g_console_fd;
    if (fd != -1 && !holder_draws())
        ioctl(fd, KDSETMODE, KD_TEXT);
}

void console_text()
{
    const int fd = g_console_fd;
    if (fd == -1)
        return;
    // Text mode first, the descriptor forgotten after: a signal in between
    // then still finds it and sets text once more, which is harmless.
    if (!holder_draws())
        ioctl(fd, KDSETMODE, KD_TEXT);
    g_console_fd = -1;
    close(fd);
}

void beep_silence_on_signals()
{
    stack_t stack{};
    stack.ss_sp = g_signal_stack;
    stack.ss_size = sizeof g_signal_stack;
    sigaltstack(&stack, nullptr);

    struct sigaction sa { };
    sa.sa_sigaction = silence_and_die;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    for (int sig : kEndingSignals)
        silence_on(sig, sa);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        silence_on(sig, sa);
}

void device_std_fds()
{
    // open returns the lowest free descriptor: each missing one of 0, 1 and 2
    // is filled in turn, and the first descriptor above them is given back.
    // No close-on-exec: the game started through the shell inherits them.
    for (;;) {
        const int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            break;
        if (fd > STDERR_FILENO) {
            close(fd);
            break;
        }
    }
    // Ignored, not handled: a write to a pipe without a reader then fails
    // with EPIPE, and stdio drops the line.
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    struct sigaction found { };
    sigaction(SIGPIPE, &ignore, &found);
    if (!g_launch_sigpipe_saved) {
        g_launch_sigpipe = found;
        g_launch_sigpipe_saved = true;
    }
}

void device_sigpipe(bool for_child)
{
    struct sigaction ignore { };
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, for_child ? &g_launch_sigpipe : &ignore, nullptr);
}

int device_init()
{
    if (fb_open() != 0)
        exit(1);
    // The framebuffer stays open: the exit releases it and the screen stays black.
    if (ts_open() != 0)
        exit(1);
    // A program killed mid-tone may have left the buzzer on.
    if (beep_open() == 0)
        beep_off();
    beep_silence_on_signals();
    console_graphics();
    rest_begin();
    return led_open();
}
void device_deinit()
{
    console_text();
    led_close();
    beep_close();
    ts_close();
    fb_close();
}
