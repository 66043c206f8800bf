// The TUN read path on buffers: which packets may enter a tunnel, how one readiness event
// batches them, and which tunnel a destination goes to.
#include "common/byte_cursor.h"
#include "common/inet_checksum.h"
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "routing/routes.h"
#include "service/tun_packet.h"
#include "support/tcp_segments.h"
#include "support/temp_dir.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

using packet = std::vector<uint8_t>;

// Feeds hand-made packets to the TUN read path in three stages. Classification says which family a
// packet belongs to, or 0 when it may not enter a tunnel. Batching is run against a scripted
// device that replaces the read and dispatch callbacks and records what it was asked for and
// given. Tunnel choice uses a loop without a device, and the decision is read back from the
// deployment's route cache. The packet builders fill in only version and addresses, which is what
// these tests need.
packet ipv4_packet(const char* source, const char* destination, size_t length = 60)
{
    packet p(std::max<size_t>(length, 20), 0);
    p[0] = 0x45;
    inet_pton(AF_INET, source, p.data() + 12);
    inet_pton(AF_INET, destination, p.data() + 16);
    p.resize(length);
    return p;
}

packet ipv6_packet(const char* source, const char* destination, size_t length = 80)
{
    // Built with at least a full header so that both addresses can be written, then cut to the
    // wanted length; 39 gives a packet one byte short of its header.
    packet p(std::max<size_t>(length, 40), 0);
    p[0] = 0x60;
    inet_pton(AF_INET6, source, p.data() + 8);
    inet_pton(AF_INET6, destination, p.data() + 24);
    p.resize(length);
    return p;
}

tun_filter tunnel_filter()
{
    tun_filter f;
    f.has_ipv4 = true;
    f.has_ipv6 = true;
    inet_pton(AF_INET, "100.64.0.2", f.ipv4);
    inet_pton(AF_INET6, "fd00::2", f.ipv6);
    return f;
}

TEST(TunClassify, AcceptanceRules)
{
    // The expected value is the address family of an accepted packet, or 0 for one that is
    // refused.
    struct row {
        const char* what;
        packet data;
        int expected;
        bool any_source = false;
    };
    const std::vector<row> rows{
        {"v4 to a site", ipv4_packet("100.64.0.2", "10.1.2.3"), AF_INET},
        {"v6 to a site", ipv6_packet("fd00::2", "fd10::1"), AF_INET6},
        {"v4 from another host", ipv4_packet("192.168.1.5", "10.1.2.3"), 0},
        {"v4 from another host, multi-user/IoT", ipv4_packet("192.168.1.5", "10.1.2.3"), AF_INET, true},
        {"v6 from another host", ipv6_packet("fd00::9", "fd10::1"), 0},
        {"broadcast", ipv4_packet("100.64.0.2", "255.255.255.255"), 0},
        {"multicast", ipv4_packet("100.64.0.2", "224.0.0.1"), 0},
        {"multicast top", ipv4_packet("100.64.0.2", "239.255.255.250"), 0},
        {"link-local", ipv4_packet("100.64.0.2", "169.254.1.1"), 0},
        {"loopback", ipv4_packet("100.64.0.2", "127.0.0.1"), 0},
        {"zero net", ipv4_packet("100.64.0.2", "0.1.2.3"), 0},
        {"v6 multicast", ipv6_packet("fd00::2", "ff02::1"), 0},
        {"v6 link-local", ipv6_packet("fd00::2", "fe80::1"), 0},
        {"v6 link-local top", ipv6_packet("fd00::2", "febf::1"), 0},
        {"v6 not link-local", ipv6_packet("fd00::2", "fec0::1"), AF_INET6},
        {"v6 loopback", ipv6_packet("fd00::2", "::1"), 0},
        {"v6 unspecified", ipv6_packet("fd00::2", "::"), 0},
        {"19 bytes", ipv4_packet("100.64.0.2", "10.1.2.3", 19), 0},
        {"v6 shorter than its header", ipv6_packet("fd00::2", "fd10::1", 39), 0},
        {"unknown version", packet(40, 0x50), 0},
    };
    for (const row& r : rows) {
        // A new filter for each row, so that accepting any source does not carry over to the next
        // one.
        tun_filter f = tunnel_filter();
        f.any_source = r.any_source;
        EXPECT_EQ(tun_classify(f, r.data.data(), r.data.size()), r.expected) << r.what;
    }
    // Without a tunnel address of that family nothing of it passes.
    tun_filter no_v6 = tunnel_filter();
    no_v6.has_ipv6 = false;
    packet p = ipv6_packet("fd00::2", "fd10::1");
    EXPECT_EQ(tun_classify(no_v6, p.data(), p.size()), 0);
}

