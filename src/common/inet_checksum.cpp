#include "common/inet_checksum.h"

#include <algorithm>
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

// 64 bytes a step, as 16-bit words in four times four 32-bit lanes: each step adds at
// most 2 * 0xffff to a lane, so a lane holds this many steps before it could overflow.
// Without a carry to bring back in, the compiler adds four lanes with one instruction,
// and the four sums go on side by side.
using lanes = uint32_t __attribute__((vector_size(16)));
constexpr size_t LANE_STEP = 64;
constexpr size_t LANE_STEPS = 32768;

lanes word_pairs(const uint8_t* data)
{
    lanes words;
    std::memcpy(&words, data, sizeof words);
    return (words & 0xffff) + (words >> 16);
}

uint64_t sum_lanes(const uint8_t* data, size_t steps)
{
    lanes a = {0, 0, 0, 0};
    lanes b = a;
    lanes c = a;
    lanes d = a;
    for (size_t s = 0; s < steps; s++, data += LANE_STEP) {
        a += word_pairs(data);
        b += word_pairs(data + 16);
        c += word_pairs(data + 32);
        d += word_pairs(data + 48);
    }
    uint64_t sum = 0;
    for (int i = 0; i < 4; i++)
        sum += uint64_t{a[i]} + b[i] + c[i] + d[i];
    return sum;
}

// Packet payloads are summed once per packet on the data path, in host order: a
// one's-complement sum does not depend on byte order except for a final swap of the
// folded result.
uint16_t sum_host_order(const uint8_t* data, size_t length)
{
    uint64_t acc = 0;
    size_t i = 0;
    while (length - i >= LANE_STEP) {
        size_t steps = std::min((length - i) / LANE_STEP, LANE_STEPS);
        acc = add_end_around(acc, sum_lanes(data + i, steps));
        i += LANE_STEP * steps;
    }
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        acc = add_end_around(acc, word);
    }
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
