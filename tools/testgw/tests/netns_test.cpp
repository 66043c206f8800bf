// TUN mode between two network namespaces the test creates: the gateway lives in one with
// its TUN device, a host sits behind it in the other, and a tunnel client inside the
// gateway's namespace reaches the host through the gateway. Root only.
#include "test_certs.h"
#include "test_client.h"
#include "testgw.h"

#include "common/inet_checksum.h"
#include "platform/run_command.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testgw;

namespace {

// Two namespaces joined by a veth pair; removed (with every device in them) on destruction.
class netns_pair {
  public:
    netns_pair() : gw_("tgwgw" + std::to_string(getpid())), host_("tgwhost" + std::to_string(getpid()))
    {
        ok_ = run({"ip", "netns", "add", gw_}) && run({"ip", "netns", "add", host_}) &&
              run({"ip", "link", "add", "vgw", "netns", gw_, "type", "veth", "peer", "name", "vhost", "netns",
                   host_}) &&
              run({"ip", "-n", gw_, "addr", "add", "10.231.2.1/24", "dev", "vgw"}) &&
              run({"ip", "-n", host_, "addr", "add", "10.231.2.2/24", "dev", "vhost"}) &&
              run({"ip", "-n", gw_, "link", "set", "vgw", "up"}) &&
              run({"ip", "-n", gw_, "link", "set", "lo", "up"}) &&
              run({"ip", "-n", host_, "link", "set", "vhost", "up"}) &&
              run({"ip", "-n", host_, "link", "set", "lo", "up"}) &&
              run({"ip", "-n", host_, "route", "add", "10.231.9.0/24", "via", "10.231.2.1"}) &&
              run({"ip", "netns", "exec", gw_, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}) &&
              // No IPv6 chatter (router solicitations, MLD) from the new TUN device.
              run({"ip", "netns", "exec", gw_, "sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
    }
    ~netns_pair()
    {
        run({"ip", "netns", "del", gw_});
        run({"ip", "netns", "del", host_});
    }
    bool ok() const { return ok_; }
    const std::string& gw() const { return gw_; }
    const std::string& host() const { return host_; }

    static bool run(const command_args& args) { return run_command(args); }

  private:
    std::string gw_, host_;
    bool ok_ = false;
};

// Moves the calling thread (only) into the named namespace.
bool enter_netns(const std::string& name)
{
    int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

bytes udp_packet(const char* src, uint16_t sport, const char* dst, uint16_t dport, const std::string& payload)
{
    bytes p(28 + payload.size(), 0);
    p[0] = 0x45;
    put_be16(&p[2], static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    put_be16(&p[10], inet_checksum(inet_sum(p.data(), 20)));
    put_be16(&p[20], sport);
    put_be16(&p[22], dport);
    put_be16(&p[24], static_cast<uint16_t>(8 + payload.size()));
    std::copy(payload.begin(), payload.end(), p.begin() + 28); // UDP checksum 0: none
    return p;
}

// Datagrams of several flows (source ports), interleaved, each carrying its flow and its
// sequence number: the gateway spreads the packets it writes to its device over several
// queues and threads, and each flow must still arrive in the order it was sent.
constexpr uint16_t ORDER_PORT = 9998, ORDER_FLOWS = 7, ORDER_PACKETS = 400;

bytes order_packet(uint16_t flow, uint16_t seq)
{
    std::string payload(4, '\0');
    put_be16(reinterpret_cast<uint8_t*>(payload.data()), flow);
    put_be16(reinterpret_cast<uint8_t*>(payload.data()) + 2, seq);
    return udp_packet("10.231.9.2", static_cast<uint16_t>(5000 + flow), "10.231.2.2", ORDER_PORT, payload);
}

// What the host got of those flows: the count, and the datagrams that came after a later
// one of their own flow.
struct order_result {
    size_t received = 0, out_of_order = 0;
};

order_result receive_flows(int fd)
{
    timeval tv{1, 0}; // the burst is over once the host has heard nothing for a second
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::array<int, ORDER_FLOWS> last;
    last.fill(-1);
    order_result r;
    uint8_t buf[64];
    while (r.received < size_t{ORDER_FLOWS} * ORDER_PACKETS) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            break;
        if (n != 4 || get_be16(buf) >= ORDER_FLOWS)
            continue;
        int seq = get_be16(buf + 2);
        int& prev = last[get_be16(buf)];
        r.out_of_order += seq < prev;
        prev = std::max(prev, seq);
        ++r.received;
    }
    return r;
}

// The next IPv4 packet the gateway forwards to the client, skipping anything else.
std::optional<bytes> read_ipv4(test_client& client)
{
    for (int i = 0; i < 8; ++i) {
        auto m = client.read_message(5000);
        if (!m || (m->size() >= 28 && ((*m)[0] >> 4) == 4))
            return m;
    }
    return std::nullopt;
}

} // namespace

TEST(TestgwNetns, TunModeForwardsBetweenTunnelAndHostBehindIt)
{
    if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root and /dev/net/tun to build namespaces and a TUN device";
    const auto& pki = testgw_test_pki(); // made before anything below waits on the clock
    netns_pair ns;
    ASSERT_TRUE(ns.ok()) << "namespace set-up failed";

    // A UDP responder on the host behind the gateway, and a receiver of the flows.
    int responder = -1, flows = -1;
    std::thread([&] {
        if (!enter_netns(ns.host()))
            return;
        flows = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 4 * 1024 * 1024;
        setsockopt(flows, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        sockaddr_in f{};
        f.sin_family = AF_INET;
        f.sin_port = htons(ORDER_PORT);
        inet_pton(AF_INET, "10.231.2.2", &f.sin_addr);
        if (bind(flows, reinterpret_cast<sockaddr*>(&f), sizeof f) != 0) {
            close(flows);
            flows = -1;
        }
        responder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9999);
        inet_pton(AF_INET, "10.231.2.2", &a.sin_addr);
        if (bind(responder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(responder);
            responder = -1;
        }
    }).join();
    ASSERT_GE(responder, 0);
    ASSERT_GE(flows, 0);
    std::thread echo([responder] {
        timeval tv{30, 0};
        setsockopt(responder, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(responder, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
            std::string reply = "host got " + std::string(buf, static_cast<size_t>(n));
            sendto(responder, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });

    // Gateway and tunnel client both live in the gateway's namespace.
    std::thread([&] {
        ASSERT_TRUE(enter_netns(ns.gw()));
        config cfg;
        cfg.cert_pem = pki.gateway_cert;
        cfg.key_pem = pki.gateway_key;
        cfg.ca_pem = pki.ca_cert;
        cfg.mode = data_mode::tun;
        cfg.tun_name = "tgw0";
        cfg.auto_ready = true;
        std::string error;
        auto gw = gateway::create(cfg, error);
        ASSERT_TRUE(gw) << error;
        ASSERT_TRUE(netns_pair::run({"ip", "-n", ns.gw(), "route", "add", "10.231.9.0/24", "dev", "tgw0"}));
        gw->start();

        for (bool dtls : {false, true}) {
            SCOPED_TRACE(dtls ? "DTLS" : "TLS");
            test_client client;
            client_options o;
            o.dtls = dtls;
            o.port = dtls ? gw->dtls_port() : gw->tls_port();
            o.cert_pem = pki.client_cert;
            o.key_pem = pki.client_key;
            o.ca_pem = pki.ca_cert;
            o.version_block = version_block(1, 5, 0, 3, 19324);
            ASSERT_TRUE(client.connect(o, error)) << error;
            EXPECT_EQ(client.read_message(), control_message(SUBTYPE_READY, {}));
            EXPECT_EQ(client.read_message(), control_message(SUBTYPE_RULES_IN_PLACE, {}));

            // The host's own kernel answers; one forwarding hop shows in the TTL.
            bytes ping = build_echo_request_v4("10.231.9.2", "10.231.2.2", 77, dtls ? 2 : 1, 24);
            ASSERT_TRUE(client.write(ping));
            auto reply = read_ipv4(client);
            ASSERT_TRUE(reply);
            EXPECT_EQ((*reply)[20], 0); // echo reply
            EXPECT_EQ((*reply)[8], 63);
            EXPECT_TRUE(checksums_valid(*reply));

            if (!dtls) {
                ASSERT_TRUE(client.write(udp_packet("10.231.9.2", 4000, "10.231.2.2", 9999, "hello")));
                auto answer = read_ipv4(client);
                ASSERT_TRUE(answer);
                EXPECT_EQ(std::string(answer->begin() + 28, answer->end()), "host got hello");

                order_result got;
                std::thread receiver([&] { got = receive_flows(flows); });
                bool written = true;
                for (uint16_t seq = 0; seq < ORDER_PACKETS; ++seq)
                    for (uint16_t flow = 0; flow < ORDER_FLOWS; ++flow)
                        written = written && client.write(order_packet(flow, seq));
                receiver.join();
                ASSERT_TRUE(written);
                // Over TLS nothing is lost on the way in; the host's buffer holds the burst.
                EXPECT_EQ(got.received, size_t{ORDER_FLOWS} * ORDER_PACKETS);
                EXPECT_EQ(got.out_of_order, 0u);
            }
        }
        gw.reset();
    }).join();
    echo.join();
    close(responder);
    close(flows);
}
