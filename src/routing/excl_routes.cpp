#include "routing/excl_routes.h"

#include "common/clock.h"
#include "common/decimal.h"
#include "common/ip_address.h"
#include "common/route_text.h"
#include "common/service_flags.h"
#include "common/uv_error.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "routing/dns_fw.h"
#include "routing/routes.h"
#include "tun/tun_loop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <unistd.h>

// Lives on the heap and belongs to its manager, except while a lookup runs: libuv then uses the
// embedded request, so the object must stay until lookup_done has been called.
struct excluded_host {
    std::string host; // a name or a literal address
    bool is_local_dns = false;
    std::vector<sockaddr_storage> addresses; // port 0, in resolver order
    // True means apply_hosts has nothing to do for this host: its routes were handled, or its
    // lookup has yet to deliver. Every change of addresses must clear it.
    bool processed = false;
    bool lookup_pending = false;
    bool free_pending = false; // dropped while its lookup ran: the completion frees it
    bool lookup_failed = false;
    // Stays 0 until a lookup has started; host_settled relies on that to tell "not started" from
    // "timed out".
    int64_t lookup_time = 0; // wall-clock second
    excl_routes* manager = nullptr;
    uv_getaddrinfo_t request{};
};

// An excluded route text as a network.
struct excluded_network {
    std::string text;
    int family = AF_INET;
    uint8_t address[16] = {};
    uint8_t prefix_len = 0;
};

struct excl_routes {
    std::vector<excluded_host*> hosts; // local DNS hosts first
    std::vector<std::string> excluded_route_texts;
    std::vector<excluded_network> networks; // the well-formed ones of excluded_route_texts
    tun_loop* loop = nullptr;
    deployment* dep = nullptr;
    // Each entry holds the pinned destination and prefix with the gateway and device of the route
    // it was derived from; removal and the saved file both work from this list.
    std::vector<os_route> installed;
    int64_t last_lookup_round = 0;
    bool ready = false;
    // Starts set, so that nothing is applied before the hosts have settled.
    bool applied = true;
};

