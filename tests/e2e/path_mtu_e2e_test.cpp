// A path below 1500 bytes that drops IP fragments, as some firewalls and mobile networks
// do: the client-gateway link at MTU 1400 and every fragment on it dropped. Pings pass such
// a path; bulk TCP and full-size datagrams through a DTLS tunnel must too, which needs every
// datagram to fit. TLS is the control case: TCP cuts the stream to the path by itself.
#include "site_bed.h"

#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int LINK_MTU = 1400;
constexpr size_t DATAGRAM = 1400;

struct path_case {
    const char* name;
    const char* protocol;
    bool ipv6; // the streams go to the protected host's IPv6 address
};

void PrintTo(const path_case& c, std::ostream* out)
{
    *out << c.name;
}

class PathMtuE2E : public site_bed, public ::testing::WithParamInterface<path_case> {
  protected:
    // Both ends of the client-gateway link at LINK_MTU; fragments that arrive at either
    // end are dropped and counted.
    void narrow_the_path()
    {
        for (auto [ns, dev] : {std::pair{&client, client_veth}, std::pair{&gw, gw_veth}}) {
            ASSERT_EQ(ns_exec(*ns, {"ip", "link", "set", "dev", dev, "mtu", std::to_string(LINK_MTU)}).status,
                      0);
            // Only on the link: packets fragmented inside the tunnel enter through the TUN devices.
            ASSERT_EQ(ns_exec(*ns, {"nft", "add table ip nofrag; add chain ip nofrag in { type filter hook "
                                           "prerouting priority -500; }; add rule ip nofrag in iifname " +
                                               dev + " ip frag-off & 0x3fff != 0 counter drop"})
                          .status,
                      0);
        }
    }

    std::string fragments_dropped(const netns& ns)
    {
        std::string rules = ns_exec(ns, {"nft", "list", "chain", "ip", "nofrag", "in"}).out;
        size_t at = rules.find("packets ");
        return at == std::string::npos ? "?" : rules.substr(at + 8, rules.find(' ', at + 8) - at - 8);
    }

    // One datagram of DATAGRAM bytes from the client to the protected host: whether it came.
    bool datagram_arrives(int port)
    {
        ns_background sender(client, [port](const std::function<void()>& ready) {
            ready();
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, BED_PROTECTED_HOST, &a.sin_addr);
            std::vector<uint8_t> data(DATAGRAM, 0x5a);
            // Until the listener is there: 50 sends, 100 ms apart.
            for (int i = 0; i < 50; i++) {
                sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
                usleep(100000);
            }
            pause();
        });
        return ns_call(prot, [port] {
                   int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                   sockaddr_in a{};
                   a.sin_family = AF_INET;
                   a.sin_port = htons(static_cast<uint16_t>(port));
                   bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
                   pollfd p{fd, POLLIN, 0};
                   std::vector<uint8_t> buf(65536);
                   ssize_t n = poll(&p, 1, 8000) == 1 ? recv(fd, buf.data(), buf.size(), 0) : -1;
                   close(fd);
                   return std::to_string(n);
               }).out == std::to_string(DATAGRAM);
    }
};

TEST_P(PathMtuE2E, FullSizePacketsPassAPathThatDropsFragments)
{
    protocol = GetParam().protocol;
    ipv6 = GetParam().ipv6;
    const char* host = ipv6 ? BED_PROTECTED_HOST6 : BED_PROTECTED_HOST;
    bool dtls = protocol == "dtls";
    start_gateway({"--check-packets", dtls ? "1335" : "1500"});
    narrow_the_path();
    start_service();
    deploy_and_wait_up();
    if (dtls) {
        EXPECT_TRUE(wait_log("tunnel packets fitted to 1335 bytes", 5000)) << service_log();
    }
    EXPECT_EQ(fetch_through_tunnel(8u << 20, 7777, host), "8388608 intact") << service_log();
    EXPECT_EQ(send_through_tunnel(8u << 20, 7778, host), "8388608 intact") << service_log();
    EXPECT_TRUE(datagram_arrives(7779));
    if (dtls) {
        std::string link = ns_exec(client, {"ip", "-o", "link", "show", "dev", device_name()}).out;
        EXPECT_NE(link.find("mtu 1335 "), std::string::npos) << link;
    }
    EXPECT_EQ(fragments_dropped(gw), "0") << "fragments from the client";
    std::string checked = read_file(dir.file("testgw.txt"));
    EXPECT_NE(checked.find("packets from the tunnel checked: 4096, bad: 0"), std::string::npos) << checked;
    EXPECT_EQ(checked.find("bad packet from the tunnel"), std::string::npos) << checked;

    // Below 1280 bytes the device would lose IPv6, so a site with an IPv6 address keeps
    // that much: the lowering below is for IPv4-only sites.
    if (!dtls || ipv6)
        return;
    // A smaller path to the gateway (what ICMP "fragmentation needed" teaches the kernel, or
    // a smaller link) lowers the fit within a tick, and the device follows. The link's MTU is
    // lowered rather than a route's: the route that carries the gateway may be an explicit
    // one of the service's own, in a table of its own.
    ASSERT_EQ(ns_exec(client, {"ip", "link", "set", "dev", client_veth, "mtu", "1300"}).status, 0);
    EXPECT_TRUE(wait_log("Path MTU to 10.231.1.1 is 1300: tunnel packets fitted to 1235 bytes", 5000))
        << service_log();
    EXPECT_TRUE(wait_log("MTU of " + device_name() + " set to 1235", 5000)) << service_log();
    EXPECT_EQ(fetch_through_tunnel(1u << 20), "1048576 intact") << service_log();
}

INSTANTIATE_TEST_SUITE_P(Protocols, PathMtuE2E,
                         ::testing::Values(path_case{"tls", "tls", false}, path_case{"dtls", "dtls", false},
                                           path_case{"tls_ipv6", "tls", true},
                                           path_case{"dtls_ipv6", "dtls", true}),
                         [](const ::testing::TestParamInfo<path_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
