#include "routing/routes.h"

#include "common/clock.h"
#include "common/decimal.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "routing/dns_fw.h"
#include "routing/excl_routes.h"
#include "routing/route_verify.h"
#include "service/service_flags.h"
#include "service/tun_loop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <unordered_map>

namespace {

constexpr uint64_t ROUTE_APPLY_BUDGET_MS = 500;

// Several OS routes may share a destination (different devices or metrics), so the index
// keeps all of them.
std::unordered_multimap<std::string, os_route> os_route_index;

std::string os_route_text(const os_route& route)
{
    char address[INET6_ADDRSTRLEN] = {};
    inet_ntop(route.family, route.destination, address, sizeof address);
    return std::string(address) + "/" + std::to_string(route.prefix_len);
}

// "address/length" with a decimal length of at most 32 (128 for an address with ':').
bool parse_site_route(const site* s, const std::string& text, int& family, uint8_t address[16],
                      uint8_t& prefix_len)
{
    const char* id = s->id.c_str();
    size_t slash = text.find('/');
    family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    unsigned value = 0;
    if (slash == std::string::npos || !parse_prefix_length(std::string_view(text).substr(slash + 1),
                                                           family == AF_INET6 ? 128 : 32, value)) {
        log_write(LOG_LEVEL_ERROR, "[%s] site_mark_up: bad route found '%s'", id, text.c_str());
        log_write(LOG_LEVEL_WARN, "[%s] Failed to add route: %s", id, text.c_str());
        return false;
    }
    std::string host = text.substr(0, slash);
    if (inet_pton(family, host.c_str(), address) != 1) {
        log_write(LOG_LEVEL_WARN,
                  family == AF_INET6 ? "[%s] inet_pton6 failed: %s" : "[%s] inet_pton failed: %s", id,
                  host.c_str());
        log_write(LOG_LEVEL_WARN, "[%s] Failed to add route: %s", id, text.c_str());
        return false;
    }
    prefix_len = static_cast<uint8_t>(value);
    return true;
}

void set_owner(route_entry& entry, const char* owner)
{
    std::snprintf(entry.owner, sizeof entry.owner, "%s", owner);
}

// Drops the site's reference on the deployment's entry for `text`; the last reference
// takes the route out of the OS.
void drop_reference(deployment* dep, const std::string& text)
{
    auto it = dep->route_table.find(text);
    if (it == dep->route_table.end())
        return;
    route_entry& entry = it->second;
    if (entry.ref_count > 1) {
        entry.ref_count--;
        return;
    }
    tun_loop* loop = dep->loop;
    if (loop && loop->ops)
        loop->ops->modify_route(dep->conn, loop->device_name, entry, false);
    dep->route_table.erase(it);
    if (loop)
        route_cache_clear_all(loop);
}

void rebuild_route_list(site* s)
{
    s->route_list.clear();
    s->route_list.reserve(s->applied_routes.size());
    for (const auto& [text, entry] : s->applied_routes)
        s->route_list.push_back(entry);
    std::stable_sort(s->route_list.begin(), s->route_list.end(),
                     [](const route_entry& a, const route_entry& b) { return a.prefix_len > b.prefix_len; });
}

// A route application that outlasts its budget continues in slices. The idle handle keeps
// the poll from waiting and runs the next slice; the prepare handle, which runs right
// before each poll, counts poll passes. libuv runs idle callbacks before the poll of the
// same iteration, so after a slice that ran inside an I/O or timer callback the next idle
// callback comes before anything that arrived during the slice has been read.
struct route_apply_pass {
    uv_idle_t idle; // first: deployment::route_apply_idle points here
    uv_prepare_t prepare;
    uint64_t polls = 0;      // poll passes begun since the application started
    uint64_t last_slice = 0; // `polls` when the last slice ended
    int open_handles = 2;
};

route_apply_pass* pass_of(uv_idle_t* idle)
{
    return reinterpret_cast<route_apply_pass*>(idle);
}

void route_apply_handle_closed(uv_handle_t* handle)
{
    auto* pass = static_cast<route_apply_pass*>(handle->data);
    if (--pass->open_handles == 0)
        delete pass;
}

void route_apply_poll_begins(uv_prepare_t* handle)
{
    static_cast<route_apply_pass*>(handle->data)->polls++;
}

// The next slice, once the loop has polled since the last one.
void route_apply_continue(uv_idle_t* handle)
{
    auto* dep = static_cast<deployment*>(handle->data);
    route_apply_pass* pass = pass_of(handle);
    if (pass->polls == pass->last_slice)
        return;
    os_route_index_fill(dep->loop->ops);
    routes_apply(dep);
    route_checks_restart(dep);
    os_route_index_clear();
}

void start_route_apply_pass(deployment* dep)
{
    uv_loop_t* uv = dep->loop->loop;
    auto* pass = new route_apply_pass;
    uv_idle_init(uv, &pass->idle);
    pass->idle.data = dep;
    uv_idle_start(&pass->idle, route_apply_continue);
    uv_prepare_init(uv, &pass->prepare);
    pass->prepare.data = pass;
    uv_prepare_start(&pass->prepare, route_apply_poll_begins);
    dep->route_apply_idle = &pass->idle;
}

bool some_site_up(const deployment* dep)
{
    return std::any_of(dep->sites.begin(), dep->sites.end(),
                       [](const site* s) { return s->site_state == SITE_UP; });
}

} // namespace

