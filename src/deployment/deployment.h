// The configuration a client deployed: the deployment with its sites, gateways and
// firewall rules, and the run-time fields the later stages keep in these records.
//
// A parsed deployment is immutable as configuration; only the run-time fields change.
// Everything here is touched on the loop thread only.
#pragma once

#include "common/fw_rule.h"
#include "common/ossl.h"
#include "common/route_cache.h"
#include "common/route_entry.h"
#include "common/secret.h"
#include "vpn/tunnel_parent.h"

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <uv.h>
#include <vector>

struct addrinfo;
struct cJSON;
struct control_conn;
struct deployment;
struct excl_routes;
struct fw_check_job;
struct route_check_job;
struct route_apply_job;
struct site;
struct tun_loop;
struct vpn_conn;

enum : uint8_t {
    GATEWAY_TLS = 1,  // TLS over TCP
    GATEWAY_DTLS = 2, // DTLS over UDP
};

enum : uint8_t {
    SITE_IDLE = 0,
    SITE_DOWN = 1,
    SITE_CONNECTING = 2,
    SITE_UP = 4,
};

// One address of a gateway to try, with its TCP connect limit; a limit of 0 marks it dead.
struct connect_candidate {
    sockaddr_storage address{}; // port 0
    uint16_t timeout = 0;       // seconds
};

struct gateway {
    std::string id;
    std::string address; // host name or numeric address, no brackets, no port
    uint16_t port = 443;
    uint8_t protocols = 0; // GATEWAY_TLS | GATEWAY_DTLS
    int weight = 0;
    site* owner = nullptr;

    // Run time: name lookup, candidates, penalties and application health.
    std::vector<connect_candidate> candidates;  // head first
    int64_t last_lookup = 0;                    // wall-clock second
    uint64_t lookup_start_ms = 0;               // monotonic, for the log lines only
    uv_getaddrinfo_t* lookup_request = nullptr; // while a lookup runs; freed by its completion
    bool lookup_pending = false;
    bool free_pending = false;          // freed while its lookup ran: the completion frees it
    sockaddr_storage attempt_address{}; // address and port of the current attempt
    int64_t penalty_time = 0;
    uint32_t unhealthy_apps = 0;
    uint32_t total_apps = 0;
    int64_t apphealth_time = 0;
};

// A site is the parent of its tunnel; src/site implements what the tunnel tells it.
struct site final : tunnel_parent {
    std::string id;
    deployment* owner = nullptr;
    std::string ip4; // tunnel addresses; empty when none
    std::string ip6;
    std::vector<gateway*> gateways; // in request order, owned
    std::set<std::string> routes;   // configured, normalised "address/length" texts
    std::set<std::string> excluded_routes;
    bool entitlement_based_routing = false;
    // SPA settings; spa_mode is empty when the site uses no SPA.
    std::string spa_mode;
    std::string spa_name;
    secret spa_key;

    // Run time.
    std::optional<std::string> site_error;
    uint8_t close_code = 0;
    uint8_t site_state = SITE_IDLE;
    gateway* current_gateway = nullptr;
    vpn_conn* vpn = nullptr;
    std::vector<route_entry> route_list;  // copies of applied_routes, longest prefix first
    std::set<std::string> dynamic_routes; // pushed by the gateway
    // Every route this site holds a reference on in the deployment's route table.
    std::unordered_map<std::string, route_entry> applied_routes;

    void tunnel_up() override;
    void tunnel_ready() override;
    void tunnel_down(const char* reason, std::optional<uint8_t> code, bool mark_dead, bool notify) override;
    void tunnel_client_message(const std::string& members) override;
    void tunnel_apphealth(uint32_t total, uint32_t unhealthy) override;
    void tunnel_keepalive(int64_t now) override;
    void tunnel_routes(const std::vector<std::string>& routes) override;
    const std::string& tunnel_site_id() const override;
    const std::string& tunnel_deployment_id() const override;
    const char* tunnel_gateway_name() const override;
    bool tunnel_takes_routes() const override;
    bool tunnel_has_ipv6() const override;
    bool tunnel_routes_cover(int family, const uint8_t* destination) const override;
    ip_state_table* tunnel_ip_states(bool create) override;
};

// The site a tunnel serves: outside the tunnel's own tests every parent is a site.
inline site* site_of(tunnel_parent* parent)
{
    return static_cast<site*>(parent);
}

struct deployment {
    std::string id;
    control_conn* conn = nullptr;
    tun_loop* loop = nullptr;
    x509_ptr ca_cert;
    x509_ptr client_cert;
    evp_pkey_ptr client_key;
    std::vector<site*> sites; // in request order, owned
    std::vector<std::string> dns_servers;
    std::vector<std::string> dns_search_domains;
    std::vector<std::string> controllers;
    std::vector<fw_rule> fw_rules; // one host each, longest prefix first, block before allow
    bool block_local_dns = false;
    bool verify_routes = false;
    bool verify_firewall = false;

    // Run time.
    // One reference-counted entry per distinct route of the sites that are up.
    std::unordered_map<std::string, route_entry> route_table;
    route_cache_table route_cache;
    bool fw_in_place = false;
    bool routes_changed = false;
    bool routes_pending = false;            // waiting for the excluded routes to be ready
    route_apply_job* route_apply = nullptr; // the next slice of a route application
    // Routes no site holds any more that later slices take out of the OS.
    std::unordered_map<std::string, route_entry> route_removals;
    // Background verification of routes and firewall rules.
    int64_t next_check_time = 0;
    route_check_job* route_job = nullptr;
    fw_check_job* fw_job = nullptr;
    bool route_check_failed = false;
    bool fw_check_failed = false;
    std::string check_failure_text;
    excl_routes* excluded = nullptr;
};

// The life of deployments and sites at run time; the site layer (src/site) implements these.

// Frees the deployment and everything it owns, wiping key material; its routes leave the
// OS. Closes nothing; the caller unlinks it from the tun_loop first.
void deployment_free(deployment* dep);
void site_free(site* s);

// The first deployment of `conn` with `id`; with `id` null, the connection's first one.
deployment* find_deployment(control_conn* conn, const char* id);
site* find_site(control_conn* conn, const char* deployment_id, const char* site_id);

// Withdraws a deployment: its tunnels are closed ("Closed by client"), the client is told
// "Undeployed", and the deployment is unlinked and freed.
void deployment_close(deployment* dep);

// Handles the params of a "deploy" request. On success the client gets a "status"
// notification and no reply; on failure an error reply with "id": null. Returns success.
bool deploy_request(control_conn* conn, const cJSON* params);

// Merges `fresh` into the running `existing`; false when it must be replaced instead.
bool deployment_update(deployment* existing, deployment* fresh);

// What the routing layer has the client told about a deployment.
// A step of its set-up failed: the final status notification carries `error`.
void deployment_report_error(deployment* dep, const char* error);
// Every route is in the OS: the "applied-routes" notification, when the client tests.
void deployment_report_routes_applied(deployment* dep);