// A device that hands out scripted reads, then EAGAIN.
struct scripted_device {
    std::deque<packet> reads;
    std::deque<int> errors; // an entry is used instead of a read while reads remain: 0 = EOF
    int calls = 0;
    std::vector<size_t> capacities;
    tun_filter filter = tunnel_filter();
    std::deque<tun_packet_header> headers; // one per read when the device has them
    // Keeps the bytes of the last read with a header alive after read returns, because the result
    // points here and not into the caller's buffer.
    packet landing;
    struct dispatched {
        int family;
        packet data;
    };
    std::vector<dispatched> out;

    // Static with a context pointer so that it can serve as a plain callback; run passes the
    // device itself as the context.
    static tun_read_packet read(void* context, uint8_t* buffer, size_t capacity)
    {
        auto* d = static_cast<scripted_device*>(context);
        d->calls++;
        d->capacities.push_back(capacity);
        tun_read_packet out;
        out.data = buffer;
        if (d->reads.empty()) {
            // The length keeps its default here, and errno tells the reader that the device is
            // empty and has not failed.
            errno = EAGAIN;
            return out;
        }
        // An empty packet in the script stands for end of file and is returned as length 0.
        packet p = d->reads.front();
        d->reads.pop_front();
        out.length = 0;
        if (p.empty()) // scripted end of file
            return out;
        if (!d->headers.empty()) {
            // A device with packet headers reads into a landing area of its own.
            out.header = d->headers.front();
            d->headers.pop_front();
            d->landing = p;
            out.data = d->landing.data();
            out.length = static_cast<ssize_t>(p.size());
            return out;
        }
        // As with a real device, what does not fit in the capacity is lost.
        size_t n = std::min(p.size(), capacity);
        std::memcpy(buffer, p.data(), n);
        out.length = static_cast<ssize_t>(n);
        return out;
    }
    static void dispatch(void* context, int family, const uint8_t* data, size_t length)
    {
        // The data is copied because the buffer behind it is used again for later reads.
        static_cast<scripted_device*>(context)->out.push_back({family, packet(data, data + length)});
    }
    tun_read_result run(bool batching)
    {
        static uint8_t buffer[TUN_READ_BUFFER_SIZE];
        return tun_read_packets(filter, batching, buffer, sizeof buffer, read, dispatch, this);
    }
    std::vector<size_t> sizes() const
    {
        std::vector<size_t> s;
        for (const auto& d : out)
            s.push_back(d.data.size());
        return s;
    }
};

TEST(TunBatching, SameDestinationBatchesAndAnotherGoesAlone)
{
    scripted_device d;
    packet a1 = ipv4_packet("100.64.0.2", "10.1.2.3", 100);
    packet a2 = ipv4_packet("100.64.0.2", "10.1.2.3", 200);
    packet a3 = ipv4_packet("100.64.0.2", "10.1.2.3", 300);
    packet b = ipv4_packet("100.64.0.2", "10.1.2.4", 400);
    d.reads = {a1, a2, a3, b};
    tun_read_result r = d.run(true);
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.reads, 4);
    ASSERT_EQ(d.sizes(), (std::vector<size_t>{600, 400}));
    packet batch = a1;
    batch.insert(batch.end(), a2.begin(), a2.end());
    batch.insert(batch.end(), a3.begin(), a3.end());
    EXPECT_EQ(d.out[0].data, batch);
    EXPECT_EQ(d.out[1].data, b);
    // Each read goes after what is batched, into what is left of the buffer; once the
    // packet that went alone has left, the read that finds the device empty has all of it.
    EXPECT_EQ(d.capacities, (std::vector<size_t>{16384, 16284, 16084, 15784, 16384}));
}

