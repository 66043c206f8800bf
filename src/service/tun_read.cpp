#include "service/tun_device.h"

#include "service/tun_loop.h"

#include <unistd.h>

void tun_read(uv_poll_t* watcher, int status, int)
{
    auto* loop = static_cast<tun_loop*>(watcher->data);
    if (status < 0)
        return;
    // Until routing exists nothing can be dispatched: drain what is there.
    (void)!read(loop->fd, loop->read_buffer, sizeof loop->read_buffer);
}

void tun_dispatch(tun_loop*, int, const uint8_t*, size_t)
{
}
