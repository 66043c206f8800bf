#include "support/tcp_segments.h"

#include "common/byte_cursor.h"
#include "common/inet_checksum.h"

#include <algorithm>
#include <arpa/inet.h>
#include <iterator>

namespace {

constexpr size_t TCP_HEADER = 32; // with the timestamp option

uint16_t u16(size_t v)
{
    return static_cast<uint16_t>(v);
}

} // namespace

bool tcp_is_ipv6(const tcp_packet& p)
{
    return (p[0] >> 4) == 6;
}

size_t tcp_ip_header_length(const tcp_packet& p)
{
    return tcp_is_ipv6(p) ? 40 : 20;
}

uint32_t tcp_pseudo_sum(const tcp_packet& p, size_t tcp_bytes)
{
    // Covers both addresses in one run: 32 bytes from offset 8 in IPv6, 8 bytes from offset 12 in
    // IPv4.
    uint32_t sum = tcp_is_ipv6(p) ? inet_sum(p.data() + 8, 32) : inet_sum(p.data() + 12, 8);
    // The 6 is the protocol number of TCP. The length is added as two 16-bit halves: 70000 bytes
    // add 1 and 4464.
    return sum + 6 + static_cast<uint32_t>(tcp_bytes >> 16) + static_cast<uint32_t>(tcp_bytes & 0xffff);
}

void tcp_finish(tcp_packet& p)
{
    size_t ip = tcp_ip_header_length(p);
    if (tcp_is_ipv6(p)) {
        // IPv6 stores the length without its 40-byte header, while IPv4 below stores the total
        // length.
        put_be16(p.data() + 4, u16(p.size() - 40));
    } else {
        put_be16(p.data() + 2, u16(p.size()));
        put_be16(p.data() + 10, 0);
        put_be16(p.data() + 10, inet_checksum(inet_sum(p.data(), 20)));
    }
    // The checksum field lies inside the summed range, so it must be zero while the new value is
    // computed.
    put_be16(p.data() + ip + 16, 0);
    size_t tcp_bytes = p.size() - ip;
    put_be16(p.data() + ip + 16,
             inet_checksum(inet_sum(p.data() + ip, tcp_bytes, tcp_pseudo_sum(p, tcp_bytes))));
}

// Summing data together with its correct checksum gives 0 after the final complement, so nothing
// has to be cleared or copied. IPv6 has no header checksum to test.
bool tcp_checksums_right(const tcp_packet& p)
{
    size_t ip = tcp_ip_header_length(p);
    size_t tcp_bytes = p.size() - ip;
    bool ip_right = tcp_is_ipv6(p) || inet_checksum(inet_sum(p.data(), 20)) == 0;
    return ip_right && inet_checksum(inet_sum(p.data() + ip, tcp_bytes, tcp_pseudo_sum(p, tcp_bytes))) == 0;
}

tcp_packet tcp_data_segment(bool ipv6, uint32_t sequence, uint16_t id, size_t payload, uint8_t flags)
{
    size_t ip = ipv6 ? 40 : 20;
    tcp_packet p(ip + TCP_HEADER + payload, 0);
    if (ipv6) {
        p[0] = 0x60;
        p[6] = 6;
        p[7] = 64;
        inet_pton(AF_INET6, "fd00:1::5", p.data() + 8);
        inet_pton(AF_INET6, "fd00::2", p.data() + 24);
    } else {
        p[0] = 0x45;
        put_be16(p.data() + 4, id);
        put_be16(p.data() + 6, 0x4000); // DF
        p[8] = 64;
        p[9] = 6;
        inet_pton(AF_INET, "10.1.0.5", p.data() + 12);
        inet_pton(AF_INET, "100.64.0.2", p.data() + 16);
    }
    uint8_t* tcp = p.data() + ip;
    put_be16(tcp, 5201);
    put_be16(tcp + 2, 40000);
    put_be32(tcp + 4, sequence);
    put_be32(tcp + 8, 777);
    // The upper four bits hold the header length in 32-bit words: 32 / 4 = 8, stored as 0x80.
    tcp[12] = (TCP_HEADER / 4) << 4;
    tcp[13] = flags;
    put_be16(tcp + 14, 501);
    // Two padding bytes, then option 8 of length 10 with timestamp 9 and echo 7; together they
    // fill the 12 bytes after the basic header.
    const uint8_t timestamps[12] = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7};
    std::copy(std::begin(timestamps), std::end(timestamps), tcp + 20);
    for (size_t i = 0; i < payload; i++)
        p[ip + TCP_HEADER + i] = static_cast<uint8_t>(sequence + i);
    tcp_finish(p);
    return p;
}

