/*
 * Turns a deployment's live state into one JSON notification, assembled as text and handed to its
 * control connection. send_status gathers the optional address and error pieces, then appends one
 * site_member fragment per site. Building the message is not read-only: a site whose tunnel is
 * connected has its stored error wiped on the way. status_tunnel_address changes nothing and can
 * be called on its own.
 */
#include "control/status.h"

#include "common/ip_address.h"
#include "common/json_escape.h"
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <arpa/inet.h>
#include <cstdio>
#include <string>

namespace {

// One member of the "sites" object. Reporting a live tunnel clears the site's last error.
std::string site_member(site* s, bool first)
{
    std::string out = std::string(first ? "" : ",") + " \"" + json_escape(s->id) + "\": {";
    const char* state = "down";
    bool wrote_gateway = false;
    if (gateway* gw = s->current_gateway) {
        out += "\"gw-id\": \"" + json_escape(gw->id) + "\"";
        wrote_gateway = true;
        vpn_conn* vpn = s->vpn;
        // A tunnel that is closing or not yet connected leaves the state at "down", and the site's
        // stored error is then still reported below.
        if (vpn && (vpn->flags & VPN_CONNECTED) && !(vpn->flags & VPN_CLOSING)) {
            out += ", \"host\": \"" + json_escape(gw->address) + "\", \"ip\": \"" +
                   json_escape(vpn->peer_address_text) + "\"";
            if (vpn->server_version.protocol != 0)
                out += ", \"protocol-version\": " + std::to_string(vpn->server_version.protocol);
            // Clearing comes before the error check below, so a site reported as connected or up
            // carries no error or code in the same message.
            s->site_error.reset();
            s->close_code = 0;
            state = (vpn->flags & VPN_READY) ? "up" : "connected";
        }
    }
    out += std::string(wrote_gateway ? "," : "") + " \"status\": \"" + state + "\"";
    if (s->site_error)
        out += ", \"error\": \"" + json_escape(*s->site_error) +
               "\", \"code\": " + std::to_string(s->close_code);
    out += "}";
    return out;
}

} // namespace

std::string status_tunnel_address(const deployment* dep, int family)
{
    const control_conn* conn = dep ? dep->conn : nullptr;
    const tun_loop* loop = conn ? conn->loop : nullptr;
    // A null deployment, a missing connection or loop, and a device without this family all end
    // here with an empty text.
    if (!loop || !(family == AF_INET ? loop->has_ipv4 : loop->has_ipv6))
        return {};
    bool multi = loop->flags & FLAG_MULTI_USER;
    if (family == AF_INET)
        return address_text(AF_INET, multi ? conn->client_ipv4 : loop->tunnel_ipv4);
    return address_text(AF_INET6, multi ? conn->client_ipv6 : loop->tunnel_ipv6);
}

void send_status(deployment* dep, const char* error, bool final)
{
    if (!dep || !dep->conn)
        return;
    control_conn* conn = dep->conn;
    std::string ip4_prefix, ip4, ip4_quote, ip6_prefix, ip6, ip6_quote;
    if (!final && !(ip4 = status_tunnel_address(dep, AF_INET)).empty()) {
        ip4_prefix = ", \"tun-ip4\": \"";
        ip4_quote = "\"";
    }
    if (!final && !(ip6 = status_tunnel_address(dep, AF_INET6)).empty()) {
        ip6_prefix = ", \"tun-ip6\": \"";
        ip6_quote = "\"";
    }
    std::string error_prefix, error_text, error_quote;
    if (error) {
        error_prefix = ", \"error\": \"";
        error_text = json_escape(error);
        error_quote = "\"";
    }
    std::string sites = "{";
    if (!final) {
        bool first = true;
        for (site* s : dep->sites) {
            sites += site_member(s, first);
            first = false;
        }
    }
    // With `final` nothing was added, so the receiver still finds a "sites" member, as {}.
    sites += "}";
    control_send(conn,
                 "\"method\": \"status\", \"params\": { \"id\": \"%s\"%s%s%s%s%s%s%s%s%s, \"sites\": %s }",
                 json_escape(dep->id).c_str(), ip4_prefix.c_str(), ip4.c_str(), ip4_quote.c_str(),
                 ip6_prefix.c_str(), ip6.c_str(), ip6_quote.c_str(), error_prefix.c_str(), error_text.c_str(),
                 error_quote.c_str(), sites.c_str());
}
