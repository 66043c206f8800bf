/*
 * Runs a libuv loop one iteration at a time, testing a condition and a deadline between
 * iterations.
 */
#include "support/loop_runner.h"

#include <chrono>

bool run_loop_until(uv_loop_t* loop, const std::function<bool()>& done, int timeout_ms)
{
    uv_timer_t wake;
    uv_timer_init(loop, &wake);
    uv_timer_start(
        &wake, [](uv_timer_t*) {}, 5, 5);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ok = true;
    while (ok && !done()) {
        ok = std::chrono::steady_clock::now() < deadline;
        uv_run(loop, UV_RUN_ONCE);
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&wake), nullptr);
    // The timer lives on this stack frame, so the loop must finish closing it before the function
    // returns.
    uv_run(loop, UV_RUN_NOWAIT);
    return ok;
}