std::vector<tcp_packet> tcp_stream(bool ipv6, const std::vector<size_t>& payloads)
{
    std::vector<tcp_packet> out;
    // This lies 4096 bytes before the wrap, so with payloads of 1448 the third segment crosses it.
    // The identifier runs 0xfffe, 0xffff, 0.
    uint32_t sequence = 0xfffff000;
    uint16_t id = 0xfffe;
    for (size_t payload : payloads) {
        out.push_back(tcp_data_segment(ipv6, sequence, id++, payload));
        sequence += static_cast<uint32_t>(payload);
    }
    return out;
}

namespace {

size_t ip_header_length(const tcp_packet& p)
{
    return tcp_is_ipv6(p) ? 40 : size_t{p[0] & 0x0fu} * 4;
}

uint32_t udp_sum(const tcp_packet& p)
{
    size_t ip = ip_header_length(p);
    size_t udp_bytes = p.size() - ip;
    uint32_t pseudo = tcp_is_ipv6(p) ? inet_sum(p.data() + 8, 32) : inet_sum(p.data() + 12, 8);
    pseudo += 17 + static_cast<uint32_t>(udp_bytes >> 16) + static_cast<uint32_t>(udp_bytes & 0xffff);
    return inet_sum(p.data() + ip, udp_bytes, pseudo);
}

} // namespace

void udp_finish(tcp_packet& p)
{
    size_t ip = ip_header_length(p);
    if (tcp_is_ipv6(p)) {
        put_be16(p.data() + 4, u16(p.size() - 40));
    } else {
        put_be16(p.data() + 2, u16(p.size()));
        put_be16(p.data() + 10, 0);
        put_be16(p.data() + 10, inet_checksum(inet_sum(p.data(), ip)));
    }
    put_be16(p.data() + ip + 4, u16(p.size() - ip));
    put_be16(p.data() + ip + 6, 0);
    uint16_t checksum = inet_checksum(udp_sum(p));
    put_be16(p.data() + ip + 6, checksum == 0 ? 0xffff : checksum);
}

bool udp_checksums_right(const tcp_packet& p)
{
    bool ip_right = tcp_is_ipv6(p) || inet_checksum(inet_sum(p.data(), ip_header_length(p))) == 0;
    return ip_right && get_be16(p.data() + ip_header_length(p) + 6) != 0 && inet_checksum(udp_sum(p)) == 0;
}

std::vector<tcp_packet> udp_flow(bool ipv6, const std::vector<size_t>& payloads)
{
    std::vector<tcp_packet> out;
    uint16_t id = 0xfffe;
    for (size_t n = 0; n < payloads.size(); n++) {
        size_t ip = ipv6 ? 40 : 20;
        tcp_packet p(ip + 8 + payloads[n], 0);
        if (ipv6) {
            put_be32(p.data(), 0x60000000u | 0x28u << 20 | 0x12345u); // traffic class, flow label
            p[6] = 17;
            p[7] = 61;
            inet_pton(AF_INET6, "fd00:1::5", p.data() + 8);
            inet_pton(AF_INET6, "fd00::2", p.data() + 24);
        } else {
            p[0] = 0x45;
            p[1] = 0x28;
            put_be16(p.data() + 4, id++);
            put_be16(p.data() + 6, 0x4000); // DF
            p[8] = 61;
            p[9] = 17;
            inet_pton(AF_INET, "10.1.0.5", p.data() + 12);
            inet_pton(AF_INET, "100.64.0.2", p.data() + 16);
        }
        put_be16(p.data() + ip, 4433);
        put_be16(p.data() + ip + 2, 40001);
        for (size_t i = 0; i < payloads[n]; i++)
            p[ip + 8 + i] = static_cast<uint8_t>(n * 7 + i);
        udp_finish(p);
        out.push_back(p);
    }
    return out;
}
