// Joining TCP segments (and UDP datagrams) for the TUN device: which packets may go as one,
// and that cutting the joined packet the way the kernel does gives back the packets byte
// for byte.
#include "common/byte_cursor.h"
#include "common/inet_checksum.h"
#include "support/tcp_segments.h"
#include "tun/tun_offload.h"

#include <arpa/inet.h>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

using packet = tcp_packet;

// Checks how packets are joined for the TUN device, cut apart again and checksummed. The join
// tests build a packet stream, alter it, and pass it to tun_coalesce, which reports how many
// leading packets form one run. The joined packet is then rebuilt and cut by a model of the
// kernel, and for TCP also by the service's cutter; the pieces must equal the packets saved before
// joining. Later tests cover refused headers, checksums left to the device, and the checksum sum
// itself against a plain reference.
constexpr uint8_t PSH = TCP_PSH;
constexpr uint8_t ACK = TCP_ACK;

// What the kernel does with a joined packet it has to forward: every gso_size bytes of
// data under a copy of the headers, sequence numbers and IPv4 identifiers counted on, PSH
// kept for the last segment only, checksums computed.
std::vector<packet> cut(const packet& joined, const tun_packet_header& header)
{
    std::vector<packet> out;
    size_t data = joined.size() - header.hdr_len;
    // csum_start is where the TCP header begins; its flags are at byte 13 and its big-endian
    // sequence number at bytes 4 to 7.
    uint8_t flags = joined[header.csum_start + 13];
    uint32_t sequence = 0;
    for (int i = 0; i < 4; i++)
        sequence = sequence << 8 | joined[header.csum_start + 4 + static_cast<size_t>(i)];
    // With 4340 bytes of data and a gso_size of 1380, the offsets are 0, 1380, 2760 and 4140, and
    // the last piece holds 200 bytes.
    for (size_t offset = 0, i = 0; offset < data; offset += header.gso_size, i++) {
        size_t n = std::min<size_t>(header.gso_size, data - offset);
        packet p(joined.begin(), joined.begin() + header.hdr_len);
        p.insert(p.end(), joined.begin() + static_cast<long>(header.hdr_len + offset),
                 joined.begin() + static_cast<long>(header.hdr_len + offset + n));
        uint8_t* tcp = p.data() + header.csum_start;
        // The unsigned 32-bit addition wraps past the top of the range just as TCP sequence
        // numbers do.
        put_be32(tcp + 4, sequence + static_cast<uint32_t>(offset));
        bool last = offset + n == data;
        tcp[13] = last ? flags : static_cast<uint8_t>(flags & ~PSH);
        if (!tcp_is_ipv6(p))
            put_be16(p.data() + 4, static_cast<uint16_t>(get_be16(joined.data() + 4) + i));
        // Must come last, as the checksums cover the fields changed above.
        tcp_finish(p);
        out.push_back(p);
    }
    return out;
}

// The same, by the service's own cutter.
std::vector<packet> cut_by_service(const packet& joined, const tun_packet_header& header)
{
    // A refused plan gives an empty result, which cannot equal the expected packets, so a refusal
    // fails the comparison.
    tun_cut plan;
    if (!tun_cut_plan(header, joined.data(), joined.size(), plan))
        return {};
    std::vector<packet> out;
    for (size_t i = 0; i < plan.count; i++) {
        // The buffer gets its exact length from the plan before tun_cut_segment writes into it.
        packet p(tun_cut_segment_length(plan, i));
        tun_cut_segment(plan, i, p.data());
        out.push_back(p);
    }
    return out;
}

// One row of the TCP table: a stream described by its payload sizes, an alteration, and the length
// of the run expected from its first packet.
struct join_case {
    const char* what;
    bool ipv6;
    std::vector<size_t> payloads;
    std::function<void(std::vector<packet>&)> change; // checksums are made right afterwards
    // An index into the segments, or -1 for none. The damage comes after the checksums are made,
    // so that segment's checksum no longer matches.
    int corrupt = -1;                                 // this segment's data then changes
    // The expected run.count, where 1 means that the first packet goes out alone.
    size_t joined;
};

// Replaces the whole flags byte, so callers that want ACK kept must pass it again.
void set_flags(packet& p, uint8_t flags)
{
    p[tcp_ip_header_length(p) + 13] = flags;
}

