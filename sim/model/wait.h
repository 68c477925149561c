// Polling wait shared by every expectation of the board model: the devices
// are files and pipes written by another process, so there is nothing to
// block on but time.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace boardsim {

using Millis = std::chrono::milliseconds;

// How many times longer every limit is: BOARDSIM_WAIT_SCALE, which the cross
// build sets for its tests under qemu-user (1 elsewhere). A limit only bounds
// the wait for something that must come, and an emulated program on a busy
// machine can be many times slower than the limit was chosen for.
inline int wait_scale()
{
    static const int scale = [] {
        const char *v = std::getenv("BOARDSIM_WAIT_SCALE");
        const int n = v != nullptr ? std::atoi(v) : 1;
        return n >= 1 ? n : 1;
    }();
    return scale;
}

// Calls done() every 2 ms until it returns true or timeout (times the wait
// scale) passes; returns whether it did (done() is always asked once more at
// the deadline).
template <typename Pred>
bool wait_for(Pred done, Millis timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout * wait_scale();
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(Millis(2));
    }
}

}  // namespace boardsim
