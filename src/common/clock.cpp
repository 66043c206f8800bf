/*
 * Serves wall and monotonic time from the system clocks, or from stored values while the matching
 * flag is on. The two fakes are independent: setting one leaves the other as it was, and
 * clock_use_real turns both off without clearing the stored values.
 */
#include "common/clock.h"

#include <atomic>
#include <sys/time.h>
#include <time.h>

namespace {
// Read from several threads (logging), written only by tests before they start work.
std::atomic<bool> fake_wall{false};
std::atomic<int64_t> fake_wall_us{0};
std::atomic<bool> fake_mono{false};
std::atomic<uint64_t> fake_mono_ms{0};
} // namespace

int64_t now_us()
{
    if (fake_wall.load(std::memory_order_relaxed))
        return fake_wall_us.load(std::memory_order_relaxed);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t now_s()
{
    return now_us() / 1000000;
}

uint64_t mono_ms()
{
    if (fake_mono.load(std::memory_order_relaxed))
        return fake_mono_ms.load(std::memory_order_relaxed);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t mono_us()
{
    // The fake is kept in milliseconds, so faked results here move in steps of 1000.
    if (fake_mono.load(std::memory_order_relaxed))
        return fake_mono_ms.load(std::memory_order_relaxed) * 1000;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

void clock_set_wall_us(int64_t us)
{
    fake_wall_us.store(us);
    fake_wall.store(true);
}

void clock_advance_s(int64_t seconds)
{
    // A real wall clock is first frozen at the present, then moved: from 5000000 us, two seconds
    // give 7000000. Monotonic time moves only if it is already faked.
    if (!fake_wall.load())
        clock_set_wall_us(now_us());
    fake_wall_us.fetch_add(seconds * 1000000);
    if (fake_mono.load())
        fake_mono_ms.fetch_add(static_cast<uint64_t>(seconds) * 1000);
}

void clock_set_mono_ms(uint64_t ms)
{
    fake_mono_ms.store(ms);
    fake_mono.store(true);
}

void clock_use_real()
{
    fake_wall.store(false);
    fake_mono.store(false);
}