TEST(TunBatching, Cases)
{
    packet x = ipv4_packet("100.64.0.2", "10.1.2.3", 100);
    packet y = ipv4_packet("100.64.0.2", "10.9.9.9", 100);
    packet y6 = ipv6_packet("fd00::2", "fd10::1", 100);
    packet dropped = ipv4_packet("100.64.0.2", "224.0.0.1", 100);
    packet big = ipv4_packet("100.64.0.2", "10.1.2.3", 7500);
    struct row {
        const char* what;
        std::deque<packet> reads;
        bool batching;
        std::vector<size_t> expected;
        int calls;
        bool more_waiting; // the event stopped at a limit, not at an empty device
    };
    auto copies = [](const packet& p, size_t n) { return std::deque<packet>(n, p); };
    constexpr auto most = static_cast<size_t>(TUN_MAX_READS);
    // Unbatched packets each leave alone, so only the bytes bound ends such an event.
    const size_t bytes_bound_reads = (TUN_EVENT_BYTES + big.size() - 1) / big.size();
    static_assert(TUN_EVENT_BYTES / 7500 < TUN_MAX_READS);
    const std::vector<row> rows{
        {"no batching: each alone", {x, x, x}, false, {100, 100, 100}, 4, false},
        {"the most reads", copies(x, most + 1), true, {most * 100}, TUN_MAX_READS, true},
        {"exactly the most, then empty", copies(x, most), true, {most * 100}, TUN_MAX_READS, true},
        {"no batching: the bytes bound", copies(big, bytes_bound_reads + 1), false,
         std::vector<size_t>(bytes_bound_reads, 7500), static_cast<int>(bytes_bound_reads), true},
        {"drained early", {x}, true, {100}, 2, false},
        {"dropped in between", {x, dropped, x}, true, {200}, 4, false},
        {"other family ends the batch", {x, y6, x}, true, {100, 100, 100}, 4, false},
        {"another destination ends the batch", {y, x}, true, {100, 100}, 3, false},
        {"full batch ends the event", {big, big, x}, true, {15000}, 2, true},
        {"nothing to read", {}, true, {}, 1, false},
    };
    for (const row& r : rows) {
        scripted_device d;
        d.reads = r.reads;
        tun_read_result result = d.run(r.batching);
        EXPECT_EQ(d.sizes(), r.expected) << r.what;
        EXPECT_EQ(d.calls, r.calls) << r.what;
        EXPECT_EQ(result.more_waiting, r.more_waiting) << r.what;
    }
}

