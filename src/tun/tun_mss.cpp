#include "tun/tun_mss.h"

#include "common/byte_cursor.h"
#include "common/inet_checksum.h"

#include <algorithm>

namespace {

constexpr uint8_t PROTOCOL_TCP = 6;
constexpr uint8_t TCP_FLAG_SYN = 0x02;
constexpr size_t IPV4_HEADER = 20;
constexpr size_t IPV6_HEADER = 40;
constexpr size_t TCP_HEADER = 20;
constexpr uint8_t OPTION_END = 0;
constexpr uint8_t OPTION_NOP = 1;
constexpr uint8_t OPTION_MSS = 2;
constexpr uint8_t OPTION_MSS_LENGTH = 4;

// Where the TCP header of a whole, unfragmented TCP packet starts; 0 for any other packet.
// IPv6 with extension headers is left alone: SYNs with them are rare, and walking them
// costs more than the rest of this together.
size_t tcp_offset(const uint8_t* p, size_t length)
{
    if (length < IPV4_HEADER)
        return 0;
    if ((p[0] >> 4) == 4) {
        size_t header = size_t{p[0] & 0x0fu} * 4;
        bool whole = (get_be16(p + 6) & 0x3fff) == 0;
        return p[9] == PROTOCOL_TCP && whole && header >= IPV4_HEADER ? header : 0;
    }
    if ((p[0] >> 4) == 6 && length >= IPV6_HEADER && p[6] == PROTOCOL_TCP)
        return IPV6_HEADER;
    return 0;
}

// The checksum after one 16-bit word of the summed data changed from `old_word` to
// `new_word` (RFC 1624, eqn. 3).
uint16_t checksum_adjusted(uint16_t checksum, uint16_t old_word, uint16_t new_word)
{
    uint32_t sum = uint32_t{static_cast<uint16_t>(~checksum)} + static_cast<uint16_t>(~old_word) + new_word;
    return inet_checksum(sum);
}

uint16_t byte_swapped(uint16_t v)
{
    return static_cast<uint16_t>(v << 8 | v >> 8);
}

} // namespace

uint16_t tcp_mss_for_mtu(bool ipv6, size_t mtu)
{
    size_t headers = (ipv6 ? IPV6_HEADER : IPV4_HEADER) + TCP_HEADER;
    return mtu > headers ? static_cast<uint16_t>(std::min<size_t>(mtu - headers, 0xffff)) : 0;
}

bool tun_clamp_mss(uint8_t* packet, size_t length, size_t mtu)
{
    size_t start = tcp_offset(packet, length);
    if (start == 0 || length < start + TCP_HEADER || !(packet[start + 13] & TCP_FLAG_SYN))
        return false;
    uint8_t* tcp = packet + start;
    size_t header = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (header < TCP_HEADER || start + header > length)
        return false;
    uint16_t limit = tcp_mss_for_mtu((packet[0] >> 4) == 6, mtu);
    for (size_t at = TCP_HEADER; at < header;) {
        uint8_t kind = tcp[at];
        if (kind == OPTION_END)
            return false;
        if (kind == OPTION_NOP) {
            at++;
            continue;
        }
        if (at + 1 >= header || tcp[at + 1] < 2 || at + tcp[at + 1] > header)
            return false; // a broken option list: not ours to mend
        if (kind == OPTION_MSS && tcp[at + 1] == OPTION_MSS_LENGTH) {
            uint16_t announced = get_be16(tcp + at + 2);
            if (limit == 0 || announced <= limit)
                return false;
            put_be16(tcp + at + 2, limit);
            // A field at an odd offset is summed as the two halves of neighbouring words,
            // which adds up the same as the byte-swapped value in one word.
            bool odd = (at + 2) % 2 != 0;
            uint16_t old_word = odd ? byte_swapped(announced) : announced;
            uint16_t new_word = odd ? byte_swapped(limit) : limit;
            put_be16(tcp + 16, checksum_adjusted(get_be16(tcp + 16), old_word, new_word));
            return true;
        }
        at += tcp[at + 1];
    }
    return false;
}
