// The per-packet header of a TUN device opened for offloads. Segments of one TCP stream
// (or datagrams of one UDP flow) that arrive one after another go to the device as one
// large packet, with a header that tells the kernel how it was put together: one write
// and one pass through the receiving stack instead of one per packet. What the kernel cuts
// it back into is the packets as they arrived, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

// The header the device reads before every packet once it was opened for it; the layout
// of the kernel's virtio_net_hdr, in host byte order.
struct tun_packet_header {
    uint8_t flags = 0;
    uint8_t gso_type = 0;
    uint16_t hdr_len = 0;
    uint16_t gso_size = 0;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};
static_assert(sizeof(tun_packet_header) == 10);

constexpr uint8_t TUN_HEADER_NEEDS_CSUM = 1;
constexpr uint8_t TUN_GSO_NONE = 0;
constexpr uint8_t TUN_GSO_TCPV4 = 1;
constexpr uint8_t TUN_GSO_TCPV6 = 4;
constexpr uint8_t TUN_GSO_UDP_L4 = 5;

// The most datagrams one UDP packet may carry. Older kernels cut at most 64 segments,
// current ones 128; more is refused with EINVAL.
constexpr size_t TUN_UDP_SEGMENTS_MAX = 64;
// IPv6 and UDP headers, the longest a UDP run rewrites.
constexpr size_t TUN_UDP_HEADERS_MAX = 48;

struct tun_segment {
    uint8_t* data;
    size_t length;
};

// The segments that start at `segments[0]` and go to the device as one packet.
struct tun_run {
    size_t count = 1;
    size_t payload_offset = 0;  // where the data of the second and later segments starts
    tun_packet_header header{}; // all zero for a run of one
    // A UDP run leaves its datagrams as they were, so that they can still go one by one
    // if the device refuses the run: the first datagram's headers rewritten to describe
    // the whole run are here, to go in place of that datagram's own.
    uint8_t headers[TUN_UDP_HEADERS_MAX]{};
    size_t headers_length = 0; // 0 for a TCP run and a run of one
};

// Finds the longest run of consecutive segments of one TCP stream at the front of
// `segments` (at most `count`). A run of one leaves the packet as it is. For a longer run
// the first segment's IP and TCP headers are rewritten to describe the whole run: the
// device gets the first segment followed by the data of the others.
//
// Only plain data segments are joined: same addresses, ports and header fields, each
// sequence number following on, IPv4 identifiers counting up, checksums correct, every
// segment as long as the first except a shorter last one, and at most 64 KiB in all.
//
// With `join_udp`, a run of UDP datagrams of one flow goes the same way, joined by
// TUN_GSO_UDP_L4: same addresses, ports and header fields, IPv4 identifiers counting up,
// every datagram as long as the first except a shorter last one, at most 64 KiB and
// TUN_UDP_SEGMENTS_MAX datagrams. Each datagram's checksum must be present and right:
// the kernel computes the checksums of what it cuts, so joining would mend a wrong one
// and add a missing one.
tun_run tun_coalesce(const tun_segment* segments, size_t count, bool join_udp = false);

// A packet read from the device after `header`: completes a checksum the kernel left to
// the device. False for a packet that cannot be sent as it is (one still to be segmented,
// or a header pointing outside the packet).
bool tun_complete_checksum(const tun_packet_header& header, uint8_t* packet, size_t length);

// A TCP packet the kernel handed over whole, to be cut into segments of `header.gso_size`
// bytes of data the way the kernel would have cut it: headers copied, sequence numbers
// and IPv4 identifiers counted on, CWR on the first segment only, FIN and PSH on the last
// only, lengths and checksums made right.
struct tun_cut {
    const uint8_t* packet = nullptr;
    size_t length = 0;
    size_t ip_length = 0;     // where the TCP header starts
    size_t header_length = 0; // IP and TCP headers
    size_t segment_data = 0;
    size_t count = 0;
    bool ipv6 = false;
};

// How the packet after `header` is cut; false for one that cannot be (it is dropped).
bool tun_cut_plan(const tun_packet_header& header, const uint8_t* packet, size_t length, tun_cut& cut);
// Cuts smaller where whole segments would be longer than `max_length` (0: no limit).
void tun_cut_limit(tun_cut& cut, size_t max_length);
size_t tun_cut_segment_length(const tun_cut& cut, size_t index);
// Writes segment `index` (tun_cut_segment_length bytes) to `out`.
void tun_cut_segment(const tun_cut& cut, size_t index, uint8_t* out);
