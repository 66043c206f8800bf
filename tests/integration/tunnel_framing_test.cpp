// What travels inside a tunnel, against the test gateway: JSON relayed both ways, the
// client's ping, the gateway's PING, and IP state given back after a reconnect. The
// service's event loop runs in this process; the client's side of the control channel is
// the connection's outgoing buffer.

#include "common/clock.h"
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "support/loop_runner.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "testgw.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"
#include "vpn/ip_state_table.h"
#include "vpn/version_block.h"
#include "vpn/vpn_conn.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

class TunnelTraffic : public ::testing::Test {
  protected:
    void SetUp() override
    {
        log_open(LOG_LEVEL_DEBUG, log_path, 0);
        client_version(SERVICE_VERSION);
        loop = tun_loop_create(dir.file("control.sock"), FLAG_NO_DEVICE);
        ASSERT_NE(loop, nullptr);
        control = control_conn_new(loop);
        dep.id = "dep1";
        dep.conn = control;
        dep.loop = loop;
        the_site.id = "site1";
        the_site.owner = &dep;
        the_site.ip4 = "10.9.0.2";
        loop->has_ipv4 = true;
        uint8_t tunnel[4] = {10, 9, 0, 2};
        std::memcpy(loop->tunnel_ipv4, tunnel, 4);
        // READY brings the configured routes up (the -n device takes them as they are).
        the_site.routes.insert("10.1.0.0/16");
    }

    void TearDown() override
    {
        for (vpn_conn* conn : std::list<vpn_conn*>(loop->vpn_conns)) {
            conn->parent = nullptr;
            vpn_close(conn, "test over", false, false, false);
        }
        EXPECT_TRUE(run_until([&] { return loop->vpn_conns.empty(); }));
        control_conn_free(control);
        tun_loop_free(loop);
        log_close();
    }

    std::unique_ptr<testgw::gateway> start_gateway(testgw::config cfg = {})
    {
        const test_pki& pki = test_pki::shared();
        cfg.cert_pem = cert_pem(pki.gateway.cert.get());
        cfg.key_pem = key_pem(pki.gateway.key.get());
        cfg.ca_pem = cert_pem(pki.ca.cert.get());
        std::string error;
        auto gw = testgw::gateway::create(cfg, error);
        EXPECT_TRUE(gw) << error;
        if (gw)
            gw->start();
        return gw;
    }

    // Connects site1 to the gateway as the site layer does and waits for the handshake.
    vpn_conn* connect(const testgw::gateway& gw, bool tls)
    {
        const test_pki& pki = test_pki::shared();
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(tls ? gw.tls_port() : gw.dtls_port());
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        vpn_conn* conn =
            vpn_conn_new(loop, "site1", TEST_GATEWAY_HOST, reinterpret_cast<sockaddr*>(&peer), tls,
                         pki.client.cert.get(), pki.client.key.get(), pki.ca.cert.get(), nullptr, 10, 10, 10);
        loop->vpn_conns.push_front(conn);
        conn->parent = &the_site;
        the_site.vpn = conn;
        conn->start_time = mono_ms();
        const char* error = tls ? vpn_start_tls(conn) : vpn_start_dtls(conn);
        EXPECT_EQ(error, nullptr) << error;
        EXPECT_TRUE(run_until([&] { return (conn->flags & (VPN_CONNECTED | VPN_CLOSING)) != 0; }));
        EXPECT_EQ(conn->flags & (VPN_CONNECTED | VPN_CLOSING), VPN_CONNECTED) << log_text();
        return conn;
    }

    // READY and RULES_IN_PLACE from the gateway: the tunnel carries packets.
    void make_ready(testgw::gateway& gw, vpn_conn* conn, uint64_t id)
    {
        ASSERT_TRUE(gw.send_ready(id));
        ASSERT_TRUE(gw.send_rules_in_place(id));
        ASSERT_TRUE(run_until([&] { return (conn->flags & VPN_RULES_IN_PLACE) != 0; }));
    }

    // Connects site1 (over TLS unless told) and makes its tunnel carry packets: the
    // gateway's number for the connection (the `established`-th it has completed), 0 when
    // none came.
    uint64_t connect_ready(testgw::gateway& gw, vpn_conn*& conn, size_t established = 1, bool tls = true)
    {
        conn = connect(gw, tls);
        auto info = gw.wait_established(established);
        if (!info)
            return 0;
        make_ready(gw, conn, info->id);
        return info->id;
    }

