// The service's stop signals: blocked from the start of main and read by the loop.
#include "common/service_flags.h"
#include "log/log.h"
#include "service/stop_signals.h"
#include "support/temp_dir.h"
#include "tun/tun_loop.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

// SIGTERM and SIGINT sent to the process before the loop exists wait, and stop the loop as
// one request once it watches: nothing of them is left pending.
TEST(StopSignals, OnesSentBeforeTheLoopExistsStopIt)
{
    temp_dir dir;
    log_open(0, "", 0);
    sigset_t old_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &old_mask);
    auto old_pipe = signal(SIGPIPE, SIG_DFL);
    stop_signals_block();
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGINT);

    tun_loop* loop = tun_loop_create(dir.file("control.sock"), FLAG_NO_DEVICE);
    ASSERT_NE(loop, nullptr);
    stop_signal_watcher* watcher = stop_signals_watch(loop);
    ASSERT_NE(watcher, nullptr);
    // The descriptor is readable at once, so one iteration takes both.
    uv_run(loop->loop, UV_RUN_ONCE);
    EXPECT_TRUE(loop->stopping);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGTERM));
    EXPECT_FALSE(sigismember(&pending, SIGINT));
    stop_signals_unwatch(watcher);
    tun_loop_free(loop);

    signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    log_close();
}

} // namespace
