// TCP segments of one stream as Linux sends them (timestamp option, DF, identifiers
// counting up), with correct lengths and checksums, for tests of the packet path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using tcp_packet = std::vector<uint8_t>;

constexpr uint8_t TCP_ACK = 0x10;
constexpr uint8_t TCP_PSH = 0x08;

// From 10.1.0.5 port 5201 to 100.64.0.2 port 40000, or fd00:1::5 to fd00::2. The data
// byte at stream position n is the low byte of `sequence + n`.
tcp_packet tcp_data_segment(bool ipv6, uint32_t sequence, uint16_t id, size_t payload,
                            uint8_t flags = TCP_ACK);

// Consecutive segments of one stream with these payload sizes; the sequence number wraps
// inside the first few.
std::vector<tcp_packet> tcp_stream(bool ipv6, const std::vector<size_t>& payloads);

bool tcp_is_ipv6(const tcp_packet& p);
size_t tcp_ip_header_length(const tcp_packet& p);
// The pseudo header's sum for `tcp_bytes` bytes of TCP header and data.
uint32_t tcp_pseudo_sum(const tcp_packet& p, size_t tcp_bytes);
// Length fields and both checksums made right for the packet as it is.
void tcp_finish(tcp_packet& p);
bool tcp_checksums_right(const tcp_packet& p);

// UDP datagrams of one flow, from 10.1.0.5 port 4433 to 100.64.0.2 port 40001 (or fd00:1::5
// to fd00::2), with a TOS or traffic class and flow label, DF and IPv4 identifiers counting
// up; the payload bytes count up from a different start in each datagram.
std::vector<tcp_packet> udp_flow(bool ipv6, const std::vector<size_t>& payloads);
// Length fields and both checksums made right for the datagram as it is (IPv4 options and
// all); a UDP checksum of zero goes as all ones.
void udp_finish(tcp_packet& p);
bool udp_checksums_right(const tcp_packet& p);
