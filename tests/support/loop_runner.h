// Drives an event loop from a test until a condition holds.
#pragma once

#include <functional>
#include <uv.h>

// Runs `loop` until `done` holds, at most `timeout_ms` of real time; false on time-out.
// A 5 ms timer wakes the loop often, so a release in the next iteration is seen at once
// rather than after the next tick.
bool run_loop_until(uv_loop_t* loop, const std::function<bool()>& done, int timeout_ms = 8000);