    void close(vpn_conn* conn)
    {
        vpn_close(conn, "Closed by client", true, false, false);
        EXPECT_TRUE(run_until([&] {
            return std::find(loop->vpn_conns.begin(), loop->vpn_conns.end(), conn) == loop->vpn_conns.end();
        }));
    }

    bool run_until(const std::function<bool()>& done, int timeout_ms = 8000)
    {
        return run_loop_until(loop->loop, done, timeout_ms);
    }

    // Waits for a message to the client that contains `part` and returns that line; the
    // status notifications the site sends on the way are passed over.
    std::string wait_client(const std::string& part)
    {
        run_until([&] { return client_text().find(part) != std::string::npos; });
        std::string text = client_text();
        control->send_length = 0;
        size_t at = text.find(part);
        if (at == std::string::npos)
            return text;
        size_t start = text.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = text.find('\n', at);
        return text.substr(start, end == std::string::npos ? std::string::npos : end - start + 1);
    }

    std::string client_text() const { return std::string(control->send_buffer, control->send_length); }

    std::string log_text()
    {
        log_flush();
        return read_file(log_path);
    }

    // A gateway that records the packets it receives, and site1's TLS tunnel to it
    // carrying packets; null when either failed.
    std::unique_ptr<testgw::gateway> start_recording_gateway(vpn_conn*& conn)
    {
        testgw::config cfg;
        cfg.mode = testgw::data_mode::record;
        auto gw = start_gateway(cfg);
        if (gw && connect_ready(*gw, conn) == 0)
            gw.reset();
        return gw;
    }

    // The device: one end of a packet socket pair (returned in `pair`; the test writes and
    // reads the other end, pair[1]), read by the service's own TUN reader. It stays open
    // while the loop has a client (`client`, the test's end of it) and a tunnel. The
    // loop's tick is stopped.
    void attach_device(int pair[2], int& client)
    {
        client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", dir.file("control.sock").c_str());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(run_until([&] { return !loop->control_conns.empty(); }));
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        int buffer_size = 4 << 20;
        for (int end : {pair[0], pair[1]}) {
            setsockopt(end, SOL_SOCKET, SO_SNDBUFFORCE, &buffer_size, sizeof buffer_size);
            setsockopt(end, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_size, sizeof buffer_size);
        }
        loop->fd = pair[0];
        ASSERT_EQ(uv_poll_init(loop->loop, &loop->device_watcher, loop->fd), 0);
        loop->device_watcher.data = loop;
        loop->device_open = true;
        ASSERT_EQ(uv_poll_start(&loop->device_watcher, UV_READABLE, tun_read), 0);
        loop->reading = true;
        uv_timer_stop(&loop->tick);
    }

    // The test's ends of the device and of the control channel closed: the device is
    // released once the client has gone.
    void detach_device(int pair[2], int client)
    {
        ::close(client);
        EXPECT_TRUE(run_until([&] { return loop->control_conns.empty() && !loop->device_open; }));
        ::close(pair[1]);
    }

    // The IP packets the gateway recorded from event `first` on, once there are `count`
    // of them (or the wait ran out); the loop runs meanwhile.
    std::vector<testgw::bytes> packets_received(const testgw::gateway& gw, size_t first, size_t count)
    {
        std::vector<testgw::bytes> received;
        run_until([&] {
            received.clear();
            std::vector<testgw::event> events = gw.events();
            for (size_t i = first; i < events.size(); i++) {
                if (events[i].kind == testgw::event_kind::ip_packet)
                    received.push_back(events[i].data);
            }
            return received.size() >= count;
        });
        return received;
    }

    temp_dir dir;
    std::string log_path = dir.file("service.log");
    tun_loop* loop = nullptr;
    control_conn* control = nullptr;
    deployment dep;
    site the_site;
};

// Letters only: about 4.7 bits each, so compression saves far less than half.
std::string random_letters(size_t size)
{
    std::vector<uint8_t> random(size);
    RAND_bytes(random.data(), static_cast<int>(size));
    std::string text(size, 'a');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + random[i] % 26);
    return text;
}

std::string send_to(const std::string& message)
{
    return "{ \"jsonrpc\": \"2.0\", \"method\": \"send-to\", \"params\": { \"id\": \"dep1\", \"site-id\": "
           "\"site1\", \"message\": " +
           message + " }}\n";
}

