#include "tun/tun_device.h"

#include "common/clock.h"
#include "common/service_flags.h"
#include "common/uv_error.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "tun/tun_loop.h"
#include "tun/tun_offload.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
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

namespace {

// Writes the run of queued packets at the front of `segments`; returns how many it took
// (none when the device refused a UDP run: the same packets then go again, unjoined).
size_t write_run(tun_loop* loop, const tun_segment* segments, size_t count)
{
    if (!loop->device_takes_headers) {
        (void)!write(loop->fd, segments[0].data, segments[0].length);
        return 1;
    }
    tun_run run = tun_coalesce(segments, count, loop->device_joins_udp);
    iovec parts[TUN_WRITE_QUEUE_MAX + 2];
    size_t n = 0;
    parts[n++] = {&run.header, sizeof run.header};
    if (run.headers_length > 0)
        parts[n++] = {run.headers, run.headers_length};
    parts[n++] = {segments[0].data + run.headers_length, segments[0].length - run.headers_length};
    for (size_t i = 1; i < run.count; i++)
        parts[n++] = {segments[i].data + run.payload_offset, segments[i].length - run.payload_offset};
    if (writev(loop->fd, parts, static_cast<int>(n)) >= 0 || run.count == 1)
        return run.count;
    if (run.header.gso_type == TUN_GSO_UDP_L4 && errno == EINVAL) {
        // A kernel without UDP segmentation for TUN devices refuses the header.
        log_write(LOG_LEVEL_INFO, "TUN device does not take joined UDP datagrams: %s", std::strerror(errno));
        loop->device_joins_udp = false;
        return 0;
    }
    log_write(LOG_LEVEL_DUMP, "tun_write: %zu segments not taken: %s", run.count, std::strerror(errno));
    return run.count;
}

} // namespace

void tun_write_flush(tun_loop* loop)
{
    // One attempt per packet: a packet the device does not take is lost, as on any link.
    std::vector<packet_buffer*>& queue = loop->tun_write_queue;
    if (queue.empty())
        return;
    tun_segment segments[TUN_WRITE_QUEUE_MAX];
    size_t count = std::min(queue.size(), TUN_WRITE_QUEUE_MAX);
    for (size_t i = 0; i < count; i++)
        segments[i] = {queue[i]->data, queue[i]->length};
    for (size_t done = 0; done < count && loop->device_open;)
        done += write_run(loop, segments + done, count - done);
    for (packet_buffer* buffer : queue)
        packet_buffer_put(buffer);
    queue.clear();
}
