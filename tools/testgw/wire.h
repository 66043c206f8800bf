// Byte layouts of the tunnel protocol as the gateway side writes and reads them: control
// messages, compression, routes, statistics, fragments, SPA carriers and ICMP echo.
// Pure functions, no state: the gateway and its tests share them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testgw {

using bytes = std::vector<uint8_t>;
using spa_key = std::array<uint8_t, 32>;

constexpr uint8_t CONTROL_MARK = 0xFA;
constexpr size_t CONTROL_HEADER = 4;
constexpr size_t CONTROL_MAX = 65539; // header + 16-bit payload length

enum control_subtype : uint8_t {
    SUBTYPE_READY = 0,
    SUBTYPE_STATISTICS = 1,
    SUBTYPE_PING = 2,
    SUBTYPE_PONG = 3,
    SUBTYPE_RULES_IN_PLACE = 4,
    SUBTYPE_ROUTES = 5,
    SUBTYPE_IP_STATES = 6,
    SUBTYPE_JSONRPC = 7,
    SUBTYPE_FRAGMENT = 8,
    SUBTYPE_APPHEALTH = 9,
    SUBTYPE_STATE_REQUEST = 10,
};

constexpr uint8_t COMPRESSION_NONE = 0;
constexpr uint8_t COMPRESSION_ZLIB = 2;

// Decompressed-size limits a well-behaved client applies; the gateway uses the largest.
constexpr size_t INFLATE_LIMIT = 33554432;

constexpr size_t VERSION_BLOCK_SIZE = 11;
constexpr size_t STATISTICS_SIZE = 986;
constexpr size_t SPA_MESSAGE_SIZE = 94;
constexpr size_t SPA_DNS_QUERY_SIZE = 213;
constexpr size_t SPA_DTLS_HELLO_SIZE = 278;

inline uint16_t get_be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get_be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t get_be64(const uint8_t* p);
void put_be16(uint8_t* p, uint16_t v);
void put_be32(uint8_t* p, uint32_t v);
void put_be64(uint8_t* p, uint64_t v);

// 0xFA, subtype, 16-bit payload length, payload. A payload above 65535 bytes cannot be
// framed: the result is empty.
bytes control_message(uint8_t subtype, const uint8_t* payload, size_t length);
bytes control_message(uint8_t subtype, const bytes& payload);

// zlib format (not gzip), default level.
bytes zlib_compress(const uint8_t* data, size_t length);
// Inflates into at most `limit` bytes; a stream that does not end within it fails.
std::optional<bytes> zlib_inflate(const uint8_t* data, size_t length, size_t limit = INFLATE_LIMIT);

// The payload body used by ROUTES, IP_STATES and JSONRPC: compression byte, then the data,
// deflated when `compress`.
bytes compressed_body(const uint8_t* data, size_t length, bool compress);

// The version block a gateway announces: protocol version, major, minor, patch, build.
bytes version_block(uint8_t protocol, uint16_t major, uint16_t minor, uint16_t patch, uint32_t build);
// Parses "P:MA.MI.PA-BUILD" (for example "1:5.1.0-20000"), or a plain hexadecimal string of
// 1 to 64 bytes for blocks of any other size.
std::optional<bytes> parse_version_block(const std::string& text);

struct route_entry {
    uint8_t family = 4; // 4 or 6, as on the wire
    uint8_t prefix = 0;
    std::array<uint8_t, 16> address{};
};
// "10.1.2.0/24" or "fd00::/64".
std::optional<route_entry> parse_route(const std::string& text);
bytes routes_message(const std::vector<route_entry>& routes, bool compress);

bytes ip_states_message(const bytes& data, bool compress);
bytes jsonrpc_message(const std::string& text, bool compress);
bytes apphealth_message(uint32_t total, uint32_t unhealthy);

// The FRAGMENT sequence that carries `data` (already compressed when `compression` says so)
// for the subtype `carried`, at most `chunk` data bytes per fragment (1 to 65529).
std::vector<bytes> fragment_messages(uint8_t carried, uint8_t compression, const bytes& data, size_t chunk);

struct entitlement {
    std::string name; // at most 128 characters are written
    uint64_t total_hits = 0;
    uint64_t new_hits = 0;
};

struct server_stats {
    uint8_t reserved = 0;
    uint64_t max_rtt = 0, min_rtt = 0, avg_rtt = 0;
    std::array<uint64_t, 3> ssl_bytes_read{}, ssl_bytes_written{};
    std::array<uint64_t, 2> tun_bytes_read{}, tun_bytes_written{};
    std::array<uint64_t, 3> ssl_packets_read{}, ssl_packets_written{};
    std::array<uint64_t, 2> tun_packets_read{}, tun_packets_written{};
    uint64_t ctrl_msgs_read = 0, ctrl_msgs_written = 0, approx_mem_usage = 0;
    // acl-rules, acl-rules-monitor, acl-rules-url-access, tpf-ipv4-rules, tpf-ipv6-rules,
    // tpf-ipv4-connection-states, tpf-ipv6-connection-states, acl-rules-size,
    // tpf-ipv4-rules-size, tpf-ipv6-rules-size, tpf-ipv4-connection-states-size,
    // tpf-ipv6-connection-states-size, in this order.
    std::array<uint32_t, 12> tables{};
    std::array<entitlement, 5> entitlements{};
};
// Always exactly STATISTICS_SIZE bytes.
bytes statistics_message(const server_stats& stats);

// 64 hexadecimal digits.
std::optional<spa_key> parse_spa_key(const std::string& hex);

struct spa_contents {
    std::string psk_name;
    std::array<uint8_t, 16> random{};
    uint64_t time = 0;
    uint8_t service = 0;
};
// Verifies and decrypts one 94-byte SPA message (AES-256-GCM, the first 53 bytes as
// additional data). Nothing for a wrong size, protocol version or tag.
std::optional<spa_contents> spa_open(const uint8_t* message, size_t length, const spa_key& key);

// The SPA message carried in a DNS query or a DTLS ClientHello datagram, or nothing when
// the datagram does not have that exact layout.
std::optional<bytes> spa_from_dns_query(const uint8_t* datagram, size_t length);
std::optional<bytes> spa_from_dtls_hello(const uint8_t* datagram, size_t length);

// Turns an IPv4 ICMP or IPv6 ICMPv6 echo request into its echo reply in place (addresses
// swapped, type changed, checksums recomputed). False, and the packet untouched, for
// anything else.
bool icmp_echo_reply(uint8_t* packet, size_t length);

// What is wrong with an IP packet as it came out of a tunnel whose device has `mtu`, or
// nothing: longer than the MTU, an IPv4 header too short, with a wrong total length or
// header checksum, an IPv6 payload length that disagrees with the packet, or a TCP or
// UDP checksum that does not hold. Fragments after the first are checked as IP only.
std::optional<std::string> packet_fault(const uint8_t* packet, size_t length, size_t mtu);

std::string to_hex(const uint8_t* data, size_t length);
std::optional<bytes> from_hex(const std::string& text);

} // namespace testgw
