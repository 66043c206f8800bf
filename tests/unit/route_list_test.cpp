// Reading `ip route list` output, route destination texts and the host's usable addresses.
#include "common/route_text.h"
#include "platform/linux/route_list.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

// Feeds fixed texts and socket addresses to the route parsers, the output splitter and the address
// filter, and compares what comes back with tables of expected results. Each table row holds one
// input with its outcome, and the loops put the input into the trace so that a failure names its
// row. The parsers deliver addresses as raw bytes in network order, which are turned back into
// text here for comparing. The tests share no state, so their order does not matter.
std::string address_text(int family, const uint8_t* bytes)
{
    char text[INET6_ADDRSTRLEN];
    // inet_ntop returns null on failure. The "?" equals no expected address, so the comparison
    // fails instead of a string being built from null.
    return inet_ntop(family, bytes, text, sizeof text) ? text : "?";
}

TEST(ParseRouteText, ForwardingDestinations)
{
    struct text_case {
        int family;
        const char* text;
        bool ok;
        const char* address;
        int prefix;
    };
    const text_case cases[] = {
        {AF_INET, "default", true, "0.0.0.0", 0},
        {AF_INET6, "default", true, "::", 0},
        {AF_INET, "10.1.2.3", true, "10.1.2.3", 32},
        {AF_INET, "10.1.2.0/24", true, "10.1.2.0", 24},
        {AF_INET, "10", true, "10.0.0.0", 8},
        {AF_INET, "10.1", true, "10.1.0.0", 16},
        {AF_INET, "10.1.2", true, "10.1.2.0", 24},
        {AF_INET, "10/16", true, "10.0.0.0", 16},
        {AF_INET, "10.1.2.3/33", false, nullptr, 0},
        {AF_INET, "0.0.0.0/0", false, nullptr, 0},
        {AF_INET, "10.1.2.3/", false, nullptr, 0},
        {AF_INET, "10.1.2.3/2x", false, nullptr, 0},
        {AF_INET, "1.2.3.4.5", false, nullptr, 0},
        {AF_INET, "300.1.1.1", false, nullptr, 0},
        {AF_INET, "", false, nullptr, 0},
        {AF_INET, "2001:db8::/32", false, nullptr, 0},
        {AF_INET6, "2001:db8::/32", true, "2001:db8::", 32},
        {AF_INET6, "fe80::1%eth0", true, "fe80::1", 128},
        {AF_INET6, "fe80::%eth0/64", true, "fe80::", 64},
        {AF_INET6, "2001:db8::/129", false, nullptr, 0},
        {AF_INET6, "::/0", false, nullptr, 0},
        {AF_INET6, "10.0.0.0/8", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Sixteen bytes fit either family; an IPv4 address fills only the first four.
        uint8_t address[16];
        // No row expects 99, so a parser that reports success without setting the prefix is
        // noticed.
        uint8_t prefix = 99;
        ASSERT_EQ(parse_route_text(c.family, c.text, address, prefix), c.ok);
        // Refused rows carry a null address, and comparing a std::string with a null pointer is
        // undefined.
        if (c.ok) {
            EXPECT_EQ(address_text(c.family, address), c.address);
            EXPECT_EQ(prefix, c.prefix);
        }
    }
}

TEST(ParseRouteLine, IpRouteListLines)
{
    struct line_case {
        int family;
        const char* line;
        route_line_result result;
        // The defaults serve the skip and bad rows, whose loop pass ends before these fields are
        // read.
        const char* destination = nullptr;
        int prefix = 0;
        const char* gateway = nullptr;
        uint32_t metric = 0;
        const char* device = nullptr;
    };
    // A missing gateway is expected as the all-zero address of the family, and a missing metric as
    // 0. The metric must fit 32 bits: 4294967295 is accepted and 4294967296 is bad. A line without
    // a device is bad, and so is a gateway of the other family. "unreachable" is skipped, whereas
    // "blackhole" counts as bad.
    const line_case cases[] = {
        {AF_INET, "default via 192.168.1.1 dev eth0 proto dhcp metric 100", route_line_result::ok, "0.0.0.0",
         0, "192.168.1.1", 100, "eth0"},
        {AF_INET, "10.8.0.0/24 dev tun0 proto kernel scope link src 10.8.0.5", route_line_result::ok,
         "10.8.0.0", 24, "0.0.0.0", 0, "tun0"},
        {AF_INET, "  10.2.0.0/16  dev   eth1  ", route_line_result::ok, "10.2.0.0", 16, "0.0.0.0", 0, "eth1"},
        {AF_INET, "192.0.2.9 via 10.0.0.1 dev eth0", route_line_result::ok, "192.0.2.9", 32, "10.0.0.1", 0,
         "eth0"},
        {AF_INET, "10.5.0.0/16 dev averyveryverylongname0", route_line_result::ok, "10.5.0.0", 16, "0.0.0.0",
         0, "averyveryverylo"},
        {AF_INET, "10.3.0.0/16 dev eth0 metric 4294967295", route_line_result::ok, "10.3.0.0", 16, "0.0.0.0",
         4294967295u, "eth0"},
        {AF_INET, "unreachable 10.0.0.0/8", route_line_result::skip},
        {AF_INET, "blackhole 10.9.0.0/16", route_line_result::bad},
        {AF_INET, "10.1.0.0/16 via 10.0.0.1", route_line_result::bad},
        {AF_INET, "", route_line_result::bad},
        {AF_INET, "   ", route_line_result::bad},
        {AF_INET, "10.3.0.0/16 dev eth0 metric 12x", route_line_result::bad},
        {AF_INET, "10.3.0.0/16 dev eth0 metric 4294967296", route_line_result::bad},
        {AF_INET, "10.4.0.0/16 via 300.1.1.1 dev eth0", route_line_result::bad},
        {AF_INET, "fe80::/64 dev eth0", route_line_result::bad},
        {AF_INET6, "fe80::/64 dev eth0 proto kernel metric 256 pref medium", route_line_result::ok,
         "fe80::", 64, "::", 256, "eth0"},
        {AF_INET6,
         "default via fe80::1 dev eth0 proto ra metric 1024 expires 1799sec hoplimit 64 pref medium",
         route_line_result::ok, "::", 0, "fe80::1", 1024, "eth0"},
        {AF_INET6, "2001:db8::/32 via 10.0.0.1 dev eth0", route_line_result::bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        os_route route;
        // Filling the name with 'x' exposes a missing terminator. The long device name is cut to
        // 15 characters, and without a zero after them EXPECT_STREQ would read on into the filler.
        std::memset(route.device, 'x', sizeof route.device);
        ASSERT_EQ(parse_route_line(c.family, c.line, route), c.result);
        if (c.result != route_line_result::ok)
            continue;
        EXPECT_EQ(route.family, c.family);
        EXPECT_EQ(address_text(c.family, route.destination), c.destination);
        EXPECT_EQ(route.prefix_len, c.prefix);
        EXPECT_EQ(address_text(c.family, route.gateway), c.gateway);
        EXPECT_EQ(route.metric, c.metric);
        EXPECT_STREQ(route.device, c.device);
    }
}

TEST(RouteOutputLines, SplitAsReadInPiecesOf255)
{
    EXPECT_EQ(route_output_lines(""), std::vector<std::string>{});
    EXPECT_EQ(route_output_lines("a b\nc d\n"), (std::vector<std::string>{"a b", "c d"}));
    // An empty line between two others stays as an empty entry, and a last line without a newline
    // still counts.
    EXPECT_EQ(route_output_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
    // The 300 characters come back as 255 and 45. The second piece ends at the newline, so "z"
    // starts its own entry, and the final newline adds none.
    std::string longline(300, 'x');
    EXPECT_EQ(route_output_lines(longline + "\nz\n"),
              (std::vector<std::string>{std::string(255, 'x'), std::string(45, 'x'), "z"}));
}

TEST(LocalAddresses, OnlyUsableAddressesOfUpInterfaces)
{
    struct address_case {
        unsigned flags;
        int family;
        const char* address;
        bool usable;
    };
    const unsigned UP = IFF_UP | IFF_RUNNING;
    const address_case cases[] = {
        {UP, AF_INET, "10.0.0.1", true},
        {UP, AF_INET, "240.0.0.1", true},
        {IFF_RUNNING, AF_INET, "10.0.0.1", false},
        {UP | IFF_LOOPBACK, AF_INET, "10.0.0.1", false},
        {UP | IFF_POINTOPOINT, AF_INET, "10.0.0.1", false},
        {UP, AF_INET, "169.254.3.4", false},
        {UP, AF_INET, "127.0.0.1", false},
        {UP, AF_INET, "0.1.2.3", false},
        {UP, AF_INET, "224.0.0.1", false},
        {UP, AF_INET, "239.255.255.250", false},
        {UP, AF_INET, "255.255.255.255", false},
        {UP, AF_INET6, "2001:db8::1", true},
        {UP, AF_INET6, "fe80::1", false},
        {UP, AF_INET6, "ff02::1", false},
        {UP, AF_INET6, "::1", false},
        {UP, AF_INET6, "::", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // sockaddr_storage is large and aligned enough for both address types, which makes the
        // casts below possible.
        sockaddr_storage storage{};
        if (c.family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
            sin->sin_family = AF_INET;
            inet_pton(AF_INET, c.address, &sin->sin_addr);
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
            sin6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, c.address, &sin6->sin6_addr);
        }
        EXPECT_EQ(local_address_usable(c.flags, reinterpret_cast<sockaddr*>(&storage)), c.usable);
    }
    // A family other than the two IP ones is refused, and so is a null pointer, which getifaddrs
    // reports for an interface without an address.
    sockaddr other{};
    other.sa_family = AF_PACKET;
    EXPECT_FALSE(local_address_usable(UP, &other));
    EXPECT_FALSE(local_address_usable(UP, nullptr));
}

} // namespace
