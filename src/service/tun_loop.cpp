#include "tun/tun_loop.h"

#include "common/clock.h"
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "control/status.h"
#include "control/status_socket.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "platform/linux/route_socket.h"
#include "routing/excl_routes.h"
#include "routing/multi_user_ops.h"
#include "routing/route_verify.h"
#include "service/service_notify.h"
#include "service/tun_fit.h"
#include "site/site_lifecycle.h"
#include "tun/tun_device.h"
#include "vpn/vpn_conn.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>

namespace {

constexpr int64_t RESUME_GAP_S = 60;
constexpr int64_t TUN_SILENCE_CHECK_S = 10;

std::vector<std::string> remembered_host_addresses;

void on_wakeup(uv_async_t* handle)
{
    auto* loop = static_cast<tun_loop*>(handle->data);
    if (loop->stopping)
        log_write(LOG_LEVEL_INFO, "tun_stop");
}

void on_prepare(uv_prepare_t* handle)
{
    loop_prepare(static_cast<tun_loop*>(handle->data));
}

void on_writes_waiting(uv_idle_t*)
{
}

// A tunnel write held back in this iteration goes out in the next one if the device has
// nothing more by then, rather than after whatever event would otherwise end the poll.
void keep_polling_while_writes_wait(tun_loop* loop)
{
    bool waiting = std::any_of(loop->vpn_conns.begin(), loop->vpn_conns.end(),
                               [](const vpn_conn* conn) { return conn->writes_held > 0; });
    if (waiting)
        uv_idle_start(&loop->writes_waiting, on_writes_waiting);
    else
        uv_idle_stop(&loop->writes_waiting);
}

void on_tick(uv_timer_t* handle)
{
    loop_tick(static_cast<tun_loop*>(handle->data));
}

void forget_excluded_routes(tun_loop* loop)
{
    for (deployment* dep : loop->deployments)
        excl_routes_destroy(dep);
    excl_routes_restore_saved(loop);
    route_cache_clear_all(loop);
}

void stop_service(tun_loop* loop)
{
    service_notify("STOPPING=1");
    close_vpns(loop, "Service stopped", false, false, 13);
    for (deployment* dep : loop->deployments)
        deployment_free(dep);
    loop->deployments.clear();
    uv_stop(loop->loop);
}

// Resume from sleep: a gap of more than a minute between two ticks.
void record_tick_time(tun_loop* loop, int64_t now)
{
    if (!loop->resumed && loop->tick_count > 0) {
        int64_t previous = loop->tick_times[(loop->tick_count - 1) % 10];
        if (now - previous > RESUME_GAP_S)
            loop->resumed = true;
    }
    loop->tick_times[loop->tick_count % 10] = now;
    // Keep the counter in 10..19 once the ring is full so the previous slot stays known.
    loop->tick_count = static_cast<uint8_t>(loop->tick_count >= 19 ? 10 : loop->tick_count + 1);
}

vpn_conn* heartbeat_all(tun_loop* loop)
{
    vpn_conn* ready = nullptr;
    for (vpn_conn* conn : loop->vpn_conns) {
        vpn_heartbeat(conn);
        if (!ready && (conn->flags & VPN_READY) && !(conn->flags & VPN_CLOSING))
            ready = conn;
    }
    return ready;
}

// True when all tunnels were closed because the TUN interface went down.
bool check_tun_interface(tun_loop* loop, vpn_conn* ready, int64_t now)
{
    if (now - loop->last_tun_activity <= TUN_SILENCE_CHECK_S)
        return false;
    loop->last_tun_activity = now;
    // An interface set down from outside loses its routes and carries nothing, while the
    // descriptor stays open and quiet: the tunnels go, and the sites return on a new device.
    if (ready && !loop->ops->device_is_up(loop->device_name)) {
        close_vpns(loop, "TUN device down", true, false, 13);
        return true;
    }
    return false;
}

// True when all tunnels were closed because the host's addresses changed.
bool check_host_addresses(tun_loop* loop)
{
    if (loop->device_name[0] == '\0')
        return false;
    std::vector<std::string> current = filter_host_addresses(
        loop->ops->list_local_addresses(loop->device_name), loop->has_ipv4, loop->has_ipv6);
    auto& remembered = remembered_host_addresses;
    if (remembered.empty()) {
        remembered = std::move(current);
        return false;
    }
    if (remembered == current)
        return false;
    log_write(LOG_LEVEL_INFO, "IP address change detected");
    for (const auto& a : remembered)
        log_write(LOG_LEVEL_INFO, "Old: %s", a.c_str());
    for (const auto& a : current)
        log_write(LOG_LEVEL_INFO, "New: %s", a.c_str());
    close_vpns(loop, "IP address change", false, false, 9);
    loop->skip_ticks = 2;
    return true;
}

void run_deployment_work(tun_loop* loop)
{
    if (!(loop->flags & FLAG_MULTI_USER)) {
        for (deployment* dep : loop->deployments) {
            if (auto failure = deployment_verify(dep)) {
                close_vpns(loop, failure->c_str(), false, false, 11);
                return;
            }
        }
    }
    deployments_tick_all(loop);
}

void close_and_free(uv_handle_t* handle)
{
    if (handle->loop && !uv_is_closing(handle))
        uv_close(handle, nullptr);
}

} // namespace

