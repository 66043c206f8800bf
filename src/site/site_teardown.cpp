// Finding, withdrawing and freeing deployments and sites.
#include "control/control_conn.h"
#include "control/status.h"
#include "deployment/deployment.h"
#include "platform/device_ops.h"
#include "routing/dns_fw.h"
#include "routing/excl_routes.h"
#include "routing/route_verify.h"
#include "routing/routes.h"
#include "site/site_lifecycle.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

// A null `id` matches the first deployment of this control connection. Deployments of other
// connections are skipped even when their id matches.
deployment* find_deployment(control_conn* conn, const char* id)
{
    if (!conn || !conn->loop)
        return nullptr;
    for (deployment* dep : conn->loop->deployments) {
        if (dep->conn == conn && (!id || dep->id == id))
            return dep;
    }
    return nullptr;
}

// With a null `deployment_id` only the connection's first deployment is searched, not all of them.
site* find_site(control_conn* conn, const char* deployment_id, const char* site_id)
{
    deployment* dep = find_deployment(conn, deployment_id);
    if (!dep || !site_id)
        return nullptr;
    for (site* s : dep->sites) {
        if (s->id == site_id)
            return s;
    }
    return nullptr;
}

void deployment_close(deployment* dep)
{
    for (site* s : dep->sites) {
        if (vpn_conn* vpn = s->vpn) {
            // Detached first, so closing changes nothing in the site's state.
            s->vpn = nullptr;
            vpn->parent = nullptr;
            vpn_close(vpn, "Closed by client", true, true, true);
        }
    }
    send_status(dep, "Undeployed", true);
    if (dep->loop)
        dep->loop->deployments.remove(dep);
    deployment_free(dep);
}

void site_free(site* s)
{
    if (!s)
        return;
    for (gateway* gw : s->gateways)
        gateway_free(gw);
    s->gateways.clear();
    s->current_gateway = nullptr;
    s->routes.clear();
    site_routes_down(s);
    s->excluded_routes.clear();
    s->spa_key.wipe();
    if (s->vpn && s->vpn->parent == s)
        s->vpn->parent = nullptr;
    s->vpn = nullptr;
    // A closing tunnel is no longer the site's vpn but still names the site as its owner.
    if (s->owner && s->owner->loop) {
        for (vpn_conn* conn : s->owner->loop->vpn_conns)
            if (conn->parent == s)
                conn->parent = nullptr;
    }
    delete s;
}

void deployment_free(deployment* dep)
{
    if (!dep)
        return;
    route_checks_restart(dep);
    deployment_withdraw_fw(dep);
    for (site* s : dep->sites)
        site_free(s);
    dep->sites.clear();
    // After the sites: removals they left to later slices happen now.
    routes_apply_stop(dep);
    excl_routes_destroy(dep);
    // Whatever the reference counts say, nothing of a withdrawn deployment stays routed.
    if (dep->loop && dep->loop->ops) {
        for (auto& [text, entry] : dep->route_table) {
            if (entry.in_os)
                dep->loop->ops->modify_route(dep->conn, dep->loop->device_name, entry, false);
        }
    }
    dep->route_table.clear();
    dep->route_cache.clear();
    delete dep;
}
