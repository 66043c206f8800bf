// What a tunnel may tell the one that owns it (a site), and the few facts it asks of it.
// The tunnel knows nothing else about its owner: how the client is reached, which gateway
// is next and what a close code means to the status report are the owner's business.
//
// Loop thread only. A tunnel calls its parent only while it is not closing, and tunnel_down
// once when closing begins; only the keep-alive that began a close still reports itself
// after it (the parent outlives that call).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ip_state_table;

struct tunnel_parent {
    // The handshake completed and the gateway was accepted.
    virtual void tunnel_up() = 0;
    // The gateway sent READY.
    virtual void tunnel_ready() = 0;
    // The tunnel began closing with `reason`. `close_code` is what the client is told about
    // the close; none leaves the code the parent holds as it is. `mark_dead` gives up the
    // address just tried and penalises the gateway; `notify` tells the client now.
    virtual void tunnel_down(const char* reason, std::optional<uint8_t> close_code, bool mark_dead,
                             bool notify) = 0;
    // One JSON-RPC message for the client: the members after "jsonrpc", without braces.
    // Dropped when there is no client.
    virtual void tunnel_client_message(const std::string& members) = 0;
    // The gateway's application-health report: `unhealthy` of `total` applications.
    virtual void tunnel_apphealth(uint32_t total, uint32_t unhealthy) = 0;
    // The keep-alive of a ready tunnel ran at wall-clock second `now`.
    virtual void tunnel_keepalive(int64_t now) = 0;
    // The routes the gateway pushed (normalised "address/length" texts); empty withdraws
    // the pushed ones.
    virtual void tunnel_routes(const std::vector<std::string>& routes) = 0;

    // Facts. The site and deployment ids name the tunnel to the client.
    virtual const std::string& tunnel_site_id() const = 0;
    virtual const std::string& tunnel_deployment_id() const = 0;
    // The id of the gateway in use, "" when there is none.
    virtual const char* tunnel_gateway_name() const = 0;
    // Whether the gateway may push routes at all.
    virtual bool tunnel_takes_routes() const = 0;
    // Whether the tunnel has an IPv6 address, which IPv6 routes need.
    virtual bool tunnel_has_ipv6() const = 0;
    // Whether one of the parent's routes covers `destination` (4 or 16 bytes of `family`).
    virtual bool tunnel_routes_cover(int family, const uint8_t* destination) const = 0;
    // The client's IP state records, created when `create`; null when there is no client.
    virtual ip_state_table* tunnel_ip_states(bool create) = 0;

  protected:
    ~tunnel_parent() = default;
};