namespace {

// Compared with ">" on whole seconds: a lookup started at second 100 stops holding things up at
// 103, and a new round may start once 10 seconds have passed since the last start.
constexpr int64_t LOOKUP_SETTLE_S = 2;
constexpr int64_t LOOKUP_ROUND_S = 9;

// Writing, restoring and removing all use this path, so it has to be changed before the first of
// them runs.
std::string saved_file_path = "/var/run/.corvane-excl-routes";
excl_resolver_fn resolver = uv_getaddrinfo;

// The filtered OS routing table, IPv4 then IPv6, as last read.
std::vector<os_route> os_route_snapshot;

const char* host_kind(const excluded_host* h)
{
    return h->is_local_dns ? "Local DNS" : "Appliance";
}

// Appends `address` with port 0 unless the host has it already.
bool add_address(excluded_host* h, const sockaddr* address)
{
    sockaddr_storage copy;
    if (!sockaddr_without_port(address, copy))
        return false;
    for (const sockaddr_storage& known : h->addresses) {
        if (same_address(known, copy))
            return false;
    }
    h->addresses.push_back(copy);
    return true;
}

void log_snapshot()
{
    for (const os_route& r : os_route_snapshot) {
        log_write(LOG_LEVEL_INFO, "%s: %s/%u --> %s (%u)", r.device,
                  address_text(r.family, r.destination).c_str(), r.prefix_len,
                  address_text(r.family, r.gateway).c_str(), r.metric);
    }
}

// Replaces the shared vector, which invalidates pointers that best_os_route returned from it.
void refresh_snapshot(const tun_loop* loop)
{
    std::vector<os_route> routes = loop->ops->list_routes(AF_INET);
    std::vector<os_route> v6 = loop->ops->list_routes(AF_INET6);
    routes.insert(routes.end(), v6.begin(), v6.end());
    os_route_snapshot = os_routes_usable(std::move(routes));
}

// With "-n" the host is not touched, and the saved routes file is part of the host.
bool host_untouched(const tun_loop* loop)
{
    return (loop->flags & FLAG_NO_DEVICE) != 0;
}

bool same_destination(const os_route& r, int family, const uint8_t* destination, uint8_t prefix_len)
{
    return r.family == family && r.prefix_len == prefix_len &&
           std::memcmp(r.destination, destination, address_size(family)) == 0;
}

bool holds(const excl_routes* m, int family, const uint8_t* destination, uint8_t prefix_len)
{
    return std::any_of(m->installed.begin(), m->installed.end(), [&](const os_route& r) {
        return same_destination(r, family, destination, prefix_len);
    });
}

// True when a manager other than `m` holds an explicit route for the destination: the OS
// has it once, and it stays until its last holder lets it go.
bool held_elsewhere(const excl_routes* m, int family, const uint8_t* destination, uint8_t prefix_len)
{
    for (const deployment* dep : m->loop->deployments) {
        const excl_routes* other = dep->excluded;
        if (other && other != m && holds(other, family, destination, prefix_len))
            return true;
    }
    return false;
}

// The saved file records every manager's routes: each deployment has its own manager, and
// one manager rewriting the file must not drop what another one installed.
void write_saved_file(const tun_loop* loop)
{
    if (host_untouched(loop))
        return;
    std::vector<std::string> lines;
    for (const deployment* dep : loop->deployments) {
        if (!dep->excluded)
            continue;
        for (const os_route& r : dep->excluded->installed) {
            // A network route keeps its prefix; a host route is the address alone, as
            // earlier versions wrote it. Those read a line with a prefix as a bad address and
            // leave it alone, so they never remove another route than the one saved.
            std::string line = address_text(r.family, r.destination);
            if (r.prefix_len != address_size(r.family) * 8)
                line += "/" + std::to_string(r.prefix_len);
            line += "|";
            line += r.device;
            line += "\n";
            if (std::find(lines.begin(), lines.end(), line) == lines.end())
                lines.push_back(line);
        }
    }
    if (lines.empty()) {
        unlink(saved_file_path.c_str());
        return;
    }
    std::string content;
    for (const std::string& line : lines)
        content += line;
    log_write(LOG_LEVEL_INFO, "Saving copy of excluded routes");
    int fd = open(saved_file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log_write(LOG_LEVEL_WARN, "Failed to create copy of excluded routes: %s", strerror(errno));
        return;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            log_write(LOG_LEVEL_WARN, "Failed to create copy of excluded routes: %s", strerror(errno));
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

void lookup_done(uv_getaddrinfo_t* request, int status, addrinfo* result);

void start_lookup(excl_routes* m, excluded_host* h)
{
    log_write(LOG_LEVEL_INFO, "Resolving excluded host: %s", h->host.c_str());
    h->lookup_failed = false;
    h->processed = true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    h->request.data = h;
    int rc = resolver(m->loop->loop, &h->request, lookup_done, h->host.c_str(), nullptr, &hints);
    if (rc != 0) {
        char text[512];
        std::snprintf(text, sizeof text, "Failed to start DNS lookup for '%s'", h->host.c_str());
        deployment_report_error(m->dep, text);
        return;
    }
    h->lookup_pending = true;
    h->lookup_time = now_s();
    m->last_lookup_round = h->lookup_time;
}

void lookup_done(uv_getaddrinfo_t* request, int status, addrinfo* result)
{
    auto* h = static_cast<excluded_host*>(request->data);
    h->lookup_pending = false;
    excl_routes* m = h->manager;
    if (h->free_pending || !m) {
        uv_freeaddrinfo(result);
        delete h;
        return;
    }
    if (!h->addresses.empty()) {
        uv_freeaddrinfo(result);
        return;
    }
    if (status != 0) {
        h->lookup_failed = true;
        log_write(LOG_LEVEL_WARN, "Failed to resolve excluded host: %s (%d/%x) %s", h->host.c_str(), status,
                  static_cast<unsigned>(status), uv_error_text(status).c_str());
    } else {
        for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
            if (ai->ai_addr && add_address(h, ai->ai_addr))
                log_write(LOG_LEVEL_INFO, "Resolved excluded host: %s / %s", h->host.c_str(),
                          sockaddr_address_text(h->addresses.back()).c_str());
        }
        h->processed = false;
        if (m->ready)
            m->applied = false;
    }
    uv_freeaddrinfo(result);
    // The ticks below may replace this manager: nothing of it is touched afterwards.
    if (m->ready || excl_routes_ready(m))
        deployments_tick_all(m->loop);
}

// A running lookup still refers to the host's request, so the host is only detached and
// lookup_done deletes it. uv_cancel may fail when the lookup is already being worked on, but the
// callback comes in either case.
void free_host(excluded_host* h)
{
    if (h->lookup_pending) {
        h->free_pending = true;
        h->manager = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t*>(&h->request));
        return;
    }
    delete h;
}

// Returns the first match. Local DNS hosts stand first, so a text listed in both roles gives the
// local DNS entry.
excluded_host* find_host(const excl_routes* m, const std::string& text)
{
    if (!m)
        return nullptr;
    for (excluded_host* h : m->hosts) {
        if (h->host == text)
            return h;
    }
    return nullptr;
}

excluded_host* add_host(excl_routes* m, const std::string& text, bool is_local_dns)
{
    auto* h = new excluded_host;
    h->host = text;
    h->is_local_dns = is_local_dns;
    h->manager = m;
    m->hosts.push_back(h);
    return h;
}

// A literal address is the host's only address; a name is looked up.
void settle_host(excl_routes* m, excluded_host* h)
{
    sockaddr_storage address;
    if (sockaddr_from_text(h->host, 0, address)) {
        h->addresses.push_back(address);
        std::string numeric = sockaddr_address_text(address);
        bool differs = numeric != h->host;
        log_write(LOG_LEVEL_INFO, "Excluded host: %s%s%s (%s)", h->host.c_str(), differs ? " / " : "",
                  differs ? numeric.c_str() : "", host_kind(h));
        return;
    }
    start_lookup(m, h);
}

// Sets the manager's excluded route texts and the networks they name.
void set_route_texts(excl_routes* m, std::vector<std::string> texts)
{
    m->excluded_route_texts = std::move(texts);
    m->networks.clear();
    for (const std::string& text : m->excluded_route_texts) {
        size_t slash = text.find('/');
        unsigned length = 0;
        if (slash == std::string::npos ||
            !parse_prefix_length(std::string_view(text).substr(slash + 1), 128, length)) {
            log_write(LOG_LEVEL_WARN, "excl_routes_apply: found route with bad cidr: %s", text.c_str());
            continue;
        }
        excluded_network network;
        network.text = text;
        network.prefix_len = static_cast<uint8_t>(length);
        if (!parse_ip_address(std::string_view(text).substr(0, slash), network.family, network.address))
            continue;
        if (network.prefix_len > address_size(network.family) * 8) {
            log_write(LOG_LEVEL_WARN, "excl_routes_apply: found route with bad cidr: %s", text.c_str());
            continue;
        }
        m->networks.push_back(network);
    }
}

excl_routes* manager_create(deployment* dep, const std::vector<std::string>& appliance_hosts,
                            std::vector<std::string> route_texts)
{
    tun_loop* loop = dep->loop;
    refresh_snapshot(loop);
    log_snapshot();
    auto* m = new excl_routes;
    m->loop = loop;
    m->dep = dep;
    set_route_texts(m, std::move(route_texts));
    for (const std::string& server : loop->ops->dns_get(loop->device_name)) {
        if (!is_loopback_host(server) && !find_host(m, server))
            add_host(m, server, true);
    }
    for (const std::string& text : appliance_hosts) {
        bool listed = std::any_of(m->hosts.begin(), m->hosts.end(), [&](const excluded_host* h) {
            return !h->is_local_dns && h->host == text;
        });
        if (!listed)
            add_host(m, text, false);
    }
    for (excluded_host* h : m->hosts) {
        if (!h->addresses.empty() || h->lookup_pending)
            break;
        settle_host(m, h);
    }
    return m;
}

void manager_free(excl_routes* m)
{
    log_write(LOG_LEVEL_DEBUG, "excl_routes_destroy: %p", static_cast<void*>(m));
    excl_routes_restore(m);
    for (excluded_host* h : m->hosts)
        free_host(h);
    m->hosts.clear();
    m->excluded_route_texts.clear();
    m->networks.clear();
    m->installed.clear();
    m->loop = nullptr;
    m->dep = nullptr;
    delete m;
}

// Settled means resolved, failed or waited for longer than LOOKUP_SETTLE_S. The time limit lets a
// slow name pass; its late answer is picked up by lookup_done.
bool host_settled(const excluded_host* h, int64_t now)
{
    return (!h->addresses.empty() && !h->lookup_pending) || h->lookup_failed ||
           (h->lookup_time != 0 && now - h->lookup_time > LOOKUP_SETTLE_S);
}

// Pins `destination`/`prefix_len` to the OS route `via` with an explicit route in the main
// table: it wins over every tunnel route that contains it (the halves of a full tunnel, a
// /8 around an excluded /16) by its longer prefix, while the host's own more specific
// routes inside it (a second LAN, a container bridge, another VPN) keep winning over it.
// Tunnel routes inside it never reach the OS (excl_route_cover). Each destination is
// pinned once per manager, whatever number of applies sees it, and reaches the OS once
// however many managers pin it; only a route the OS took is recorded, so that nothing is
// ever removed that the service did not add.
void install(excl_routes* m, const os_route& via, const uint8_t* destination, uint8_t prefix_len)
{
    int family = via.family;
    if (holds(m, family, destination, prefix_len))
        return;
    if (!held_elsewhere(m, family, destination, prefix_len)) {
        std::string gateway = address_text(family, via.gateway);
        if (!m->loop->ops->modify_route_via(m->dep->conn, address_text(family, destination).c_str(),
                                            prefix_len, gateway.c_str(), via.device, true))
            return;
    }
    os_route copy = via;
    std::memset(copy.destination, 0, sizeof copy.destination);
    std::memcpy(copy.destination, destination, address_size(family));
    copy.prefix_len = prefix_len;
    m->installed.push_back(copy);
}

void apply_hosts(excl_routes* m)
{
    const char* tun = m->loop->device_name;
    for (excluded_host* h : m->hosts) {
        if (h->processed)
            continue;
        h->processed = true;
        for (const sockaddr_storage& address : h->addresses) {
            int family = address.ss_family;
            auto full = static_cast<uint8_t>(address_size(family) * 8);
            const uint8_t* bytes = sockaddr_address_bytes(address);
            std::string text = sockaddr_address_text(address);
            const os_route* route = best_os_route(os_route_snapshot, family, bytes, full, tun);
            if (!route) {
                log_write(LOG_LEVEL_INFO, "No matching route found for: %s/%s", h->host.c_str(),
                          text.c_str());
            } else if (route->prefix_len == full) {
                log_write(LOG_LEVEL_INFO, "No explicit route needed for: %s/%s", h->host.c_str(),
                          text.c_str());
            } else {
                log_write(LOG_LEVEL_INFO, "Adding explicit route: %s/%s --> %s (%s)", h->host.c_str(),
                          text.c_str(), address_text(family, route->gateway).c_str(), route->device);
                os_route via = *route;
                install(m, via, bytes, full);
            }
        }
    }
}

void apply_excluded_routes(excl_routes* m)
{
    const char* tun = m->loop->device_name;
    for (const excluded_network& network : m->networks) {
        const char* text = network.text.c_str();
        const os_route* route =
            best_os_route(os_route_snapshot, network.family, network.address, network.prefix_len, tun);
        if (!route) {
            log_write(LOG_LEVEL_INFO, "No matching route found for: %s", text);
        } else if (route->prefix_len == network.prefix_len) {
            // The OS routes the network as it is (the LAN's own kernel route, say): traffic
            // to it leaves outside the tunnel already, since no tunnel route inside it or
            // equal to it reaches the OS. A copy would meet the host's route (and an IPv6
            // one would sit beside it at another metric), and removing it later could take
            // the host's route out.
            log_write(LOG_LEVEL_INFO, "No excluded route needed for: %s", text);
        } else {
            log_write(LOG_LEVEL_INFO, "Excluding route for: %s --> %s (%s)", text,
                      address_text(network.family, route->gateway).c_str(), route->device);
            os_route via = *route;
            install(m, via, network.address, network.prefix_len);
        }
    }
}

} // namespace

