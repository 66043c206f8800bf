#include "tun/tun_offload.h"

#include "common/byte_cursor.h"
#include "common/inet_checksum.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t TCP_FLAG_FIN = 0x01;
constexpr uint8_t TCP_FLAG_PSH = 0x08;
constexpr uint8_t TCP_FLAG_CWR = 0x80;
constexpr uint8_t TCP_FLAG_ACK = 0x10;
constexpr uint8_t PROTOCOL_TCP = 6;
constexpr uint8_t PROTOCOL_UDP = 17;
constexpr size_t IPV4_HEADER = 20;
constexpr size_t IPV6_HEADER = 40;
constexpr size_t TCP_HEADER_MIN = 20;
constexpr size_t UDP_HEADER = 8;
static_assert(IPV6_HEADER + UDP_HEADER == TUN_UDP_HEADERS_MAX);
constexpr size_t LENGTH_FIELD_MAX = 65535;

// A TCP segment as far as joining is concerned.
struct tcp_segment {
    const uint8_t* data = nullptr;
    bool ipv6 = false;
    size_t ip_length = 0;
    size_t tcp_length = 0;
    size_t payload = 0;
    uint32_t sequence = 0;
    uint8_t flags = 0;
};

// A UDP datagram as far as joining is concerned.
struct udp_datagram {
    const uint8_t* data = nullptr;
    bool ipv6 = false;
    size_t ip_length = 0;
    size_t payload = 0;
};

// The pseudo header's sum for `bytes` bytes of TCP (or UDP) header and data.
uint32_t pseudo_header_sum(const uint8_t* packet, bool ipv6, size_t bytes, uint8_t protocol = PROTOCOL_TCP)
{
    uint32_t sum = ipv6 ? inet_sum(packet + 8, 32) : inet_sum(packet + 12, 8);
    return sum + protocol + static_cast<uint32_t>(bytes >> 16) + static_cast<uint32_t>(bytes & 0xffff);
}

// An IP header the kernel cuts as it is, followed right away by `protocol`.
bool parse_ip(const uint8_t* p, size_t length, uint8_t protocol, bool& ipv6, size_t& ip_length)
{
    if (length < IPV4_HEADER)
        return false;
    switch (p[0] >> 4) {
    case 4:
        // No options, not a fragment, the length field exact, the header checksum right.
        ip_length = IPV4_HEADER;
        return p[0] == 0x45 && get_be16(p + 2) == length && (get_be16(p + 6) & 0x3fff) == 0 &&
               p[9] == protocol && inet_checksum(inet_sum(p, IPV4_HEADER)) == 0;
    case 6:
        // No extension headers.
        ipv6 = true;
        ip_length = IPV6_HEADER;
        return length >= IPV6_HEADER && get_be16(p + 4) + IPV6_HEADER == length && p[6] == protocol;
    default: return false;
    }
}

bool parse_ip(const uint8_t* p, size_t length, tcp_segment& s)
{
    return parse_ip(p, length, PROTOCOL_TCP, s.ipv6, s.ip_length);
}

// A plain data segment (ACK, perhaps PSH, some payload) with a correct checksum.
bool parse_data_segment(const uint8_t* p, size_t length, tcp_segment& s)
{
    s.data = p;
    if (!parse_ip(p, length, s) || length < s.ip_length + TCP_HEADER_MIN)
        return false;
    const uint8_t* tcp = p + s.ip_length;
    s.tcp_length = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (s.tcp_length < TCP_HEADER_MIN || s.ip_length + s.tcp_length >= length)
        return false;
    s.payload = length - s.ip_length - s.tcp_length;
    s.sequence = get_be32(tcp + 4);
    s.flags = tcp[13];
    if ((s.flags & ~TCP_FLAG_PSH) != TCP_FLAG_ACK)
        return false;
    size_t tcp_bytes = length - s.ip_length;
    return inet_checksum(inet_sum(tcp, tcp_bytes, pseudo_header_sum(p, s.ipv6, tcp_bytes))) == 0;
}

bool same_bytes(const uint8_t* a, const uint8_t* b, size_t from, size_t to)
{
    return std::memcmp(a + from, b + from, to - from) == 0;
}

