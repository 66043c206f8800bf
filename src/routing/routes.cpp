#include "routing/routes.h"

#include "common/clock.h"
#include "common/decimal.h"
#include "common/ip_address.h"
#include "common/service_flags.h"
#include "common/uv_error.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "routing/dns_fw.h"
#include "routing/excl_routes.h"
#include "routing/route_verify.h"
#include "tun/tun_loop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr uint64_t ROUTE_APPLY_BUDGET_MS = 500;
// A slice's routes are chosen before the OS table is read for them. At about 10 us a route
// change, a full slice holds the loop for a fifth of the budget; 10,000 routes of a large
// deployment go in one.
constexpr size_t ROUTE_APPLY_SLICE_ROUTES = 20000;
// A site that held this many routes, or that many pushed routes withdrawn, gives the memory
// they took back to the system (freed memory otherwise stays with the process).
constexpr size_t ROUTES_RETURN_MEMORY_MIN = 10000;

// Several OS routes may share a destination (different devices or metrics), so the index
// keeps all of them.
std::unordered_multimap<std::string, os_route> os_route_index;

std::string os_route_text(const os_route& route)
{
    return prefix_text(route.family, route.destination, route.prefix_len);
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
    if (!parse_family_address(family, host, address)) {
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
    // Longer ids are cut to 127 characters plus the terminator.
    std::snprintf(entry.owner, sizeof entry.owner, "%s", owner);
}

// Drops the site's reference on the deployment's entry for `text`; the last reference
// takes the route out of the OS, now or (`now` false) in the next slice.
void drop_reference(deployment* dep, const std::string& text, bool now = true)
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
    // A route never added, or kept out by an exclusion, has nothing to remove.
    if (entry.in_os && !now && loop && loop->device_open)
        dep->route_removals.insert_or_assign(text, entry);
    else if (entry.in_os && loop && loop->ops)
        loop->ops->modify_route(dep->conn, loop->device_name, entry, false);
    dep->route_table.erase(it);
    if (loop)
        route_cache_clear_all(loop);
}

void rebuild_route_list(site* s)
{
    // A fresh vector: one cleared would keep the storage of a larger table pushed earlier.
    std::vector<route_entry> list;
    list.reserve(s->applied_routes.size());
    for (const auto& [text, entry] : s->applied_routes)
        list.push_back(entry);
    std::stable_sort(list.begin(), list.end(),
                     [](const route_entry& a, const route_entry& b) { return a.prefix_len > b.prefix_len; });
    s->route_list.swap(list);
}

// glibc gives the system back only the free end of its heap. What a large route table
// freed lies mostly below blocks still in use (after 100,000 pushed routes had gone: 84 MB
// free in the heap, 3 KB of it at the end), so the free pages are returned explicitly, once
// the last of the table is freed: removals still waiting hold copies of its routes, and
// the last of them returns the memory instead.
void return_route_memory(const deployment* dep)
{
    if (!dep || dep->route_removals.empty())
        malloc_trim(0);
}

} // namespace

// A route application runs in slices, each of at most ROUTE_APPLY_SLICE_ROUTES routes and
// ROUTE_APPLY_BUDGET_MS. Before each slice a worker lists the OS routes and picks out which
// of the slice's routes the device has already, so that reading a large OS table holds no
// loop time; between slices the loop polls and runs whatever else waits. The job belongs
// to its deployment until it is given up (dep = null); a job given up only frees itself.
struct route_apply_job {
    uv_work_t request{};
    deployment* dep = nullptr;
    const device_ops* ops = nullptr;
    char ifname[16] = {};
    bool check_os = true;                      // off in multi-user mode: the device is shared
    std::vector<std::string> routes;           // the slice's routes, unapplied when taken
    std::unordered_set<std::string> on_device; // those of them the OS has on the device
    unsigned added_before = 0;                 // routes the earlier slices of the application added
};