// Replaces the resolver for lookups started from now on; null brings back uv_getaddrinfo.
void excl_routes_resolver_set(excl_resolver_fn fn)
{
    resolver = fn ? fn : uv_getaddrinfo;
}

void excl_routes_saved_file_set(const std::string& path)
{
    saved_file_path = path;
}

const os_route* best_os_route(const std::vector<os_route>& snapshot, int family, const uint8_t* address,
                              uint8_t prefix_len, const char* avoid_device)
{
    if (!address_is_unicast_destination(family, address))
        return nullptr;
    const os_route* best = nullptr;
    for (const os_route& r : snapshot) {
        if (r.family != family || r.prefix_len > prefix_len ||
            (avoid_device && std::strcmp(r.device, avoid_device) == 0))
            continue;
        if (!prefix_covers(r.destination, r.prefix_len, address))
            continue;
        if (!best || r.prefix_len > best->prefix_len ||
            (r.prefix_len == best->prefix_len && r.metric < best->metric))
            best = &r;
    }
    return best;
}

// Default routes are the snapshot's routes with prefix 0 outside the TUN device. Only those
// at the lowest metric of their family count: the kernel never uses a higher-metric
// default route while a lower one exists (a laptop's wired and wireless links are the
// common case), and best_os_route picks the lower metric the same way. Two default routes
// at the same lowest metric leave the choice to the kernel, and a pinned route could then
// point elsewhere than the traffic goes.
bool default_routes_ambiguous(const std::vector<os_route>& snapshot, const char* tun_device)
{
    for (int family : {AF_INET, AF_INET6}) {
        const os_route* lowest = nullptr;
        unsigned at_lowest = 0;
        for (const os_route& r : snapshot) {
            if (r.family != family || r.prefix_len != 0 ||
                (tun_device && std::strcmp(r.device, tun_device) == 0))
                continue;
            // A lower metric restarts the count. Metrics 600, 100, 100 leave the count at 2 and
            // are ambiguous; 100 and 600 leave it at 1.
            if (!lowest || r.metric < lowest->metric) {
                lowest = &r;
                at_lowest = 1;
            } else if (r.metric == lowest->metric) {
                at_lowest++;
            }
        }
        if (at_lowest > 1)
            return true;
    }
    return false;
}