// The IP headers differ in length, identifier and checksum at most.
bool same_ip_fields(const uint8_t* a, const uint8_t* b, bool ipv6)
{
    return ipv6 ? same_bytes(a, b, 0, 4) && same_bytes(a, b, 6, IPV6_HEADER)
                : a[1] == b[1] && same_bytes(a, b, 6, 10) && same_bytes(a, b, 12, IPV4_HEADER);
}

// Everything but lengths, identifiers, checksums, sequence numbers and PSH is the same.
bool same_stream(const tcp_segment& first, const tcp_segment& next)
{
    const uint8_t* a = first.data;
    const uint8_t* b = next.data;
    if (next.ipv6 != first.ipv6 || next.tcp_length != first.tcp_length)
        return false;
    bool ip_same = same_ip_fields(a, b, first.ipv6);
    const uint8_t* ta = a + first.ip_length;
    const uint8_t* tb = b + next.ip_length;
    // Ports; acknowledgement and header length; window; urgent pointer and options.
    return ip_same && same_bytes(ta, tb, 0, 4) && same_bytes(ta, tb, 8, 13) && same_bytes(ta, tb, 14, 16) &&
           same_bytes(ta, tb, 18, first.tcp_length);
}

// The IP header at `p` says `bytes` follow it (for IPv4 with its checksum made right).
void set_ip_payload_length(uint8_t* p, bool ipv6, size_t bytes)
{
    if (ipv6) {
        put_be16(p + 4, static_cast<uint16_t>(bytes));
        return;
    }
    put_be16(p + 2, static_cast<uint16_t>(IPV4_HEADER + bytes));
    put_be16(p + 10, 0);
    put_be16(p + 10, inet_checksum(inet_sum(p, IPV4_HEADER)));
}

// `first`'s headers now describe `first` followed by `payload` more bytes of data.
tun_packet_header rewrite_first(uint8_t* p, const tcp_segment& first, size_t payload, bool push)
{
    size_t tcp_bytes = first.tcp_length + first.payload + payload;
    set_ip_payload_length(p, first.ipv6, tcp_bytes);
    uint8_t* tcp = p + first.ip_length;
    if (push)
        tcp[13] |= TCP_FLAG_PSH;
    // The kernel completes the checksum of every segment it cuts from the run, starting
    // from the pseudo header's sum.
    put_be16(tcp + 16, inet_fold(pseudo_header_sum(p, first.ipv6, tcp_bytes)));

    tun_packet_header header;
    header.flags = TUN_HEADER_NEEDS_CSUM;
    header.gso_type = first.ipv6 ? TUN_GSO_TCPV6 : TUN_GSO_TCPV4;
    header.hdr_len = static_cast<uint16_t>(first.ip_length + first.tcp_length);
    header.gso_size = static_cast<uint16_t>(first.payload);
    header.csum_start = static_cast<uint16_t>(first.ip_length);
    header.csum_offset = 16;
    return header;
}

// A datagram with some payload, the length field exact and a checksum that is there (not
// zero) and right.
bool parse_datagram(const uint8_t* p, size_t length, udp_datagram& d)
{
    d.data = p;
    if (!parse_ip(p, length, PROTOCOL_UDP, d.ipv6, d.ip_length) || length <= d.ip_length + UDP_HEADER)
        return false;
    const uint8_t* udp = p + d.ip_length;
    size_t udp_bytes = length - d.ip_length;
    d.payload = udp_bytes - UDP_HEADER;
    return get_be16(udp + 4) == udp_bytes && get_be16(udp + 6) != 0 &&
           inet_checksum(inet_sum(udp, udp_bytes, pseudo_header_sum(p, d.ipv6, udp_bytes, PROTOCOL_UDP))) ==
               0;
}

// Everything but lengths, identifiers and checksums is the same.
bool same_flow(const udp_datagram& first, const udp_datagram& next)
{
    const uint8_t* a = first.data;
    const uint8_t* b = next.data;
    return next.ipv6 == first.ipv6 && same_ip_fields(a, b, first.ipv6) &&
           same_bytes(a + first.ip_length, b + next.ip_length, 0, 4);
}

