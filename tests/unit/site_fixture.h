// A tun_loop on a private event loop (no prepare, no tick, no listener) with device
// operations that record what they are asked and keep a fake kernel routing table, and a
// deployment the test fills with sites. The device counts as open without a descriptor.
#pragma once

#include "common/clock.h"
#include "common/service_flags.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "support/temp_dir.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <list>
#include <mutex>

// Lets tests drive a tun_loop without a real device or kernel. The static functions of fake_host
// stand in for device operations and share one instance for the whole process, guarded by its
// mutex. A route change goes through modify_route into both the fake table and a text log;
// list_routes reads the table back, and tests compare the log. site_fixture pins the clocks,
// empties that shared instance before each test, then builds the loop and deployment around it.
// TearDown frees the deployment before the tunnels, and runs the loop until libuv can close it.
struct fake_host {
    std::mutex mutex;
    std::vector<os_route> routes;             // the "kernel" table
    std::vector<std::string> route_changes;   // "+10.1.0.0/16", "-10.1.0.0/16"
    std::vector<std::string> device_up_calls; // "100.64.0.2 fd00::2"
    bool device_up_result = true;
    uint64_t ms_per_route = 0; // test clock advance per route change
    std::atomic<int> list_calls{0};
    std::function<void()> on_list; // called by every listing, on the thread that lists

    // The device operations receive no fake_host pointer, so they reach their state through this
    // instance. It outlives each test, which is why SetUp has to call reset.
    static fake_host& get()
    {
        static fake_host host;
        return host;
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        routes.clear();
        route_changes.clear();
        device_up_calls.clear();
        device_up_result = true;
        ms_per_route = 0;
        list_calls = 0;
        on_list = nullptr;
    }
    void add_os_route(const char* text, const char* device)
    {
        std::string t = text;
        size_t slash = t.find('/');
        os_route r;
        r.family = t.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        inet_pton(r.family, t.substr(0, slash).c_str(), r.destination);
        r.prefix_len = static_cast<uint8_t>(std::stoi(t.substr(slash + 1)));
        std::snprintf(r.device, sizeof r.device, "%s", device);
        std::lock_guard<std::mutex> lock(mutex);
        routes.push_back(r);
    }
    // Compares texts, so the argument must be spelled as inet_ntop prints it. Only the first match
    // goes, whatever its device; with no match the table stays as it is.
    void remove_os_route(const char* text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = routes.begin(); it != routes.end(); ++it) {
            char address[INET6_ADDRSTRLEN];
            inet_ntop(it->family, it->destination, address, sizeof address);
            if (std::string(address) + "/" + std::to_string(it->prefix_len) == text) {
                routes.erase(it);
                return;
            }
        }
    }

    // Records the change and reports success even when a removal finds no such route, so the log
    // shows what was asked, not what the table held.
    static bool modify_route(control_conn*, const char* ifname, const route_entry& route, bool add)
    {
        fake_host& h = get();
        char address[INET6_ADDRSTRLEN];
        // The family goes straight to inet_ntop, so its values must equal AF_INET and AF_INET6.
        inet_ntop(static_cast<int>(route.family), route.address_and_mask, address, sizeof address);
        std::string text = std::string(address) + "/" + std::to_string(route.prefix_len);
        if (add)
            h.add_os_route(text.c_str(), ifname);
        else
            h.remove_os_route(text.c_str());
        // Locked only here because add_os_route and remove_os_route take the same non-recursive
        // mutex; holding it across them would deadlock.
        std::lock_guard<std::mutex> lock(h.mutex);
        h.route_changes.push_back((add ? "+" : "-") + text);
        // Imitates a slow host: with 100 ms per route, three changes move the test clock on by 300
        // ms.
        if (h.ms_per_route)
            clock_set_mono_ms(mono_ms() + h.ms_per_route);
        return true;
    }
    static std::vector<os_route> list_routes(int family)
    {
        fake_host& h = get();
        h.list_calls++;
        // Runs before the mutex is taken, so the callback may itself add or remove routes, and
        // this listing already shows them.
        if (h.on_list)
            h.on_list();
        std::lock_guard<std::mutex> lock(h.mutex);
        std::vector<os_route> out;
        for (const os_route& r : h.routes) {
            if (r.family == family)
                out.push_back(r);
        }
        return out;
    }
    static bool device_up(control_conn*, uint32_t ipv4, const uint8_t* ipv6)
    {
        fake_host& h = get();
        char a[INET6_ADDRSTRLEN] = "-", b[INET6_ADDRSTRLEN] = "-";
        if (ipv4)
            inet_ntop(AF_INET, &ipv4, a, sizeof a);
        if (ipv6)
            inet_ntop(AF_INET6, ipv6, b, sizeof b);
        std::lock_guard<std::mutex> lock(h.mutex);
        h.device_up_calls.push_back(std::string(a) + " " + b);
        return h.device_up_result;
    }
    size_t change_count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return route_changes.size();
    }
    std::vector<std::string> changes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return route_changes;
    }
};

