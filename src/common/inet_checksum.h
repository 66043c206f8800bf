// The Internet checksum of IP, TCP, UDP and ICMP: a one's-complement sum of big-endian
// 16-bit words.
#pragma once

#include <cstddef>
#include <cstdint>

// Adds `length` bytes to a running sum. Sums may be chained; only the last part may have
// an odd length (its last byte counts as a word padded with zero).
uint32_t inet_sum(const uint8_t* data, size_t length, uint32_t sum = 0);

// The sum folded to 16 bits, and its complement: the value a checksum field holds.
uint16_t inet_fold(uint32_t sum);
inline uint16_t inet_checksum(uint32_t sum)
{
    return static_cast<uint16_t>(~inet_fold(sum));
}