// The headers of `first` describing `first` followed by `payload` more bytes of data, in
// `run`. The kernel cuts it into datagrams of `first`'s payload, numbers the IPv4
// identifiers on and computes every checksum, starting from the pseudo header's sum.
void describe_udp_run(tun_run& run, const udp_datagram& first, size_t payload)
{
    uint8_t* p = run.headers;
    run.headers_length = first.ip_length + UDP_HEADER;
    std::memcpy(p, first.data, run.headers_length);
    size_t udp_bytes = UDP_HEADER + first.payload + payload;
    set_ip_payload_length(p, first.ipv6, udp_bytes);
    uint8_t* udp = p + first.ip_length;
    put_be16(udp + 4, static_cast<uint16_t>(udp_bytes));
    put_be16(udp + 6, inet_fold(pseudo_header_sum(p, first.ipv6, udp_bytes, PROTOCOL_UDP)));

    run.payload_offset = run.headers_length;
    run.header.flags = TUN_HEADER_NEEDS_CSUM;
    run.header.gso_type = TUN_GSO_UDP_L4;
    run.header.hdr_len = static_cast<uint16_t>(run.headers_length);
    run.header.gso_size = static_cast<uint16_t>(first.payload);
    run.header.csum_start = static_cast<uint16_t>(first.ip_length);
    run.header.csum_offset = 6;
}

tun_run coalesce_udp(const tun_segment* segments, size_t count)
{
    tun_run run;
    udp_datagram first;
    if (!parse_datagram(segments[0].data, segments[0].length, first))
        return run;
    size_t limit = LENGTH_FIELD_MAX - (first.ipv6 ? 0 : IPV4_HEADER) - UDP_HEADER;
    size_t payload = first.payload;
    uint16_t next_id = static_cast<uint16_t>(get_be16(first.data + 4) + 1);
    for (size_t i = 1; i < count && run.count < TUN_UDP_SEGMENTS_MAX; i++) {
        udp_datagram next;
        if (!parse_datagram(segments[i].data, segments[i].length, next) || !same_flow(first, next) ||
            next.payload > first.payload || payload + next.payload > limit ||
            (!first.ipv6 && get_be16(next.data + 4) != next_id))
            break;
        run.count++;
        payload += next.payload;
        next_id++;
        if (next.payload < first.payload)
            break;
    }
    if (run.count > 1)
        describe_udp_run(run, first, payload - first.payload);
    return run;
}

} // namespace

tun_run tun_coalesce(const tun_segment* segments, size_t count, bool join_udp)
{
    if (count >= 2 && join_udp) {
        tun_run run = coalesce_udp(segments, count);
        if (run.count > 1)
            return run;
    }
    tun_run run;
    tcp_segment first;
    if (count < 2 || !parse_data_segment(segments[0].data, segments[0].length, first) ||
        (first.flags & TCP_FLAG_PSH))
        return run;
    run.payload_offset = first.ip_length + first.tcp_length;
    size_t limit = LENGTH_FIELD_MAX - (first.ipv6 ? 0 : IPV4_HEADER) - first.tcp_length;
    size_t payload = first.payload;
    uint32_t next_sequence = first.sequence + static_cast<uint32_t>(first.payload);
    uint16_t next_id = static_cast<uint16_t>(get_be16(first.data + 4) + 1);
    bool push = false;
    for (size_t i = 1; i < count; i++) {
        tcp_segment next;
        if (!parse_data_segment(segments[i].data, segments[i].length, next) || !same_stream(first, next) ||
            next.sequence != next_sequence || next.payload > first.payload ||
            payload + next.payload > limit || (!first.ipv6 && get_be16(next.data + 4) != next_id))
            break;
        run.count++;
        payload += next.payload;
        next_sequence += static_cast<uint32_t>(next.payload);
        next_id++;
        push = next.flags & TCP_FLAG_PSH;
        if (push || next.payload < first.payload)
            break;
    }
    if (run.count > 1)
        run.header = rewrite_first(segments[0].data, first, payload - first.payload, push);
    return run;
}

bool tun_complete_checksum(const tun_packet_header& header, uint8_t* packet, size_t length)
{
    if (header.gso_type != TUN_GSO_NONE)
        return false;
    if (!(header.flags & TUN_HEADER_NEEDS_CSUM))
        return true;
    size_t start = header.csum_start;
    size_t field = start + header.csum_offset;
    if (start >= length || field + 2 > length)
        return false;
    // The field holds the pseudo header's sum, which the sum from `start` on includes. A
    // result of zero goes out as its other form, all ones: zero means "no checksum" to UDP.
    uint16_t checksum = inet_checksum(inet_sum(packet + start, length - start));
    put_be16(packet + field, checksum == 0 ? 0xffff : checksum);
    return true;
}