void route_entry_set(route_entry& entry, int family, const uint8_t* address, uint8_t prefix_len,
                     const char* owner, const std::string& text)
{
    entry.family = static_cast<uint32_t>(family);
    std::memset(entry.address_and_mask, 0, sizeof entry.address_and_mask);
    size_t size = family == AF_INET6 ? 16 : 4;
    std::memcpy(entry.address_and_mask, address, size);
    uint8_t* mask = entry.address_and_mask + size;
    unsigned bits = std::min<unsigned>(prefix_len, static_cast<unsigned>(size * 8));
    for (unsigned i = 0; i < bits / 8; i++)
        mask[i] = 0xFF;
    if (bits % 8)
        mask[bits / 8] = static_cast<uint8_t>(0xFF << (8 - bits % 8));
    entry.prefix_len = prefix_len;
    set_owner(entry, owner);
    entry.route_text = text;
}

const route_entry* route_list_match(const std::vector<route_entry>& list, int family,
                                    const uint8_t* destination)
{
    size_t words = family == AF_INET6 ? 4 : 1;
    for (const route_entry& entry : list) {
        if (entry.family != static_cast<uint32_t>(family))
            continue;
        const uint8_t* mask = entry.address_and_mask + words * 4;
        bool covered = true;
        for (size_t w = 0; w < words && covered; w++) {
            uint32_t d, a, m;
            std::memcpy(&d, destination + w * 4, 4);
            std::memcpy(&a, entry.address_and_mask + w * 4, 4);
            std::memcpy(&m, mask + w * 4, 4);
            covered = ((d ^ a) & m) == 0;
        }
        if (covered)
            return &entry;
    }
    return nullptr;
}

std::vector<os_route> os_routes_usable(std::vector<os_route> routes)
{
    auto unusable = [](const os_route& r) {
        const uint8_t* d = r.destination;
        if (r.family == AF_INET) {
            if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0)
                return false;
            return d[0] == 0 || d[0] == 127 || (d[0] == 255 && d[1] == 255 && d[2] == 255 && d[3] == 255) ||
                   (d[0] & 0xF0) == 0xE0 || (d[0] == 169 && d[1] == 254);
        }
        static const uint8_t any[16] = {};
        static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(d, any, 16) == 0)
            return false;
        return d[0] == 0xFF || (d[0] == 0xFE && (d[1] & 0xC0) == 0x80) || std::memcmp(d, loopback, 16) == 0;
    };
    routes.erase(std::remove_if(routes.begin(), routes.end(), unusable), routes.end());
    return routes;
}