void deployment_excluded_hosts(deployment* dep)
{
    std::vector<std::string> appliance;
    auto add = [&appliance](const std::string& host) {
        if (!is_loopback_host(host) && std::find(appliance.begin(), appliance.end(), host) == appliance.end())
            appliance.push_back(host);
    };
    for (const std::string& url : dep->controllers) {
        std::string host;
        uint16_t port = 0;
        if (controller_host_port(url, host, port))
            add(host);
        else
            log_write(LOG_LEVEL_WARN, "Failed to parse controller URL '%s'", url.c_str());
    }
    for (const site* s : dep->sites) {
        for (const gateway* gw : s->gateways)
            add(gw->address);
    }
    if (appliance.empty())
        return;

    std::vector<std::string> route_texts;
    for (const site* s : dep->sites) {
        for (const std::string& text : s->excluded_routes) {
            if (std::find(route_texts.begin(), route_texts.end(), text) == route_texts.end())
                route_texts.push_back(text);
        }
    }

    if (excl_routes* m = dep->excluded) {
        std::vector<std::string> known;
        for (const excluded_host* h : m->hosts) {
            if (!h->is_local_dns)
                known.push_back(h->host);
        }
        if (known == appliance) {
            if (m->excluded_route_texts == route_texts)
                return;
            log_write(LOG_LEVEL_INFO, "deployment has new excluded routes, updating");
            m->applied = !m->ready;
            for (excluded_host* h : m->hosts)
                h->processed = false;
            excl_routes_restore(m);
            set_route_texts(m, std::move(route_texts));
            return;
        }
    }
    log_write(LOG_LEVEL_INFO, "deployment has new excluded hosts, updating");
    excl_routes_destroy(dep);
    dep->excluded = manager_create(dep, appliance, std::move(route_texts));
}

