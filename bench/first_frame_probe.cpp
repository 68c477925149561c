// The end of touchdesk's start, for startup_count: linked into a bench build
// of touchdesk only (BOARD_FIRST_FRAME_PROBE), with the program's puts and
// printf wrapped at the link. The desktop prints its "Desktop: touch" line
// right after its first complete frame; at that line this reads the guest's
// clock and the page faults so far, writes them as one line to standard
// output and ends the program. The program's code is otherwise the
// archive's: nothing of this is in a default build.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "guest_clock.h"

extern "C" int __real_puts(const char *s);

namespace {

constexpr char kFirstFrameLine[] = "Desktop: touch";

void end_at_first_frame(const char *text)
{
    if (std::strncmp(text, kFirstFrameLine, sizeof kFirstFrameLine - 1) != 0)
        return;
    std::fflush(stdout);
    if (!guest_clock::write_first_frame_line())
        _exit(3);
    _exit(0);
}

}  // namespace

extern "C" int __wrap_puts(const char *s)
{
    end_at_first_frame(s);
    return __real_puts(s);
}

// GCC turns a printf of a plain line into puts; a build that does not still
// ends here.
extern "C" int __wrap_printf(const char *format, ...)
{
    end_at_first_frame(format);
    va_list args;
    va_start(args, format);
    const int n = std::vprintf(format, args);
    va_end(args);
    return n;
}
