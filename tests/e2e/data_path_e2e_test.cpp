// Bulk TCP through a real tunnel both ways, over TLS and over DTLS: the service's TUN
// device hands over whole TCP packets to cut and takes joined segments, and DTLS records
// leave in batches; every byte must arrive as it was sent, and every packet the service
// puts into the tunnel must be one the gateway's network takes as it is: within the
// tunnel device's MTU, with a right IP header and TCP checksum (the gateway checks each).
#include "site_bed.h"

#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One counter of /proc/net/snmp in the namespace ("Udp" "RcvbufErrors"), -1 when absent.
long snmp_counter(const netns& ns, const std::string& group, const std::string& name)
{
    std::istringstream lines(ns_exec(ns, {"cat", "/proc/net/snmp"}).out);
    std::string names, values;
    while (std::getline(lines, names) && std::getline(lines, values)) {
        if (names.rfind(group + ":", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name)
                return std::stol(value);
    }
    return -1;
}

// One counter of /proc/net/snmp6 in the namespace ("Ip6InHdrErrors"), -1 when absent.
long snmp6_counter(const netns& ns, const std::string& name)
{
    std::istringstream lines(ns_exec(ns, {"cat", "/proc/net/snmp6"}).out);
    std::string key;
    long value;
    while (lines >> key >> value)
        if (key == name)
            return value;
    return -1;
}

// The client kernel's count of bad packets it was given: IP headers, TCP and UDP checksums
// (the TCP counter is shared by both families).
long client_bad_packets(const netns& client)
{
    long sum = 0;
    for (long n : {snmp_counter(client, "Ip", "InHdrErrors"), snmp_counter(client, "Tcp", "InCsumErrors"),
                   snmp_counter(client, "Udp", "InCsumErrors"), snmp6_counter(client, "Ip6InHdrErrors"),
                   snmp6_counter(client, "Udp6InCsumErrors")}) {
        if (n < 0)
            return -1;
        sum += n;
    }
    return sum;
}

struct data_path_case {
    const char* name;
    const char* protocol;
    bool ipv6; // the streams go to the protected host's IPv6 address
};

void PrintTo(const data_path_case& c, std::ostream* out)
{
    *out << c.name;
}

class DataPathE2E : public site_bed, public ::testing::WithParamInterface<data_path_case> {};

TEST_P(DataPathE2E, BulkStreamsArriveIntactBothWays)
{
    protocol = GetParam().protocol;
    ipv6 = GetParam().ipv6;
    const char* host = ipv6 ? BED_PROTECTED_HOST6 : BED_PROTECTED_HOST;
    // The device's MTU: a DTLS tunnel's is fitted to one datagram on the 1500-byte link.
    std::string mtu = protocol == "dtls" ? "1435" : "1500";
    start_gateway({"--check-packets", mtu});
    start_service();
    deploy_and_wait_up();
    ASSERT_NE(client_tun_links().at(0).find("mtu " + mtu + " "), std::string::npos)
        << client_tun_links().at(0);
    if (ipv6) {
        ASSERT_NE(ns_exec(client, {"ip", "-6", "route", "show", BED_PROTECTED_NET6}).out.find(device_name()),
                  std::string::npos);
    }
    long bad_before = client_bad_packets(client);
    ASSERT_GE(bad_before, 0);
    EXPECT_EQ(fetch_through_tunnel(16u << 20, 7777, host), "16777216 intact") << service_log();
    EXPECT_EQ(send_through_tunnel(16u << 20, 7778, host), "16777216 intact") << service_log();
    // About 11600 data packets went up, and the acknowledgements of as many down.
    std::string checked = read_file(dir.file("testgw.txt"));
    EXPECT_NE(checked.find("packets from the tunnel checked: 8192, bad: 0"), std::string::npos) << checked;
    EXPECT_EQ(checked.find("bad packet from the tunnel"), std::string::npos) << checked;
    // What the service wrote to its own device, as the client's kernel judged it.
    EXPECT_EQ(client_bad_packets(client), bad_before);
}

// A UDP socket of `ns` bound to `address`:`port`, with room for `bytes`, or -1. Made by
// a thread that enters the namespace's network only: a socket stays in the namespace it
// was made in.
int udp_socket_in(const netns& ns, const char* address, int port, int bytes)
{
    int fd = -1;
    std::thread([&] {
        int ns_fd = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd < 0)
            return;
        if (setns(ns_fd, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, address, &a.sin_addr);
            if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0 ||
                            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
                close(fd);
                fd = -1;
            }
        }
        close(ns_fd);
    }).join();
    return fd;
}

