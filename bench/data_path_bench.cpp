// The data path without sockets or crypto: the reading loop that cuts decrypted records
// into packets and control messages, the TUN read loop's batching, the choice of tunnel
// for a destination (warm cache, and a cold lookup over 10,000 routes), and the "status"
// notification of a deployment with 100 sites.
#include "control/control_conn.h"
#include "control/status.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "routing/routes.h"
#include "service/tun_packet.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"
#include "vpn/vpn_internal.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes ipv4_packet(size_t length, const char* source, const char* destination)
{
    bytes p(length, 0xAB);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    p[9] = 17;
    inet_pton(AF_INET, source, &p[12]);
    inet_pton(AF_INET, destination, &p[16]);
    return p;
}

int count_writes(vpn_conn*, const void*, int length)
{
    return length;
}

// One deployment with one site and its tunnel carrying traffic; writes into the tunnel are
// counted, not encrypted; the TUN device is /dev/null.
struct bench_tunnel {
    uv_loop_t uv{};
    tun_loop* loop = nullptr;
    control_conn* control = nullptr;
    deployment dep;
    site the_site;
    vpn_conn* conn = nullptr;

    bench_tunnel()
    {
        log_open(LOG_LEVEL_INFO, "/dev/null", 0);
        vpn_set_writer(count_writes);
        uv_loop_init(&uv);
        loop = new tun_loop();
        loop->loop = &uv;
        loop->ops = &null_device_ops;
        loop->fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        loop->device_open = true;
        control = control_conn_new(loop);
        dep.id = "dep1";
        dep.conn = control;
        dep.loop = loop;
        loop->deployments.push_back(&dep);
        the_site.id = "site1";
        the_site.owner = &dep;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(443);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        conn = vpn_conn_new(loop, "site1", "", reinterpret_cast<sockaddr*>(&peer), true, nullptr, nullptr,
                            nullptr, nullptr, 10, 10, 10);
        loop->vpn_conns.push_front(conn);
        conn->parent = &the_site;
        the_site.vpn = conn;
        conn->flags = VPN_STARTED | VPN_CONNECTED | VPN_READY | VPN_RULES_IN_PLACE;
    }

    ~bench_tunnel()
    {
        vpn_set_writer(nullptr);
        conn->parent = nullptr;
        vpn_close(conn, "bench over", false, false, false);
        for (int i = 0; i < 100 && !(conn->flags & VPN_CLOSED); ++i)
            uv_run(&uv, UV_RUN_NOWAIT);
        vpn_close_final(conn);
        uv_run(&uv, UV_RUN_DEFAULT);
        uv_loop_close(&uv);
        close(loop->fd);
        loop->fd = -1;
        loop->device_open = false;
        loop->deployments.clear();
        control_conn_free(control);
        delete loop;
        packet_pool_free_all();
        log_close();
    }

    // Routes of the site, longest prefix first as the routing layer keeps them.
    void set_routes(int count)
    {
        the_site.route_list.clear();
        for (int i = 0; i < count; ++i) {
            uint8_t address[4] = {10, static_cast<uint8_t>(i / 256), static_cast<uint8_t>(i % 256), 0};
            route_entry entry;
            char text[32];
            std::snprintf(text, sizeof text, "10.%d.%d.0/24", i / 256, i % 256);
            route_entry_set(entry, AF_INET, address, 24, "site1", text);
            the_site.route_list.push_back(entry);
        }
    }
};

// Decrypted records of 11 packets of 1400 bytes each, as a gateway batches them.
void BM_ReadingLoop1400BytePackets(benchmark::State& state)
{
    bench_tunnel t;
    bytes record;
    for (int i = 0; i < 11; ++i) {
        bytes p = ipv4_packet(1400, "10.1.0.5", "10.9.0.2");
        record.insert(record.end(), p.begin(), p.end());
    }
    for (auto _ : state)
        vpn_receive_record(t.conn, record.data(), record.size());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 11, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadingLoop1400BytePackets);

// A control message that fills a whole 16 KiB record (a PONG, whose handling is empty).
void BM_ReadingLoop16KiBControl(benchmark::State& state)
{
    bench_tunnel t;
    bytes message(16384, 0x5A);
    message[0] = CONTROL_MARK;
    message[1] = VPN_SUBTYPE_PONG;
    message[2] = static_cast<uint8_t>((16384 - 4) >> 8);
    message[3] = static_cast<uint8_t>(16384 - 4);
    for (auto _ : state)
        vpn_receive_record(t.conn, message.data(), message.size());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ReadingLoop16KiBControl);

