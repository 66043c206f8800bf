#include "common/inet_checksum.h"

#include <bit>
#include <cstring>

namespace {

// Packet payloads are summed once per packet on the data path: eight bytes per step in
// host order. A one's-complement sum does not depend on byte order except for a final
// swap of the folded result.
uint16_t sum_host_order(const uint8_t* data, size_t length)
{
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t v;
        std::memcpy(&v, data + i, 8);
        acc += (v & 0xffffffffu) + (v >> 32);
    }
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