TEST_F(TunnelTraffic, JsonFromTheClientReachesTheGateway)
{
    // 200000 random letters still need fragments after compression.
    std::string small = "{\"a\":1}", repetitive = "{\"data\":\"" + std::string(3000, 'r') + "\"}",
                huge = "{\"data\":\"" + random_letters(200000) + "\"}";
    struct {
        const char* name;
        bool tls;
        const std::string& text;
        uint8_t compression;
        bool fragments;
    } cases[] = {
        {"TLS small", true, small, 0, false},
        {"TLS compressed", true, repetitive, 2, false},
        {"TLS fragmented", true, huge, 2, true},
        {"DTLS small", false, small, 0, false},
        {"DTLS compressed", false, repetitive, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gw = start_gateway();
        ASSERT_TRUE(gw);
        vpn_conn* conn = connect(*gw, c.tls);
        auto info = gw->wait_established();
        ASSERT_TRUE(info);
        ASSERT_TRUE(vpn_send_json(conn, c.text));
        // The loop writes the queued ciphertext out while the gateway reads it.
        std::optional<testgw::event> received;
        run_until([&] {
            received = gw->wait_event(
                [](const testgw::event& e) { return e.kind == testgw::event_kind::jsonrpc; }, 0);
            return received.has_value();
        });
        ASSERT_TRUE(received) << log_text();
        EXPECT_EQ(std::string(received->data.begin(), received->data.end()), c.text);
        size_t fragments = 0, messages = 0;
        for (const testgw::event& e : gw->events()) {
            if (e.kind != testgw::event_kind::control)
                continue;
            fragments += e.subtype == testgw::SUBTYPE_FRAGMENT;
            if (e.subtype == testgw::SUBTYPE_JSONRPC || e.subtype == testgw::SUBTYPE_FRAGMENT) {
                ++messages;
                EXPECT_EQ(e.data[e.subtype == testgw::SUBTYPE_FRAGMENT ? 5 : 4], c.compression);
            }
        }
        if (c.fragments)
            EXPECT_GE(fragments, 2u);
        else
            EXPECT_EQ(messages, 1u);
        close(conn);
    }
}

TEST_F(TunnelTraffic, JsonFromTheGatewayReachesTheClientAsSendTo)
{
    std::string big = "[\"" + std::string(70000, 'b') + "\"]";
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "DTLS");
        auto gw = start_gateway();
        ASSERT_TRUE(gw);
        vpn_conn* conn = connect(*gw, tls);
        auto info = gw->wait_established();
        ASSERT_TRUE(info);
        ASSERT_TRUE(gw->send_jsonrpc(info->id, "{ \"method\" : \"notify\",\n \"params\": [1, 2] }", false));
        EXPECT_EQ(wait_client("send-to"), send_to("{\"method\":\"notify\",\"params\":[1,2]}"));
        ASSERT_TRUE(gw->send_jsonrpc(info->id, "{\"z\": \"" + std::string(1000, 'z') + "\"}", true));
        EXPECT_EQ(wait_client("send-to"), send_to("{\"z\":\"" + std::string(1000, 'z') + "\"}"));
        if (tls) {
            ASSERT_TRUE(gw->send_jsonrpc_fragments(info->id, big, false, 65529));
            EXPECT_EQ(wait_client("send-to"), send_to(big));
        }
        close(conn);
    }
}

TEST_F(TunnelTraffic, PingGetsATimeWhenTheGatewayEchoes)
{
    for (bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo" : "silent");
        testgw::config cfg;
        cfg.mode = echo ? testgw::data_mode::echo : testgw::data_mode::record;
        auto gw = start_gateway(cfg);
        ASSERT_TRUE(gw);
        vpn_conn* conn = nullptr;
        ASSERT_NE(connect_ready(*gw, conn), 0u);
        ASSERT_TRUE(vpn_ping(conn, "17", "10.1.2.3", 56));
        std::string answer = wait_client("\"id\": 17");
        const std::string head =
            "{ \"jsonrpc\": \"2.0\", \"result\": { \"id\": \"dep1\", \"site-id\": \"site1\", \"time\": ";
        ASSERT_EQ(answer.compare(0, head.size(), head), 0) << answer;
        std::string time = answer.substr(head.size(), answer.find(' ', head.size()) - head.size());
        if (echo)
            EXPECT_TRUE(!time.empty() && time.find_first_not_of("0123456789") == std::string::npos) << answer;
        else
            EXPECT_EQ(time, "-1");
        EXPECT_NE(answer.find(" }, \"id\": 17 }\n"), std::string::npos) << answer;
        EXPECT_FALSE(conn->ping_pending);
        close(conn);
    }
}