// A device with packet headers hands over whole TCP packets: their segments are batched
// like packets read one by one, and a packet whose checksum was left to the device gets it.
TEST(TunBatching, WholeTcpPacketsAreCutIntoTheirSegments)
{
    std::vector<tcp_packet> segments = tcp_stream(false, std::vector<size_t>(20, 1400));
    std::vector<tun_segment> view;
    // Joining works on a copy because it may change the packets, and the untouched segments are
    // the expected output.
    std::vector<tcp_packet> joined_parts = segments;
    for (tcp_packet& p : joined_parts)
        view.push_back({p.data(), p.size()});
    tun_run run = tun_coalesce(view.data(), view.size());
    ASSERT_EQ(run.count, 20u);
    packet whole = joined_parts[0];
    for (size_t i = 1; i < run.count; i++)
        whole.insert(whole.end(), joined_parts[i].begin() + static_cast<long>(run.payload_offset),
                     joined_parts[i].end());
    // The finished packet is the expected result; its twin below goes in with only the pseudo
    // header's sum.
    const packet completed = tcp_data_segment(false, 5, 5, 300);
    packet partial = completed;
    // The kernel leaves the pseudo header's sum in the checksum field.
    uint16_t field = inet_fold(tcp_pseudo_sum(partial, partial.size() - 20));
    // The checksum field is at 20 + 16 = 36, high byte first.
    partial[36] = static_cast<uint8_t>(field >> 8);
    partial[37] = static_cast<uint8_t>(field);

    scripted_device d;
    // Lets the generated segments in whatever their source address is, as this test is about
    // cutting and not about the filter.
    d.filter.any_source = true;
    d.reads = {whole, partial};
    // The same order as the reads: the joined packet needs segmentation, the second one only its
    // checksum.
    d.headers = {run.header, {TUN_HEADER_NEEDS_CSUM, TUN_GSO_NONE, 0, 0, 20, 16}};
    tun_read_result r = d.run(true);

    // Eleven segments pass the batch limit; the rest follow once the read is cut; the
    // full batch ends the event.
    ASSERT_EQ(d.sizes(), (std::vector<size_t>{11 * 1452, 9 * 1452}));
    // Reads are counted, not segments: twenty packets came from a single read.
    EXPECT_EQ(r.reads, 1);
    EXPECT_TRUE(r.more_waiting);
    packet expected;
    for (const tcp_packet& p : segments)
        expected.insert(expected.end(), p.begin(), p.end());
    packet got = d.out[0].data;
    got.insert(got.end(), d.out[1].data.begin(), d.out[1].data.end());
    EXPECT_EQ(got, expected);

    d.out.clear();
    // The second packet is still on the device, since the first event ended before reading it.
    d.run(true);
    ASSERT_EQ(d.out.size(), 1u);
    EXPECT_EQ(d.out[0].data, completed);
}

TEST(TunBatching, EndOfFileFailsWithoutDispatching)
{
    scripted_device d;
    // A good packet is already in the batch when the end of file arrives, and it must not be sent
    // on.
    d.reads = {ipv4_packet("100.64.0.2", "10.1.2.3"), packet{}};
    tun_read_result r = d.run(true);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(r.more_waiting);
    EXPECT_TRUE(d.out.empty());
}

// With a DTLS tunnel up, what leaves the device fits its datagrams: a SYN whose checksum
// the kernel left to the device gets its MSS lowered with the completed checksum adjusted,
// and a whole TCP packet is cut into segments no longer than the fit.
TEST(TunBatching, PacketsFitTheSmallestDtlsTunnel)
{
    tcp_packet syn = tcp_data_segment(false, 9, 9, 0, 0x02);
    const uint8_t mss_1460[4] = {2, 4, 0x05, 0xb4};
    std::copy(std::begin(mss_1460), std::end(mss_1460), syn.begin() + 20 + 20); // over the first NOPs
    tcp_finish(syn);
    tcp_packet clamped = syn;
    put_be16(clamped.data() + 42, 1295);
    tcp_finish(clamped);
    tcp_packet partial = syn;
    put_be16(partial.data() + 36, inet_fold(tcp_pseudo_sum(partial, partial.size() - 20)));

    std::vector<tcp_packet> segments = tcp_stream(false, std::vector<size_t>(4, 1400));
    std::vector<tun_segment> view;
    for (tcp_packet& p : segments)
        view.push_back({p.data(), p.size()});
    tun_run run = tun_coalesce(view.data(), view.size());
    ASSERT_EQ(run.count, 4u);
    packet whole = segments[0];
    for (size_t i = 1; i < run.count; i++)
        whole.insert(whole.end(), segments[i].begin() + static_cast<long>(run.payload_offset),
                     segments[i].end());

    scripted_device d;
    d.filter.any_source = true;
    d.filter.fitted_size = 1335;
    d.reads = {partial, whole};
    d.headers = {{TUN_HEADER_NEEDS_CSUM, TUN_GSO_NONE, 0, 0, 20, 16}, run.header};
    d.run(false);
    ASSERT_GE(d.out.size(), 2u);
    EXPECT_EQ(d.out[0].data, clamped);
    EXPECT_TRUE(tcp_checksums_right(d.out[0].data));
    packet data;
    for (size_t i = 1; i < d.out.size(); i++) {
        const packet& p = d.out[i].data;
        EXPECT_LE(p.size(), 1335u);
        EXPECT_TRUE(tcp_checksums_right(p));
        data.insert(data.end(), p.begin() + 52, p.end());
    }
    EXPECT_EQ(d.out.size(), 6u) << "5600 bytes of data in segments of at most 1283";
    packet expected;
    for (const tcp_packet& p : segments)
        expected.insert(expected.end(), p.begin() + 52, p.end());
    EXPECT_EQ(data, expected);
}