namespace {

// The application's next slice of unapplied routes, in hash order.
std::vector<std::string> next_slice_routes(const deployment* dep)
{
    std::vector<std::string> routes;
    for (const auto& [text, entry] : dep->route_table) {
        if (routes.size() == ROUTE_APPLY_SLICE_ROUTES)
            break;
        if (!entry.applied)
            routes.push_back(text);
    }
    return routes;
}

void route_apply_work(uv_work_t* request)
{
    auto* job = static_cast<route_apply_job*>(request->data);
    if (!job->check_os)
        return;
    std::unordered_set<std::string> wanted(job->routes.begin(), job->routes.end());
    for (int family : {AF_INET, AF_INET6}) {
        for (const os_route& route : os_routes_usable(job->ops->list_routes(family))) {
            if (std::strcmp(route.device, job->ifname) != 0)
                continue;
            auto it = wanted.find(os_route_text(route));
            if (it != wanted.end())
                job->on_device.insert(std::move(wanted.extract(it).value()));
        }
    }
}

void route_apply_done(uv_work_t* request, int status);

// Queues the listing for the next slice; false when nothing is left to apply.
bool queue_slice(deployment* dep, unsigned added_before)
{
    std::vector<std::string> routes = next_slice_routes(dep);
    if (routes.empty() && dep->route_removals.empty())
        return false;
    tun_loop* loop = dep->loop;
    auto* job = new route_apply_job;
    job->request.data = job;
    job->dep = dep;
    job->ops = loop->ops;
    std::snprintf(job->ifname, sizeof job->ifname, "%s", loop->device_name);
    job->check_os = !(loop->flags & FLAG_MULTI_USER) && !routes.empty();
    job->routes = std::move(routes);
    job->added_before = added_before;
    int rc = uv_queue_work(loop->loop, &job->request, route_apply_work, route_apply_done);
    if (rc != 0) {
        // Without a worker the slice goes without knowing the OS routes: adding a route
        // the device has already is harmless.
        log_write(LOG_LEVEL_WARN, "uv_queue_work: %d %s", rc, uv_error_text(rc).c_str());
        job->check_os = false;
        dep->route_apply = job;
        route_apply_done(&job->request, 0);
        return true;
    }
    dep->route_apply = job;
    return true;
}

int route_cover(const tun_loop* loop, const route_entry& entry)
{
    return excl_route_cover(loop, static_cast<int>(entry.family), entry.address_and_mask, entry.prefix_len);
}

// An exclusion covers the route (`cover` is the exclusion's prefix length): the route stays
// out of the OS, and leaves it if it was there, so that the excluded destination keeps
// leaving outside the tunnel, through the exclusion's explicit route or the host's own.
void keep_out(deployment* dep, const std::string& text, route_entry& entry, int cover)
{
    if (cover == entry.prefix_len)
        log_write(LOG_LEVEL_INFO, "[%s] Route '%s' found in both excluded routes and site routes",
                  entry.owner, text.c_str());
    else
        log_write(LOG_LEVEL_INFO, "[%s] Route '%s' lies inside an excluded route", entry.owner, text.c_str());
    tun_loop* loop = dep->loop;
    if (entry.in_os && loop->device_open)
        loop->ops->modify_route(dep->conn, loop->device_name, entry, false);
    entry.in_os = 0;
}

// Removals left to the slices before `routes` go, within the slice's bounds.
void remove_routes(deployment* dep, uint64_t start)
{
    tun_loop* loop = dep->loop;
    auto& removals = dep->route_removals;
    bool waiting = !removals.empty();
    for (size_t done = 0; !removals.empty() && done < ROUTE_APPLY_SLICE_ROUTES; done++) {
        if (mono_ms() - start > ROUTE_APPLY_BUDGET_MS)
            return;
        auto it = removals.begin();
        loop->ops->modify_route(dep->conn, loop->device_name, it->second, false);
        removals.erase(it);
    }
    if (removals.empty()) {
        decltype(dep->route_removals)().swap(removals);
        if (waiting)
            return_route_memory(dep);
    }
}

// Applies the slice's routes; returns how many it added. `on_device` tells the routes the
// OS has on the TUN device already.
unsigned apply_slice(deployment* dep, const std::vector<std::string>& routes,
                     const std::function<bool(const std::string&)>& on_device)
{
    uint64_t start = mono_ms();
    tun_loop* loop = dep->loop;
    remove_routes(dep, start);
    // Replies and tunnel records queued so far leave now rather than after the slice.
    loop_write_queued(loop);
    unsigned added = 0;
    for (const std::string& text : routes) {
        if (mono_ms() - start > ROUTE_APPLY_BUDGET_MS)
            break; // the rest stays unapplied and goes into the next slice
        auto it = dep->route_table.find(text);
        if (it == dep->route_table.end() || it->second.applied)
            continue;
        route_entry& entry = it->second;
        entry.applied = 1;
        if (int cover = route_cover(loop, entry); cover >= 0) {
            keep_out(dep, text, entry, cover);
            continue;
        }
        if (on_device(text)) {
            log_write(LOG_LEVEL_DEBUG, "[%s] Route %s found in OS list.", entry.owner, text.c_str());
            entry.in_os = 1;
            continue;
        }
        // Asked for, whatever the answer: its removal goes to the OS as it always did.
        entry.in_os = 1;
        if (loop->ops->modify_route(dep->conn, loop->device_name, entry, true))
            added++;
        else
            log_write(LOG_LEVEL_WARN, "[%s] Failed to apply route: %s", entry.owner, text.c_str());
    }
    if (added)
        log_write(LOG_LEVEL_INFO, "Added %u routes in %ums", added, static_cast<unsigned>(mono_ms() - start));
    return added;
}

void routes_applied(deployment* dep, unsigned added)
{
    if (!added)
        return;
    deployment_report_routes_applied(dep);
    log_write(LOG_LEVEL_INFO, "All routes applied.");
}

void route_apply_done(uv_work_t* request, int status)
{
    std::unique_ptr<route_apply_job> job(static_cast<route_apply_job*>(request->data));
    deployment* dep = job->dep;
    if (status == UV_ECANCELED || !dep)
        return;
    dep->route_apply = nullptr;
    if (!dep->loop->device_open) {
        routes_apply_stop(dep); // what waited for removal went with the device
        return;
    }
    const std::unordered_set<std::string>& on_device = job->on_device;
    unsigned added = job->added_before + apply_slice(dep, job->routes, [&](const std::string& text) {
                         return on_device.count(text) > 0;
                     });
    route_checks_restart(dep);
    if (!queue_slice(dep, added))
        routes_applied(dep, added);
}

bool some_site_up(const deployment* dep)
{
    return std::any_of(dep->sites.begin(), dep->sites.end(),
                       [](const site* s) { return s->site_state == SITE_UP; });
}

} // namespace

