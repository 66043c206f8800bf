#include "vpn/path_mtu.h"

#include "common/byte_cursor.h"

#include <netinet/in.h>
#include <unistd.h>

namespace {

constexpr size_t IPV4_HEADER = 20;
constexpr size_t IPV6_HEADER = 40;
// Below this a tunnel could not carry an IPv4 packet with a full header (RFC 791).
constexpr size_t FITTED_MIN = 68;

// The length of the IP packet at `p`, from its own header; 0 when it cannot be read.
size_t packet_length(const uint8_t* p, size_t remaining)
{
    uint16_t field = 0;
    if (remaining > 0 && (p[0] >> 4) == 6)
        return peek_u16be(p, remaining, 4, field) ? field + IPV6_HEADER : 0;
    return peek_u16be(p, remaining, 2, field) ? field : 0;
}

} // namespace

size_t dtls_tunnel_overhead(int outer_family)
{
    size_t ip = outer_family == AF_INET6 ? IPV6_HEADER : IPV4_HEADER;
    return ip + UDP_HEADER + DTLS_RECORD_HEADER + AES_GCM_EXPLICIT_NONCE + AES_GCM_TAG + TUNNEL_UNIT_FRAMING;
}

size_t dtls_fitted_size(int outer_family, size_t path_mtu)
{
    size_t overhead = dtls_tunnel_overhead(outer_family);
    if (path_mtu < overhead + FITTED_MIN)
        return 0;
    return path_mtu - overhead;
}

size_t path_mtu_towards(const sockaddr* peer)
{
    // Connecting a UDP socket looks the route up as a send would, with what the kernel
    // learnt about the path; nothing is sent.
    bool v6 = peer->sa_family == AF_INET6;
    int fd = socket(peer->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    int mtu = 0;
    socklen_t size = sizeof mtu;
    bool ok = connect(fd, peer, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) == 0 &&
              getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &size) == 0;
    close(fd);
    return ok && mtu > 0 ? static_cast<size_t>(mtu) : 0;
}

size_t fitted_run_length(const uint8_t* data, size_t length, size_t limit)
{
    size_t run = 0;
    while (run < length) {
        size_t next = packet_length(data + run, length - run);
        if (next == 0 || run + next > length)
            return length; // not whole packets: leave the rest as it is
        if (run > 0 && run + next > limit)
            break;
        run += next;
    }
    return run;
}

size_t ip_packet_count_walk(const uint8_t* data, size_t length)
{
    size_t count = 0;
    for (size_t at = 0; at < length; count++) {
        size_t next = packet_length(data + at, length - at);
        if (next == 0 || next > length - at)
            return count + 1;
        at += next;
    }
    return count;
}
