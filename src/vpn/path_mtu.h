// How large the IP packets inside a DTLS tunnel may be so that every datagram fits the path
// to the gateway: a datagram the kernel has to cut into IP fragments is lost on every
// network that drops fragments, and bulk TCP then stalls while pings still pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// What a DTLS record around the packets adds to them: the record header, and AES-GCM's
// explicit nonce and tag. The packets themselves go into the record without framing.
constexpr size_t DTLS_RECORD_HEADER = 13;
constexpr size_t AES_GCM_EXPLICIT_NONCE = 8;
constexpr size_t AES_GCM_TAG = 16;
constexpr size_t TUNNEL_UNIT_FRAMING = 0;
constexpr size_t UDP_HEADER = 8;

// Bytes a DTLS tunnel over `outer_family` (AF_INET or AF_INET6) adds to the packets of one
// record.
size_t dtls_tunnel_overhead(int outer_family);

// The largest record payload (packet or packets) that keeps the datagram within
// `path_mtu`; 0 when the path leaves no useful room.
size_t dtls_fitted_size(int outer_family, size_t path_mtu);

// The kernel's path MTU towards `peer`, which includes what ICMP "fragmentation needed" or
// "packet too big" taught it and the MTU of the route; 0 when it cannot be asked.
size_t path_mtu_towards(const sockaddr* peer);

// How many bytes of the whole IP packets at the front of `data` (`length` bytes of packets
// laid back to back) fit in `limit`: at least the first packet, however long it is.
size_t fitted_run_length(const uint8_t* data, size_t length, size_t limit);

// How many whole IP packets lie back to back in `data`; a cut-off rest counts as one.
size_t ip_packet_count_walk(const uint8_t* data, size_t length);

// The same, without a walk for the usual lone packet: every packet sent passes here.
inline size_t ip_packet_count(const uint8_t* data, size_t length)
{
    if (length >= 40) {
        size_t first =
            (data[0] >> 4) == 6 ? (size_t{data[4]} << 8 | data[5]) + 40 : size_t{data[2]} << 8 | data[3];
        if (first == length)
            return 1;
    }
    return ip_packet_count_walk(data, length);
}