TEST(TunCoalesce, JoinsOnlyConsecutiveDataSegmentsOfOneStream)
{
    const std::vector<size_t> four = {1400, 1400, 1400, 1400};
    // A field altered in segment i normally ends the run before it, so a change in s[3] gives 3.
    // PSH differs: the segment carrying it still joins and is the last, so PSH on s[2] also gives
    // 3. The size rows stop at 46 because 46 * 1400 is 64400, while 47 * 1400 is 65800, more than
    // a 16-bit length can hold.
    const std::vector<join_case> cases = {
        {"four full IPv4 segments", false, four, nullptr, -1, 4},
        {"IPv6, shorter last", true, {1380, 1380, 1380, 200}, nullptr, -1, 4},
        {"a shorter segment ends the run", false, {1400, 600, 1400, 1400}, nullptr, -1, 2},
        {"a longer segment does not join", false, {1000, 1400}, nullptr, -1, 1},
        {"PSH ends the run and stays", false, four, [](auto& s) { set_flags(s[2], ACK | PSH); }, -1, 3},
        {"PSH on the first: alone", false, four, [](auto& s) { set_flags(s[0], ACK | PSH); }, -1, 1},
        {"FIN does not join", false, four, [](auto& s) { set_flags(s[1], ACK | 0x01); }, -1, 1},
        {"CWR does not join", false, four, [](auto& s) { set_flags(s[1], ACK | 0x80); }, -1, 1},
        {"SYN is never joined", false, four, [](auto& s) { set_flags(s[0], 0x02); }, -1, 1},
        {"sequence gap", false, four, [](auto& s) { s[2][20 + 7] ^= 1; }, -1, 2},
        {"other source port", true, four, [](auto& s) { s[1][41] ^= 1; }, -1, 1},
        {"other acknowledgement", false, four, [](auto& s) { s[3][20 + 11] ^= 1; }, -1, 3},
        {"other window", false, four, [](auto& s) { s[1][20 + 15] ^= 1; }, -1, 1},
        {"other timestamp", true, four, [](auto& s) { s[2][40 + 27] ^= 1; }, -1, 2},
        {"IPv4 identifier not counting up", false, four, [](auto& s) { s[1][5] ^= 2; }, -1, 1},
        {"other TOS (ECN mark)", false, four, [](auto& s) { s[1][1] = 3; }, -1, 1},
        {"other TTL", false, four, [](auto& s) { s[1][8] = 63; }, -1, 1},
        {"other flow label", true, four, [](auto& s) { s[3][3] = 9; }, -1, 3},
        {"other destination", true, four, [](auto& s) { s[1][39] ^= 1; }, -1, 1},
        {"IPv4 fragment", false, four, [](auto& s) { s[1][6] = 0x20; }, -1, 1},
        {"IPv4 options",
         false,
         {1400},
         [](auto& s) {
             s.push_back(s[0]);
             // Version 4 with a header of 6 words, 24 bytes; 0x45 would be the plain 20-byte
             // header.
             s[1][0] = 0x46;
         },
         -1,
         1},
        {"not TCP", false, four, [](auto& s) { s[1][9] = 17; }, -1, 1},
        {"bad checksum on the second", false, four, nullptr, 1, 1},
        {"bad checksum on the first", true, four, nullptr, 0, 1},
        {"a lone segment", false, {1400}, nullptr, -1, 1},
        {"no data: a pure acknowledgement", false, {0, 0}, nullptr, -1, 1},
        {"IPv4 stops below 64 KiB", false, std::vector<size_t>(60, 1400), nullptr, -1, 46},
        {"IPv6 stops below 64 KiB", true, std::vector<size_t>(60, 1400), nullptr, -1, 46},
    };
    for (const join_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<packet> segments = tcp_stream(c.ipv6, c.payloads);
        if (c.change) {
            // Checksums are remade after the change, so a run ends because of the altered field
            // and not because of a stale checksum.
            c.change(segments);
            for (packet& p : segments)
                tcp_finish(p);
        }
        if (c.corrupt >= 0)
            segments[static_cast<size_t>(c.corrupt)].back() ^= 0x40;
        // Saved before tun_coalesce, because the headers of the joined packet are later read from
        // segments[0], which the call adjusts in place.
        const std::vector<packet> original = segments;
        std::vector<tun_segment> view;
        // The view points into the packets, so the segments must not be resized while it is in
        // use.
        for (packet& p : segments)
            view.push_back({p.data(), p.size()});

        tun_run run = tun_coalesce(view.data(), view.size());

        // An assertion that stops the test, since the code below uses run.count to index the
        // segments.
        ASSERT_EQ(run.count, c.joined);
        if (run.count == 1) {
            EXPECT_EQ(segments[0], original[0]) << "a lone packet goes out untouched";
            EXPECT_EQ(run.header.gso_type, TUN_GSO_NONE);
            continue;
        }
        EXPECT_EQ(run.header.gso_type, c.ipv6 ? TUN_GSO_TCPV6 : TUN_GSO_TCPV4);
        EXPECT_EQ(run.header.flags, TUN_HEADER_NEEDS_CSUM);
        EXPECT_EQ(run.header.hdr_len, run.payload_offset);
        // The first segment supplies the headers and its own data; the others add only what
        // follows their headers.
        packet joined = segments[0];
        for (size_t i = 1; i < run.count; i++)
            joined.insert(joined.end(), segments[i].begin() + static_cast<long>(run.payload_offset),
                          segments[i].end());
        std::vector<packet> expected(original.begin(), original.begin() + static_cast<long>(run.count));
        EXPECT_EQ(cut(joined, run.header), expected);
        // The service's cutter must agree with the kernel model above, so a mistake shared by
        // joining and cutting cannot hide.
        EXPECT_EQ(cut_by_service(joined, run.header), expected);

        // Delivered without cutting, the kernel completes the checksum from the field.
        tun_packet_header whole = run.header;
        // tun_complete_checksum refuses a packet still marked for segmentation, so the mark is
        // removed from a copy of the header.
        whole.gso_type = TUN_GSO_NONE;
        // Writes the checksum into joined, which is why both cuts are compared first.
        ASSERT_TRUE(tun_complete_checksum(whole, joined.data(), joined.size()));
        EXPECT_TRUE(tcp_checksums_right(joined));
    }
}