// ---- Choosing the tunnel ----

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        loop = tun_loop_create(dir.file("control.sock"), FLAG_NO_DEVICE);
        ASSERT_NE(loop, nullptr);
        dep = new deployment;
        dep->id = "dep1";
        dep->loop = loop;
        loop->deployments.push_back(dep);
    }
    void TearDown() override
    {
        for (vpn_conn* conn : loop->vpn_conns)
            delete conn;
        loop->vpn_conns.clear();
        for (site* s : sites)
            delete s;
        loop->deployments.clear();
        delete dep;
        tun_loop_free(loop);
    }
    // A tunnel, newer than every earlier one, whose site has `routes`.
    vpn_conn* tunnel(const char* id, const std::vector<std::string>& routes)
    {
        auto* s = new site;
        s->id = id;
        s->owner = dep;
        for (const std::string& text : routes) {
            size_t slash = text.find('/');
            int family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
            uint8_t address[16] = {};
            inet_pton(family, text.substr(0, slash).c_str(), address);
            route_entry e;
            route_entry_set(e, family, address, static_cast<uint8_t>(std::stoi(text.substr(slash + 1))), id,
                            text);
            s->route_list.push_back(e);
        }
        std::stable_sort(
            s->route_list.begin(), s->route_list.end(),
            [](const route_entry& a, const route_entry& b) { return a.prefix_len > b.prefix_len; });
        auto* conn = new vpn_conn;
        conn->parent = s;
        s->vpn = conn;
        sites.push_back(s);
        loop->vpn_conns.push_front(conn);
        return conn;
    }
    void dispatch_from(const packet& p) { tun_dispatch(loop, AF_INET, p.data(), p.size()); }
    // The tunnel tun_dispatch chose, as its cache remembers it.
    vpn_conn* chosen(const packet& p)
    {
        int family = (p[0] >> 4) == 6 ? AF_INET6 : AF_INET;
        tun_dispatch(loop, family, p.data(), p.size());
        auto it =
            dep->route_cache.find(route_cache_key_for(family, p.data() + (family == AF_INET ? 16 : 24)));
        return it == dep->route_cache.end() ? nullptr : it->second;
    }

    temp_dir dir;
    tun_loop* loop = nullptr;
    deployment* dep = nullptr;
    std::vector<site*> sites;
};

TEST_F(Dispatch, LongestPrefixWinsAndTheNewestOnATie)
{
    vpn_conn* wide = tunnel("wide", {"10.0.0.0/8", "fd00:1::/32"});
    vpn_conn* narrow = tunnel("narrow", {"10.1.0.0/16"});
    EXPECT_EQ(chosen(ipv4_packet("100.64.0.2", "10.1.2.3")), narrow);
    EXPECT_EQ(chosen(ipv4_packet("100.64.0.2", "10.2.0.1")), wide);
    EXPECT_EQ(chosen(ipv6_packet("fd00::2", "fd00:1:2::3")), wide);
    EXPECT_EQ(chosen(ipv4_packet("100.64.0.2", "11.0.0.1")), nullptr);

    vpn_conn* newest = tunnel("newest", {"10.0.0.0/8"});
    EXPECT_EQ(chosen(ipv4_packet("100.64.0.2", "10.2.0.2")), newest);
    EXPECT_EQ(chosen(ipv4_packet("100.64.0.2", "10.1.0.9")), narrow);

    // A closing tunnel carries nothing new.
    newest->flags |= VPN_CLOSING;
    // Newest and wide have the same /8, so with the newest closing the older one takes over.
    EXPECT_EQ(chosen(ipv4_packet("100.64.0.2", "10.3.0.1")), wide);
}