void os_route_index_fill(std::vector<os_route> usable_routes)
{
    os_route_index.clear();
    for (const os_route& route : usable_routes)
        os_route_index.emplace(os_route_text(route), route);
}

void os_route_index_fill(const device_ops* ops)
{
    std::vector<os_route> routes = ops->list_routes(AF_INET);
    std::vector<os_route> v6 = ops->list_routes(AF_INET6);
    routes.insert(routes.end(), v6.begin(), v6.end());
    os_route_index_fill(os_routes_usable(std::move(routes)));
}

void os_route_index_clear()
{
    os_route_index.clear();
}

bool os_route_index_has(const std::string& route_text, const char* ifname)
{
    auto [first, last] = os_route_index.equal_range(route_text);
    for (auto it = first; it != last; ++it) {
        if (std::strcmp(it->second.device, ifname) == 0)
            return true;
    }
    return false;
}

void site_mark_up(site* s, const std::set<std::string>& routes)
{
    deployment* dep = s->owner;
    const char* id = s->id.c_str();
    for (const std::string& text : routes) {
        if (text == "0.0.0.0/0" || text == "::/0")
            continue;
        int family;
        uint8_t address[16] = {};
        uint8_t prefix_len;
        if (!parse_site_route(s, text, family, address, prefix_len))
            continue;
        auto it = dep->route_table.find(text);
        if (s->applied_routes.count(text)) {
            log_write(LOG_LEVEL_DEBUG, "[%s] Route already added", id);
            // Looked at again by the next application, in case the OS lost it meanwhile.
            if (it != dep->route_table.end())
                it->second.applied = 0;
            continue;
        }
        if (it != dep->route_table.end()) {
            it->second.ref_count++;
            log_write(LOG_LEVEL_DEBUG, "[%s] Route %s found. Increasing ref count", id, text.c_str());
            it->second.applied = 0;
        } else {
            route_entry entry;
            route_entry_set(entry, family, address, prefix_len, id, text);
            entry.ref_count = 1;
            it = dep->route_table.emplace(text, entry).first;
            route_cache_clear_all(dep->loop);
        }
        route_entry copy = it->second;
        set_owner(copy, id);
        s->applied_routes[text] = copy;
    }
}

void site_routes_up(site* s)
{
    deployment* dep = s->owner;
    os_route_index_fill(dep->loop->ops);
    deployment_excluded_hosts(dep);
    site_mark_up(s, s->routes);
    site_mark_up(s, s->dynamic_routes);
    if (!dep->route_apply_idle) {
        if (excl_routes_ready(dep->excluded)) {
            // The explicit routes go first: a site route that covers a gateway would
            // otherwise pull the tunnel's own traffic into the tunnel until the next tick.
            excl_routes_apply(dep->excluded);
            routes_apply(dep);
        } else {
            dep->routes_pending = true;
        }
    }
    route_checks_restart(dep);
    rebuild_route_list(s);
    os_route_index_clear();
}

void site_routes_down(site* s)
{
    s->dynamic_routes.clear();
    if (deployment* dep = s->owner) {
        for (const auto& [text, entry] : s->applied_routes)
            drop_reference(dep, text);
    }
    s->applied_routes.clear();
    s->route_list.clear();
}

void site_route_remove(site* s, const std::string& route_text)
{
    if (!s->applied_routes.erase(route_text))
        return;
    drop_reference(s->owner, route_text);
    rebuild_route_list(s);
    // Destinations this site served may belong to another site's route now.
    if (s->owner && s->owner->loop)
        route_cache_clear_all(s->owner->loop);
}

