#include "common/ip_address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <unistd.h>

std::string strip_address_brackets(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    return std::string(text);
}

bool parse_family_address(int family, std::string_view text, void* bytes)
{
    // inet_pton wants a terminated text; a text with a NUL inside is no address.
    if (text.find('\0') != std::string_view::npos)
        return false;
    return inet_pton(family, std::string(text).c_str(), bytes) == 1;
}

bool is_ipv4_address(std::string_view text)
{
    uint8_t bytes[4];
    return parse_family_address(AF_INET, text, bytes);
}

bool is_ipv6_address(std::string_view text)
{
    uint8_t bytes[16];
    return parse_family_address(AF_INET6, text, bytes);
}

bool is_ip_address(std::string_view text)
{
    return is_ipv4_address(text) || is_ipv6_address(text);
}

bool parse_ip_address(std::string_view text, int& family, uint8_t bytes[16])
{
    if (parse_family_address(AF_INET, text, bytes)) {
        family = AF_INET;
        return true;
    }
    if (parse_family_address(AF_INET6, text, bytes)) {
        family = AF_INET6;
        return true;
    }
    return false;
}

std::string address_text(int family, const uint8_t* bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    if ((family != AF_INET && family != AF_INET6) || !inet_ntop(family, bytes, text, sizeof text))
        return {};
    return text;
}

bool is_loopback_host(const std::string& host)
{
    return host.compare(0, 4, "127.") == 0 || host.compare(0, 5, "[::1]") == 0 || host == "::1" ||
           host == "localhost";
}

bool prefix_covers(const uint8_t* network, unsigned prefix_len, const uint8_t* address)
{
    size_t full = prefix_len / 8;
    if (std::memcmp(network, address, full) != 0)
        return false;
    unsigned bits = prefix_len % 8;
    if (bits == 0)
        return true;
    auto mask = static_cast<uint8_t>(0xFF << (8 - bits));
    return ((network[full] ^ address[full]) & mask) == 0;
}

bool host_bits_set(int family, const uint8_t* bytes, unsigned prefix_len)
{
    auto total = static_cast<unsigned>(address_size(family) * 8);
    for (unsigned bit = prefix_len; bit < total; ++bit) {
        if (bytes[bit / 8] & (0x80 >> (bit % 8)))
            return true;
    }
    return false;
}

bool parse_address_prefix(std::string_view text, ip_prefix& out, size_t length_digits_max)
{
    size_t slash = text.find('/');
    if (slash == std::string_view::npos || !parse_ip_address(text.substr(0, slash), out.family, out.bytes))
        return false;
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > length_digits_max ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // Leading zeros aside, a length above 128 has at most three digits that matter.
    size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    std::string_view value = digits.substr(first);
    if (value.size() > 3)
        return false;
    unsigned length = 0;
    for (char c : value)
        length = length * 10 + static_cast<unsigned>(c - '0');
    if (length > address_size(out.family) * 8)
        return false;
    out.length = length;
    return true;
}

std::string prefix_text(int family, const uint8_t* bytes, unsigned length)
{
    return address_text(family, bytes) + "/" + std::to_string(length);
}

std::string prefix_text(const ip_prefix& p)
{
    return prefix_text(p.family, p.bytes, p.length);
}

const uint8_t* sockaddr_address_bytes(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr.s6_addr;
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&address)->sin_addr);
}

std::string sockaddr_address_text(const sockaddr_storage& address)
{
    return address_text(address.ss_family, sockaddr_address_bytes(address));
}

uint16_t sockaddr_port(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::string sockaddr_endpoint_text(const sockaddr_storage& address)
{
    std::string port = std::to_string(sockaddr_port(address));
    if (address.ss_family == AF_INET6)
        return "[" + sockaddr_address_text(address) + "]:" + port;
    return sockaddr_address_text(address) + ":" + port;
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b)
{
    return a.ss_family == b.ss_family &&
           std::memcmp(sockaddr_address_bytes(a), sockaddr_address_bytes(b), address_size(a.ss_family)) == 0;
}

bool sockaddr_without_port(const sockaddr* address, sockaddr_storage& out)
{
    out = {};
    if (address->sa_family == AF_INET) {
        std::memcpy(&out, address, sizeof(sockaddr_in));
        reinterpret_cast<sockaddr_in*>(&out)->sin_port = 0;
        return true;
    }
    if (address->sa_family == AF_INET6) {
        std::memcpy(&out, address, sizeof(sockaddr_in6));
        reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = 0;
        return true;
    }
    return false;
}

bool sockaddr_from_text(std::string_view text, uint16_t port, sockaddr_storage& out, socklen_t* length)
{
    out = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (parse_family_address(AF_INET, text, &v4->sin_addr)) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        if (length)
            *length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (parse_family_address(AF_INET6, text, &v6->sin6_addr)) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        if (length)
            *length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

bool host_has_ipv6()
{
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}