// A busy service (here: stopped) must not lose the datagrams that arrive meanwhile: a
// burst of a millisecond or two of a busy tunnel waits in its socket until it reads again.
class DatagramBurstE2E : public site_bed {};

TEST_F(DatagramBurstE2E, WaitsForABusyService)
{
    constexpr int BURST = 600; // about 1.5 ms of a tunnel at 4 Gbit/s
    constexpr size_t PAYLOAD = 1200;
    protocol = "dtls";
    start_gateway();
    start_service();
    deploy_and_wait_up();
    long dropped_before = snmp_counter(client, "Udp", "RcvbufErrors");
    ASSERT_GE(dropped_before, 0);
    // Counted by a socket of the client's tunnel address with room for the whole burst
    // (the stack counts a run of datagrams the service joined once where no one listens).
    int sink = udp_socket_in(client, BED_TUNNEL_IP, 7790, 8 << 20);
    ASSERT_GE(sink, 0);
    ASSERT_EQ(kill(service->pid(), SIGSTOP), 0);
    // Paced a little, so that no queue before the client's socket overflows instead.
    ns_result sent = ns_call(prot, [] {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7790);
        inet_pton(AF_INET, BED_TUNNEL_IP, &a.sin_addr);
        std::vector<uint8_t> data(PAYLOAD, 0x5a);
        int sent = 0;
        for (int i = 0; i < BURST; i++) {
            if (sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0)
                sent++;
            if (i % 50 == 49)
                usleep(2000);
        }
        close(fd);
        return std::to_string(sent);
    });
    // The burst has reached the client's namespace once it has received nothing more for
    // a while (the gateway may send several datagrams as one, so they cannot be counted).
    long arrived = -1;
    for (int waited = 0, still = 0; waited < 5000 && still < 3; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        long now = snmp_counter(client, "Ip", "InReceives");
        still = now == arrived ? still + 1 : 0;
        arrived = now;
    }
    long dropped = snmp_counter(client, "Udp", "RcvbufErrors") - dropped_before;
    kill(service->pid(), SIGCONT);
    long delivered = 0;
    std::vector<uint8_t> buffer(PAYLOAD + 1);
    for (int waited = 0; delivered < BURST && waited < 5000;) {
        ssize_t n = recv(sink, buffer.data(), buffer.size(), 0);
        if (n == static_cast<ssize_t>(PAYLOAD)) {
            delivered++;
        } else if (n < 0) {
            pollfd p{sink, POLLIN, 0};
            poll(&p, 1, 20);
            waited += 20;
        }
    }
    close(sink);
    EXPECT_EQ(sent.out, std::to_string(BURST));
    EXPECT_EQ(dropped, 0) << "of " << BURST << " datagrams";
    EXPECT_EQ(delivered, BURST);
    EXPECT_EQ(fetch_through_tunnel(1u << 20), "1048576 intact") << service_log();
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, DataPathE2E,
    ::testing::Values(data_path_case{"tls", "tls", false}, data_path_case{"dtls", "dtls", false},
                      data_path_case{"tls_ipv6", "tls", true}, data_path_case{"dtls_ipv6", "dtls", true}),
    [](const ::testing::TestParamInfo<data_path_case>& info) { return std::string(info.param.name); });

} // namespace