// Writes the netmask directly behind the address, at byte 4 or 16. The reference count and the
// applied mark are left as they were.
void route_entry_set(route_entry& entry, int family, const uint8_t* address, uint8_t prefix_len,
                     const char* owner, const std::string& text)
{
    entry.family = static_cast<uint32_t>(family);
    std::memset(entry.address_and_mask, 0, sizeof entry.address_and_mask);
    size_t size = family == AF_INET6 ? 16 : 4;
    std::memcpy(entry.address_and_mask, address, size);
    uint8_t* mask = entry.address_and_mask + size;
    // Capped at the address width, so an oversized length cannot push the mask past its field.
    unsigned bits = std::min<unsigned>(prefix_len, static_cast<unsigned>(size * 8));
    for (unsigned i = 0; i < bits / 8; i++)
        mask[i] = 0xFF;
    // A length of 20 gives two full bytes and 4 bits over: 0xFF shifted left by 4 and cut to a
    // byte is 0xF0.
    if (bits % 8)
        mask[bits / 8] = static_cast<uint8_t>(0xFF << (8 - bits % 8));
    entry.prefix_len = prefix_len;
    set_owner(entry, owner);
    entry.route_text = text;
}

// Returns the first hit, so the longest match depends on the caller passing a list sorted as
// rebuild_route_list does. The result points into `list`.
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
            // XOR leaves the differing bits and the mask drops those outside the prefix. Under
            // mask byte 0xF0, 0x25 against 0x20 leaves 0 and is covered, while 0x35 leaves 0x10
            // and is not. Byte order does not matter, since all three words are loaded alike.
            covered = ((d ^ a) & m) == 0;
        }
        if (covered)
            return &entry;
    }
    return nullptr;
}

