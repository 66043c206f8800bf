#include "service/tun_fit.h"

#include "log/log.h"
#include "platform/device_ops.h"
#include "tun/tun_loop.h"
#include "vpn/path_mtu.h"
#include "vpn/vpn_conn.h"

#include <algorithm>

namespace {

// Below this the kernel takes IPv6 off the device.
constexpr uint32_t IPV6_MTU_MIN = 1280;

bool needs_fit(const vpn_conn* conn)
{
    return !conn->is_tcp && (conn->flags & VPN_CONNECTED) && !(conn->flags & VPN_CLOSING);
}

void measure(vpn_conn* conn)
{
    const auto* peer = reinterpret_cast<const sockaddr*>(&conn->peer_address);
    size_t path = path_mtu_towards(peer);
    auto fit = static_cast<uint32_t>(dtls_fitted_size(peer->sa_family, path));
    if (!conn->fit_measured || fit != conn->fitted_size)
        log_write(LOG_LEVEL_DEBUG, "[%s] Path MTU to %s is %zu: tunnel packets fitted to %u bytes",
                  conn->label, conn->peer_address_text, path, fit);
    conn->fitted_size = fit;
    conn->fit_measured = true;
}

void restore_device_mtu(tun_loop* loop)
{
    if (loop->device_mtu_own == 0)
        return;
    log_write(LOG_LEVEL_INFO, "Restoring MTU %u of %s", loop->device_mtu_own, loop->device_name);
    loop->ops->device_set_mtu(loop->device_name, loop->device_mtu_own);
    loop->device_mtu_own = 0;
    loop->device_mtu_set = 0;
}

} // namespace

// One device carries every site (and in multi-user mode every client): its MTU is the
// smallest DTLS fit, never raised above the device's own MTU.
void tun_fit_device(tun_loop* loop, uint32_t fit)
{
    if (!loop->device_open || !loop->ops || !loop->ops->device_set_mtu)
        return;
    if (fit == 0) {
        restore_device_mtu(loop);
        return;
    }
    uint32_t target = loop->has_ipv6 ? std::max(fit, IPV6_MTU_MIN) : fit;
    if (loop->device_mtu_own != 0 && target >= loop->device_mtu_own) {
        restore_device_mtu(loop);
        return;
    }
    if (target == loop->device_mtu_set)
        return;
    uint32_t before = loop->ops->device_set_mtu(loop->device_name, target);
    loop->device_mtu_set = target;
    if (before == 0) {
        log_write(LOG_LEVEL_WARN, "Failed to set MTU %u of %s", target, loop->device_name);
        return;
    }
    if (loop->device_mtu_own == 0) {
        if (before <= target) { // the device is small enough as it is
            loop->ops->device_set_mtu(loop->device_name, before);
            return;
        }
        loop->device_mtu_own = before;
    }
    log_write(LOG_LEVEL_INFO, "MTU of %s set to %u for the smallest datagram path", loop->device_name,
              target);
}

void tun_fit_update(tun_loop* loop)
{
    uint32_t smallest = 0;
    for (vpn_conn* conn : loop->vpn_conns) {
        if (!needs_fit(conn)) {
            conn->fitted_size = 0;
            conn->fit_measured = false;
            continue;
        }
        measure(conn);
        if (conn->fitted_size != 0 && (smallest == 0 || conn->fitted_size < smallest))
            smallest = conn->fitted_size;
    }
    loop->tun_fit = smallest;
    tun_fit_device(loop, smallest);
}

bool tun_fit_stale(const tun_loop* loop)
{
    for (const vpn_conn* conn : loop->vpn_conns) {
        if (needs_fit(conn) != conn->fit_measured)
            return true;
    }
    return false;
}