TEST_F(Dispatch, CacheAnswersUntilCleared)
{
    vpn_conn* first = tunnel("first", {"10.0.0.0/8"});
    packet p = ipv4_packet("100.64.0.2", "10.1.2.3");
    EXPECT_EQ(chosen(p), first);
    // A better match for the same address, which nevertheless stays unused as long as the earlier
    // answer is cached.
    vpn_conn* second = tunnel("second", {"10.1.0.0/16"});
    EXPECT_EQ(chosen(p), first); // the decision is cached
    route_cache_clear_all(loop);
    EXPECT_EQ(chosen(p), second);
}

// Multi-user mode: a packet is carried only by a tunnel of the client whose tunnel address
// sent it, however well another client's routes match.
TEST_F(Dispatch, MultiUserPacketsFollowTheirSender)
{
    control_conn client_a{};
    control_conn client_b{};
    inet_pton(AF_INET, "100.64.0.2", client_a.client_ipv4);
    inet_pton(AF_INET, "100.64.1.2", client_b.client_ipv4);
    loop->control_conns = {&client_a, &client_b};
    loop->flags |= FLAG_MULTI_USER;
    dep->conn = &client_a;
    vpn_conn* mine = tunnel("mine", {"10.0.0.0/8"});
    auto* other = new deployment;
    other->conn = &client_b;
    other->loop = loop;
    loop->deployments.push_back(other);
    deployment* saved = dep;
    // The helper takes a site's owner from dep, so dep is exchanged for one call and put back at
    // once.
    dep = other; // the next tunnel's site belongs to the other client
    vpn_conn* theirs = tunnel("theirs", {"10.1.0.0/16"});
    dep = saved;

    // The other client's /16 is the longer match, but the sender is client_a, so only its /8
    // counts. The other cache must stay empty too.
    EXPECT_EQ(chosen(ipv4_packet("100.64.0.2", "10.1.2.3")), mine);
    EXPECT_EQ(other->route_cache.size(), 0u);
    // Sent without looking up the choice through the helper, which would search the wrong cache
    // for this client.
    dispatch_from(ipv4_packet("100.64.1.2", "10.1.2.3"));
    // The key is made from the family and the destination alone, so the source in this throwaway
    // packet does not matter.
    auto key = route_cache_key_for(AF_INET, ipv4_packet("0.0.0.0", "10.1.2.3").data() + 16);
    ASSERT_EQ(other->route_cache.count(key), 1u);
    EXPECT_EQ(other->route_cache.at(key), theirs);
    // The cached answer of one client is not the other's.
    EXPECT_EQ(chosen(ipv4_packet("100.64.0.2", "10.1.2.3")), mine);
    // Nobody's address: nobody carries it.
    dep->route_cache.clear();
    // The cache was emptied first because this destination had already been answered for the first
    // client.
    EXPECT_EQ(chosen(ipv4_packet("100.64.9.9", "10.1.2.3")), nullptr);
    dispatch_from(ipv4_packet("100.64.1.2", "10.200.0.1"));
    EXPECT_EQ(other->route_cache.size(), 1u);

    // The clients are locals of this test, and TearDown knows nothing of the second deployment, so
    // both are taken out of the loop here.
    loop->control_conns.clear();
    loop->deployments.remove(other);
    delete other;
}