// What the kernel does with a joined UDP packet, locally or on the way out: every
// gso_size bytes of data under a copy of the headers, IPv4 identifiers counted on,
// lengths and checksums computed.
std::vector<packet> cut_udp(const packet& joined, const tun_packet_header& header)
{
    std::vector<packet> out;
    // hdr_len covers the IP and UDP headers, so this is the data of all datagrams together.
    size_t data = joined.size() - header.hdr_len;
    for (size_t offset = 0, i = 0; offset < data; offset += header.gso_size, i++) {
        size_t n = std::min<size_t>(header.gso_size, data - offset);
        packet p(joined.begin(), joined.begin() + header.hdr_len);
        p.insert(p.end(), joined.begin() + static_cast<long>(header.hdr_len + offset),
                 joined.begin() + static_cast<long>(header.hdr_len + offset + n));
        // Identifiers count up by one per datagram and wrap at 16 bits; IPv6 has no such field in
        // its fixed header.
        if (!tcp_is_ipv6(p))
            put_be16(p.data() + 4, static_cast<uint16_t>(get_be16(joined.data() + 4) + i));
        // Comes after the identifier is set, because the IPv4 header checksum covers it; the
        // copied length fields still describe the whole packet until this call.
        udp_finish(p);
        out.push_back(p);
    }
    return out;
}

// Like join_case, but with two hooks: change alters fields that should be covered by correct
// checksums, while spoil runs last and can leave a wrong checksum or length behind.
struct udp_join_case {
    const char* what;
    bool ipv6;
    std::vector<size_t> payloads;
    std::function<void(std::vector<packet>&)> change; // lengths and checksums made right afterwards
    std::function<void(std::vector<packet>&)> spoil;  // after that
    size_t joined;
};

// For IPv4 packets without options only: the checksum is at byte 6 of the UDP header, after 20
// bytes of IP header. Zero there means that the sender computed none.
void udp_checksum_zero(packet& p)
{
    put_be16(p.data() + 20 + 6, 0);
}

