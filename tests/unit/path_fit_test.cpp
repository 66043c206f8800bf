// Fitting packets to a DTLS tunnel's path: what the tunnel adds to a packet, the MSS of
// TCP SYNs lowered with the checksum kept right, and batches cut into runs that fit.
#include "common/byte_cursor.h"
#include "common/inet_checksum.h"
#include "platform/device_ops.h"
#include "service/tun_fit.h"
#include "tun/tun_loop.h"
#include "tun/tun_mss.h"
#include "vpn/path_mtu.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <vector>

namespace {

using packet = std::vector<uint8_t>;

TEST(DtlsFit, OverheadAndFittedSizes)
{
    struct row {
        int family;
        size_t path;
        size_t overhead;
        size_t fitted;
    };
    // Outer IP + UDP 8 + record header 13 + explicit nonce 8 + tag 16; no unit framing.
    const row rows[] = {
        {AF_INET, 1500, 65, 1435}, {AF_INET6, 1500, 85, 1415}, {AF_INET, 1400, 65, 1335},
        {AF_INET, 1492, 65, 1427}, {AF_INET6, 1280, 85, 1195}, {AF_INET, 65535, 65, 65470},
        {AF_INET, 133, 65, 68},    {AF_INET, 132, 65, 0},      {AF_INET6, 0, 85, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(dtls_tunnel_overhead(r.family), r.overhead);
        EXPECT_EQ(dtls_fitted_size(r.family, r.path), r.fitted);
    }
    EXPECT_EQ(tcp_mss_for_mtu(false, 1335), 1295);
    EXPECT_EQ(tcp_mss_for_mtu(true, 1335), 1275);
    EXPECT_EQ(tcp_mss_for_mtu(false, 40), 0);
}

TEST(DtlsFit, KernelPathMtuOfLoopback)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(9);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_GE(path_mtu_towards(reinterpret_cast<const sockaddr*>(&peer)), 1280u) << "the route via lo";
}

// A SYN from 100.64.0.2:40000 to 10.1.0.5:443 (or fd00::2 to fd00:1::5) with these IP
// options (IPv4) and TCP options, lengths and checksums right.
packet syn(bool ipv6, const packet& ip_options, const packet& tcp_options, uint8_t flags = 0x02)
{
    size_t ip = ipv6 ? 40 : 20 + ip_options.size();
    packet p(ip + 20 + tcp_options.size(), 0);
    if (ipv6) {
        p[0] = 0x60;
        p[6] = 6;
        p[7] = 64;
        inet_pton(AF_INET6, "fd00::2", p.data() + 8);
        inet_pton(AF_INET6, "fd00:1::5", p.data() + 24);
        put_be16(p.data() + 4, static_cast<uint16_t>(p.size() - 40));
    } else {
        p[0] = static_cast<uint8_t>(0x40 | ip / 4);
        put_be16(p.data() + 2, static_cast<uint16_t>(p.size()));
        put_be16(p.data() + 6, 0x4000);
        p[8] = 64;
        p[9] = 6;
        inet_pton(AF_INET, "100.64.0.2", p.data() + 12);
        inet_pton(AF_INET, "10.1.0.5", p.data() + 16);
        std::copy(ip_options.begin(), ip_options.end(), p.begin() + 20);
        put_be16(p.data() + 10, inet_checksum(inet_sum(p.data(), ip)));
    }
    uint8_t* tcp = p.data() + ip;
    put_be16(tcp, 40000);
    put_be16(tcp + 2, 443);
    put_be32(tcp + 4, 0x12345678);
    tcp[12] = static_cast<uint8_t>((20 + tcp_options.size()) / 4 << 4);
    tcp[13] = flags;
    put_be16(tcp + 14, 64240);
    std::copy(tcp_options.begin(), tcp_options.end(), tcp + 20);
    return p;
}

size_t ip_header(const packet& p)
{
    return (p[0] >> 4) == 6 ? 40 : size_t{p[0] & 0x0fu} * 4;
}

// The TCP checksum computed from scratch over the pseudo header and the segment.
uint16_t tcp_checksum(const packet& p)
{
    size_t ip = ip_header(p);
    size_t tcp_bytes = p.size() - ip;
    bool v6 = (p[0] >> 4) == 6;
    uint32_t pseudo = v6 ? inet_sum(p.data() + 8, 32) : inet_sum(p.data() + 12, 8);
    pseudo += 6 + static_cast<uint32_t>(tcp_bytes);
    packet copy = p;
    put_be16(copy.data() + ip + 16, 0);
    return inet_checksum(inet_sum(copy.data() + ip, tcp_bytes, pseudo));
}

packet with_checksum(packet p)
{
    put_be16(p.data() + ip_header(p) + 16, tcp_checksum(p));
    return p;
}

TEST(MssClamp, RewritesOnlyAnMssAboveTheFit)
{
    const packet mss_1460 = {2, 4, 0x05, 0xb4};
    // Linux's SYN: MSS, SACK permitted, timestamps, NOP, window scale.
    const packet linux_syn = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
    // One NOP first puts the MSS value at an odd offset.
    const packet odd = {1, 2, 4, 0x05, 0xb4, 1, 1, 1};
    const packet router_alert = {0x94, 4, 0, 0};
    struct row {
        const char* what;
        packet before;
        size_t mss_at; // offset of the MSS value from the packet start; 0 = not changed
        uint16_t after;
    };
    const row rows[] = {
        {"IPv4", with_checksum(syn(false, {}, mss_1460)), 42, 1295},
        {"IPv4, Linux options", with_checksum(syn(false, {}, linux_syn)), 42, 1295},
        {"IPv4 with IP options", with_checksum(syn(false, router_alert, linux_syn)), 46, 1295},
        {"IPv4, MSS at an odd offset", with_checksum(syn(false, {}, odd)), 43, 1295},
        {"IPv4 SYN-ACK", with_checksum(syn(false, {}, mss_1460, 0x12)), 42, 1295},
        {"IPv6", with_checksum(syn(true, {}, linux_syn)), 62, 1275},
        {"IPv6, MSS at an odd offset", with_checksum(syn(true, {}, odd)), 63, 1275},
        {"MSS already small", with_checksum(syn(false, {}, {2, 4, 0x04, 0x00})), 0, 0},
        {"no MSS option", with_checksum(syn(false, {}, {1, 1, 4, 2})), 0, 0},
        {"not a SYN", with_checksum(syn(false, {}, mss_1460, 0x10)), 0, 0},
        {"option length past the header", with_checksum(syn(false, {}, {1, 1, 8, 9})), 0, 0},
        {"option of length 0", with_checksum(syn(false, {}, {3, 0, 2, 4, 5, 0xb4, 0, 0})), 0, 0},
        {"end of options before MSS", with_checksum(syn(false, {}, {0, 0, 0, 0, 2, 4, 5, 0xb4})), 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        packet p = r.before;
        bool changed = tun_clamp_mss(p.data(), p.size(), 1335);
        EXPECT_EQ(changed, r.mss_at != 0);
        if (r.mss_at) {
            EXPECT_EQ(get_be16(p.data() + r.mss_at), r.after);
            packet expected = r.before;
            put_be16(expected.data() + r.mss_at, r.after);
            expected = with_checksum(expected);
            EXPECT_EQ(p, expected) << "only the MSS and the checksum change";
        } else {
            EXPECT_EQ(p, r.before);
        }
        EXPECT_EQ(get_be16(p.data() + ip_header(p) + 16), tcp_checksum(p));
    }
}

TEST(MssClamp, LeavesOtherPacketsAlone)
{
    packet fragment = with_checksum(syn(false, {}, {2, 4, 0x05, 0xb4}));
    put_be16(fragment.data() + 6, 0x2000); // more fragments: the TCP header is not to be trusted
    packet udp = with_checksum(syn(false, {}, {2, 4, 0x05, 0xb4}));
    udp[9] = 17;
    packet short_tcp = with_checksum(syn(false, {}, {2, 4, 0x05, 0xb4}));
    short_tcp.resize(30);
    packet extension = with_checksum(syn(true, {}, {2, 4, 0x05, 0xb4}));
    extension[6] = 0; // hop-by-hop options first
    for (packet p : {fragment, udp, short_tcp, extension}) {
        packet before = p;
        EXPECT_FALSE(tun_clamp_mss(p.data(), p.size(), 1335));
        EXPECT_EQ(p, before);
    }
}

packet sized(bool ipv6, size_t length)
{
    packet p(length, 0);
    p[0] = ipv6 ? 0x60 : 0x45;
    put_be16(p.data() + (ipv6 ? 4 : 2), static_cast<uint16_t>(ipv6 ? length - 40 : length));
    return p;
}

TEST(DtlsFit, BatchesGoInRunsThatFit)
{
    struct row {
        const char* what;
        std::vector<packet> packets;
        size_t limit;
        std::vector<size_t> runs;
    };
    const row rows[] = {
        {"three of 600 in 1335",
         {sized(false, 600), sized(false, 600), sized(false, 600)},
         1335,
         {1200, 600}},
        {"exactly the limit", {sized(false, 700), sized(true, 635)}, 1335, {1335}},
        {"one too long goes alone", {sized(false, 1400), sized(false, 100)}, 1335, {1400, 100}},
        {"IPv6 lengths", {sized(true, 1300), sized(true, 1300)}, 1335, {1300, 1300}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        packet batch;
        for (const packet& p : r.packets)
            batch.insert(batch.end(), p.begin(), p.end());
        std::vector<size_t> runs;
        for (size_t at = 0; at < batch.size() && runs.size() < 10;) {
            size_t run = fitted_run_length(batch.data() + at, batch.size() - at, r.limit);
            runs.push_back(run);
            at += run;
        }
        EXPECT_EQ(runs, r.runs);
    }
    packet broken = sized(false, 600);
    put_be16(broken.data() + 2, 9000);
    EXPECT_EQ(fitted_run_length(broken.data(), broken.size(), 100), 600u) << "the rest goes as it is";
}

} // namespace

namespace {

// A device whose MTU starts at `own`; every change is recorded.
struct mtu_device {
    static uint32_t& mtu()
    {
        static uint32_t value = 1500;
        return value;
    }
    static std::vector<uint32_t>& changes()
    {
        static std::vector<uint32_t> list;
        return list;
    }
    static uint32_t set(const char*, uint32_t to)
    {
        uint32_t before = mtu();
        mtu() = to;
        changes().push_back(to);
        return before;
    }
};

// One device for every site: its MTU follows the smallest DTLS fit (0 = no DTLS tunnel left),
// never goes below what IPv6 needs while the device has IPv6, never above its own MTU.
TEST(DtlsFit, DeviceMtuFollowsTheSmallestDtlsTunnel)
{
    struct row {
        const char* what;
        uint32_t own;
        bool ipv6;
        std::vector<uint32_t> fits; // one refit each
        std::vector<uint32_t> mtus; // the device's MTU after each
        size_t changes;
    };
    const row rows[] = {
        {"a DTLS site, a smaller one, the smaller gone, none left",
         1500,
         false,
         {1335, 1235, 1335, 0},
         {1335, 1235, 1335, 1500},
         4},
        {"the same fit again changes nothing", 1500, false, {1435, 1435, 1435}, {1435, 1435, 1435}, 1},
        {"IPv6 on the device keeps 1280", 1500, true, {1195, 0}, {1280, 1500}, 2},
        {"a device already small enough stays", 1400, false, {1435, 1435, 0}, {1400, 1400, 1400}, 2},
        {"no DTLS tunnel: untouched", 1500, false, {0, 0}, {1500, 1500}, 0},
    };
    device_ops ops = null_device_ops;
    ops.device_set_mtu = mtu_device::set;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tun_loop loop;
        loop.ops = &ops;
        loop.device_open = true;
        loop.has_ipv6 = r.ipv6;
        std::strcpy(loop.device_name, "tun0");
        mtu_device::mtu() = r.own;
        mtu_device::changes().clear();
        std::vector<uint32_t> mtus;
        for (uint32_t fit : r.fits) {
            tun_fit_device(&loop, fit);
            mtus.push_back(mtu_device::mtu());
        }
        EXPECT_EQ(mtus, r.mtus);
        EXPECT_EQ(mtu_device::changes().size(), r.changes);
    }
}

} // namespace
