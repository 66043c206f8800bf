// A tunnel without a gateway: a vpn_conn of site1 whose writes are captured instead of
// encrypted, a TUN device that is one end of a local packet socket pair, and the control
// connection's outgoing buffer. Tests hand decrypted records to the reading loop and read
// back what reached the device, the gateway and the client.
#pragma once

#include "common/clock.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "support/temp_dir.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"
#include "vpn/vpn_internal.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using bytes = std::vector<uint8_t>;

inline bytes control_message(uint8_t subtype, const bytes& payload)
{
    bytes m{0xFA, subtype, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

inline bytes zlib_bytes(const bytes& data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    bytes out(size);
    compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

inline bytes text_bytes(const std::string& text)
{
    return bytes(text.begin(), text.end());
}

inline bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An IPv4 packet of `length` bytes (at least 20) from 10.9.0.1 to 10.9.0.2, filled with `fill`.
inline bytes ipv4_packet(size_t length, uint8_t fill = 0xAB)
{
    bytes p(length, fill);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    p[9] = 17;
    const uint8_t addresses[8] = {10, 9, 0, 1, 10, 9, 0, 2};
    std::memcpy(&p[12], addresses, 8);
    return p;
}

// An IPv6 packet with `payload` bytes after the 40-byte header.
inline bytes ipv6_packet(size_t payload, uint8_t fill = 0xCD)
{
    bytes p(payload + 40, fill);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    p[6] = 17;
    return p;
}

class tunnel_fixture : public ::testing::Test {
  protected:
    static constexpr int64_t START_S = 1700000000;
    static constexpr uint64_t START_MONO_MS = 50000;

    static std::vector<bytes>& written()
    {
        static std::vector<bytes> list;
        return list;
    }

    // Records every message as the gateway would receive it.
    static int capture(vpn_conn*, const void* data, int length)
    {
        auto* p = static_cast<const uint8_t*>(data);
        written().emplace_back(p, p + length);
        return length;
    }

    void SetUp() override
    {
        clock_set_wall_us(START_S * 1000000);
        clock_set_mono_ms(START_MONO_MS);
        log_open(LOG_LEVEL_DUMP, log_path, 0);
        written().clear();
        vpn_set_writer(capture);

        ASSERT_EQ(uv_loop_init(&uv), 0);
        loop = new tun_loop();
        loop->loop = &uv;
        loop->ops = &null_device_ops;
        control = control_conn_new(loop);

        dep.id = "dep1";
        dep.conn = control;
        dep.loop = loop;
        the_site.id = "site1";
        the_site.owner = &dep;
        the_site.ip4 = "10.9.0.2";
        the_site.entitlement_based_routing = true;

        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(443);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        conn = vpn_conn_new(loop, "site1", "", reinterpret_cast<sockaddr*>(&peer), true, nullptr, nullptr,
                            nullptr, nullptr, 10, 10, 10);
        loop->vpn_conns.push_front(conn);
        conn->parent = &the_site;
        the_site.vpn = conn;
        conn->start_time = START_MONO_MS - 250;
        conn->flags = VPN_STARTED | VPN_CONNECTED;
    }

    void TearDown() override
    {
        vpn_set_writer(nullptr);
        conn->parent = nullptr;
        conn->bio_out = nullptr;
        vpn_close(conn, "test over", false, false, false);
        if (loop->device_open) {
            tun_write_flush(loop);
            device_read_stop(loop);
            uv_close(reinterpret_cast<uv_handle_t*>(&loop->device_watcher), nullptr);
        }
        for (int i = 0; i < 100 && !(conn->flags & VPN_CLOSED); ++i)
            uv_run(&uv, UV_RUN_NOWAIT);
        EXPECT_TRUE(vpn_close_final(conn));
        uv_run(&uv, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&uv), 0);
        if (tun_pair[0] >= 0) {
            close(tun_pair[0]);
            close(tun_pair[1]);
        }
        if (bio_out)
            BIO_free(bio_out);
        loop->device_open = false;
        loop->fd = -1;
        control_conn_free(control);
        delete loop;
        packet_pool_free_all();
        log_close();
        clock_use_real();
    }

    // The tunnel carries IP packets (READY and RULES_IN_PLACE seen).
    void open_tunnel() { conn->flags |= VPN_READY | VPN_RULES_IN_PLACE; }

    // A TUN device whose packets the test reads from the other end of a socket pair.
    void open_device()
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, tun_pair), 0);
        int size = 1 << 20;
        setsockopt(tun_pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(tun_pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        loop->fd = tun_pair[0];
        ASSERT_EQ(uv_poll_init(&uv, &loop->device_watcher, loop->fd), 0);
        loop->device_watcher.data = loop;
        loop->device_open = true;
    }

    // Packets written to the TUN device since the last call, in order.
    std::vector<bytes> tun_packets()
    {
        tun_write_flush(loop); // as the loop does before it polls again
        std::vector<bytes> packets;
        bytes buffer(70000);
        for (;;) {
            ssize_t n = read(tun_pair[1], buffer.data(), buffer.size());
            if (n < 0)
                break;
            packets.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        return packets;
    }

    void receive(const bytes& record) { vpn_receive_record(conn, record.data(), record.size()); }

    // Messages queued for the client since the last call.
    std::string client_messages()
    {
        std::string text(control->send_buffer, control->send_length);
        control->send_length = 0;
        return text;
    }

    std::string log_text()
    {
        log_flush();
        return read_file(log_path);
    }

    bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }

    // Log lines from here on only.
    size_t log_mark() { return log_text().size(); }
    std::string log_since(size_t mark) { return log_text().substr(mark); }

    temp_dir dir;
    std::string log_path = dir.file("service.log");
    uv_loop_t uv{};
    tun_loop* loop = nullptr;
    control_conn* control = nullptr;
    deployment dep;
    site the_site;
    vpn_conn* conn = nullptr;
    int tun_pair[2] = {-1, -1};
    BIO* bio_out = nullptr;
};