std::vector<os_route> os_routes_usable(std::vector<os_route> routes)
{
    // The default route (all-zero destination) is usable.
    auto unusable = [](const os_route& r) { return address_is_special(r.family, r.destination); };
    routes.erase(std::remove_if(routes.begin(), routes.end(), unusable), routes.end());
    return routes;
}

void os_route_index_fill(std::vector<os_route> usable_routes)
{
    // A second fill replaces the earlier content instead of mixing two snapshots.
    os_route_index.clear();
    for (const os_route& route : usable_routes)
        os_route_index.emplace(os_route_text(route), route);
}

void os_route_index_fill(const device_ops* ops)
{
    // Both listings run on the calling thread. The background check lists on a worker instead and
    // hands its result to the other overload.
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
        // The same destination may exist on another device, and such a route does not carry
        // traffic into this one.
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
            // Still in the OS if its removal waits: the next application finds it there.
            if (dep->route_removals.erase(text))
                entry.in_os = 1;
            it = dep->route_table.emplace(text, entry).first;
            route_cache_clear_all(dep->loop);
        }
        route_entry copy = it->second;
        set_owner(copy, id);
        s->applied_routes[text] = copy;
    }
}

namespace {

// Removals beyond what one step takes go in slices of their own.
void remove_later(deployment* dep)
{
    if (!dep->route_removals.empty() && !dep->route_apply)
        queue_slice(dep, 0);
}

// `read_now`: the first slice runs at once, on the OS routes read now on the loop thread. A
// site becoming up needs that (it is reported up only once its routes are in place); pushed
// routes go entirely through the worker.
void routes_up(site* s, bool read_now)
{
    deployment* dep = s->owner;
    if (read_now)
        os_route_index_fill(dep->loop->ops);
    deployment_excluded_hosts(dep);
    site_mark_up(s, s->routes);
    site_mark_up(s, s->dynamic_routes);
    if (!dep->route_apply) {
        if (excl_routes_ready(dep->excluded)) {
            // The explicit routes go first: a site route that covers a gateway would
            // otherwise pull the tunnel's own traffic into the tunnel until the next tick.
            excl_routes_apply(dep->excluded);
            if (read_now)
                routes_apply(dep);
            else if (dep->loop->device_open)
                queue_slice(dep, 0);
        } else {
            dep->routes_pending = true;
        }
    }
    route_checks_restart(dep);
    rebuild_route_list(s);
    os_route_index_clear();
}

} // namespace

void site_routes_up(site* s)
{
    routes_up(s, true);
}

void site_routes_down(site* s)
{
    size_t held = s->applied_routes.size();
    s->dynamic_routes.clear();
    if (deployment* dep = s->owner) {
        size_t dropped = 0;
        for (const auto& [text, entry] : s->applied_routes)
            drop_reference(dep, text, dropped++ < ROUTE_APPLY_SLICE_ROUTES);
        if (dep->route_table.empty())
            decltype(dep->route_table)().swap(dep->route_table);
        else if (held >= ROUTES_RETURN_MEMORY_MIN)
            dep->route_table.rehash(0); // another site's routes stay: buckets for those only
        remove_later(dep);
    }
    // The tables' own storage goes too: a gateway may have pushed many routes.
    decltype(s->applied_routes)().swap(s->applied_routes);
    decltype(s->route_list)().swap(s->route_list);
    if (held >= ROUTES_RETURN_MEMORY_MIN)
        return_route_memory(s->owner);
}