TEST_F(TunnelTraffic, GatewayPingIsAnsweredWithItsPayload)
{
    auto gw = start_gateway();
    ASSERT_TRUE(gw);
    vpn_conn* conn = connect(*gw, true);
    auto info = gw->wait_established();
    ASSERT_TRUE(info);
    testgw::bytes payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ASSERT_TRUE(gw->send_ping(info->id, payload));
    std::optional<testgw::event> pong;
    run_until([&] { return (pong = gw->wait_control(info->id, testgw::SUBTYPE_PONG, 0)).has_value(); });
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->data, testgw::control_message(testgw::SUBTYPE_PONG, payload));
    close(conn);
}

// The gateway hands over IP state; the site's next connection, to the same gateway, gets
// it back once and the one after that gets nothing.
TEST_F(TunnelTraffic, IpStatesAreGivenBackOnceAfterAReconnect)
{
    auto gw = start_gateway();
    ASSERT_TRUE(gw);
    const testgw::bytes empty = testgw::control_message(testgw::SUBTYPE_IP_STATES, {});
    const testgw::bytes snapshot = testgw::ip_states_message({0, 1, 0, 0, 0xAA, 0xBB}, false);
    const testgw::bytes addition = testgw::ip_states_message({0, 0, 0, 1, 0xCC}, true);

    auto given_back = [&](uint64_t id) {
        std::vector<testgw::bytes> out;
        for (const testgw::event& e : gw->events())
            if (e.conn == id && e.kind == testgw::event_kind::control &&
                e.subtype == testgw::SUBTYPE_IP_STATES)
                out.push_back(e.data);
        return out;
    };

    vpn_conn* conn = nullptr;
    uint64_t first = connect_ready(*gw, conn);
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(gw->wait_control(first, testgw::SUBTYPE_IP_STATES));
    EXPECT_EQ(given_back(first), std::vector<testgw::bytes>{empty});
    ASSERT_TRUE(gw->send(first, snapshot));
    ASSERT_TRUE(gw->send(first, addition));
    ASSERT_TRUE(run_until([&] {
        return control->ip_states && control->ip_states->records.count("site1") &&
               !control->ip_states->records["site1"].second.bytes.empty();
    }));
    close(conn);

    for (size_t round = 2; round <= 3; ++round) {
        SCOPED_TRACE(round);
        uint64_t id = connect_ready(*gw, conn, round);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(gw->wait_control(id, testgw::SUBTYPE_IP_STATES));
        run_until([&] { return given_back(id).size() >= (round == 2 ? 2u : 1u); }, 2000);
        std::vector<testgw::bytes> expected{snapshot, addition};
        if (round == 3)
            expected = {empty};
        EXPECT_EQ(given_back(id), expected);
        close(conn);
    }
}

// An IPv4 UDP packet of `length` bytes, the rest after its header filled with `fill`.
testgw::bytes ipv4_packet(std::array<uint8_t, 4> from, std::array<uint8_t, 4> to, uint16_t length,
                          uint8_t fill)
{
    testgw::bytes p(length, fill);
    const uint8_t header[12] = {
        0x45, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), 0, 0, 0, 0, 64, 17,
        0,    0};
    std::memcpy(p.data(), header, sizeof header);
    std::memcpy(p.data() + 12, from.data(), 4);
    std::memcpy(p.data() + 16, to.data(), 4);
    return p;
}

// A 1400-byte UDP packet from the tunnel address into the site's route, its payload `fill`.
testgw::bytes device_packet(uint8_t fill)
{
    return ipv4_packet({10, 9, 0, 2}, {10, 1, 2, 3}, 1400, fill);
}