TEST(RouteMatch, MasksPerWord)
{
    std::vector<route_entry> list(3);
    uint8_t a[16] = {};
    inet_pton(AF_INET6, "2001:db8:0:ff80::", a);
    // A /57 covers the upper 9 bits of the fourth group, mask ff80. There ffff becomes ff80 and
    // matches, while ff7f becomes ff00 and does not.
    route_entry_set(list[0], AF_INET6, a, 57, "s", "2001:db8:0:ff80::/57");
    inet_pton(AF_INET, "10.1.2.128", a);
    // A /25 keeps the top bit of the last byte: 200 has it and matches 128, while 127 does not and
    // falls through to the /0.
    route_entry_set(list[1], AF_INET, a, 25, "s", "10.1.2.128/25");
    inet_pton(AF_INET, "0.0.0.0", a);
    // A prefix of length 0 has an empty mask and matches every IPv4 address, but no IPv6 one: the
    // unmatched IPv6 lookup below gives "-".
    route_entry_set(list[2], AF_INET, a, 0, "s", "0.0.0.0/0");
    auto match = [&](int family, const char* text) -> std::string {
        uint8_t d[16] = {};
        inet_pton(family, text, d);
        const route_entry* e = route_list_match(list, family, d);
        return e ? e->route_text : "-";
    };
    EXPECT_EQ(match(AF_INET6, "2001:db8:0:ffff::1"), "2001:db8:0:ff80::/57");
    EXPECT_EQ(match(AF_INET6, "2001:db8:0:ff7f::1"), "-");
    EXPECT_EQ(match(AF_INET, "10.1.2.200"), "10.1.2.128/25");
    EXPECT_EQ(match(AF_INET, "10.1.2.127"), "0.0.0.0/0");
}

// A device given up and allocated again before the loop has finished closing the first
// watcher (a replacing "deploy" releases it, another tunnel's handshake allocates it in the
// same poll phase) gets a watcher of its own once the close is done.
int pipe_read_end = -1;

bool open_pipe_device(tun_loop* loop)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    close(fds[1]);
    loop->fd = fds[0];
    std::snprintf(loop->device_name, sizeof loop->device_name, "tun%d", fds[0]);
    pipe_read_end = fds[0];
    return true;
}

TEST(TunDevice, AllocatedAgainWhileTheWatcherCloses)
{
    temp_dir dir;
    log_open(LOG_LEVEL_DEBUG, dir.file("test.log"), 0);
    uv_loop_t uv;
    uv_loop_init(&uv);
    device_ops ops = null_device_ops;
    ops.device_open = open_pipe_device;
    auto loop = std::make_unique<tun_loop>();
    loop->loop = &uv;
    loop->ops = &ops;
    struct step {
        const char* what;
        bool read_before_close_ends;
    };
    for (const step& row : {step{"not reading", false}, step{"reading", true}}) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(device_allocate(loop.get()));
        ASSERT_TRUE(device_read_start(loop.get()));
        device_release(loop.get());
        ASSERT_TRUE(device_allocate(loop.get()));
        if (row.read_before_close_ends) {
            ASSERT_TRUE(device_read_start(loop.get()));
        }
        uv_run(&uv, UV_RUN_NOWAIT);
        EXPECT_TRUE(loop->device_open);
        EXPECT_EQ(loop->fd, pipe_read_end);
        EXPECT_EQ(uv_is_active(reinterpret_cast<uv_handle_t*>(&loop->device_watcher)) != 0,
                  row.read_before_close_ends);
        // Reading started after the close ended polls the new watcher directly.
        ASSERT_TRUE(device_read_start(loop.get()));
        EXPECT_TRUE(uv_is_active(reinterpret_cast<uv_handle_t*>(&loop->device_watcher)));
        device_release(loop.get());
        uv_run(&uv, UV_RUN_NOWAIT);
    }
    // Allocated and released again before either close ended: nothing is left open.
    ASSERT_TRUE(device_allocate(loop.get()));
    device_release(loop.get());
    ASSERT_TRUE(device_allocate(loop.get()));
    device_release(loop.get());
    uv_run(&uv, UV_RUN_NOWAIT);
    EXPECT_EQ(uv_loop_close(&uv), 0);
    log_close();
}

} // namespace