// One readiness event of the TUN device: four 1400-byte packets to one destination,
// batched and handed on as one unit.
void BM_TunReadBatch(benchmark::State& state)
{
    static const bytes packet = ipv4_packet(1400, "100.64.0.2", "10.1.2.3");
    struct feed {
        int left = 0;
    } source;
    tun_filter filter;
    filter.has_ipv4 = true;
    inet_pton(AF_INET, "100.64.0.2", filter.ipv4);
    std::vector<uint8_t> buffer(16384);
    size_t dispatched = 0;
    struct context {
        feed* source;
        size_t* dispatched;
    } ctx{&source, &dispatched};
    auto read = [](void* c, uint8_t* into, size_t capacity) {
        auto* x = static_cast<context*>(c);
        tun_read_packet out;
        out.data = into;
        if (x->source->left-- <= 0 || capacity < packet.size()) {
            errno = EAGAIN;
            return out;
        }
        std::memcpy(into, packet.data(), packet.size());
        out.length = static_cast<ssize_t>(packet.size());
        return out;
    };
    auto dispatch = [](void* c, int, const uint8_t*, size_t length) {
        *static_cast<context*>(c)->dispatched += length;
    };
    for (auto _ : state) {
        source.left = 4;
        tun_read_packets(filter, true, buffer.data(), buffer.size(), read, dispatch, &ctx);
    }
    benchmark::DoNotOptimize(dispatched);
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_TunReadBatch);

// A destination already in the deployment's route cache.
void BM_TunDispatchWarmCache(benchmark::State& state)
{
    bench_tunnel t;
    t.set_routes(static_cast<int>(state.range(0)));
    int last = static_cast<int>(state.range(0)) - 1;
    std::string destination = "10." + std::to_string(last / 256) + "." + std::to_string(last % 256) + ".7";
    bytes packet = ipv4_packet(1400, "100.64.0.2", destination.c_str());
    tun_dispatch(t.loop, AF_INET, packet.data(), packet.size());
    for (auto _ : state)
        tun_dispatch(t.loop, AF_INET, packet.data(), packet.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TunDispatchWarmCache)->Arg(1)->Arg(10000);

// The first packet to a destination after the cache was cleared: longest-prefix match over
// all routes (the covering route is the last one), then the cache is filled.
void BM_TunDispatchColdLookup(benchmark::State& state)
{
    bench_tunnel t;
    t.set_routes(static_cast<int>(state.range(0)));
    int last = static_cast<int>(state.range(0)) - 1;
    std::string destination = "10." + std::to_string(last / 256) + "." + std::to_string(last % 256) + ".7";
    bytes packet = ipv4_packet(1400, "100.64.0.2", destination.c_str());
    for (auto _ : state) {
        t.dep.route_cache.clear();
        tun_dispatch(t.loop, AF_INET, packet.data(), packet.size());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TunDispatchColdLookup)->Arg(1)->Arg(10000);

// "status" for a deployment of 100 sites in mixed states.
void BM_SendStatus100Sites(benchmark::State& state)
{
    bench_tunnel t;
    gateway gw;
    gw.id = "gw-1";
    gw.address = "gw1.example.com";
    std::strcpy(t.conn->peer_address_text, "192.0.2.7");
    t.conn->server_version.protocol = 1;
    std::vector<site*> sites;
    for (int i = 0; i < 100; ++i) {
        auto* s = new site;
        s->id = "site-" + std::to_string(i);
        s->owner = &t.dep;
        s->ip4 = "100.64." + std::to_string(i) + ".2";
        s->site_state = i % 3 == 0 ? SITE_UP : i % 3 == 1 ? SITE_CONNECTING : SITE_DOWN;
        if (s->site_state == SITE_DOWN)
            s->site_error = "Connection timed out";
        if (s->site_state == SITE_UP) {
            s->current_gateway = &gw;
            s->vpn = t.conn;
        }
        sites.push_back(s);
    }
    std::vector<site*> saved = t.dep.sites;
    t.dep.sites = sites;
    size_t sent = 0;
    for (auto _ : state) {
        send_status(&t.dep);
        sent += t.control->send_length;
        t.control->send_length = 0;
    }
    t.dep.sites = saved;
    for (site* s : sites)
        delete s;
    state.SetItemsProcessed(state.iterations());
    state.counters["bytes/message"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendStatus100Sites);

} // namespace

BENCHMARK_MAIN();
