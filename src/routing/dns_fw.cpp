/*
 * Turns a deployment's DNS servers, controllers, gateways and excluded routes into host DNS
 * settings and firewall rules, and hands them to the loop's device_ops. The loop has one rule set
 * for all its deployments: fw_rule_set merges their allow and ringfence rules, and a deployment
 * that joins or leaves causes the whole set to be replaced or reset. The loop remembers the rules
 * in force and their generation, each deployment whether its own are in place. DNS settings
 * instead have one owner, named by dns_owner, and an update leaves another owner's settings alone.
 */
#include "routing/dns_fw.h"

#include "common/decimal.h"
#include "deployment/deploy.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "routing/excl_routes.h"
#include "routing/routes.h"
#include "tun/tun_loop.h"

#include <algorithm>

namespace {

constexpr uint16_t DNS_PORT = 53;
constexpr uint16_t SPA_UDP_PORT = 443;

bool contains(const std::vector<std::string>& list, const std::string& text)
{
    return std::find(list.begin(), list.end(), text) != list.end();
}

// The first copy of a rule keeps its place and later equal ones are dropped, so the order in which
// rules were added survives.
void add_unique(std::vector<fw_rule>& rules, fw_rule rule)
{
    if (std::find(rules.begin(), rules.end(), rule) == rules.end())
        rules.push_back(std::move(rule));
}

// Accepts 1 to 65535, so "0" and "65536" fail; `port` is written on success only.
bool decimal_port(const std::string& text, uint16_t& port)
{
    uint32_t value = 0;
    if (!parse_decimal_u32(text, value) || value < 1 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Collects outbound allow rules in call order, without duplicates; fw_allow_rules moves the
// finished list out of `rules`.
class allow_rules {
  public:
    // TCP or UDP to one address and port; the flag byte marks local DNS and SPA traffic.
    void port(uint8_t protocol, const std::string& address, uint16_t port, uint8_t flag)
    {
        fw_rule rule = base(protocol, flag);
        rule.hosts.push_back({host_prefix(address), address});
        rule.ports.push_back({port, port});
        add(std::move(rule));
    }

    void any(const std::string& address, uint8_t prefix_len)
    {
        fw_rule rule = base(FW_PROTOCOL_ANY, 0);
        rule.hosts.push_back({prefix_len, address});
        add(std::move(rule));
    }

    // The port 53 rule is the same as the UDP rule for a local DNS server at this address, so when
    // both are asked for just one stays in the list.
    void spa(const std::string& address)
    {
        port(FW_PROTOCOL_UDP, address, DNS_PORT, 1);
        port(FW_PROTOCOL_UDP, address, SPA_UDP_PORT, 1);
    }

    std::vector<fw_rule> rules;

  private:
    // A colon occurs in IPv6 text but not in IPv4 text, so it decides whether a single host is a
    // /128 or a /32.
    static uint8_t host_prefix(const std::string& address)
    {
        return address.find(':') != std::string::npos ? 128 : 32;
    }

    // The flag byte of port() travels in the rule's `icmp` field, although these rules are for
    // TCP, UDP or any protocol.
    static fw_rule base(uint8_t protocol, uint8_t flag)
    {
        fw_rule rule;
        rule.action = FW_ACTION_ALLOW;
        rule.direction = FW_DIRECTION_OUT;
        rule.protocol = protocol;
        rule.icmp = flag;
        return rule;
    }

    void add(fw_rule rule) { add_unique(rules, std::move(rule)); }
};

// "address/length" with a decimal length of at most 32, or 128 for an address with ':'.
bool excluded_route_parts(const std::string& text, std::string& address, uint8_t& prefix_len)
{
    size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    address = text.substr(0, slash);
    unsigned value = 0;
    if (!parse_prefix_length(std::string_view(text).substr(slash + 1),
                             address.find(':') != std::string::npos ? 128u : 32u, value))
        return false;
    prefix_len = static_cast<uint8_t>(value);
    return true;
}

void apply_dns(deployment* dep)
{
    tun_loop* loop = dep->loop;
    const device_ops* ops = loop->ops;
    // Asked before dns_apply: afterwards the list could hold the very servers being applied, and
    // the checks below would then skip their routes.
    std::vector<std::string> current = ops->dns_get(loop->device_name);
    // A server the host uses already is reached without the tunnel's help, and so is one at
    // an address that stays outside the tunnel (the gateway's own, say); any other one only
    // answers through the tunnel.
    for (const std::string& server : dep->dns_servers) {
        log_write(LOG_LEVEL_INFO, "DNS server: %s", server.c_str());
        if (!contains(current, server) && !excl_destination(loop, server))
            apply_host_route(loop, dep->conn, server.c_str());
    }
    for (const std::string& text : dep->dns_search_domains) {
        std::string server, domain;
        if (!dns_server_domain(text, server, domain)) {
            log_write(LOG_LEVEL_INFO, "DNS search domain: %s", text.c_str());
            continue;
        }
        log_write(LOG_LEVEL_INFO, "DNS search domain: %s --> %s", domain.c_str(), server.c_str());
        if (!domain.empty() && !contains(current, server) && !excl_destination(loop, server))
            apply_host_route(loop, dep->conn, server.c_str());
    }

    // The pointers borrow the deployment's own strings, which must stay unchanged until dns_apply
    // returns. Search domain entries are passed on in their original text, including those that
    // name a server.
    std::vector<const char*> servers, domains;
    for (const std::string& s : dep->dns_servers)
        servers.push_back(s.c_str());
    for (const std::string& d : dep->dns_search_domains)
        domains.push_back(d.c_str());
    if (!ops->dns_apply(loop->device_name, servers.data(), static_cast<uint16_t>(servers.size()),
                        domains.data(), static_cast<uint16_t>(domains.size())))
        log_write(LOG_LEVEL_WARN, "Failed to apply DNS settings");
}

} // namespace

bool controller_host_port(const std::string& url, std::string& host, uint16_t& port)
{
    std::string rest = url;
    size_t colon = rest.find(':');
    if (colon != std::string::npos && rest.compare(colon, 3, "://") == 0)
        rest.erase(0, colon + 3);
    // A host never contains '/': everything from the first one on is the path.
    size_t slash = rest.find('/');
    if (slash != std::string::npos)
        rest.resize(slash);

    std::string port_text;
    bool has_port = false;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return false;
            has_port = true;
            port_text = after.substr(1);
        }
    } else if (rest.find("::") != std::string::npos) {
        // Without brackets a port cannot be told from the last group of the address, so
        // "2001:db8::1:8443" is taken whole as the host, with port 443.
        host = rest;
    } else {
        size_t at = rest.find(':');
        host = rest.substr(0, at);
        if (at != std::string::npos) {
            has_port = true;
            port_text = rest.substr(at + 1);
        }
    }
    port = 443;
    // `has_port` tells "host:" from "host": the former must pass decimal_port and does not quietly
    // get the default.
    if (has_port && !decimal_port(port_text, port))
        return false;
    return !host.empty();
}

