// IP addresses and prefixes: the texts clients, gateways and the OS give, the bytes routes
// and packets carry, and the socket addresses between them. One place, so that every part
// of the service accepts the same forms and prints the same texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

// An IPv6 address may come in the brackets of a URL: one leading "[" with the "]" that
// closes it at the end is removed. Brackets anywhere else stay, so the address check that
// follows refuses the text.
std::string strip_address_brackets(std::string_view text);

// 16 bytes for AF_INET6, 4 for anything else (the IPv4 part of a 16-byte buffer).
inline size_t address_size(int family)
{
    return family == AF_INET6 ? 16 : 4;
}

// ---- Address texts ----

// Only the forms inet_pton takes: dotted quads for IPv4; no brackets, zone or prefix.
bool is_ipv4_address(std::string_view text);
bool is_ipv6_address(std::string_view text);
bool is_ip_address(std::string_view text);

// An address of `family` (AF_INET or AF_INET6) into `bytes` (4 or 16 bytes).
bool parse_family_address(int family, std::string_view text, void* bytes);

// IPv4 first, then IPv6, as is_ipv4_address and is_ipv6_address. `bytes` receives 16
// bytes' room (4 used for IPv4).
bool parse_ip_address(std::string_view text, int& family, uint8_t bytes[16]);

// The canonical text of an address of `family` (AF_INET or AF_INET6); empty for another.
std::string address_text(int family, const uint8_t* bytes);

// ---- Classes of addresses ----

// The all-zero address: "any", or the default route's destination.
inline bool address_is_unspecified(int family, const uint8_t* bytes)
{
    for (size_t i = 0; i < address_size(family); ++i) {
        if (bytes[i] != 0)
            return false;
    }
    return true;
}

// An address no host or network route may name: for IPv4 "this network" (0/8 but the
// all-zero address), loopback, the limited broadcast, multicast and link-local; for IPv6
// multicast, link-local and loopback. The all-zero address is the caller's to judge.
// Inline: the TUN path asks it for every packet.
inline bool address_is_special(int family, const uint8_t* b)
{
    if (family == AF_INET) {
        bool zero = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
        bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
        return (b[0] == 0 && !zero) || b[0] == 127 || broadcast || (b[0] & 0xF0) == 0xE0 ||
               (b[0] == 169 && b[1] == 254);
    }
    bool loopback = b[15] == 1;
    for (size_t i = 0; i < 15 && loopback; ++i)
        loopback = b[i] == 0;
    return b[0] == 0xFF || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || loopback;
}

// "127.x", "[::1]...", "::1" and "localhost": hosts that never need an explicit route,
// known by the text alone.
bool is_loopback_host(const std::string& host);

// Neither unspecified nor special: an address traffic can be sent to.
inline bool address_is_unicast_destination(int family, const uint8_t* bytes)
{
    return !address_is_unspecified(family, bytes) && !address_is_special(family, bytes);
}

// ---- Prefixes ----

// "address/length" as bytes: the address of `family` and the prefix length.
struct ip_prefix {
    int family = 0;
    uint8_t bytes[16] = {};
    unsigned length = 0;
};

// Whether the first `prefix_len` bits of `address` equal those of `network`.
bool prefix_covers(const uint8_t* network, unsigned prefix_len, const uint8_t* address);

// Whether any bit after the first `prefix_len` bits of the address is set.
bool host_bits_set(int family, const uint8_t* bytes, unsigned prefix_len);

// "address/length" split at the first "/": an address parse_ip_address takes and a
// length of decimal digits (at most `length_digits_max` of them, leading zeros counted)
// whose value is at most 32 (IPv4) or 128 (IPv6). Host bits and special addresses are the
// caller's to judge.
bool parse_address_prefix(std::string_view text, ip_prefix& out, size_t length_digits_max = SIZE_MAX);

// "address/length" with the canonical address text.
std::string prefix_text(const ip_prefix& p);
std::string prefix_text(int family, const uint8_t* bytes, unsigned length);

// ---- Socket addresses ----

// The address bytes of an AF_INET or AF_INET6 socket address (IPv4 for any other family).
const uint8_t* sockaddr_address_bytes(const sockaddr_storage& address);

// The canonical text of the address alone, without the port.
std::string sockaddr_address_text(const sockaddr_storage& address);

// The port in host order.
uint16_t sockaddr_port(const sockaddr_storage& address);

// "address:port", IPv6 as "[address]:port".
std::string sockaddr_endpoint_text(const sockaddr_storage& address);

// Same family and address; ports and scopes are not compared.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b);

// A copy of an AF_INET or AF_INET6 socket address with port 0; false for another family.
bool sockaddr_without_port(const sockaddr* address, sockaddr_storage& out);

// The socket address of a literal address text (IPv4 first) and `port`; `length`, when
// given, receives the size of the family's structure.
bool sockaddr_from_text(std::string_view text, uint16_t port, sockaddr_storage& out,
                        socklen_t* length = nullptr);

// ---- The host ----

// Kernels booted without IPv6 refuse an IPv6 socket: IPv6 is then left out.
bool host_has_ipv6();
