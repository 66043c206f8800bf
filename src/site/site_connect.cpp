// Connecting a site: the gateway's name lookup, the address to try next, the start of the
// tunnel, and what a closed tunnel leaves behind.
#include "common/clock.h"
#include "common/uv_error.h"
#include "control/status.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "routing/excl_routes.h"
#include "routing/routes.h"
#include "site/gateway_choice.h"
#include "site/site_lifecycle.h"
#include "spa/spa.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

namespace {

// Shortest time in seconds between two lookup starts for the same gateway.
constexpr int64_t LOOKUP_PACING_S = 3;
constexpr uint16_t ESTABLISH_TIMEOUT_S = 10;
constexpr uint16_t READY_TIMEOUT_S = 10;

// A gateway name that cannot be resolved is why the site stays down, and the client must
// learn it; retries that fail the same way change nothing it has been told.
void report_unresolved(gateway* gw, const std::string& reason)
{
    site* s = gw->owner;
    if (!s || !s->owner || (s->site_state & (SITE_CONNECTING | SITE_UP)))
        return;
    if (s->site_error == reason && s->close_code == CLOSE_CODE_TIMEOUT)
        return;
    s->site_error = reason;
    s->close_code = CLOSE_CODE_TIMEOUT;
    send_status(s->owner);
}

// Completion callback of uv_getaddrinfo, also run when the lookup was cancelled. The gateway is
// read from the request before the request is deleted; the address list passes on to
// gateway_lookup_done, which frees it.
void on_lookup_done(uv_getaddrinfo_t* request, int status, addrinfo* result)
{
    auto* gw = static_cast<gateway*>(request->data);
    delete request;
    gateway_lookup_done(gw, status, result);
}

void start_lookup(gateway* gw, tun_loop* loop)
{
    int64_t now = now_s();
    if (gw->lookup_pending || now - gw->last_lookup < LOOKUP_PACING_S)
        return;
    gw->last_lookup = now;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    auto* request = new uv_getaddrinfo_t;
    request->data = gw;
    gw->lookup_start_ms = mono_ms();
    int rc = uv_getaddrinfo(loop->loop, request, on_lookup_done, gw->address.c_str(), nullptr, &hints);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "Failed to start DNS lookup for '%s': %s", gw->address.c_str(),
                  uv_error_text(rc).c_str());
        delete request;
        report_unresolved(gw, "Failed to start DNS lookup for '" + gw->address + "': " + uv_error_text(rc));
        return;
    }
    gw->lookup_pending = true;
    gw->lookup_request = request;
}

void set_port(sockaddr_storage& address, uint16_t port)
{
    if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
}

void start_connection(site* s, gateway* gw, connect_candidate candidate)
{
    deployment* dep = s->owner;
    tun_loop* loop = dep->loop;
    gw->attempt_address = candidate.address;
    set_port(gw->attempt_address, gw->port);
    s->site_state = SITE_CONNECTING;

    spa_ctx* spa = nullptr;
    if (!s->spa_mode.empty())
        spa = spa_setup_ctx(component_log, s->id.c_str(), SPA_SERVICE_VPND, s->spa_mode.c_str(),
                            s->spa_name.c_str(), s->spa_key.c_str());
    // A gateway given by address is checked by that address, a named one by its name.
    std::string host = is_ip_address(gw->address) ? "" : gw->address;
    bool tls = gw->protocols & GATEWAY_TLS;
    vpn_conn* conn = vpn_conn_new(loop, s->id.c_str(), host.c_str(),
                                  reinterpret_cast<const sockaddr*>(&gw->attempt_address), tls,
                                  dep->client_cert.get(), dep->client_key.get(), dep->ca_cert.get(), spa,
                                  candidate.timeout, ESTABLISH_TIMEOUT_S, READY_TIMEOUT_S);
    s->vpn = conn;
    s->close_code = 0;
    conn->parent = s;
    loop->vpn_conns.push_front(conn);
    route_cache_clear_all(loop);

    log_write(LOG_LEVEL_INFO, "[%s] Connecting to %s ...", s->id.c_str(),
              attempt_address_text(gw->attempt_address, !tls).c_str());
    gw->penalty_time = 0;
    conn->start_time = mono_ms();
    if (const char* error = tls ? vpn_start_tls(conn) : vpn_start_dtls(conn)) {
        char reason[256];
        std::snprintf(reason, sizeof reason, "Failed to connect: %s", error);
        vpn_close(conn, reason, false, true, true);
    }
}