// The order is local DNS, controllers, gateways, excluded routes. An entry that cannot be parsed
// is logged and skipped, so one bad URL or route does not cost the deployment its other rules.
std::vector<fw_rule> fw_allow_rules(const deployment* dep, uint32_t& flags)
{
    // Blocking local DNS is never asked for on this platform.
    flags = 0;
    allow_rules out;
    const excl_routes* manager = dep->excluded;

    for (const std::string& address : local_dns_addresses(manager)) {
        out.port(FW_PROTOCOL_UDP, address, DNS_PORT, 1);
        out.port(FW_PROTOCOL_TCP, address, DNS_PORT, 1);
    }

    // One site in this mode is enough: the SPA ports are then opened for all controllers and
    // gateways handled below, not just for that site's own.
    bool spa_udp_tcp = std::any_of(dep->sites.begin(), dep->sites.end(),
                                   [](const site* s) { return s->spa_mode == "udp-tcp"; });
    for (const std::string& url : dep->controllers) {
        std::string host;
        uint16_t port = 0;
        if (!controller_host_port(url, host, port)) {
            log_write(LOG_LEVEL_WARN, "Failed to parse controller URL '%s'", url.c_str());
            continue;
        }
        if (is_loopback_host(host))
            continue;
        for (const std::string& address : host_addresses(manager, host)) {
            if (spa_udp_tcp)
                out.spa(address);
            out.port(FW_PROTOCOL_TCP, address, port, 0);
        }
    }

    for (const site* s : dep->sites) {
        for (const gateway* gw : s->gateways) {
            if (is_loopback_host(gw->address))
                continue;
            for (const std::string& address : host_addresses(manager, gw->address)) {
                if (spa_udp_tcp)
                    out.spa(address);
                // The protocols are separate bits: a gateway with both gets a TCP and a UDP rule
                // for the same port.
                if (gw->protocols & GATEWAY_TLS)
                    out.port(FW_PROTOCOL_TCP, address, gw->port, 0);
                if (gw->protocols & GATEWAY_DTLS)
                    out.port(FW_PROTOCOL_UDP, address, gw->port, 0);
            }
        }
    }

    for (const site* s : dep->sites) {
        for (const std::string& text : s->excluded_routes) {
            std::string address;
            uint8_t prefix_len = 0;
            if (!excluded_route_parts(text, address, prefix_len)) {
                log_write(LOG_LEVEL_ERROR, "[%s]: found bad excluded route: %s", s->id.c_str(), text.c_str());
                continue;
            }
            out.any(address, prefix_len);
        }
    }
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // list would be copied.
    return std::move(out.rules);
}

