// The one polling wait of the test suites: a condition checked until it holds, bounded in
// time (the monotonic clock) and in the number of checks, so that a test whose clock stands
// still (clock_set_mono_ms) still ends.
#pragma once

#include "common/clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

// Checks `done` every `interval_ms` until it holds; true when it did within `timeout_ms`.
// `done` is checked once more at the end, so a slow last interval does not lose it.
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 15000, int interval_ms = 50)
{
    if (interval_ms < 1)
        interval_ms = 1;
    const uint64_t deadline = mono_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
    for (int checks = timeout_ms / interval_ms; checks > 0 && mono_ms() < deadline; checks--) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    return done();
}