void gateway_destroy(gateway* gw)
{
    gw->candidates.clear();
    delete gw;
}

} // namespace

// Each call takes at most one step: it waits for a running lookup, tries the next address of the
// current gateway, or, when none is left, drops that gateway and chooses another. A new gateway
// only gets its lookup started here; gateway_lookup_done calls back in with the candidates filled.
void site_connect(site* s)
{
    if (!s || (s->site_state & (SITE_CONNECTING | SITE_UP)))
        return;
    if (gateway* gw = s->current_gateway) {
        if (gw->lookup_pending)
            return;
        if (const connect_candidate* candidate = candidates_next(gw->candidates)) {
            start_connection(s, gw, *candidate);
            return;
        }
        s->current_gateway = nullptr;
    }
    gateway* gw = gateway_choose(s, now_s());
    if (!gw)
        return;
    start_lookup(gw, s->owner->loop);
}

void gateway_lookup_done(gateway* gw, int status, addrinfo* result)
{
    gw->lookup_pending = false;
    gw->lookup_request = nullptr;
    if (gw->free_pending) {
        if (result)
            uv_freeaddrinfo(result);
        gateway_destroy(gw);
        return;
    }
    auto elapsed = static_cast<unsigned>(mono_ms() - gw->lookup_start_ms);
    if (status != 0) {
        log_write(LOG_LEVEL_WARN, "DNS lookup of '%s' failed: %s (%d) (%ums)", gw->address.c_str(),
                  uv_error_text(status).c_str(), status, elapsed);
        gw->penalty_time = now_s();
        if (result)
            uv_freeaddrinfo(result);
        report_unresolved(gw, "DNS lookup of '" + gw->address + "' failed: " + uv_error_text(status));
        return;
    }
    log_write(LOG_LEVEL_DEBUG, "DNS lookup ok: %s (%ums)", gw->address.c_str(), elapsed);
    std::vector<sockaddr_storage> addresses = distinct_addresses(result, host_has_ipv6());
    uv_freeaddrinfo(result);
    for (const sockaddr_storage& address : addresses) {
        log_write(LOG_LEVEL_DEBUG, "DNS lookup: %s --> %s", gw->address.c_str(),
                  sockaddr_address_text(address).c_str());
    }
    gw->candidates = build_candidates(addresses, gw->protocols);
    site* s = gw->owner;
    if (s && s->owner)
        excl_host_update(s->owner->excluded, gw->address, addresses);
    site_connect(s);
}

// Starts no new connection itself; the next site_connect does, from deployment_tick or when
// another site becomes ready. Without `mark_dead` the address just tried stays at the head of the
// list and is tried again.
void site_mark_down(site* s, const char* reason, bool mark_dead, bool notify)
{
    if (gateway* gw = s->current_gateway; gw && mark_dead) {
        candidates_mark_dead(gw->candidates);
        gw->penalty_time = now_s();
        log_write(LOG_LEVEL_DEBUG, "[%s] gw %s marked dead", s->id.c_str(), gw->id.c_str());
    }
    // State, tunnel and error are updated before send_status, so the status describes the site as
    // down.
    s->site_state = SITE_DOWN;
    s->vpn = nullptr;
    s->site_error = reason;
    if (notify)
        send_status(s->owner);
    site_routes_down(s);
}

void gateway_free(gateway* gw)
{
    if (gw->lookup_pending) {
        // The lookup's completion owns the gateway from here on and frees it.
        gw->free_pending = true;
        // The site may be deleted before the completion runs. uv_cancel does not end the request
        // at once, and it can fail if the lookup is already running; in both cases the callback
        // still comes and finds free_pending set.
        gw->owner = nullptr;
        if (gw->lookup_request)
            uv_cancel(reinterpret_cast<uv_req_t*>(gw->lookup_request));
        return;
    }
    gateway_destroy(gw);
}
