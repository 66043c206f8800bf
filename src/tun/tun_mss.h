// TCP connections through a DTLS tunnel agree on segments that fit it: the maximum segment
// size announced in SYN and SYN-ACK packets is lowered on the way through, in both
// directions, so neither end ever sends a segment that would not fit one datagram.
#pragma once

#include <cstddef>
#include <cstdint>

// The MSS that keeps a TCP segment over IPv4 (or IPv6) without options within `mtu`.
uint16_t tcp_mss_for_mtu(bool ipv6, size_t mtu);

// When `packet` is a TCP SYN (or SYN-ACK) whose MSS option announces more than fits
// `mtu`, lowers it and updates the TCP checksum by difference (the checksum must be
// complete, not one left to the device). Any other packet is left as it is; true when the
// packet was changed.
bool tun_clamp_mss(uint8_t* packet, size_t length, size_t mtu);