// Starts from null_device_ops so that the operations not replaced here keep their entries from
// that table.
inline device_ops make_fake_host_ops()
{
    device_ops ops = null_device_ops;
    ops.modify_route = fake_host::modify_route;
    ops.list_routes = fake_host::list_routes;
    ops.device_up = fake_host::device_up;
    return ops;
}

class site_fixture : public ::testing::Test {
  protected:
    static constexpr int64_t START_S = 1'700'000'000;

    void SetUp() override
    {
        clock_set_wall_us(START_S * 1000000);
        clock_set_mono_ms(5'000'000);
        log_open(LOG_LEVEL_DEBUG, log_path, 0);
        fake_host::get().reset();
        uv_loop_init(&uv);
        loop = new tun_loop();
        loop->loop = &uv;
        loop->flags = FLAG_NO_DEVICE; // nothing is read; the device below is pretend
        loop->ops = &ops;
        loop->device_open = true;
        std::snprintf(loop->device_name, sizeof loop->device_name, "tun7");
        dep = new deployment;
        dep->id = "dep1";
        dep->loop = loop;
        loop->deployments.push_back(dep);
    }

    void TearDown() override
    {
        // A test that frees the deployment itself sets dep to nullptr, which prevents a second
        // free here.
        if (dep) {
            loop->deployments.remove(dep);
            deployment_free(dep);
        }
        // Iterates over a copy so that release may change loop->vpn_conns meanwhile.
        for (vpn_conn* conn : std::list<vpn_conn*>(loop->vpn_conns))
            release(conn);
        // The condition is never true, so all 20 iterations run and pending close callbacks get
        // their turn. uv_loop_close returns an error while handles remain, which the expectation
        // below turns into a failure.
        run_until([] { return false; }, 20);
        loop->device_open = false;
        EXPECT_EQ(uv_loop_close(&uv), 0);
        delete loop;
        log_close();
        clock_use_real();
    }

    site* add_site(const char* id, const std::vector<std::string>& routes, const char* ip4 = "")
    {
        auto* s = new site;
        s->id = id;
        s->owner = dep;
        s->ip4 = ip4;
        s->routes.insert(routes.begin(), routes.end());
        dep->sites.push_back(s);
        return s;
    }

    gateway* add_gateway(site* s, const char* id, const char* address, uint8_t protocols = GATEWAY_TLS)
    {
        auto* gw = new gateway;
        gw->id = id;
        gw->address = address;
        gw->protocols = protocols;
        gw->weight = 1;
        gw->owner = s;
        s->gateways.push_back(gw);
        return gw;
    }

    // Closes and releases a tunnel the way the loop would.
    void release(vpn_conn* conn);

    // Runs the event loop until `done`, at most `iterations` iterations of at most 100 ms.
    bool run_until(const std::function<bool()>& done, int iterations = 100)
    {
        // Fires every 10 ms so that UV_RUN_ONCE cannot block forever when nothing else happens.
        uv_timer_t wake;
        uv_timer_init(&uv, &wake);
        uv_timer_start(
            &wake, [](uv_timer_t*) {}, 10, 10);
        bool ok = false;
        for (int i = 0; i < iterations && !(ok = done()); i++)
            uv_run(&uv, UV_RUN_ONCE);
        // The timer lives on the stack and libuv uses it until its close is processed, so the
        // extra loop pass must happen before returning.
        uv_close(reinterpret_cast<uv_handle_t*>(&wake), nullptr);
        uv_run(&uv, UV_RUN_NOWAIT);
        // Asks once more, as the last iteration or the closing pass may have met the condition.
        return ok || done();
    }

    std::string log_text()
    {
        log_flush();
        return read_file(log_path);
    }

    temp_dir dir;
    // Initialised from dir, so it must stay declared after it.
    std::string log_path = dir.file("test.log");
    const device_ops ops = make_fake_host_ops();
    uv_loop_t uv{};
    tun_loop* loop = nullptr;
    deployment* dep = nullptr;
};

inline void site_fixture::release(vpn_conn* conn)
{
    // Detaches the tunnel first, since TearDown has already freed the site it may have belonged
    // to.
    conn->parent = nullptr;
    vpn_close(conn, "test over", false, false, false);
    EXPECT_TRUE(run_until([conn] { return (conn->flags & VPN_CLOSED) != 0; }));
    vpn_close_final(conn);
}
