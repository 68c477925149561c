// Polling wait shared by every expectation of the board model: the devices
// are files and pipes written by another process, so there is nothing to
// block on but time.
#pragma once

#include <chrono>
#include <thread>

namespace boardsim {

using Millis = std::chrono::milliseconds;

// Calls done() every 2 ms until it returns true or timeout passes; returns
// whether it did (done() is always asked once more at the deadline).
template <typename Pred>
bool wait_for(Pred done, Millis timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        std::this_thread::sleep_for(Millis(2));
    }
}

}  // namespace boardsim
