/*
 * Compares the routes and firewall rules a deployment relies on with what the host reports now. A
 * periodic call starts at most one job of each kind, and each job carries copies of the rules or
 * names its worker needs, so the worker never reads the deployment. The done callbacks leave a
 * failure flag and a text in the deployment; a later call clears the flags and returns the text. A
 * job is freed by its done callback, or by its starter when queueing fails.
 */
#include "routing/route_verify.h"

#include "common/clock.h"
#include "common/uv_error.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "routing/dns_fw.h"
#include "routing/routes.h"
#include "tun/tun_loop.h"

#include <arpa/inet.h>
#include <cstring>

// A job belongs to its deployment until it is cancelled or completes. Cancelling detaches
// it (dep = null): a job that is already running cannot be stopped, and its completion
// must not touch a deployment that may be gone by then. A detached job only frees itself.
struct fw_check_job {
    uv_work_t request{};
    deployment* dep = nullptr;
    const device_ops* ops = nullptr;
    char ifname[16] = {};
    std::vector<fw_rule> rules;
    uint32_t flags = 0;
    uint64_t generation = 0; // of the rule set checked
    bool result = false;
};

struct route_check_job {
    uv_work_t request{};
    deployment* dep = nullptr;
    const device_ops* ops = nullptr;
    std::vector<os_route> routes;
};

namespace {

constexpr int64_t CHECK_INTERVAL_S = 5;
constexpr int64_t CHECK_DELAY_AFTER_CHANGE_S = 10;
constexpr uint32_t FW_VERIFY_ONLY = 1;

void fw_check_work(uv_work_t* request)
{
    auto* job = static_cast<fw_check_job*>(request->data);
    std::vector<const fw_rule*> rules;
    rules.reserve(job->rules.size());
    // The pointers refer into job->rules, so that vector must stay unchanged until fw_apply
    // returns.
    for (const fw_rule& rule : job->rules)
        rules.push_back(&rule);
    job->result = job->ops->fw_apply(job->ifname, rules, job->flags | FW_VERIFY_ONLY);
    job->rules.clear();
}

void fw_check_done(uv_work_t* request, int status)
{
    auto* job = static_cast<fw_check_job*>(request->data);
    deployment* dep = job->dep;
    if (status != UV_ECANCELED && dep) {
        // Cleared before the job is freed: deployment_verify starts a new check only when this is
        // null, and cancel_checks would otherwise follow a dangling pointer.
        dep->fw_job = nullptr;
        // A rule set installed since the check began is what the check saw change.
        if (!job->result && job->generation == dep->loop->fw_generation) {
            log_write(LOG_LEVEL_WARN, "Failed to verify FW rules");
            dep->fw_check_failed = true;
            // A route failure's text names the missing route and is kept. route_check_done
            // overwrites the text unconditionally, so the route text wins in either order.
            if (!dep->route_check_failed)
                dep->check_failure_text = "Integrity check failed - FW rules have been modified";
        }
    }
    delete job;
}

void route_check_work(uv_work_t* request)
{
    auto* job = static_cast<route_check_job*>(request->data);
    std::vector<os_route> routes = job->ops->list_routes(AF_INET);
    std::vector<os_route> v6 = job->ops->list_routes(AF_INET6);
    routes.insert(routes.end(), v6.begin(), v6.end());
    // Filtering is done here on the worker, but the index is filled in the done callback:
    // routes.cpp keeps one index for the whole process and takes no lock on it.
    job->routes = os_routes_usable(std::move(routes));
}

// A /32 (/128) route to the device's own tunnel address belongs to the address, not to us.
bool is_tunnel_address_route(const tun_loop* loop, const route_entry& entry)
{
    if (entry.family == AF_INET)
        return entry.prefix_len == 32 && loop->has_ipv4 &&
               std::memcmp(entry.address_and_mask, loop->tunnel_ipv4, 4) == 0;
    return entry.prefix_len == 128 && loop->has_ipv6 &&
           std::memcmp(entry.address_and_mask, loop->tunnel_ipv6, 16) == 0;
}

void route_check_done(uv_work_t* request, int status)
{
    auto* job = static_cast<route_check_job*>(request->data);
    deployment* dep = job->dep;
    if (status == UV_ECANCELED || !dep) {
        delete job;
        return;
    }
    dep->route_job = nullptr;
    os_route_index_fill(std::move(job->routes));
    tun_loop* loop = dep->loop;
    // The listing may predate a route change made while the worker ran, so a set mark discards the
    // result instead of reporting a false failure.
    if (!dep->routes_changed) {
        for (const auto& [text, entry] : dep->route_table) {
            if (!entry.applied || is_tunnel_address_route(loop, entry))
                continue;
            if (!entry.in_os) {
                log_write(LOG_LEVEL_DEBUG, "[%s] Route '%s' is kept out by an excluded route", entry.owner,
                          text.c_str());
                continue;
            }
            if (os_route_index_has(text, loop->device_name))
                continue;
            log_write(LOG_LEVEL_WARN, "[%s] Could not find route: %s", entry.owner, text.c_str());
            log_write(LOG_LEVEL_WARN, "Failed to verify active routes");
            dep->route_check_failed = true;
            dep->check_failure_text = "Integrity check failed - could not find route " + text;
            break;
        }
    }
    os_route_index_clear();
    delete job;
}

bool queue_job(deployment* dep, uv_work_t* request, uv_work_cb work, uv_after_work_cb done)
{
    // On a nonzero result libuv does not call `done`, so the job stays with the caller, who
    // deletes it.
    int rc = uv_queue_work(dep->loop->loop, request, work, done);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "uv_queue_work: %d %s", rc, uv_error_text(rc).c_str());
        return false;
    }
    return true;
}

