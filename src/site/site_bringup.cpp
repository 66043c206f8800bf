// What a site's tunnel coming up and becoming ready does to the host and the deployment,
// and the deployment's periodic work.
#include "common/clock.h"
#include "common/ip_address.h"
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "control/status.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "routing/dns_fw.h"
#include "routing/excl_routes.h"
#include "routing/route_verify.h"
#include "routing/routes.h"
#include "site/site_lifecycle.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace {

// The close code of a tunnel the device could not take.
constexpr uint8_t CLOSE_CODE_NO_ADDRESS = 13;

// With no sites at all the result is false, so DNS is not applied for an empty deployment.
bool some_site_up(const deployment* dep)
{
    return std::any_of(dep->sites.begin(), dep->sites.end(),
                       [](const site* s) { return s->site_state == SITE_UP; });
}

// With no sites at all the result is true, since all_of holds for an empty range. One site that is
// down or still connecting makes it false.
bool every_site_up(const deployment* dep)
{
    return std::all_of(dep->sites.begin(), dep->sites.end(),
                       [](const site* s) { return s->site_state == SITE_UP; });
}

// Gives the device the site's tunnel addresses. False when the site must give up its tunnel.
bool assign_tunnel_addresses(site* s)
{
    deployment* dep = s->owner;
    tun_loop* loop = dep->loop;
    control_conn* conn = dep->conn;

    uint8_t ipv6[16] = {};
    bool has_ipv6 = !s->ip6.empty() && parse_family_address(AF_INET6, s->ip6, ipv6);
    uint32_t ipv4 = s->ip4.empty() ? 0 : inet_addr(s->ip4.c_str());
    if (ipv4 == INADDR_NONE)
        ipv4 = 0;

    if (!loop->device_open && !device_allocate(loop)) {
        log_write(LOG_LEVEL_WARN, "Failed to initiate tun device");
        return false;
    }
    dep->fw_in_place = false;
    route_checks_restart(dep);
    if (!loop->ops->device_up(conn, ipv4, has_ipv6 ? ipv6 : nullptr)) {
        log_write(LOG_LEVEL_WARN, "device_up failed");
        return false;
    }
    if (!device_read_start(loop)) {
        loop->ops->device_down(conn);
        return false;
    }
    if (conn) {
        std::memcpy(conn->client_ipv4, &ipv4, 4);
        std::memcpy(conn->client_ipv6, ipv6, 16);
    }
    if (!loop->has_ipv4 && !loop->has_ipv6) {
        if (ipv4 != 0) {
            loop->has_ipv4 = true;
            std::memcpy(loop->tunnel_ipv4, &ipv4, 4);
        }
        if (has_ipv6) {
            loop->has_ipv6 = true;
            std::memcpy(loop->tunnel_ipv6, ipv6, 16);
        }
    }
    return true;
}

} // namespace

void site_tunnel_up(site* s)
{
    deployment* dep = s->owner;
    tun_loop* loop = dep->loop;
    // In single-user mode every site shares the addresses of the first site that came up
    // after the device was allocated.
    if ((loop->flags & FLAG_MULTI_USER) || (!loop->has_ipv4 && !loop->has_ipv6)) {
        if (!assign_tunnel_addresses(s)) {
            if (s->vpn)
                vpn_close(s->vpn, "Failed to assign IP to tun device", true, false, true,
                          CLOSE_CODE_NO_ADDRESS);
            return;
        }
    }
    loop->last_tun_activity = now_s();
    send_status(dep);
}

void site_ready(site* s)
{
    deployment* dep = s->owner;
    tun_loop* loop = dep->loop;
    s->site_state = SITE_UP;
    if (gateway* gw = s->current_gateway) {
        gw->total_apps = 0;
        gw->unhealthy_apps = 0;
        gw->apphealth_time = 0;
    }
    loop->last_tun_activity = now_s();
    // In multi-user mode the first client's DNS settings stay in force, but every client's
    // servers need their host routes into the shared device.
    if ((!loop->dns_in_place || (loop->flags & FLAG_MULTI_USER)) && some_site_up(dep))
        deployment_apply_dns(dep);
    site_routes_up(s);
    // The other sites need not wait for the next tick.
    for (site* other : dep->sites)
        site_connect(other);
    if (deployment_fw_due(dep) && excl_routes_ready(dep->excluded) && every_site_up(dep))
        deployment_apply_fw(dep);
    send_status(dep);
}

void deployment_tick(deployment* dep)
{
    deployment_excluded_hosts(dep);
    for (site* s : dep->sites)
        site_connect(s);
    if (excl_routes_ready(dep->excluded)) {
        excl_routes_apply(dep->excluded);
        if (deployment_fw_due(dep) && excl_routes_ready(dep->excluded) && every_site_up(dep))
            deployment_apply_fw(dep);
    }
    if (!dep->route_apply && excl_routes_ready(dep->excluded) && dep->routes_pending)
        routes_apply(dep);
}

void deployment_report_error(deployment* dep, const char* error)
{
    send_status(dep, error, true);
}

void deployment_report_routes_applied(deployment* dep)
{
    if ((dep->loop->flags & FLAG_TEST_NOTIFY) && dep->conn)
        control_send(dep->conn, "\"method\": \"applied-routes\"");
}