// Polled until the hosts have settled; a null manager has nothing to wait for. Besides checking,
// it restarts lookups for unresolved hosts, and once it has returned true it starts no more.
bool excl_routes_ready(excl_routes* m)
{
    if (!m || m->ready)
        return true;
    int64_t now = now_s();
    bool round_started = false;
    for (excluded_host* h : m->hosts) {
        // At most one round per call, started by the first unresolved host but covering all of
        // them. Hosts with a running lookup are skipped, since their request is still in use.
        if (h->addresses.empty() && !round_started && now - m->last_lookup_round > LOOKUP_ROUND_S) {
            round_started = true;
            for (excluded_host* other : m->hosts) {
                if (other->addresses.empty() && !other->lookup_pending)
                    start_lookup(m, other);
            }
        }
        if (!host_settled(h, now))
            return false;
    }
    m->ready = true;
    m->applied = false;
    return true;
}

void excl_routes_apply(excl_routes* m)
{
    if (!m || m->applied)
        return;
    log_write(LOG_LEVEL_DEBUG, "excl_routes_apply: %p", static_cast<void*>(m));
    tun_loop* loop = m->loop;
    if (!loop->device_name[0]) {
        log_write(LOG_LEVEL_DEBUG, "No TUN device set up, cannot apply explicit routes");
        return;
    }
    m->applied = true;
    // Tunnel routes that the exclusions now cover leave the OS before the explicit routes
    // go in: one equal to an explicit route would otherwise meet it.
    routes_exclusions_changed(loop);
    refresh_snapshot(loop);
    log_snapshot();
    if (default_routes_ambiguous(os_route_snapshot, loop->device_name)) {
        log_write(LOG_LEVEL_WARN, "Duplicate default routes found, will not set up any explicit routes.");
        return;
    }
    apply_hosts(m);
    apply_excluded_routes(m);
    write_saved_file(loop);
}