void start_fw_check(deployment* dep)
{
    auto* job = new fw_check_job;
    job->request.data = job;
    job->dep = dep;
    job->ops = dep->loop->ops;
    std::snprintf(job->ifname, sizeof job->ifname, "%s", dep->loop->device_name);
    // The rule set in force serves every deployment; each one's check verifies all of it.
    job->rules = dep->loop->fw_rules_in_force;
    job->flags = dep->loop->fw_flags_in_force;
    job->generation = dep->loop->fw_generation;
    if (!queue_job(dep, &job->request, fw_check_work, fw_check_done)) {
        delete job;
        return;
    }
    dep->fw_job = job;
}

void start_route_check(deployment* dep)
{
    // Reset before the job is queued, so that a change marked from here on is still seen by
    // route_check_done.
    dep->routes_changed = false;
    os_route_index_clear();
    auto* job = new route_check_job;
    job->request.data = job;
    job->dep = dep;
    job->ops = dep->loop->ops;
    if (!queue_job(dep, &job->request, route_check_work, route_check_done)) {
        delete job;
        return;
    }
    dep->route_job = job;
}

void cancel_checks(deployment* dep)
{
    // The job is not deleted here: whether or not uv_cancel succeeds, libuv still calls the done
    // callback, which frees it.
    if (fw_check_job* job = dep->fw_job) {
        job->dep = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t*>(&job->request));
        dep->fw_job = nullptr;
    }
    if (route_check_job* job = dep->route_job) {
        job->dep = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t*>(&job->request));
        dep->route_job = nullptr;
    }
}

} // namespace

void route_checks_restart(deployment* dep)
{
    cancel_checks(dep);
    dep->fw_check_failed = false;
    dep->route_check_failed = false;
    dep->next_check_time = now_s() + CHECK_DELAY_AFTER_CHANGE_S;
}

std::optional<std::string> deployment_verify(deployment* dep)
{
    int64_t now = now_s();
    // In whole seconds, a restart at 100 sets next_check_time to 110, so checks start at 116 at
    // the earliest; a round started at 116 is followed by one at 122 or later.
    if (now > dep->next_check_time + CHECK_INTERVAL_S) {
        dep->next_check_time = now;
        if (dep->fw_in_place && dep->verify_firewall && !dep->fw_job)
            start_fw_check(dep);
        if (dep->verify_routes && !dep->route_job && !dep->route_table.empty())
            start_route_check(dep);
    }
    if (!dep->fw_check_failed && !dep->route_check_failed)
        return std::nullopt;
    // Resetting the flags makes one failure be returned once, and any check started just above is
    // detached. The restart leaves check_failure_text alone, so it can still be returned.
    route_checks_restart(dep);
    return dep->check_failure_text;
}