bool tun_cut_plan(const tun_packet_header& header, const uint8_t* packet, size_t length, tun_cut& cut)
{
    cut = tun_cut{};
    cut.packet = packet;
    cut.length = length;
    cut.ip_length = header.csum_start;
    cut.segment_data = header.gso_size;
    uint8_t gso = header.gso_type & 0x7f; // without the ECN bit
    if (length < IPV6_HEADER || cut.segment_data == 0)
        return false;
    // Without a checksum start the TCP header follows the IP header.
    if (!(header.flags & TUN_HEADER_NEEDS_CSUM))
        cut.ip_length = gso == TUN_GSO_TCPV6 ? IPV6_HEADER : size_t{packet[0] & 0x0fu} * 4;
    if (gso == TUN_GSO_TCPV4) {
        if ((packet[0] >> 4) != 4 || cut.ip_length != size_t{packet[0] & 0x0fu} * 4 ||
            cut.ip_length < IPV4_HEADER || packet[9] != PROTOCOL_TCP)
            return false;
    } else if (gso == TUN_GSO_TCPV6) {
        cut.ipv6 = true;
        if ((packet[0] >> 4) != 6 || cut.ip_length < IPV6_HEADER ||
            (cut.ip_length == IPV6_HEADER && packet[6] != PROTOCOL_TCP))
            return false;
    } else {
        return false;
    }
    if (cut.ip_length + TCP_HEADER_MIN > length)
        return false;
    cut.header_length = cut.ip_length + static_cast<size_t>(packet[cut.ip_length + 12] >> 4) * 4;
    if (cut.header_length < cut.ip_length + TCP_HEADER_MIN || cut.header_length >= length)
        return false;
    size_t data = length - cut.header_length;
    cut.count = (data + cut.segment_data - 1) / cut.segment_data;
    return true;
}

void tun_cut_limit(tun_cut& cut, size_t max_length)
{
    if (max_length <= cut.header_length || cut.header_length + cut.segment_data <= max_length)
        return;
    cut.segment_data = max_length - cut.header_length;
    size_t data = cut.length - cut.header_length;
    cut.count = (data + cut.segment_data - 1) / cut.segment_data;
}

size_t tun_cut_segment_length(const tun_cut& cut, size_t index)
{
    size_t data = cut.length - cut.header_length;
    return cut.header_length + std::min(cut.segment_data, data - index * cut.segment_data);
}

void tun_cut_segment(const tun_cut& cut, size_t index, uint8_t* out)
{
    size_t length = tun_cut_segment_length(cut, index);
    size_t offset = index * cut.segment_data;
    std::memcpy(out, cut.packet, cut.header_length);
    std::memcpy(out + cut.header_length, cut.packet + cut.header_length + offset, length - cut.header_length);
    if (cut.ipv6) {
        put_be16(out + 4, static_cast<uint16_t>(length - IPV6_HEADER));
    } else {
        put_be16(out + 2, static_cast<uint16_t>(length));
        put_be16(out + 4, static_cast<uint16_t>(get_be16(cut.packet + 4) + index));
        put_be16(out + 10, 0);
        put_be16(out + 10, inet_checksum(inet_sum(out, cut.ip_length)));
    }
    uint8_t* tcp = out + cut.ip_length;
    uint32_t sequence = get_be32(cut.packet + cut.ip_length + 4) + static_cast<uint32_t>(offset);
    put_be32(tcp + 4, sequence);
    if (index > 0)
        tcp[13] &= static_cast<uint8_t>(~TCP_FLAG_CWR);
    if (index + 1 < cut.count)
        tcp[13] &= static_cast<uint8_t>(~(TCP_FLAG_FIN | TCP_FLAG_PSH));
    size_t tcp_bytes = length - cut.ip_length;
    put_be16(tcp + 16, 0);
    put_be16(tcp + 16, inet_checksum(inet_sum(tcp, tcp_bytes, pseudo_header_sum(out, cut.ipv6, tcp_bytes))));
}
