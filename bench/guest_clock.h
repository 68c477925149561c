// The virtual board's clock for instruction counts: under QEMU's -icount
// shift=0,sleep=off the guest's time advances one nanosecond per executed
// instruction, so an interval of this clock is an instruction count. Shared
// by board_count, startup_count, the first-frame probe and peer_start.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace guest_clock {

#if defined(__arm__)
// The generic timer's virtual count, the clock CLOCK_MONOTONIC is read from
// (ticks of 16 ns there). Read directly it costs one instruction.
inline uint64_t ticks()
{
    uint32_t lo = 0, hi = 0;
    asm volatile("mrrc p15, 1, %0, %1, c14" : "=r"(lo), "=r"(hi));
    return uint64_t(hi) << 32 | lo;
}

inline uint64_t ns_per_tick()
{
    uint32_t hz = 0;
    asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(hz));
    return hz ? 1000000000u / hz : 1;
}

// Waits for the next tick in a loop of three instructions (a system clock
// call takes seventy), so a run starts within two instructions of a tick;
// n (0 to 2) moves where in the loop the tick falls. Returns the new count.
inline uint64_t after_next_tick(int n)
{
    // 2, 4 and 6 instructions for n = 0, 1, 2: one of each remainder of 3.
    asm volatile("   cmp %0, #0\n"
                 "   beq 2f\n"
                 "   cmp %0, #1\n"
                 "   beq 2f\n"
                 "   nop\n"
                 "   nop\n"
                 "2:\n"
                 :
                 : "r"(n)
                 : "cc");
    uint32_t lo = 0, hi = 0;
    const uint32_t start = uint32_t(ticks());
    asm volatile("1: mrrc p15, 1, %0, %1, c14\n"
                 "   cmp %0, %2\n"
                 "   beq 1b\n"
                 : "=&r"(lo), "=&r"(hi)
                 : "r"(start)
                 : "cc");
    return uint64_t(hi) << 32 | lo;
}
#else
inline uint64_t ticks()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

inline uint64_t ns_per_tick()
{
    return 1;
}

inline uint64_t after_next_tick(int)
{
    const uint64_t start = ticks();
    uint64_t t = start;
    while (t == start)
        t = ticks();
    return t;
}
#endif

// The line a counted start ends with, which startup_count reads: the clock
// and the page faults so far. The scan's format reads back what it wrote.
constexpr char kFirstFrameScan[] = "first frame: %" SCNu64 " ticks of %" SCNu64 " ns, %ld faults";

// Writes that line to standard output in one write; false when it could not.
inline bool write_first_frame_line()
{
    const uint64_t now = ticks();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    char line[96];
    const int n = std::snprintf(line, sizeof line, "first frame: %" PRIu64 " ticks of %" PRIu64 " ns, %ld faults\n",
                                now, ns_per_tick(), u.ru_minflt + u.ru_majflt);
    return n > 0 && write(STDOUT_FILENO, line, size_t(n)) == n;
}

}  // namespace guest_clock