// Tunnel writes may wait while the device still has packets queued, so that the socket
// takes fewer, larger writes. Whatever the count, the last packets must leave as soon as
// the device is empty, not when some later event (the one-second tick, a keep-alive) ends
// the loop's sleep: with the tick stopped, only a guard timer would wake it. Ends with
// every packet at the gateway, intact and in order.
TEST_F(TunnelTraffic, PacketsFromTheDeviceLeaveOnceTheDeviceIsEmpty)
{
    vpn_conn* conn = nullptr;
    auto gw = start_recording_gateway(conn);
    ASSERT_TRUE(gw);

    int pair[2];
    int client = -1;
    attach_device(pair, client);

    uint8_t fill = 0;
    size_t recorded = 0;
    // Four packets is one full read with nothing behind it; the others end in the middle
    // of a read, or after several held writes.
    for (int count : {1, 4, 8, 13, 60}) {
        SCOPED_TRACE(count);
        std::vector<testgw::bytes> sent;
        for (int i = 0; i < count; i++) {
            sent.push_back(device_packet(++fill));
            ASSERT_EQ(write(pair[1], sent.back().data(), sent.back().size()), 1400);
        }
        // The service flushes its tunnels in a prepare callback; this one runs right after
        // it, before the poll, and ends the run once nothing waits in the device or in the
        // tunnel. While anything waits, the poll may sleep only if more is sure to come.
        struct watch {
            int device;
            vpn_conn* tunnel;
            bool flushed = false;
            bool guard_fired = false;
        } w{pair[0], conn};
        uv_prepare_t after_flush;
        uv_prepare_init(loop->loop, &after_flush);
        after_flush.data = &w;
        uv_prepare_start(&after_flush, [](uv_prepare_t* p) {
            auto* w = static_cast<watch*>(p->data);
            int queued = 0;
            w->flushed = ioctl(w->device, FIONREAD, &queued) == 0 && queued == 0 &&
                         BIO_ctrl_pending(w->tunnel->bio_out) == 0;
            if (w->flushed)
                uv_stop(p->loop);
        });
        // libuv runs the most recently started prepare handle first: restarted, the
        // service's own runs before this one.
        uv_prepare_cb service_prepare = loop->prepare.prepare_cb;
        uv_prepare_stop(&loop->prepare);
        uv_prepare_start(&loop->prepare, service_prepare);
        uv_timer_t guard;
        uv_timer_init(loop->loop, &guard);
        guard.data = &w;
        uv_timer_start(
            &guard,
            [](uv_timer_t* t) {
                static_cast<watch*>(t->data)->guard_fired = true;
                uv_stop(t->loop);
            },
            3000, 0);
        uv_run(loop->loop, UV_RUN_DEFAULT);
        EXPECT_TRUE(w.flushed);
        EXPECT_FALSE(w.guard_fired) << "ciphertext waiting: " << BIO_ctrl_pending(conn->bio_out);
        uv_close(reinterpret_cast<uv_handle_t*>(&guard), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&after_flush), nullptr);
        uv_run(loop->loop, UV_RUN_NOWAIT);

        EXPECT_EQ(packets_received(*gw, recorded, sent.size()), sent);
        recorded = gw->events().size();
    }
    detach_device(pair, client);
    close(conn);
}

// A packet of `length` bytes from the site towards the client, its number in the payload.
testgw::bytes gateway_packet(uint16_t number, uint16_t length)
{
    testgw::bytes p = ipv4_packet({10, 1, 2, 3}, {10, 9, 0, 2}, length, static_cast<uint8_t>(number));
    p[20] = static_cast<uint8_t>(number >> 8);
    p[21] = static_cast<uint8_t>(number & 0xFF);
    return p;
}

