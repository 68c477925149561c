// Brings the board up and says so; the bring-up tests watch its exit status
// and messages when a required device is missing. With an argument it then
// sounds the buzzer and ends itself mid-tone: "abort" by abort(), "fault" by a
// store into a read-only page, "pipe" by a write to a pipe without a reader
// (SIGPIPE at its default, as the desktop's game starts); "reported-fault"
// the same fault with a crash reporter of its own set up first (as a
// sanitizer sets one), which says "reported" and ends with status 7.
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device.h"

namespace {

extern "C" void report_crash(int)
{
    static const char line[] = "reported\n";
    (void)!write(STDOUT_FILENO, line, sizeof line - 1);
    _exit(7);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string(argv[1]) == "reported-fault")
        std::signal(SIGSEGV, report_crash);
    device_init();
    std::puts("init ok");
    if (argc < 2)
        return 0;
    const std::string how = argv[1];
    beep_on();
    if (how == "abort")
        std::abort();
    if (how == "fault" || how == "reported-fault") {
        // A page that may not be written: a fault no sanitizer check stops first.
        void *page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED)
            *static_cast<volatile int *>(page) = 1;
    }
    if (how == "pipe") {
        int ends[2];
        if (pipe(ends) == 0 && close(ends[0]) == 0 && write(ends[1], "x", 1) < 0)
            std::puts("the write failed instead");
    }
    return 3;
}