TEST(TunCoalesce, JoinsOnlyConsecutiveDatagramsOfOneUdpFlow)
{
    const std::vector<size_t> four = {64, 64, 64, 64};
    std::vector<size_t> udp_then_tcp = {64, 64};
    // The last two rows show how the IP versions count length. 44 datagrams of 1489 bytes are
    // 65516 bytes of data. IPv4 counts its own header too, and 65516 + 28 passes 65535, so it
    // stops at 43. The IPv6 length leaves out the 40-byte header, and 65516 + 8 still fits, so 44
    // join.
    const std::vector<udp_join_case> cases = {
        {"four IPv4 datagrams", false, four, nullptr, nullptr, 4},
        {"four IPv6 datagrams", true, four, nullptr, nullptr, 4},
        {"IPv6, shorter last", true, {1200, 1200, 1200, 100}, nullptr, nullptr, 4},
        {"a shorter datagram ends the run", false, {64, 32, 64}, nullptr, nullptr, 2},
        {"a longer datagram does not join", false, {64, 64, 100, 64}, nullptr, nullptr, 2},
        {"an empty datagram does not join", true, {64, 64, 0}, nullptr, nullptr, 2},
        {"an empty first: alone", false, {0, 0}, nullptr, nullptr, 1},
        {"other destination port", false, four, [](auto& s) { s[1][23] ^= 1; }, nullptr, 1},
        {"other source port", true, four, [](auto& s) { s[2][41] ^= 1; }, nullptr, 2},
        {"other source address", true, four, [](auto& s) { s[1][23] ^= 1; }, nullptr, 1},
        {"other destination address", false, four, [](auto& s) { s[3][19] ^= 1; }, nullptr, 3},
        {"wrong checksum in the middle", false, four, nullptr, [](auto& s) { s[2].back() ^= 0x40; }, 2},
        {"wrong checksum on the first", true, four, nullptr, [](auto& s) { s[0].back() ^= 0x40; }, 1},
        {"no checksum (zero) on the second", false, four, nullptr, [](auto& s) { udp_checksum_zero(s[1]); },
         1},
        {"no checksum on the first", false, four, nullptr, [](auto& s) { udp_checksum_zero(s[0]); }, 1},
        {"zero IPv6 checksum", true, four, nullptr, [](auto& s) { put_be16(s[1].data() + 46, 0); }, 1},
        {"wrong length field", false, four, nullptr, [](auto& s) { s[1][25] ^= 1; }, 1},
        {"IPv4 identifier gap", false, four, [](auto& s) { s[2][5] ^= 2; }, nullptr, 2},
        {"IPv4 identifier repeated", false, four, [](auto& s) { s[1][5] = s[0][5]; }, nullptr, 1},
        {"other TOS", false, four, [](auto& s) { s[1][1] = 0x29; }, nullptr, 1},
        {"other TTL", false, four, [](auto& s) { s[1][8] = 60; }, nullptr, 1},
        {"DF cleared", false, four, [](auto& s) { s[1][6] = 0; }, nullptr, 1},
        {"other traffic class", true, four, [](auto& s) { s[1][1] ^= 0x10; }, nullptr, 1},
        {"other flow label", true, four, [](auto& s) { s[2][3] ^= 1; }, nullptr, 2},
        {"other hop limit", true, four, [](auto& s) { s[1][7] = 60; }, nullptr, 1},
        {"IPv4 fragment", false, four, [](auto& s) { s[1][6] = 0x20; }, nullptr, 1},
        {"IPv4 fragment offset", false, four, [](auto& s) { s[0][7] = 0x10; }, nullptr, 1},
        {"IPv4 options", false, four,
         [](auto& s) {
             // Inserted between the IP and UDP headers, which moves the UDP header from byte 20 to
             // 24; the first byte then has to announce 6 words.
             s[1].insert(s[1].begin() + 20, 4, 0x01); // four no-operation options
             s[1][0] = 0x46;
         },
         nullptr, 1},
        {"IPv6 extension header", true, four, [](auto& s) { s[1][6] = 60; }, nullptr, 1},
        {"wrong IPv4 header checksum", false, four, nullptr, [](auto& s) { s[1][10] ^= 1; }, 1},
        {"a TCP segment ends the run", false, udp_then_tcp,
         [](auto& s) { s.push_back(tcp_data_segment(false, 1, 0, 64)); }, nullptr, 2},
        {"a lone datagram", false, {64}, nullptr, nullptr, 1},
        {"at most the datagrams the kernel cuts", false, std::vector<size_t>(100, 64), nullptr, nullptr,
         TUN_UDP_SEGMENTS_MAX},
        {"IPv4 stops below 64 KiB", false, std::vector<size_t>(50, 1489), nullptr, nullptr, 43},
        {"IPv6 stops below 64 KiB", true, std::vector<size_t>(50, 1489), nullptr, nullptr, 44},
    };
    for (const udp_join_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<packet> datagrams = udp_flow(c.ipv6, c.payloads);
        if (c.change) {
            c.change(datagrams);
            // Only packets whose protocol field still says UDP (17) are finished. The appended TCP
            // segment and the packet given another next header keep their bytes, since udp_finish
            // would write UDP fields into them.
            for (packet& p : datagrams)
                if (tcp_ip_header_length(p) < p.size() && p[tcp_is_ipv6(p) ? 6 : 9] == 17)
                    udp_finish(p);
        }
        // Runs after the lengths and checksums are made; earlier, udp_finish would repair the
        // damage.
        if (c.spoil)
            c.spoil(datagrams);
        const std::vector<packet> original = datagrams;
        std::vector<tun_segment> view;
        for (packet& p : datagrams)
            view.push_back({p.data(), p.size()});

        // Without the third argument even a joinable flow gives a run of one. The same view is
        // used again below, so this call must not alter the packets either.
        EXPECT_EQ(tun_coalesce(view.data(), view.size()).count, 1u) << "UDP only when asked";
        tun_run run = tun_coalesce(view.data(), view.size(), true);

        // Unlike a TCP run, a UDP run returns its new headers in run.headers and leaves the first
        // datagram alone.
        EXPECT_EQ(datagrams, original) << "the datagrams stay as they were";
        ASSERT_EQ(run.count, c.joined);
        if (run.count == 1) {
            EXPECT_EQ(run.header.gso_type, TUN_GSO_NONE);
            // No replacement headers for a single datagram: it is sent with its own.
            EXPECT_EQ(run.headers_length, 0u);
            continue;
        }
        size_t ip = c.ipv6 ? 40 : 20;
        EXPECT_EQ(run.header.gso_type, TUN_GSO_UDP_L4);
        EXPECT_EQ(run.header.flags, TUN_HEADER_NEEDS_CSUM);
        EXPECT_EQ(run.header.hdr_len, ip + 8);
        EXPECT_EQ(run.header.csum_start, ip);
        EXPECT_EQ(run.header.csum_offset, 6);
        // The first datagram sets the size; only the last of a run may be shorter.
        EXPECT_EQ(run.header.gso_size, c.payloads[0]);
        ASSERT_EQ(run.headers_length, ip + 8);
        ASSERT_EQ(run.payload_offset, ip + 8);
        // Begins with the headers made for the run, so the loop below takes only the data of each
        // datagram, the first included.
        packet joined(run.headers, run.headers + run.headers_length);
        for (size_t i = 0; i < run.count; i++)
            joined.insert(joined.end(), datagrams[i].begin() + static_cast<long>(run.payload_offset),
                          datagrams[i].end());
        // Covers the 8-byte UDP header and all the data: four datagrams of 64 bytes give 264.
        EXPECT_EQ(get_be16(joined.data() + ip + 4), joined.size() - ip) << "UDP length of the whole";
        std::vector<packet> expected(original.begin(), original.begin() + static_cast<long>(run.count));
        EXPECT_EQ(cut_udp(joined, run.header), expected);
        // Equality alone would not show that the saved datagrams had correct checksums to begin
        // with.
        for (const packet& p : expected)
            EXPECT_TRUE(udp_checksums_right(p));

        // Delivered without cutting, the kernel completes the checksum from the field.
        tun_packet_header whole = run.header;
        whole.gso_type = TUN_GSO_NONE;
        // Alters joined, so it has to follow the length check and the cut above.
        ASSERT_TRUE(tun_complete_checksum(whole, joined.data(), joined.size()));
        EXPECT_TRUE(udp_checksums_right(joined));
    }
}