// A socket full of the gateway's records is read in turns of a bounded size: between two
// turns the device's packets (the receivers' ACKs, a ping) are read and sent, rather than
// after the whole backlog has been decrypted. No record is lost or left in the socket when a
// turn ends, and the next turn comes without any new arrival to wake the loop.
TEST_F(TunnelTraffic, DeviceIsReadBetweenTurnsOfAFullTunnelSocket)
{
    constexpr uint16_t PACKET = 1400;
    constexpr size_t PER_RECORD = 10; // one record holds several packets back to back
    // More than a turn and the multi-message read of up to 8 datagrams that ends it, less
    // than libuv would read in one readiness event (32 reads of 64 KiB from a TCP socket,
    // 32 datagrams from a UDP one).
    constexpr size_t RECORD = PACKET * PER_RECORD;
    constexpr size_t RECORDS = 28;
    static_assert(RECORDS * RECORD > TUNNEL_EVENT_BYTES + 8 * RECORD && RECORDS < 32);
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "DTLS");
        testgw::config cfg;
        cfg.mode = testgw::data_mode::record;
        auto gw = start_gateway(cfg);
        ASSERT_TRUE(gw);
        vpn_conn* conn = nullptr;
        uint64_t id = connect_ready(*gw, conn, 1, tls);
        ASSERT_NE(id, 0u);
        int pair[2];
        int client = -1;
        attach_device(pair, client);
        uv_os_fd_t tunnel_fd = -1;
        ASSERT_EQ(uv_fileno(&conn->socket.handle, &tunnel_fd), 0);
        int size = 8 << 20;
        setsockopt(tunnel_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);

        // The loop does not run while the gateway fills the socket.
        std::vector<testgw::bytes> sent;
        for (size_t r = 0; r < RECORDS; r++) {
            testgw::bytes record;
            for (size_t i = 0; i < PER_RECORD; i++) {
                sent.push_back(gateway_packet(static_cast<uint16_t>(sent.size()), PACKET));
                record.insert(record.end(), sent.back().begin(), sent.back().end());
            }
            ASSERT_TRUE(gw->send(id, record));
        }
        if (tls) {
            // The gateway's TCP socket may still hold some of it; wait until it all arrived.
            int queued = 0;
            for (int i = 0; i < 400 && queued < static_cast<int>(sent.size() * PACKET); i++) {
                ioctl(tunnel_fd, FIONREAD, &queued);
                usleep(5000);
            }
            ASSERT_GE(queued, static_cast<int>(sent.size() * PACKET));
        }
        testgw::bytes from_device = device_packet(77);
        ASSERT_EQ(write(pair[1], from_device.data(), from_device.size()), 1400);
        size_t recorded = gw->events().size();

        // After each iteration's callbacks: how many of the gateway's packets had reached the
        // device when the service took the device's packet.
        struct watch {
            int device;
            vpn_conn* tunnel;
            std::optional<uint64_t> received_when_read;
        } w{pair[0], conn, std::nullopt};
        uint64_t before = conn->counters.rx_packets;
        uv_check_t after_events;
        uv_check_init(loop->loop, &after_events);
        after_events.data = &w;
        uv_check_start(&after_events, [](uv_check_t* c) {
            auto* w = static_cast<watch*>(c->data);
            int queued = 0;
            if (!w->received_when_read && ioctl(w->device, FIONREAD, &queued) == 0 && queued == 0)
                w->received_when_read = w->tunnel->counters.rx_packets;
        });

        std::vector<testgw::bytes> arrived;
        run_until([&] {
            uint8_t buffer[2048];
            ssize_t n;
            while ((n = read(pair[1], buffer, sizeof buffer)) > 0)
                arrived.emplace_back(buffer, buffer + n);
            return arrived.size() >= sent.size() && w.received_when_read;
        });
        uv_close(reinterpret_cast<uv_handle_t*>(&after_events), nullptr);
        ASSERT_TRUE(w.received_when_read);
        EXPECT_LT(*w.received_when_read - before, sent.size()) << "the device waited for the whole backlog";
        EXPECT_EQ(arrived.size(), sent.size());
        EXPECT_TRUE(arrived == sent) << "packets changed or out of order";
        EXPECT_EQ(packets_received(*gw, recorded, 1), std::vector<testgw::bytes>{from_device});
        EXPECT_EQ(conn->flags & VPN_CLOSING, 0u) << log_text();

        detach_device(pair, client);
        close(conn);
    }
}

// More ciphertext than the socket takes at once: the rest leaves with a write request and
// the flushes after it go on from the output buffer, every byte once and in order.
TEST_F(TunnelTraffic, CiphertextTheSocketCannotTakeAtOnceLeavesInOrder)
{
    vpn_conn* conn = nullptr;
    auto gw = start_recording_gateway(conn);
    ASSERT_TRUE(gw);
    uv_os_fd_t fd = -1;
    ASSERT_EQ(uv_fileno(&conn->socket.handle, &fd), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    size_t before = gw->events().size();

    std::vector<testgw::bytes> sent;
    for (int i = 0; i < 300; i++) {
        sent.push_back(device_packet(static_cast<uint8_t>(i)));
        vpn_send_packet(conn, AF_INET, sent.back().data(), sent.back().size());
    }
    ssl_flush_bio(conn);
    EXPECT_TRUE(conn->write_in_flight) << "the socket took everything: the test shows nothing";

    EXPECT_EQ(packets_received(*gw, before, sent.size()), sent);
    EXPECT_EQ(conn->flags & VPN_CLOSING, 0u) << log_text();
    close(conn);
}

} // namespace