void site_route_remove(site* s, const std::string& route_text)
{
    // Without a held reference there is nothing to give back, and a drop would take one that
    // belongs to another site.
    if (!s->applied_routes.erase(route_text))
        return;
    // Clears the cache only when the last reference goes, so the clearing below is what covers a
    // route that other sites still hold.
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
    size_t dropped = 0;
    for (const std::string& text : s->dynamic_routes) {
        if (fresh.count(text))
            continue;
        log_write(LOG_LEVEL_DEBUG, "[%s] Removing dynamic route: %s", id, text.c_str());
        if (s->applied_routes.erase(text))
            drop_reference(s->owner, text, dropped++ < ROUTE_APPLY_SLICE_ROUTES);
    }
    remove_later(s->owner);
    s->dynamic_routes.clear();
    for (const std::string& text : fresh) {
        log_write(LOG_LEVEL_DEBUG, "[%s] Adding dynamic route: %s", id, text.c_str());
        s->dynamic_routes.insert(text);
    }
    routes_up(s, false);
    deployment* dep = s->owner;
    if (dropped >= ROUTES_RETURN_MEMORY_MIN) {
        // Erasing keeps a table's buckets: they shrink to what is left.
        s->applied_routes.rehash(0);
        dep->route_table.rehash(0);
        return_route_memory(dep);
    }
    if (!dep->loop->dns_in_place && some_site_up(dep))
        deployment_apply_dns(dep);
}

void routes_apply(deployment* dep)
{
    dep->routes_pending = false;
    if (!dep->loop->device_open) {
        routes_apply_stop(dep);
        return;
    }
    // A slice on its way takes up what was marked meanwhile.
    if (dep->route_apply)
        return;
    const char* ifname = dep->loop->device_name;
    bool multi_user = dep->loop->flags & FLAG_MULTI_USER;
    unsigned added = apply_slice(dep, next_slice_routes(dep), [&](const std::string& text) {
        return !multi_user && os_route_index_has(text, ifname);
    });
    if (!queue_slice(dep, added))
        routes_applied(dep, added);
}

void routes_apply_stop(deployment* dep)
{
    if (route_apply_job* job = dep->route_apply) {
        job->dep = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t*>(&job->request));
        dep->route_apply = nullptr;
    }
    // Routes no site holds leave the OS now; those of a closed device went with it.
    tun_loop* loop = dep->loop;
    bool waiting = !dep->route_removals.empty();
    if (waiting && loop && loop->device_open) {
        for (const auto& [text, entry] : dep->route_removals)
            loop->ops->modify_route(dep->conn, loop->device_name, entry, false);
    }
    decltype(dep->route_removals)().swap(dep->route_removals);
    if (waiting)
        return_route_memory(dep);
}

void routes_exclusions_changed(tun_loop* loop)
{
    for (deployment* dep : loop->deployments) {
        bool again = false;
        for (auto& [text, entry] : dep->route_table) {
            // An unapplied route is looked at by the next application anyway.
            if (!entry.applied)
                continue;
            int cover = route_cover(loop, entry);
            if (cover >= 0 && entry.in_os) {
                keep_out(dep, text, entry, cover);
            } else if (cover < 0 && !entry.in_os) {
                entry.applied = 0;
                again = true;
            }
        }
        if (again)
            dep->routes_pending = true;
    }
}

void apply_host_route(tun_loop* loop, control_conn* conn, const char* address)
{
    uint8_t bytes[16] = {};
    int family = AF_INET;
    if (!parse_ip_address(address, family, bytes)) {
        log_write(LOG_LEVEL_WARN, "apply_host_route: bad ip '%s'", address);
        return;
    }
    // The normalised text keys the route like any other: in multi-user mode the clients
    // share host routes by it, so every server needs its own.
    auto prefix_len = static_cast<uint8_t>(address_size(family) * 8);
    route_entry entry;
    route_entry_set(entry, family, bytes, prefix_len, "*DNS*", prefix_text(family, bytes, prefix_len));
    loop->ops->modify_route(conn, loop->device_name, entry, true);
}
