// Decrypted records as a gateway could send them once the handshake is accepted, pushed
// through the reading loop and the control-message handlers. The first byte chooses the
// state of the tunnel and the site; the rest is records, each prefixed by a 16-bit
// big-endian length.
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"
#include "vpn/ip_state_table.h"
#include "vpn/vpn_conn.h"
#include "vpn/vpn_internal.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>

namespace {

enum : uint8_t {
    INPUT_READY = 0x01,
    INPUT_RULES_IN_PLACE = 0x02,
    INPUT_PUSHED_ROUTES = 0x04,
    INPUT_SITE_IPV6 = 0x08,
    INPUT_DTLS = 0x10,
    INPUT_PING = 0x20,      // an echo request is pending when the records arrive
    INPUT_NO_DEVICE = 0x40, // packets wait in their buffer instead of being written
};

int discard_writes(vpn_conn*, const void*, int length)
{
    return length;
}

struct harness {
    tun_loop* loop;
    control_conn* control;
    deployment* dep;
    site* the_site;
    vpn_conn* conn;
    int null_fd;
};

harness* make_harness()
{
    log_open(0, "", 0);
    auto* h = new harness();
    h->loop = new tun_loop();
    h->loop->flags = FLAG_NO_DEVICE | FLAG_TEST_NOTIFY | FLAG_IOT;
    h->loop->loop = uv_default_loop();
    h->loop->ops = &null_device_ops;
    h->loop->has_ipv4 = true;
    const uint8_t tunnel[4] = {10, 9, 0, 2};
    std::memcpy(h->loop->tunnel_ipv4, tunnel, 4);
    h->null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    h->control = control_conn_new(h->loop);
    h->dep = new deployment();
    h->dep->id = "dep";
    h->dep->conn = h->control;
    h->dep->loop = h->loop;
    h->the_site = new site();
    h->the_site->id = "site";
    h->the_site->owner = h->dep;
    route_entry route;
    route.family = AF_INET;
    const uint8_t address_and_mask[8] = {10, 0, 0, 0, 255, 0, 0, 0};
    std::memcpy(route.address_and_mask, address_and_mask, 8);
    route.prefix_len = 8;
    h->the_site->route_list.push_back(route);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(443);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    h->conn = vpn_conn_new(h->loop, "site", "", reinterpret_cast<sockaddr*>(&peer), true, nullptr, nullptr,
                           nullptr, nullptr, 10, 10, 10);
    h->conn->parent = h->the_site;
    h->conn->server_version = {true, 1, 5, 1, 0, 1};
    vpn_set_writer(discard_writes);
    return h;
}

// What one input leaves behind is cleared before the next one.
void reset(harness* h)
{
    vpn_conn* conn = h->conn;
    vpn_framing_release(conn);
    uv_timer_stop(&conn->ping_timer);
    conn->ping_pending = false;
    conn->parent = h->the_site;
    h->control->send_length = 0;
    ip_state_table_free(h->control->ip_states);
    h->control->ip_states = nullptr;
    tun_write_flush(h->loop);
    h->loop->device_open = false;
    h->loop->fd = -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static harness* h = make_harness();
    if (size == 0)
        return 0;
    uint8_t choice = data[0];
    vpn_conn* conn = h->conn;
    conn->flags = VPN_STARTED | VPN_CONNECTED;
    if (choice & INPUT_READY)
        conn->flags |= VPN_READY;
    if (choice & INPUT_RULES_IN_PLACE)
        conn->flags |= VPN_RULES_IN_PLACE;
    conn->is_tcp = !(choice & INPUT_DTLS);
    h->the_site->entitlement_based_routing = (choice & INPUT_PUSHED_ROUTES) != 0;
    h->the_site->ip6 = (choice & INPUT_SITE_IPV6) ? "fd00::2" : "";
    if (!(choice & INPUT_NO_DEVICE)) {
        h->loop->device_open = true;
        h->loop->fd = h->null_fd;
    }
    if (choice & INPUT_PING)
        vpn_ping(conn, "1", "10.1.2.3", 8);

    size_t at = 1;
    while (at + 2 <= size) {
        size_t length = size_t{data[at]} << 8 | data[at + 1];
        at += 2;
        if (length == 0 || length > size - at)
            length = size - at;
        if (length == 0)
            break;
        vpn_receive_record(conn, data + at, length);
        at += length;
    }
    reset(h);
    return 0;
}