void excl_host_update(excl_routes* m, const std::string& host, const std::vector<sockaddr_storage>& addresses)
{
    excluded_host* h = find_host(m, host);
    if (!h || !h->addresses.empty())
        return;
    for (const sockaddr_storage& address : addresses) {
        if (add_address(h, reinterpret_cast<const sockaddr*>(&address)))
            log_write(LOG_LEVEL_INFO, "Updated excluded host: %s / %s", host.c_str(),
                      sockaddr_address_text(h->addresses.back()).c_str());
    }
    h->processed = false;
    if (m->ready) {
        m->applied = false;
        excl_routes_apply(m);
    }
}

int excl_route_cover(const tun_loop* loop, int family, const uint8_t* address, uint8_t prefix_len)
{
    int cover = -1;
    const size_t size = address_size(family);
    for (const deployment* dep : loop->deployments) {
        const excl_routes* m = dep->excluded;
        if (!m)
            continue;
        for (const excluded_network& network : m->networks) {
            if (network.family == family && network.prefix_len <= prefix_len &&
                prefix_covers(network.address, network.prefix_len, address))
                cover = std::max<int>(cover, network.prefix_len);
        }
        if (prefix_len != size * 8)
            continue;
        for (const excluded_host* h : m->hosts) {
            for (const sockaddr_storage& known : h->addresses) {
                if (known.ss_family == family &&
                    std::memcmp(sockaddr_address_bytes(known), address, size) == 0)
                    return prefix_len;
            }
        }
    }
    return cover;
}

std::vector<std::string> local_dns_addresses(const excl_routes* m)
{
    std::vector<std::string> out;
    if (!m)
        return out;
    for (const excluded_host* h : m->hosts) {
        if (!h->is_local_dns)
            continue;
        for (const sockaddr_storage& address : h->addresses)
            out.push_back(sockaddr_address_text(address));
    }
    return out;
}