std::vector<std::string>& host_addresses()
{
    return remembered_host_addresses;
}

std::vector<std::string> filter_host_addresses(std::vector<std::string> addresses, bool has_ipv4,
                                               bool has_ipv6)
{
    auto is_ipv4 = [](const std::string& text) {
        size_t dot = text.rfind('.');
        size_t colon = text.rfind(':');
        return dot != std::string::npos && (colon == std::string::npos || dot > colon);
    };
    auto is_ipv6 = [](const std::string& text) {
        size_t dot = text.rfind('.');
        size_t colon = text.rfind(':');
        return colon != std::string::npos && (dot == std::string::npos || colon > dot);
    };
    std::vector<std::string> kept;
    for (auto& a : addresses) {
        if (!has_ipv4 && is_ipv4(a))
            continue;
        if (!has_ipv6 && is_ipv6(a))
            continue;
        kept.push_back(std::move(a));
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

void tun_loop_select_device_ops(tun_loop* loop)
{
    const device_ops* base = (loop->flags & FLAG_NO_DEVICE) ? &null_device_ops : &linux_device_ops;
    bool wrapped = multi_user_ops_is(loop->ops);
    if (loop->flags & FLAG_MULTI_USER) {
        // Only a switch from off to on starts the sharing afresh: asking again for the mode
        // that is in force must not forget which client uses which route.
        if (!wrapped)
            loop->ops = multi_user_ops_build(base);
        return;
    }
    if (wrapped)
        multi_user_ops_free();
    loop->ops = base;
}

tun_loop* tun_loop_create(const std::string& control_address, uint32_t flags)
{
    auto* loop = new tun_loop();
    loop->flags = flags;
    loop->loop = uv_default_loop();
    // The idle-time metric tells a busy loop (measure_load).
    uv_loop_configure(loop->loop, UV_METRICS_IDLE_TIME);
    loop->fd = -1;
    tun_loop_select_device_ops(loop);

    excl_routes_restore_saved(loop);

    uv_prepare_init(loop->loop, &loop->prepare);
    loop->prepare.data = loop;
    uv_prepare_start(&loop->prepare, on_prepare);
    uv_timer_init(loop->loop, &loop->tick);
    loop->tick.data = loop;
    uv_timer_start(&loop->tick, on_tick, 1000, 1000);
    uv_async_init(loop->loop, &loop->wakeup, on_wakeup);
    loop->wakeup.data = loop;
    uv_idle_init(loop->loop, &loop->writes_waiting);
    loop->handles_started = true;

    if (!control_listen(loop, control_address)) {
        tun_loop_free(loop);
        return nullptr;
    }
    if (!loop->listener_is_tcp)
        status_socket_open(loop, loop->socket_path);
    return loop;
}

void tun_loop_run(tun_loop* loop)
{
    log_write(LOG_LEVEL_INFO, "Starting event loop");
    uv_run(loop->loop, UV_RUN_DEFAULT);
    log_write(LOG_LEVEL_INFO, "Exiting event loop");
}

void tun_loop_free(tun_loop* loop)
{
    if (!loop)
        return;
    if (loop->device_open)
        device_release(loop);
    packet_pool_free_all();
    for (control_conn* conn : std::list<control_conn*>(loop->control_conns))
        control_conn_close(conn);
    if (loop->listener_open)
        close_and_free(&loop->listener.handle);
    status_socket_close(loop);
    if (loop->handles_started) {
        close_and_free(reinterpret_cast<uv_handle_t*>(&loop->prepare));
        close_and_free(reinterpret_cast<uv_handle_t*>(&loop->tick));
        close_and_free(reinterpret_cast<uv_handle_t*>(&loop->wakeup));
        close_and_free(reinterpret_cast<uv_handle_t*>(&loop->writes_waiting));
    }
    // Tunnels still closing when the loop stopped would wait for a next iteration that
    // never comes.
    for (vpn_conn* conn : loop->vpn_conns)
        vpn_cut(conn);
    // Let the close callbacks run before the loop goes away.
    uv_run(loop->loop, UV_RUN_DEFAULT);
    while (!loop->vpn_conns.empty() && vpn_close_final(loop->vpn_conns.front())) {
    }
    status_socket_free(loop);
    uv_loop_close(loop->loop);
    OPENSSL_cleanse(loop->read_buffer, sizeof loop->read_buffer);
    if (loop->tun_landing)
        OPENSSL_cleanse(loop->tun_landing.get(), TUN_LANDING_SIZE);
    delete loop;
}

void tun_stop(tun_loop* loop)
{
    loop->stopping = true;
    uv_async_send(&loop->wakeup);
}

void close_vpns(tun_loop* loop, const char* reason, bool graceful, bool mark_dead, uint8_t code)
{
    log_write(LOG_LEVEL_INFO, "Closing VPNs: %s", reason);
    device_release(loop);
    for (vpn_conn* conn : loop->vpn_conns) {
        // The site of a tunnel that was closing already gets the code too (its tunnel tells
        // it nothing more): the status sent below reports it.
        if (conn->parent)
            site_of(conn->parent)->close_code = code;
        vpn_close(conn, reason, graceful, mark_dead, false, code);
    }
    for (vpn_conn* conn : loop->vpn_conns) {
        if (conn->parent) {
            for (deployment* dep : loop->deployments) {
                if (std::find(dep->sites.begin(), dep->sites.end(), site_of(conn->parent)) !=
                    dep->sites.end()) {
                    send_status(dep);
                    break;
                }
            }
            break;
        }
    }
    remembered_host_addresses.clear();
    forget_excluded_routes(loop);
}

void route_cache_clear_all(tun_loop* loop)
{
    for (deployment* dep : loop->deployments) {
        dep->route_cache.clear();
        dep->routes_changed = true;
    }
}

void deployments_tick_all(tun_loop* loop)
{
    for (deployment* dep : loop->deployments)
        deployment_tick(dep);
}

void loop_tick(tun_loop* loop)
{
    if (loop->stopping) {
        stop_service(loop);
        return;
    }
    int64_t now = now_s();
    record_tick_time(loop, now);
    if (loop->skip_ticks > 0) {
        loop->skip_ticks--;
        return;
    }
    vpn_conn* ready = heartbeat_all(loop);
    // Paths change (ICMP "fragmentation needed" or "packet too big", a new route): the
    // kernel's path MTU is asked once a second.
    tun_fit_update(loop);
    if (check_tun_interface(loop, ready, now))
        return;
    if (check_host_addresses(loop))
        return;
    if (loop->dns_in_place)
        loop->ops->dns_refresh();
    run_deployment_work(loop);
}

void loop_write_queued(tun_loop* loop)
{
    for (vpn_conn* conn : loop->vpn_conns) {
        if (!(conn->flags & VPN_CLOSING))
            ssl_flush_bio(conn);
    }
    for (control_conn* conn : loop->control_conns)
        control_write_queued(conn);
    log_flush();
}

namespace {

// Every few milliseconds: whether the loop worked for most of that stretch. A loop that
// counts as busy stays so until it works less than a third of the time, so that its own
// device writes, which it takes on again when it is not busy, do not make it flip back
// and forth.
void measure_load(tun_loop* loop)
{
    constexpr uint64_t WINDOW_NS = 10'000'000;
    uint64_t now = uv_hrtime();
    uint64_t elapsed = now - loop->load_window_start_ns;
    if (loop->load_window_start_ns != 0 && elapsed < WINDOW_NS)
        return;
    uint64_t idle = uv_metrics_idle_time(loop->loop);
    if (loop->load_window_start_ns == 0) {
        loop->load_window_start_ns = now; // the first stretch begins
        loop->load_window_idle_ns = idle;
        return;
    }
    uint64_t working = elapsed - std::min(elapsed, idle - loop->load_window_idle_ns);
    loop->busy = loop->busy ? working * 3 > elapsed : working * 5 > elapsed * 3;
    loop->load_window_start_ns = now;
    loop->load_window_idle_ns = idle;
}

} // namespace

void loop_prepare(tun_loop* loop)
{
    for (vpn_conn* conn : loop->vpn_conns)
        vpn_flush(conn);
    measure_load(loop);
    tun_write_flush(loop);
    loop->tun_backlog = false;
    loop->socket_backlog = false;
    keep_polling_while_writes_wait(loop);
    // A release changes the list: start again from the head after each one.
    for (bool released = true; released;) {
        released = false;
        for (vpn_conn* conn : loop->vpn_conns) {
            if (vpn_close_final(conn)) {
                released = true;
                break;
            }
        }
    }
    for (vpn_conn* conn : loop->vpn_conns)
        vpn_check_timeouts(conn);
    if (tun_fit_stale(loop))
        tun_fit_update(loop);

    if (loop->resumed) {
        loop->resumed = false;
        loop->skip_ticks = 2;
        close_vpns(loop, "Resumed", false, false, 10);
    }
    if (loop->device_open && (loop->control_conns.empty() || loop->vpn_conns.empty())) {
        device_release(loop);
        forget_excluded_routes(loop);
    }
    // A flush may close its own connection (which unlinks only that one), so the next
    // element is taken before; no copy of the list in every loop iteration.
    for (auto it = loop->control_conns.begin(); it != loop->control_conns.end();) {
        control_conn* conn = *it++;
        control_flush(conn);
    }
    log_flush();
    route_socket_close();
}
