#include "tun/tun_device.h"

#include "common/clock.h"
#include "common/service_flags.h"
#include "common/uv_error.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "service/tun_writer.h"
#include "tun/tun_loop.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

packet_buffer* free_buffers = nullptr;

bool watch_device(tun_loop* loop)
{
    int rc = uv_poll_init(loop->loop, &loop->device_watcher, loop->fd);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "uv_poll_init(tun) failed: %d %s", -rc, uv_error_text(rc).c_str());
        return false;
    }
    loop->device_watcher.data = loop;
    return true;
}

bool poll_device(tun_loop* loop)
{
    int rc = uv_poll_start(&loop->device_watcher, UV_READABLE, tun_read);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "device_read_start failed: %d %s", -rc, uv_error_text(rc).c_str());
        return false;
    }
    return true;
}

// A device allocated while this watcher was closing gets its watcher now: a handle cannot
// be set up again before libuv has finished closing it.
void on_watcher_closed(uv_handle_t* handle)
{
    auto* loop = static_cast<tun_loop*>(handle->data);
    loop->device_watcher_closing = false;
    if (!loop->device_watch_pending)
        return;
    loop->device_watch_pending = false;
    if (!watch_device(loop)) {
        device_release(loop);
        return;
    }
    if (loop->reading && !poll_device(loop))
        loop->reading = false;
}

void return_to_pool(std::vector<packet_buffer*>& buffers)
{
    for (packet_buffer* buffer : buffers)
        packet_buffer_put(buffer);
    buffers.clear();
}

} // namespace

packet_buffer* packet_buffer_get()
{
    packet_buffer* buffer = free_buffers;
    if (buffer) {
        free_buffers = buffer->next;
    } else {
        buffer = static_cast<packet_buffer*>(std::malloc(sizeof(packet_buffer)));
        if (!buffer)
            std::abort();
    }
    buffer->next = nullptr;
    buffer->length = 0;
    return buffer;
}

void packet_buffer_put(packet_buffer* buffer)
{
    if (!buffer)
        return;
    buffer->next = free_buffers;
    free_buffers = buffer;
}

void packet_pool_free_all()
{
    while (free_buffers) {
        packet_buffer* next = free_buffers->next;
        std::free(free_buffers);
        free_buffers = next;
    }
}

bool device_allocate(tun_loop* loop)
{
    if (loop->flags & FLAG_NO_DEVICE)
        return true;
    if (!loop->ops->device_open(loop)) {
        log_write(LOG_LEVEL_WARN, "Failed to allocate device");
        return false;
    }
    if (loop->device_watcher_closing) {
        loop->device_watch_pending = true;
    } else if (!watch_device(loop)) {
        close(loop->fd);
        loop->fd = -1;
        return false;
    }
    loop->device_open = true;
    loop->device_writer = tun_writer_start({loop->fd, loop->device_takes_headers, loop->device_joins_udp});
    log_write(LOG_LEVEL_INFO, "Allocated device: %s", loop->device_name);
    return true;
}

void device_release(tun_loop* loop)
{
    loop->has_ipv4 = false;
    loop->device_mtu_own = 0; // a new device starts at its own MTU
    loop->device_mtu_set = 0;
    loop->has_ipv6 = false;
    std::memset(loop->tunnel_ipv4, 0, sizeof loop->tunnel_ipv4);
    std::memset(loop->tunnel_ipv6, 0, sizeof loop->tunnel_ipv6);
    host_addresses().clear();
    if (!loop->device_open)
        return;
    device_read_stop(loop);
    tun_write_flush(loop);
    // The writer ends before the descriptor it writes to is closed.
    tun_writer_stop(loop->device_writer, loop->tun_written);
    loop->device_writer = nullptr;
    return_to_pool(loop->tun_written);
    log_write(LOG_LEVEL_INFO, "Releasing: %s", loop->device_name);
    for (control_conn* conn : loop->control_conns)
        loop->ops->device_down(conn);
    for (deployment* dep : loop->deployments)
        dep->fw_in_place = false;
    // The watcher lives inside the tun_loop, which outlives the close. A device whose
    // watcher was never set up leaves the earlier close to finish alone.
    if (loop->device_watch_pending) {
        loop->device_watch_pending = false;
    } else {
        loop->device_watcher_closing = true;
        loop->device_watcher.data = loop;
        uv_close(reinterpret_cast<uv_handle_t*>(&loop->device_watcher), on_watcher_closed);
    }
    close(loop->fd);
    loop->fd = -1;
    loop->device_takes_headers = false;
    loop->device_joins_udp = false;
    loop->device_open = false;
    loop->device_name[0] = '\0';
    loop->dns_in_place = false;
    if (loop->control_conns.empty() || loop->deployments.empty())
        loop->ops->device_released();
}

bool device_read_start(tun_loop* loop)
{
    if (loop->reading || (loop->flags & FLAG_NO_DEVICE) || !loop->device_open)
        return true;
    // Without its watcher yet, the device is polled as soon as the watcher is set up.
    if (!loop->device_watch_pending && !poll_device(loop))
        return false;
    loop->reading = true;
    loop->last_tun_activity = now_s();
    return true;
}

void device_read_stop(tun_loop* loop)
{
    if (!loop->reading)
        return;
    loop->reading = false;
    if (!loop->device_watch_pending)
        uv_poll_stop(&loop->device_watcher);
}

void tun_write(tun_loop* loop, packet_buffer* buffer)
{
    if (!loop->device_open) {
        packet_buffer_put(buffer);
        return;
    }
    loop->tun_write_queue.push_back(buffer);
    if (loop->tun_write_queue.size() >= TUN_WRITE_QUEUE_MAX)
        tun_write_flush(loop);
}

void tun_write_flush(tun_loop* loop)
{
    std::vector<packet_buffer*>& queue = loop->tun_write_queue;
    if (loop->device_writer) {
        // A batch goes to the writer when it finds the loop at its limits, in this
        // iteration and over the last few milliseconds.
        bool busy =
            loop->busy && (loop->tun_backlog || loop->socket_backlog || queue.size() >= TUN_WRITE_QUEUE_MAX);
        tun_writer_hand(loop->device_writer, queue, loop->tun_written, busy);
    } else if (!queue.empty() && loop->device_open) {
        tun_device_sink sink{loop->fd, loop->device_takes_headers, loop->device_joins_udp};
        tun_device_write(sink, queue.data(), queue.size());
        loop->device_joins_udp = sink.joins_udp;
    }
    return_to_pool(queue);
    return_to_pool(loop->tun_written);
}
