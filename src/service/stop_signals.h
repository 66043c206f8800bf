// How the service takes SIGINT and SIGTERM: blocked in every thread and read by the loop
// thread from a descriptor the loop watches.
//
// A handler would run on whichever thread the kernel picks (the worker pool, an SPA sender),
// and under a sanitizer only when that thread reaches a point the sanitizer deems safe, which
// for an idle thread may be never. A blocked signal stays pending for the whole process
// until the loop reads it, so it is never lost and acted on by the one thread that owns the
// state.
#pragma once

#include <csignal>

struct tun_loop;
struct stop_signal_watcher;

// SIGINT and SIGTERM.
sigset_t stop_signal_set();

// Blocks the stop signals in the calling thread and ignores SIGPIPE. Call in main before
// any other thread exists: threads inherit the mask. A stop signal sent from then on waits
// for stop_signals_watch, so one that comes before the loop exists still stops it.
void stop_signals_block();

// Each stop signal requests a stop of `loop` (tun_stop) on the loop thread. Returns nullptr,
// logged, when the descriptor cannot be made.
stop_signal_watcher* stop_signals_watch(tun_loop* loop);

// Stops watching; the loop's next run finishes the close (tun_loop_free runs it, and would
// wait for ever on a watcher still open).
void stop_signals_unwatch(stop_signal_watcher* watcher);
