// The site as its tunnel's parent: what the tunnel reports and what it asks, and the
// application-health reports that move a site between its gateways.
#include "common/clock.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "routing/routes.h"
#include "site/site_lifecycle.h"
#include "vpn/ip_state_table.h"
#include "vpn/vpn_conn.h"

namespace {

constexpr int64_t APPHEALTH_MAX_AGE_S = 600;
constexpr int64_t UNHEALTHY_SWITCH_PENALTY_S = 120;

// The site's tunnel while it is open; the reports of a closing one no longer count.
vpn_conn* open_tunnel(const site* s)
{
    return s->vpn && !(s->vpn->flags & VPN_CLOSING) ? s->vpn : nullptr;
}

bool compares_gateways(const site* s)
{
    return open_tunnel(s) && s->current_gateway && s->gateways.size() > 1;
}

void forget_report(gateway* gw)
{
    gw->total_apps = 0;
    gw->unhealthy_apps = 0;
    gw->apphealth_time = 0;
}

// Reports of the gateways not in use go stale: an old one (or one dated ahead of the
// clock) must not keep the site away from, or drive it towards, a gateway.
bool age_reports(site* s, int64_t now)
{
    bool reset = false;
    for (gateway* gw : s->gateways) {
        if (gw == s->current_gateway || gw->apphealth_time == 0)
            continue;
        if (now >= gw->apphealth_time && now - gw->apphealth_time <= APPHEALTH_MAX_AGE_S)
            continue;
        log_write(LOG_LEVEL_INFO, "[%s] [%s] Resetting apphealth", s->id.c_str(), gw->id.c_str());
        forget_report(gw);
        reset = true;
    }
    return reset;
}

// Leaves the current gateway (graceful close, no penalty) when another gateway of the
// site reported fewer unhealthy applications and has not failed lately.
void apphealth_check(site* s)
{
    // A closing tunnel has already settled its gateway's penalty; a second close here
    // would undo the penalty of a dead connection.
    if (!compares_gateways(s))
        return;
    gateway* current = s->current_gateway;
    uint32_t unhealthy = current->unhealthy_apps;
    if (unhealthy == 0)
        return;
    int64_t now = now_s();
    for (const gateway* gw : s->gateways) {
        if (now - gw->penalty_time > UNHEALTHY_SWITCH_PENALTY_S && gw->unhealthy_apps < unhealthy) {
            vpn_close(s->vpn, "Unhealthy gateway detected", true, true, true);
            // The gateway still works; leaving it unpenalised lets the health counts decide
            // the next choice.
            current->penalty_time = 0;
            return;
        }
    }
}

} // namespace

void site::tunnel_up()
{
    site_tunnel_up(this);
}

void site::tunnel_ready()
{
    site_ready(this);
}

// The one place a closing tunnel's close code reaches the site, before the client hears
// of the close.
void site::tunnel_down(const char* reason, std::optional<uint8_t> code, bool mark_dead, bool notify)
{
    if (code)
        close_code = *code;
    site_mark_down(this, reason, mark_dead, notify);
}

void site::tunnel_client_message(const std::string& members)
{
    if (owner && owner->conn)
        control_send_body(owner->conn, members);
}

void site::tunnel_apphealth(uint32_t total, uint32_t unhealthy)
{
    if (!compares_gateways(this))
        return;
    gateway* gw = current_gateway;
    uint32_t previous = gw->unhealthy_apps;
    gw->total_apps = total;
    gw->unhealthy_apps = unhealthy;
    gw->apphealth_time = now_s();
    if (unhealthy > total) {
        log_write(LOG_LEVEL_WARN, "[%s] [%s] Bad apphealth message, unhealthy (%u) > total (%u)", id.c_str(),
                  gw->id.c_str(), unhealthy, total);
        forget_report(gw);
        return;
    }
    log_write(LOG_LEVEL_INFO, "[%s] [%s] Reported apphealth - unhealthy: %u total: %u", id.c_str(),
              gw->id.c_str(), unhealthy, total);
    if (gw->unhealthy_apps != previous)
        apphealth_check(this);
}

void site::tunnel_keepalive(int64_t now)
{
    if (age_reports(this, now))
        apphealth_check(this);
}

void site::tunnel_routes(const std::vector<std::string>& routes)
{
    site_set_dynamic_routes(this, routes);
}

const std::string& site::tunnel_site_id() const
{
    return id;
}

const std::string& site::tunnel_deployment_id() const
{
    static const std::string none;
    return owner ? owner->id : none;
}

const char* site::tunnel_gateway_name() const
{
    return current_gateway ? current_gateway->id.c_str() : "";
}

bool site::tunnel_takes_routes() const
{
    return entitlement_based_routing;
}

bool site::tunnel_has_ipv6() const
{
    return !ip6.empty();
}

bool site::tunnel_routes_cover(int family, const uint8_t* destination) const
{
    return route_list_match(route_list, family, destination) != nullptr;
}

ip_state_table* site::tunnel_ip_states(bool create)
{
    control_conn* control = owner ? owner->conn : nullptr;
    if (control && create && !control->ip_states)
        control->ip_states = new ip_state_table();
    return control ? control->ip_states : nullptr;
}