std::vector<std::string> host_addresses(const excl_routes* m, const std::string& host)
{
    std::vector<std::string> out;
    if (!m)
        return out;
    for (const excluded_host* h : m->hosts) {
        if (h->is_local_dns || h->host != host)
            continue;
        for (const sockaddr_storage& address : h->addresses)
            out.push_back(sockaddr_address_text(address));
    }
    return out;
}

void excl_routes_restore(excl_routes* m)
{
    if (!m)
        return;
    log_write(LOG_LEVEL_DEBUG, "excl_routes_restore: %p", static_cast<void*>(m));
    tun_loop* loop = m->loop;
    refresh_snapshot(loop);
    std::vector<os_route> installed;
    installed.swap(m->installed);
    for (const os_route& r : installed) {
        std::string destination = address_text(r.family, r.destination);
        log_write(LOG_LEVEL_INFO, "Removing explicit route: %s/%d (%s)", destination.c_str(), r.prefix_len,
                  r.device);
        if (held_elsewhere(m, r.family, r.destination, r.prefix_len))
            continue;
        loop->ops->modify_route_via(m->dep ? m->dep->conn : nullptr, destination.c_str(), r.prefix_len,
                                    nullptr, r.device, false);
    }
    if (!installed.empty())
        write_saved_file(loop);
}

void excl_routes_destroy(deployment* dep)
{
    excl_routes* m = dep->excluded;
    if (!m)
        return;
    // Restored while still linked: the saved file written on the way then records the
    // other managers' routes and none of this one's.
    excl_routes_restore(m);
    dep->excluded = nullptr;
    tun_loop* loop = m->loop;
    manager_free(m);
    write_saved_file(loop);
    // Tunnel routes that only its exclusions kept out are applied again.
    routes_exclusions_changed(loop);
}

// Moves a manager with its resolved hosts and installed routes to another deployment, so nothing
// is looked up or routed anew. The receiver's own manager is destroyed first; if the giver has
// none, the receiver keeps what it has.
void excl_routes_take_over(deployment* to, deployment* from)
{
    if (to == from || !from->excluded)
        return;
    excl_routes_destroy(to);
    to->excluded = from->excluded;
    from->excluded = nullptr;
    // Lookups, status messages and route changes go through these links, so they must follow the
    // new owner.
    to->excluded->dep = to;
    to->excluded->loop = to->loop;
}

void excl_routes_restore_saved(tun_loop* loop)
{
    if (host_untouched(loop))
        return;
    FILE* file = std::fopen(saved_file_path.c_str(), "re");
    if (!file)
        return;
    log_write(LOG_LEVEL_INFO, "Removing saved excluded routes");
    char line[1024];
    while (std::fgets(line, sizeof line, file)) {
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        size_t bar = text.find('|');
        if (text.empty() || bar == std::string::npos)
            continue;
        std::string destination = text.substr(0, bar);
        std::string device = text.substr(bar + 1);
        // "address|device" is a host route; a network route carries its prefix.
        int family = destination.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        uint8_t bytes[16];
        uint8_t prefix_len = 0;
        if (!parse_route_text(family, destination, bytes, prefix_len) ||
            (destination.find('/') == std::string::npos && prefix_len != address_size(family) * 8)) {
            log_write(LOG_LEVEL_WARN, "Failed to parse excluded route: %s", destination.c_str());
            continue;
        }
        loop->ops->modify_route_via(nullptr, address_text(family, bytes).c_str(), prefix_len, nullptr,
                                    device.c_str(), false);
    }
    std::fclose(file);
    unlink(saved_file_path.c_str());
}

bool excl_destination(const tun_loop* loop, const std::string& address)
{
    sockaddr_storage parsed;
    if (!sockaddr_from_text(address, 0, parsed))
        return false;
    int family = parsed.ss_family;
    auto full = static_cast<uint8_t>(address_size(family) * 8);
    return excl_route_cover(loop, family, sockaddr_address_bytes(parsed), full) >= 0;
}