// Builds the set as it should be once `joining` is in and `leaving` is out; either may be null.
// Every serving deployment adds its allow rules, but ringfence rules come just from `joining` and
// from deployments already in place. With A in place, B joining and C not yet in place, the result
// has the allow rules of all three, then the sorted ringfence rules of A and B. `flags` is not
// written when no deployment serves, so callers start it at 0.
std::vector<fw_rule> fw_rule_set(const tun_loop* loop, const deployment* joining, const deployment* leaving,
                                 uint32_t& flags)
{
    std::vector<const deployment*> serving;
    for (const deployment* d : loop->deployments) {
        if (d != leaving)
            serving.push_back(d);
    }
    // `joining` may or may not be listed in the loop already; the search keeps it from being
    // processed twice.
    if (joining && std::find(serving.begin(), serving.end(), joining) == serving.end())
        serving.push_back(joining);

    std::vector<fw_rule> rules;
    std::vector<fw_rule> ringfence;
    for (const deployment* d : serving) {
        for (fw_rule& rule : fw_allow_rules(d, flags))
            add_unique(rules, std::move(rule));
        if (d == joining || d->fw_in_place)
            ringfence.insert(ringfence.end(), d->fw_rules.begin(), d->fw_rules.end());
    }
    // Merged in the order one deployment's rules have, so that the more specific rule of
    // either deployment is met first.
    for (fw_rule& rule : expand_and_sort(std::move(ringfence)))
        add_unique(rules, std::move(rule));
    return rules;
}

// Without servers nothing is applied, even if there are search domains, and the loop's DNS state
// stays as it was.
void deployment_apply_dns(deployment* dep)
{
    if (dep->dns_servers.empty())
        return;
    apply_dns(dep);
    // A failed apply is still undone at release: set_dns may have changed something.
    dep->loop->dns_in_place = true;
    dep->loop->dns_owner = dep->id;
}