void site_set_dynamic_routes(site* s, const std::vector<std::string>& routes)
{
    const char* id = s->id.c_str();
    std::set<std::string> fresh(routes.begin(), routes.end());
    for (const std::string& text : s->dynamic_routes) {
        if (fresh.count(text))
            continue;
        log_write(LOG_LEVEL_DEBUG, "[%s] Removing dynamic route: %s", id, text.c_str());
        if (s->applied_routes.erase(text))
            drop_reference(s->owner, text);
    }
    s->dynamic_routes.clear();
    for (const std::string& text : fresh) {
        log_write(LOG_LEVEL_DEBUG, "[%s] Adding dynamic route: %s", id, text.c_str());
        s->dynamic_routes.insert(text);
    }
    site_routes_up(s);
    deployment* dep = s->owner;
    if (!dep->loop->dns_in_place && some_site_up(dep))
        deployment_apply_dns(dep);
}

void routes_apply(deployment* dep)
{
    uint64_t start = mono_ms();
    dep->routes_pending = false;
    tun_loop* loop = dep->loop;
    if (!loop->device_open) {
        routes_apply_stop(dep);
        return;
    }
    // Replies and tunnel records queued so far leave now rather than after the slice.
    loop_write_queued(loop);
    bool multi_user = loop->flags & FLAG_MULTI_USER;
    unsigned added = 0;
    bool stopped = false;
    for (auto& [text, entry] : dep->route_table) {
        if (entry.applied)
            continue;
        if (mono_ms() - start > ROUTE_APPLY_BUDGET_MS) {
            stopped = true;
            break;
        }
        entry.applied = 1;
        if (!multi_user && os_route_index_has(text, loop->device_name)) {
            log_write(LOG_LEVEL_DEBUG, "[%s] Route %s found in OS list.", entry.owner, text.c_str());
            continue;
        }
        if (excl_route_installed(dep->excluded, text)) {
            log_write(LOG_LEVEL_INFO, "[%s] Route '%s' found in both excluded routes and site routes",
                      entry.owner, text.c_str());
            continue;
        }
        if (loop->ops->modify_route(dep->conn, loop->device_name, entry, true))
            added++;
        else
            log_write(LOG_LEVEL_WARN, "[%s] Failed to apply route: %s", entry.owner, text.c_str());
    }
    if (added)
        log_write(LOG_LEVEL_INFO, "Added %u routes in %ums", added, static_cast<unsigned>(mono_ms() - start));
    if (stopped) {
        if (!dep->route_apply_idle)
            start_route_apply_pass(dep);
        route_apply_pass* pass = pass_of(dep->route_apply_idle);
        pass->last_slice = pass->polls;
        return;
    }
    routes_apply_stop(dep);
    if (added) {
        if ((loop->flags & FLAG_TEST_NOTIFY) && dep->conn)
            control_send(dep->conn, "\"method\": \"applied-routes\"");
        log_write(LOG_LEVEL_INFO, "All routes applied.");
    }
}

void routes_apply_stop(deployment* dep)
{
    if (!dep->route_apply_idle)
        return;
    route_apply_pass* pass = pass_of(dep->route_apply_idle);
    pass->idle.data = pass;
    uv_close(reinterpret_cast<uv_handle_t*>(&pass->idle), route_apply_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&pass->prepare), route_apply_handle_closed);
    dep->route_apply_idle = nullptr;
}

void apply_host_route(tun_loop* loop, control_conn* conn, const char* address)
{
    uint8_t bytes[16] = {};
    int family = AF_INET;
    if (inet_pton(AF_INET, address, bytes) != 1) {
        family = AF_INET6;
        if (inet_pton(AF_INET6, address, bytes) != 1) {
            log_write(LOG_LEVEL_WARN, "apply_host_route: bad ip '%s'", address);
            return;
        }
    }
    // The normalised text keys the route like any other: in multi-user mode the clients
    // share host routes by it, so every server needs its own.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, text, sizeof text);
    uint8_t prefix_len = family == AF_INET6 ? 128 : 32;
    route_entry entry;
    route_entry_set(entry, family, bytes, prefix_len, "*DNS*",
                    std::string(text) + "/" + std::to_string(prefix_len));
    loop->ops->modify_route(conn, loop->device_name, entry, true);
}
