// Keep-alive of ready tunnels and the application-health reports of a site's gateways.
#include "common/clock.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "vpn/vpn_conn.h"
#include "vpn/vpn_internal.h"

namespace {

constexpr uint16_t MAX_UNACKED_PINGS = 2;
constexpr int64_t APPHEALTH_MAX_AGE_S = 600;
constexpr int64_t UNHEALTHY_SWITCH_PENALTY_S = 120;

bool compares_gateways(const site* s)
{
    return s && s->current_gateway && s->gateways.size() > 1;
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

} // namespace

void vpn_heartbeat(vpn_conn* conn)
{
    int64_t now = now_s();
    if (!(conn->flags & VPN_READY) || (conn->flags & VPN_CLOSING) ||
        now - conn->last_receive < conn->heartbeat_interval)
        return;
    // Closing below does not free the site, so its reports can still be aged afterwards.
    site* s = conn->owner;
    if (conn->unacked_pings >= MAX_UNACKED_PINGS) {
        vpn_close(conn, "Dead connection detected", false, true, true);
    } else if (static const uint8_t ping[4] = {CONTROL_MARK, VPN_SUBTYPE_PING, 0, 0};
               vpn_output_has_room(conn, sizeof ping)) {
        // A queue too full for a PING has a deadline of its own; until then no PING goes.
        conn->last_receive = now;
        int written = vpn_write(conn, ping, sizeof ping);
        if (written > 0) {
            conn->unacked_pings++;
            if (conn->counters.heartbeat_sent_us == 0)
                conn->counters.heartbeat_sent_us = mono_us();
            log_write(LOG_LEVEL_DEBUG1, "Sent PING, unacked=%u", static_cast<unsigned>(conn->unacked_pings));
        } else {
            log_write(LOG_LEVEL_TRACE, "SSL_write(ping): %d", written);
            vpn_handle_ssl_error(conn, written);
        }
    }
    if (s && age_reports(s, now))
        vpn_apphealth_check(conn);
}

void vpn_apphealth_report(vpn_conn* conn, uint32_t total, uint32_t unhealthy)
{
    site* s = vpn_site(conn);
    if (!compares_gateways(s))
        return;
    gateway* gw = s->current_gateway;
    uint32_t previous = gw->unhealthy_apps;
    gw->total_apps = total;
    gw->unhealthy_apps = unhealthy;
    gw->apphealth_time = now_s();
    if (unhealthy > total) {
        log_write(LOG_LEVEL_WARN, "[%s] [%s] Bad apphealth message, unhealthy (%u) > total (%u)", conn->label,
                  gw->id.c_str(), unhealthy, total);
        forget_report(gw);
        return;
    }
    log_write(LOG_LEVEL_INFO, "[%s] [%s] Reported apphealth - unhealthy: %u total: %u", conn->label,
              gw->id.c_str(), unhealthy, total);
    if (gw->unhealthy_apps != previous)
        vpn_apphealth_check(conn);
}

void vpn_apphealth_check(vpn_conn* conn)
{
    // A closing connection has already settled its gateway's penalty; a second close here
    // would undo the penalty of a dead connection.
    site* s = vpn_site(conn);
    if (!compares_gateways(s))
        return;
    gateway* current = s->current_gateway;
    uint32_t unhealthy = current->unhealthy_apps;
    if (unhealthy == 0)
        return;
    int64_t now = now_s();
    for (const gateway* gw : s->gateways) {
        if (now - gw->penalty_time > UNHEALTHY_SWITCH_PENALTY_S && gw->unhealthy_apps < unhealthy) {
            vpn_close(conn, "Unhealthy gateway detected", true, true, true);
            // The gateway still works; leaving it unpenalised lets the health counts decide
            // the next choice.
            current->penalty_time = 0;
            return;
        }
    }
}
