#include "common/inet_checksum.h"

#include <bit>
#include <cstring>

namespace {

// Adds with the carry out of bit 63 brought back in at bit 0, as a one's-complement sum
// of 64-bit words does.
uint64_t add_end_around(uint64_t a, uint64_t b)
{
    uint64_t sum = a + b;
    return sum + (sum < b);
}

// Packet payloads are summed once per packet on the data path: sixteen bytes per step in
// host order, in two independent sums so that the additions overlap. A one's-complement
// sum does not depend on byte order except for a final swap of the folded result.
uint16_t sum_host_order(const uint8_t* data, size_t length)
{
    uint64_t even = 0;
    uint64_t odd = 0;
    size_t i = 0;
    for (; i + 16 <= length; i += 16) {
        uint64_t a;
        uint64_t b;
        std::memcpy(&a, data + i, 8);
        std::memcpy(&b, data + i + 8, 8);
        even = add_end_around(even, a);
        odd = add_end_around(odd, b);
    }
    uint64_t acc = add_end_around(even, odd);
    acc = (acc & 0xffffffffu) + (acc >> 32); // at most 33 bits: room for the tail below
    for (; i + 2 <= length; i += 2) {
        uint16_t v;
        std::memcpy(&v, data + i, 2);
        acc += v;
    }
    if (i < length) {
        uint8_t last[2] = {data[i], 0};
        uint16_t v;
        std::memcpy(&v, last, 2);
        acc += v;
    }
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return static_cast<uint16_t>(acc);
}

} // namespace

uint32_t inet_sum(const uint8_t* data, size_t length, uint32_t sum)
{
    uint16_t host = sum_host_order(data, length);
    if constexpr (std::endian::native == std::endian::little)
        host = static_cast<uint16_t>(host << 8 | host >> 8);
    return sum + host;
}

uint16_t inet_fold(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}
