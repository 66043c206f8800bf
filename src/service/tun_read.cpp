// The packet path from the TUN device into the tunnels: reading, filtering, batching and
// choosing the tunnel by the sites' routes.
#include "common/clock.h"
#include "common/ip_address.h"
#include "common/route_cache.h"
#include "common/service_flags.h"
#include "common/uv_error.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "routing/routes.h"
#include "service/tun_packet.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"
#include "tun/tun_mss.h"
#include "tun/tun_offload.h"
#include "vpn/vpn_conn.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr size_t IPV4_HEADER_MIN = 20;
constexpr size_t IPV6_HEADER = 40;

bool ipv4_destination_allowed(const uint8_t* d)
{
    return address_is_unicast_destination(AF_INET, d);
}

bool ipv6_destination_allowed(const uint8_t* d)
{
    return address_is_unicast_destination(AF_INET6, d);
}

const uint8_t* destination_of(int family, const uint8_t* packet)
{
    return packet + (family == AF_INET ? 16 : 24);
}

bool same_destination(int family, const uint8_t* a, const uint8_t* b)
{
    return std::memcmp(destination_of(family, a), destination_of(family, b), family == AF_INET ? 4 : 16) == 0;
}

tun_read_packet read_device(void* context, uint8_t* buffer, size_t capacity)
{
    auto* loop = static_cast<tun_loop*>(context);
    tun_read_packet packet;
    // A tunnel paused the device, or it was released, while this event ran: the rest waits
    // (or goes) as if the device were empty.
    if (!loop->reading) {
        errno = EAGAIN;
        return packet;
    }
    if (!loop->device_takes_headers) {
        packet.data = buffer;
        packet.length = read(loop->fd, buffer, capacity);
        return packet;
    }
    // A packet still to be cut into segments may be as long as the IP length field allows.
    if (!loop->tun_landing)
        loop->tun_landing = std::make_unique_for_overwrite<uint8_t[]>(TUN_LANDING_SIZE);
    packet.data = loop->tun_landing.get();
    iovec parts[2] = {{&packet.header, sizeof packet.header}, {packet.data, TUN_LANDING_SIZE}};
    ssize_t n = readv(loop->fd, parts, 2);
    packet.length = n < 0 ? n : std::max<ssize_t>(0, n - static_cast<ssize_t>(sizeof packet.header));
    return packet;
}

void dispatch_to_tunnel(void* context, int family, const uint8_t* data, size_t length)
{
    tun_dispatch(static_cast<tun_loop*>(context), family, data, length);
}

// Multi-user mode: the client whose tunnel address sent the packet.
control_conn* owning_client(tun_loop* loop, int family, const uint8_t* packet)
{
    const uint8_t* source = packet + (family == AF_INET ? 12 : 8);
    for (control_conn* conn : loop->control_conns) {
        if (family == AF_INET ? std::memcmp(conn->client_ipv4, source, 4) == 0
                              : std::memcmp(conn->client_ipv6, source, 16) == 0)
            return conn;
    }
    return nullptr;
}

} // namespace

route_cache_key route_cache_key_for(int family, const uint8_t* destination)
{
    route_cache_key key;
    key.bytes[0] = static_cast<uint8_t>(family);
    std::memcpy(key.bytes + 1, destination, family == AF_INET ? 4 : 16);
    return key;
}

int tun_classify(const tun_filter& filter, const uint8_t* data, size_t length)
{
    if (length < IPV4_HEADER_MIN)
        return 0;
    switch (data[0] >> 4) {
    case 4:
        if (!filter.has_ipv4)
            return 0;
        if (!filter.any_source && std::memcmp(data + 12, filter.ipv4, 4) != 0)
            return 0;
        return ipv4_destination_allowed(data + 16) ? AF_INET : 0;
    case 6:
        // Too short for its header: the addresses are not there to check.
        if (!filter.has_ipv6 || length < IPV6_HEADER)
            return 0;
        if (!filter.any_source && std::memcmp(data + 8, filter.ipv6, 16) != 0)
            return 0;
        return ipv6_destination_allowed(data + 24) ? AF_INET6 : 0;
    default: log_write(LOG_LEVEL_DUMP, "tun_read: unknown af=%x", data[0] & 0xF0); return 0;
    }
}

namespace {

// The packets of one readiness event on their way to the tunnels: consecutive acceptable
// packets of one family and destination wait at the front of the buffer.
class packet_batcher {
  public:
    packet_batcher(const tun_filter& filter, bool batching, uint8_t* buffer, size_t size,
                   tun_dispatch_fn dispatch, void* context)
        : filter_(filter), batching_(batching), buffer_(buffer), size_(size), dispatch_(dispatch),
          context_(context)
    {
    }

    // Where the next packet goes, and how much room it has there.
    uint8_t* next() const { return buffer_ + batched_; }
    size_t room() const { return size_ - batched_; }

    // Takes what one read brought; true when a batch filled up.
    bool take(tun_read_packet& read)
    {
        auto length = static_cast<size_t>(read.length);
        if (read.header.gso_type != TUN_GSO_NONE)
            return take_segments(read.header, read.data, length);
        if (!tun_complete_checksum(read.header, read.data, length) || !make_room(length))
            return false;
        if (read.data != next())
            std::memcpy(next(), read.data, length);
        return take_next(length);
    }

    void flush()
    {
        if (batched_)
            dispatch_(context_, family_, buffer_, batched_);
        batched_ = 0;
    }

  private:
    bool take_segments(const tun_packet_header& header, const uint8_t* packet, size_t length)
    {
        tun_cut cut;
        if (!tun_cut_plan(header, packet, length, cut))
            return false;
        tun_cut_limit(cut, filter_.fitted_size);
        bool filled = false;
        for (size_t i = 0; i < cut.count; i++) {
            size_t segment = tun_cut_segment_length(cut, i);
            if (!make_room(segment))
                return filled;
            tun_cut_segment(cut, i, next());
            filled = take_next(segment) || filled;
        }
        return filled;
    }

