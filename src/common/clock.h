// The one source of time for the service. Timer logic (penalties, heartbeats, deadlines,
// log rotation) reads time only through these functions, so tests can set the clock
// instead of sleeping.
#pragma once

#include <cstdint>

// Wall-clock time in whole seconds since the epoch.
int64_t now_s();

// Wall-clock time in microseconds since the epoch (log line stamps).
int64_t now_us();

// Monotonic milliseconds, for durations.
uint64_t mono_ms();

// Monotonic microseconds, for round-trip times; follows the test clock like mono_ms.
uint64_t mono_us();

// Test control: once set, now_s/now_us/mono_ms report the set values until cleared.
// Only tests call these; the service never does.
void clock_set_wall_us(int64_t us);
void clock_advance_s(int64_t seconds);
void clock_set_mono_ms(uint64_t ms);
void clock_use_real();
