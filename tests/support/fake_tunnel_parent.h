// A tunnel's parent that records what the tunnel tells it and answers its questions from
// plain fields, so that a tunnel can be tested without sites, deployments or a client.
#pragma once

#include "vpn/ip_state_table.h"
#include "vpn/tunnel_parent.h"

#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

struct fake_tunnel_parent final : tunnel_parent {
    struct down_call {
        std::string reason;
        std::optional<uint8_t> code;
        bool mark_dead = false;
        bool notify = false;
    };
    struct apphealth_call {
        uint32_t total = 0;
        uint32_t unhealthy = 0;
    };

    // What the tunnel told, in order of arrival per kind.
    int ups = 0;
    int readies = 0;
    std::vector<down_call> downs;
    std::vector<std::string> client_messages;
    std::vector<apphealth_call> apphealth_reports;
    std::vector<int64_t> keepalives;
    std::vector<std::vector<std::string>> pushed_routes;

    // The facts the tunnel asks for.
    std::string site_id = "site1";
    std::string deployment_id = "dep1";
    std::string gateway_name;
    bool takes_routes = true;
    bool has_ipv6 = false;
    // Destinations the parent's routes cover, as 4 or 16 address bytes; empty covers none.
    std::vector<std::vector<uint8_t>> covered;
    bool has_client = true;
    ip_state_table ip_states;

    // The reason of the last close, "(not closed)" before any.
    std::string last_reason() const { return downs.empty() ? "(not closed)" : downs.back().reason; }
    // The close code the last close gave, 0 when it gave none.
    uint8_t last_code() const { return downs.empty() ? 0 : downs.back().code.value_or(0); }

    void tunnel_up() override { ups++; }
    void tunnel_ready() override { readies++; }
    void tunnel_down(const char* reason, std::optional<uint8_t> code, bool mark_dead, bool notify) override
    {
        downs.push_back({reason, code, mark_dead, notify});
    }
    void tunnel_client_message(const std::string& members) override
    {
        if (has_client)
            client_messages.push_back(members);
    }
    void tunnel_apphealth(uint32_t total, uint32_t unhealthy) override
    {
        apphealth_reports.push_back({total, unhealthy});
    }
    void tunnel_keepalive(int64_t now) override { keepalives.push_back(now); }
    void tunnel_routes(const std::vector<std::string>& routes) override { pushed_routes.push_back(routes); }
    const std::string& tunnel_site_id() const override { return site_id; }
    const std::string& tunnel_deployment_id() const override { return deployment_id; }
    const char* tunnel_gateway_name() const override { return gateway_name.c_str(); }
    bool tunnel_takes_routes() const override { return takes_routes; }
    bool tunnel_has_ipv6() const override { return has_ipv6; }
    bool tunnel_routes_cover(int family, const uint8_t* destination) const override
    {
        size_t size = family == AF_INET6 ? 16 : 4;
        for (const std::vector<uint8_t>& address : covered) {
            if (address.size() == size && std::memcmp(address.data(), destination, size) == 0)
                return true;
        }
        return false;
    }
    ip_state_table* tunnel_ip_states(bool) override { return has_client ? &ip_states : nullptr; }
};