    // Room for `length` more bytes, by sending what waits if need be; false when even an
    // empty buffer is too small (the packet is dropped).
    bool make_room(size_t length)
    {
        if (length > room())
            flush();
        return length <= room();
    }

    // The packet of `length` bytes at next(): batched, sent alone or dropped.
    bool take_next(size_t length)
    {
        uint8_t* packet = next();
        int family = tun_classify(filter_, packet, length);
        if (family == 0)
            return false;
        if (filter_.fitted_size)
            tun_clamp_mss(packet, length, filter_.fitted_size);
        if (batching_ &&
            (batched_ == 0 || (family == family_ && same_destination(family, buffer_, packet)))) {
            family_ = family;
            batched_ += length;
            if (batched_ <= TUN_BATCH_LIMIT)
                return false;
            flush();
            return true;
        }
        flush();
        // The buffer's front is free now; the packet is still where it was read.
        dispatch_(context_, family, packet, length);
        return false;
    }

    const tun_filter& filter_;
    bool batching_;
    uint8_t* buffer_;
    size_t size_;
    tun_dispatch_fn dispatch_;
    void* context_;
    size_t batched_ = 0;
    int family_ = 0;
};

} // namespace

tun_read_result tun_read_packets(const tun_filter& filter, bool batching, uint8_t* buffer, size_t size,
                                 tun_read_fn read, tun_dispatch_fn dispatch, void* context)
{
    tun_read_result result;
    result.more_waiting = true; // until a read finds the device empty
    packet_batcher batcher(filter, batching, buffer, size, dispatch, context);
    bool filled = false;
    size_t bytes = 0;
    for (int i = 0; i < TUN_MAX_READS && bytes < TUN_EVENT_BYTES && !filled; i++) {
        tun_read_packet packet = read(context, batcher.next(), batcher.room());
        if (packet.length < 0 && (errno == EINTR || errno == EAGAIN)) {
            result.more_waiting = false;
            break;
        }
        if (packet.length <= 0) {
            result.failed = true;
            result.more_waiting = false;
            return result;
        }
        result.reads++;
        bytes += static_cast<size_t>(packet.length);
        // A full batch ends the event.
        filled = batcher.take(packet);
    }
    batcher.flush();
    return result;
}

bool tun_batching_allowed(const tun_loop* loop)
{
    if (loop->flags & FLAG_MULTI_USER)
        return false;
    for (const deployment* dep : loop->deployments) {
        for (const site* s : dep->sites) {
            if (s->vpn && s->vpn->server_version.major < 4)
                return false;
        }
    }
    return true;
}

void tun_read(uv_poll_t* watcher, int status, int)
{
    auto* loop = static_cast<tun_loop*>(watcher->data);
    if (status < 0) {
        log_write(LOG_LEVEL_INFO, "tun_poll_read failed: %d %s", -status, uv_error_text(status).c_str());
        close_vpns(loop, "TUN device poll failed", true, false, 13);
        return;
    }
    tun_filter filter;
    filter.has_ipv4 = loop->has_ipv4;
    filter.has_ipv6 = loop->has_ipv6;
    std::memcpy(filter.ipv4, loop->tunnel_ipv4, 4);
    std::memcpy(filter.ipv6, loop->tunnel_ipv6, 16);
    filter.any_source = loop->flags & (FLAG_MULTI_USER | FLAG_IOT);
    filter.fitted_size = loop->tun_fit;
    tun_read_result result =
        tun_read_packets(filter, tun_batching_allowed(loop), loop->read_buffer, sizeof loop->read_buffer,
                         read_device, dispatch_to_tunnel, loop);
    if (result.reads > 0)
        loop->last_tun_activity = now_s();
    loop->tun_backlog = result.more_waiting;
    if (result.failed)
        close_vpns(loop, "TUN device read failed", true, false, 13);
}

void tun_dispatch(tun_loop* loop, int family, const uint8_t* data, size_t length)
{
    const uint8_t* destination = destination_of(family, data);
    route_cache_key key = route_cache_key_for(family, destination);
    bool multi_user = loop->flags & FLAG_MULTI_USER;
    control_conn* client = multi_user ? owning_client(loop, family, data) : nullptr;

    for (deployment* dep : loop->deployments) {
        if (multi_user && dep->conn != client)
            continue;
        auto it = dep->route_cache.find(key);
        if (it != dep->route_cache.end()) {
            vpn_send_packet(it->second, family, data, length);
            return;
        }
    }
    if (multi_user && !client)
        return;

    // Longest prefix over every tunnel; among equal prefixes the newest tunnel (first in
    // the list) keeps the match.
    vpn_conn* best = nullptr;
    int best_prefix = -1;
    for (vpn_conn* conn : loop->vpn_conns) {
        // A closing tunnel's site may already be gone.
        if ((conn->flags & VPN_CLOSING) || !conn->parent)
            continue;
        const site* s = site_of(conn->parent);
        if (multi_user && s->owner->conn != client)
            continue;
        const route_entry* match = route_list_match(s->route_list, family, destination);
        if (match && match->prefix_len > best_prefix) {
            best = conn;
            best_prefix = match->prefix_len;
        }
    }
    if (!best)
        return;
    deployment* cache_owner = nullptr;
    for (deployment* dep : loop->deployments) {
        if (!multi_user || dep->conn == client) {
            cache_owner = dep;
            break;
        }
    }
    if (cache_owner)
        cache_owner->route_cache[key] = best;
    vpn_send_packet(best, family, data, length);
}