// A run of TCP segments stops at a UDP datagram, and the datagrams after it join.
TEST(TunCoalesce, TcpAndUdpNeverShareARun)
{
    // Two TCP segments followed by two datagrams, each pair joinable by itself.
    std::vector<packet> packets = tcp_stream(false, {1400, 1400});
    for (const packet& p : udp_flow(false, {64, 64}))
        packets.push_back(p);
    std::vector<tun_segment> view;
    for (packet& p : packets)
        view.push_back({p.data(), p.size()});
    tun_run tcp = tun_coalesce(view.data(), view.size(), true);
    EXPECT_EQ(tcp.count, 2u);
    EXPECT_EQ(tcp.header.gso_type, TUN_GSO_TCPV4);
    // Starts where the first run ended, as a sender working through a batch would, with the two
    // datagrams left.
    tun_run udp = tun_coalesce(view.data() + 2, 2, true);
    EXPECT_EQ(udp.count, 2u);
    EXPECT_EQ(udp.header.gso_type, TUN_GSO_UDP_L4);
}

// What the kernel hands over whole: CWR stays with the first segment, FIN and PSH with the
// last; a header that does not match the packet is refused.
TEST(TunCut, FlagsAndRefusals)
{
    std::vector<packet> segments = tcp_stream(true, {1000, 1000, 1000});
    std::vector<tun_segment> view;
    for (packet& p : segments)
        view.push_back({p.data(), p.size()});
    tun_run run = tun_coalesce(view.data(), view.size());
    ASSERT_EQ(run.count, 3u);
    // Taken after tun_coalesce, so the first segment already carries the headers of the joined
    // packet.
    packet joined = segments[0];
    for (size_t i = 1; i < 3; i++)
        joined.insert(joined.end(), segments[i].begin() + static_cast<long>(run.payload_offset),
                      segments[i].end());
    packet flagged = joined;
    // Byte 13 of the TCP header, after the 40 bytes of IPv6. The three flags are added to the ACK
    // already there, so the cutter has to distribute them.
    flagged[40 + 13] |= 0x80 | PSH | 0x01; // CWR, PSH, FIN
    tun_packet_header checksum_done = run.header;
    checksum_done.flags = 0;
    checksum_done.csum_start = 0;
    EXPECT_EQ(cut_by_service(joined, checksum_done), cut_by_service(joined, run.header))
        << "no checksum start: the TCP header follows the IP header";
    // This local name hides the function cut for the rest of the test.
    std::vector<packet> cut = cut_by_service(flagged, run.header);
    ASSERT_EQ(cut.size(), 3u);
    // CWR appears on the first piece only, the middle one has plain ACK, and PSH and FIN wait for
    // the last, so the end of the stream is not announced before its data.
    EXPECT_EQ(cut[0][40 + 13], 0x80 | ACK);
    EXPECT_EQ(cut[1][40 + 13], ACK);
    EXPECT_EQ(cut[2][40 + 13], ACK | PSH | 0x01);
    for (const packet& p : cut)
        EXPECT_TRUE(tcp_checksums_right(p));

    struct row {
        const char* what;
        tun_packet_header header;
        packet data;
    };
    tun_packet_header as_ipv4 = run.header;
    as_ipv4.gso_type = TUN_GSO_TCPV4;
    tun_packet_header udp = run.header;
    udp.gso_type = 5;
    tun_packet_header no_size = run.header;
    no_size.gso_size = 0;
    tun_packet_header inside_ip = run.header;
    // Byte 20 is still within the 40-byte IPv6 header, so no TCP header can start there.
    inside_ip.csum_start = 20;
    // Each row changes one thing in a header and packet that can otherwise be cut. The last keeps
    // 72 bytes, 40 of IPv6 and 32 of TCP with its options, which leaves no data to cut.
    const row rows[] = {
        {"IPv6 packet, IPv4 header", as_ipv4, joined},
        {"UDP segmentation", udp, joined},
        {"no segment size", no_size, joined},
        {"TCP header start inside the IP header", inside_ip, joined},
        {"headers only", run.header, packet(joined.begin(), joined.begin() + 72)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        tun_cut plan;
        EXPECT_FALSE(tun_cut_plan(r.header, r.data.data(), r.data.size(), plan));
    }
}

TEST(TunCoalesce, ChecksumLeftToTheDevice)
{
    packet whole = tcp_data_segment(false, 1, 1, 333);
    packet partial = whole;
    // Prepares the field as a sender leaves it for the device: the folded sum of the pudo-header
    // alone, not complemented, at byte 16 of the TCP header. The TCP length is the packet without
    // its 20 bytes of IPv4 header.
    put_be16(partial.data() + 20 + 16, inet_fold(tcp_pseudo_sum(partial, partial.size() - 20)));
    // The last two values place the checksum: the sum starts at byte 20 and its result goes 16
    // bytes further, at byte 36.
    tun_packet_header needs{TUN_HEADER_NEEDS_CSUM, TUN_GSO_NONE, 0, 0, 20, 16};

    struct row {
        const char* what;
        tun_packet_header header;
        bool usable;
        bool completed;
    };
    tun_packet_header past_end = needs;
    // The field would start at 20 + size - 21, the last byte of the packet, so its second byte
    // would lie outside.
    past_end.csum_offset = static_cast<uint16_t>(partial.size() - 21);
    tun_packet_header segmentation = needs;
    segmentation.gso_type = TUN_GSO_TCPV4;
    const row rows[] = {
        {"nothing to do", {}, true, false},
        {"checksum completed", needs, true, true},
        {"field past the end", past_end, false, false},
        {"still to be segmented", segmentation, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh copy for each row, because completing the checksum writes into the packet.
        packet p = partial;
        EXPECT_EQ(tun_complete_checksum(r.header, p.data(), p.size()), r.usable);
        // Only a completed packet equals the finished original; in the other rows the field must
        // still differ from it.
        EXPECT_EQ(p == whole, r.completed);
    }
}

TEST(InetChecksum, MatchesWordByWordSumForEveryLengthAndAlignment)
{
    // A spread of values, and all ones, which carries out of every addition.
    packet spread(300);
    // The cast keeps the low 8 bits, so the bytes run 11, 48, 85 and so on, wrapping past 255.
    for (size_t i = 0; i < spread.size(); i++)
        spread[i] = static_cast<uint8_t>(i * 37 + 11);
    const packet fixtures[] = {spread, packet(300, 0xff)};
    for (const packet& data : fixtures) {
        // Eight start offsets and all lengths that fit, zero included, reach the unaligned
        // beginnings and odd tails of a sum that works on wide words.
        for (size_t start = 0; start < 8; start++) {
            for (size_t length = 0; length + start <= data.size(); length++) {
                // 32 bits are enough: at most 150 words of 0xffff add up to 9830250.
                uint32_t reference = 0;
                // Adds big-endian 16-bit words; an odd last byte becomes the high half of a word
                // padded with zero.
                for (size_t i = 0; i < length; i += 2)
                    reference += static_cast<uint32_t>(data[start + i] << 8 |
                                                       (i + 1 < length ? data[start + i + 1] : 0));
                // The 5 is a starting sum passed to inet_sum, so the reference adds it as well.
                // Both sides are folded because the unfolded sums may differ in form and still
                // mean the same checksum.
                ASSERT_EQ(inet_fold(inet_sum(data.data() + start, length, 5)), inet_fold(reference + 5))
                    << "fill " << int{data[1]} << " start " << start << " length " << length;
            }
        }
    }
}

TEST(InetChecksum, LongRunsOfAllOnesDoNotOverflowTheWideSums)
{
    // All ones is the largest word; the lengths go past the largest IP packet and cross
    // the points where the wide sums are folded (every 2 MiB).
    constexpr size_t MIB = 1 << 20;
    // Odd and even lengths on both sides of a folding point, one a little past it, and one that
    // crosses several.
    const size_t lengths[] = {65535, 2 * MIB - 1, 2 * MIB, 2 * MIB + 1, 2 * MIB + 72, 6 * MIB + 7};
    for (size_t length : lengths) {
        packet ones(length, 0xff);
        // 64 bits are needed here: about three million words of 0xffff go far beyond 32 bits.
        uint64_t reference = 0;
        for (size_t i = 0; i < length; i += 2)
            reference += i + 1 < length ? 0xffffu : 0xff00u;
        // Adds the carries back in until 16 bits remain, for example 0x1fffe to 0xffff. Done by
        // hand so that this reference does not depend on inet_fold.
        while (reference >> 16)
            reference = (reference & 0xffff) + (reference >> 16);
        EXPECT_EQ(inet_fold(inet_sum(ones.data(), length)), reference) << "length " << length;
    }
}

} // namespace
