// The bench probe of ping's packets: which packets give a line, and the age it reports.
#include "icmp_trace.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// An IPv4 packet (20-byte header) carrying ICMP `type` with ping's stamp of `sent_us`.
std::vector<uint8_t> echo(uint8_t type, int64_t sent_us, size_t payload = 56, uint8_t protocol = 1)
{
    // Everything not set below stays zero, including the IP total length and both checksums, so
    // the expected lines rely on the probe not needing them.
    std::vector<uint8_t> p(20 + 8 + payload, 0);
    p[0] = 0x45;
    p[9] = protocol;
    p[20] = type;
    p[24] = 0x12, p[25] = 0x34; // identifier
    p[26] = 0x00, p[27] = 0x07; // sequence
    // The stamp is two 8-byte integers in host byte order, seconds then microseconds. With 15
    // payload bytes the packet ends at 43, and the second copy would run to 44.
    if (payload >= 16) {
        int64_t sec = sent_us / 1000000, usec = sent_us % 1000000;
        std::memcpy(p.data() + 28, &sec, 8);
        std::memcpy(p.data() + 36, &usec, 8);
    }
    return p;
}

std::string note(const std::vector<uint8_t>& pkt, int64_t at_us)
{
    icmp_trace trace;
    trace.out = tmpfile();
    icmp_trace_note(trace, "tun-read", pkt.data(), pkt.size(), at_us);
    // Going back to the start is needed before reading what was just written. An empty result
    // means that the probe wrote no line.
    rewind(trace.out);
    char line[128] = {};
    return fgets(line, sizeof line, trace.out) ? line : "";
}

} // namespace

TEST(IcmpTrace, EchoesGiveTheAgeOfPingsStampAndOtherPacketsNothing)
{
    // Subtracting 999999 moves the stamp into the previous second, ending in 123457 microseconds,
    // and the age becomes 1500 + 999999 = 1001499.
    const int64_t sent = 1798960000123456, at = sent + 1500;
    struct {
        const char* name;
        std::vector<uint8_t> packet;
        int64_t at_us;
        std::string expected;
    } cases[] = {
        {"request", echo(8, sent), at, "tun-read 8 4660 7 1500\n"},
        {"reply", echo(0, sent), at, "tun-read 0 4660 7 1500\n"},
        {"stamp of an earlier second", echo(0, sent - 999999), at, "tun-read 0 4660 7 1001499\n"},
        {"receive time unknown", echo(8, sent), -1, ""},
        {"other ICMP", echo(3, sent), at, ""},
        {"UDP", echo(8, sent, 56, 17), at, ""},
        {"payload too short for the stamp", echo(8, sent, 15), at, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(note(c.packet, c.at_us), c.expected) << c.name;
}
