#include "service/stop_signals.h"

#include "common/uv_error.h"
#include "log/log.h"
#include "tun/tun_loop.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

struct stop_signal_watcher {
    uv_poll_t poll{};
    int fd = -1;
    tun_loop* loop = nullptr;
};

namespace {

// Takes every pending stop signal: several are one request.
void on_stop_signal(uv_poll_t* handle, int, int)
{
    auto* watcher = static_cast<stop_signal_watcher*>(handle->data);
    bool taken = false;
    signalfd_siginfo info;
    while (read(watcher->fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        taken = true;
    if (taken)
        tun_stop(watcher->loop);
}

void on_watcher_closed(uv_handle_t* handle)
{
    auto* watcher = static_cast<stop_signal_watcher*>(handle->data);
    close(watcher->fd);
    delete watcher;
}

} // namespace

sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void stop_signals_block()
{
    sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

stop_signal_watcher* stop_signals_watch(tun_loop* loop)
{
    sigset_t set = stop_signal_set();
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        log_write(LOG_LEVEL_ERROR, "signalfd failed: %s", std::strerror(errno));
        return nullptr;
    }
    auto* watcher = new stop_signal_watcher;
    watcher->fd = fd;
    watcher->loop = loop;
    int rc = uv_poll_init(loop->loop, &watcher->poll, fd);
    if (rc != 0) {
        log_write(LOG_LEVEL_ERROR, "uv_poll_init(signals) failed: %d %s", -rc, uv_error_text(rc).c_str());
        close(fd);
        delete watcher;
        return nullptr;
    }
    watcher->poll.data = watcher;
    uv_poll_start(&watcher->poll, UV_READABLE, on_stop_signal);
    return watcher;
}

void stop_signals_unwatch(stop_signal_watcher* watcher)
{
    if (watcher)
        uv_close(reinterpret_cast<uv_handle_t*>(&watcher->poll), on_watcher_closed);
}