// Returns whether the settings differed, not whether they were applied. The new lists are moved
// out of `fresh`, which is left with empty ones.
bool deployment_update_dns(deployment* running, deployment* fresh)
{
    if (running->dns_servers == fresh->dns_servers &&
        running->dns_search_domains == fresh->dns_search_domains)
        return false;
    tun_loop* loop = running->loop;
    running->dns_servers = std::move(fresh->dns_servers);
    running->dns_search_domains = std::move(fresh->dns_search_domains);
    // A moved-from vector has unspecified contents; clearing makes sure that `fresh` ends up
    // empty.
    fresh->dns_servers.clear();
    fresh->dns_search_domains.clear();
    // Another deployment's settings are in force: resetting would take them away.
    if (loop->dns_in_place && loop->dns_owner != running->id)
        return true;
    loop->ops->dns_reset(loop->device_name[0] ? loop->device_name : nullptr);
    loop->dns_in_place = false;
    // With no site up, or with an empty new server list, the host stays on the reset settings and
    // `dns_in_place` stays false.
    if (std::any_of(running->sites.begin(), running->sites.end(),
                    [](const site* s) { return s->site_state == SITE_UP; }))
        deployment_apply_dns(running);
    return true;
}

namespace {

// Installs `rules` as the one rule set of the loop. Whatever the outcome, a verification
// that started before compares with a rule set that may no longer be in force.
bool install_rule_set(tun_loop* loop, std::vector<fw_rule> rules, uint32_t flags)
{
    // The pointers refer into `rules`, so it must not be moved or resized before fw_apply has
    // returned.
    std::vector<const fw_rule*> pointers;
    pointers.reserve(rules.size());
    for (const fw_rule& rule : rules)
        pointers.push_back(&rule);
    bool ok = loop->ops->fw_apply(loop->device_name, pointers, flags);
    loop->fw_generation++;
    // After a failure the record keeps the previous rules and flags, while the generation has
    // moved on all the same.
    if (ok) {
        loop->fw_rules_in_force = std::move(rules);
        loop->fw_flags_in_force = flags;
    }
    return ok;
}

// A deployment that has just allow rules does not count. Pass null for `leaving` to consider all
// deployments of the loop.
bool ringfence_in_force(const tun_loop* loop, const deployment* leaving)
{
    return std::any_of(loop->deployments.begin(), loop->deployments.end(), [leaving](const deployment* d) {
        return d != leaving && d->fw_in_place && !d->fw_rules.empty();
    });
}

} // namespace

// A deployment without ringfence rules is due too once another's ringfence is in force, because
// its own controllers and gateways need allow rules in that shared set.
bool deployment_fw_due(const deployment* dep)
{
    return !dep->fw_in_place && (!dep->fw_rules.empty() || ringfence_in_force(dep->loop, nullptr));
}

// Installs the set for all serving deployments, not just this one's rules. If that fails, `dep` is
// marked as not in place and the marks of the others stay as they were.
void deployment_apply_fw(deployment* dep)
{
    tun_loop* loop = dep->loop;
    uint32_t flags = 0;
    std::vector<fw_rule> rules = fw_rule_set(loop, dep, nullptr, flags);
    dep->fw_in_place = install_rule_set(loop, std::move(rules), flags);
    dep->fw_check_failed = false;
}

// Does nothing without a loop or when the rules are not in place, so a second call is harmless.
void deployment_withdraw_fw(deployment* dep)
{
    tun_loop* loop = dep->loop;
    if (!loop || !dep->fw_in_place)
        return;
    dep->fw_in_place = false;
    if (!ringfence_in_force(loop, dep)) {
        // Only allow rules would be left: nothing to keep.
        loop->ops->fw_reset();
        loop->fw_rules_in_force.clear();
        loop->fw_generation++;
        // The reset also took the allow rules of the remaining deployments. With their marks
        // cleared, deployment_fw_due reports them again as soon as a ringfence calls for it.
        for (deployment* d : loop->deployments)
            d->fw_in_place = false;
        return;
    }
    uint32_t flags = 0;
    if (install_rule_set(loop, fw_rule_set(loop, nullptr, dep, flags), flags))
        return;
    // The table still holds the rules of the one that left; the others install theirs again.
    for (deployment* d : loop->deployments)
        d->fw_in_place = false;
}
