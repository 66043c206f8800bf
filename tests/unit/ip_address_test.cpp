/*
 * Checks the address helpers through tables of texts and expected results: parsing prefixes,
 * sorting addresses into kinds, matching prefixes, building socket addresses and stripping
 * brackets. The tests on raw bytes first convert their texts with inet_pton, while the others hand
 * text straight to the helper. Accepted prefixes and socket addresses are turned back into text,
 * which shows both that the value was understood and that its spelling was normalised. The tests
 * share no state, so their order does not matter.
 */
#include "common/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// Sixteen bytes hold either family. An IPv4 address fills the first four in network order and the
// rest stay zero. A text that does not parse is reported as a failure, but the bytes are still
// returned and the calling test goes on.
std::vector<uint8_t> bytes_of(int family, const char* text)
{
    std::vector<uint8_t> bytes(16);
    EXPECT_EQ(inet_pton(family, text, bytes.data()), 1) << text;
    return bytes;
}

TEST(IpAddress, PrefixTextsAcceptedAndRefused)
{
    struct {
        const char* text;
        // Limits how many digits may follow the slash, so "0008" fails with 3 and gives 8 with 10.
        // SIZE_MAX lifts the limit so that only the value can cause a refusal: 4294967304 is 2^32
        // + 8 and 18446744073709551624 is 2^64 + 8, and both would pass for 8 if the number were
        // cut to 32 or 64 bits.
        size_t digits_max;
        bool ok;
        const char* canonical; // when ok
    } cases[] = {
        {"10.0.0.0/8", 3, true, "10.0.0.0/8"},
        {"0.0.0.0/0", 3, true, "0.0.0.0/0"},
        {"10.0.0.0/32", 3, true, "10.0.0.0/32"},
        {"10.0.0.0/33", 3, false, nullptr},
        {"2001:0db8:0:0::/32", 3, true, "2001:db8::/32"},
        {"::ffff:10.1.2.3/128", 3, true, "::ffff:10.1.2.3/128"},
        {"::/128", 3, true, "::/128"},
        {"::/129", 3, false, nullptr},
        // Leading zeros count against the digits allowed, not against the value.
        {"10.0.0.0/0008", 3, false, nullptr},
        {"10.0.0.0/0008", 10, true, "10.0.0.0/8"},
        {"10.0.0.0/00000000008", 10, false, nullptr},
        // A length that wraps 32 bits is no small length.
        {"10.0.0.0/4294967304", SIZE_MAX, false, nullptr},
        {"10.0.0.0/18446744073709551624", SIZE_MAX, false, nullptr},
        {"10.0.0.0/", 3, false, nullptr},
        {"10.0.0.0", 3, false, nullptr},
        {"10.0.0.0/8/8", 3, false, nullptr},
        {"10.0.0.0/+8", 3, false, nullptr},
        {"10.0.0.0/ 8", 3, false, nullptr},
        {"10.0.0.0/-0", 3, false, nullptr},
        {"/8", 3, false, nullptr},
        {"10.1/16", 3, false, nullptr},     // short IPv4 forms are for route listings only
        {"010.0.0.0/8", 3, false, nullptr}, // no octal-looking parts
        {"[2001:db8::]/32", 3, false, nullptr},
        {"fe80::%eth0/64", 3, false, nullptr},
        {"example.com/8", 3, false, nullptr},
    };
    for (const auto& c : cases) {
        ip_prefix p;
        bool ok = parse_address_prefix(c.text, p, c.digits_max);
        EXPECT_EQ(ok, c.ok) << c.text << " with " << c.digits_max << " digits";
        // Both must hold, because a refused row has a null canonical text, which cannot be
        // compared with a string.
        if (ok && c.ok) {
            EXPECT_EQ(prefix_text(p), c.canonical) << c.text;
        }
    }
    ip_prefix p;
    // The explicit length of 11 counts eight address characters, the NUL and "/8". Without it the
    // view would end at the NUL, and the text would be refused merely for lacking a slash.
    EXPECT_FALSE(parse_address_prefix(std::string_view("10.0.0.0\0/8", 11), p)) << "a NUL inside";
}

TEST(IpAddress, ClassesOfAddresses)
{
    // The kinds exclude each other: every row is put to all three predicates and exactly one may
    // say yes. The unspecified address is therefore neither special nor a unicast destination.
    enum kind { unicast, special, unspecified };
    struct {
        int family;
        const char* text;
        kind expected;
    } cases[] = {
        {AF_INET, "0.0.0.0", unspecified},
        {AF_INET, "0.1.2.3", special},
        {AF_INET, "127.0.0.1", special},
        {AF_INET, "127.255.255.254", special},
        {AF_INET, "255.255.255.255", special},
        {AF_INET, "255.255.255.254", unicast},
        {AF_INET, "224.0.0.1", special},
        {AF_INET, "239.255.255.255", special},
        {AF_INET, "240.0.0.1", unicast},
        {AF_INET, "169.254.1.1", special},
        {AF_INET, "169.253.1.1", unicast},
        {AF_INET, "169.255.1.1", unicast},
        {AF_INET, "10.0.0.1", unicast},
        {AF_INET6, "::", unspecified},
        {AF_INET6, "::1", special},
        {AF_INET6, "::2", unicast},
        {AF_INET6, "1::1", unicast},
        {AF_INET6, "ff02::1", special},
        {AF_INET6, "fe80::1", special},
        {AF_INET6, "febf::1", special},
        {AF_INET6, "fec0::1", unicast},
        {AF_INET6, "::ffff:127.0.0.1", unicast},
        {AF_INET6, "2001:db8::1", unicast},
    };
    // Many rows sit on either side of a boundary. For example, febf::1 still shares its first ten
    // bits with fe80::, while fec0::1 does not. An IPv4 loopback address written in mapped IPv6
    // form counts as unicast, so the embedded address is not looked at.
    for (const auto& c : cases) {
        std::vector<uint8_t> b = bytes_of(c.family, c.text);
        EXPECT_EQ(address_is_unspecified(c.family, b.data()), c.expected == unspecified) << c.text;
        EXPECT_EQ(address_is_special(c.family, b.data()), c.expected == special) << c.text;
        EXPECT_EQ(address_is_unicast_destination(c.family, b.data()), c.expected == unicast) << c.text;
    }
}

TEST(IpAddress, PrefixCoverAndHostBits)
{
    struct {
        int family;
        const char* network;
        unsigned length;
        const char* address;
        bool covers;
        bool network_has_host_bits;
    } cases[] = {
        {AF_INET, "10.0.0.0", 8, "10.255.1.1", true, false},
        {AF_INET, "10.0.0.0", 8, "11.0.0.0", false, false},
        {AF_INET, "0.0.0.0", 0, "203.0.113.9", true, false},
        {AF_INET, "192.168.0.0", 23, "192.168.1.255", true, false},
        {AF_INET, "192.168.0.0", 23, "192.168.2.0", false, false},
        {AF_INET, "192.168.1.0", 23, "192.168.0.1", true, true},
        {AF_INET, "10.128.0.0", 9, "10.200.0.0", true, false},
        {AF_INET, "10.64.0.0", 9, "10.0.0.0", true, true},
        {AF_INET, "10.0.0.1", 32, "10.0.0.1", true, false},
        {AF_INET, "10.0.0.1", 32, "10.0.0.2", false, false},
        {AF_INET6, "2001:db8::", 32, "2001:db8:ffff::1", true, false},
        {AF_INET6, "2001:db8::", 33, "2001:db8:8000::", false, false},
        {AF_INET6, "::1", 127, "::", true, true},
        {AF_INET6, "::1", 128, "::1", true, false},
        {AF_INET6, "::", 0, "ff02::1", true, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> network = bytes_of(c.family, c.network), address = bytes_of(c.family, c.address);
        // No family is passed here, so both byte arrays must come from the same one, as they do in
        // each row.
        EXPECT_EQ(prefix_covers(network.data(), c.length, address.data()), c.covers)
            << c.network << "/" << c.length << " " << c.address;
        EXPECT_EQ(host_bits_set(c.family, network.data(), c.length), c.network_has_host_bits)
            << c.network << "/" << c.length;
    }
}

TEST(IpAddress, SocketAddressesFromTextAndBack)
{
    struct {
        const char* text;
        bool ok;
        // IPv6 addresses gain brackets here, although the parser refuses brackets and ports in its
        // input. An endpoint text therefore cannot be fed back to it.
        const char* endpoint; // with port 443
    } cases[] = {
        {"192.0.2.1", true, "192.0.2.1:443"},
        {"2001:DB8:0::1", true, "[2001:db8::1]:443"},
        {"::ffff:192.0.2.1", true, "[::ffff:192.0.2.1]:443"},
        {"[2001:db8::1]", false, nullptr},
        {"fe80::1%lo", false, nullptr},
        {"192.0.2.1:443", false, nullptr},
        {"192.0.2", false, nullptr},
        {"", false, nullptr},
    };
    for (const auto& c : cases) {
        sockaddr_storage address;
        socklen_t length = 0;
        bool ok = sockaddr_from_text(c.text, 443, address, &length);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(is_ip_address(c.text), c.ok) << c.text;
        // A refused row has no endpoint text to compare, and the address may not have been filled
        // in.
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(sockaddr_endpoint_text(address), c.endpoint);
        // The length must be that of the family's own structure, not of the larger
        // sockaddr_storage around it.
        EXPECT_EQ(length, address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
}

TEST(IpAddress, SameAddressIgnoresPortsButNotFamilies)
{
    sockaddr_storage a, b, c, d;
    // ASSERT ends the test on failure, since the comparisons below would otherwise read addresses
    // that were never set. The length argument may be left out.
    ASSERT_TRUE(sockaddr_from_text("192.0.2.1", 443, a));
    ASSERT_TRUE(sockaddr_from_text("192.0.2.1", 8443, b));
    ASSERT_TRUE(sockaddr_from_text("::ffff:192.0.2.1", 443, c));
    ASSERT_TRUE(sockaddr_from_text("192.0.2.2", 443, d));
    EXPECT_TRUE(same_address(a, b));
    EXPECT_FALSE(same_address(a, c));
    EXPECT_FALSE(same_address(a, d));

    sockaddr_storage without;
    // Only the port is reset, from 443 to 0. The mapped address stays IPv6 and is not turned into
    // plain IPv4.
    ASSERT_TRUE(sockaddr_without_port(reinterpret_cast<const sockaddr*>(&c), without));
    EXPECT_EQ(sockaddr_endpoint_text(without), "[::ffff:192.0.2.1]:0");
    sockaddr unix_address{};
    unix_address.sa_family = AF_UNIX;
    EXPECT_FALSE(sockaddr_without_port(&unix_address, without));
}

TEST(IpAddress, BracketsOfAUrlOnly)
{
    // Brackets go only as a pair around the whole text, and one pair at a time, so "[[::1]]" keeps
    // its inner one. A lone "[" must not count as both ends, and "[]" leaves an empty string, so
    // the result is not necessarily an address.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"[2001:db8::1]", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"[2001:db8::1", "[2001:db8::1"},
        {"2001:db8::1]", "2001:db8::1]"},
        {"[[::1]]", "[::1]"},
        {"[]", ""},
        {"[", "["},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_address_brackets(c.in), c.out) << c.in;
}

} // namespace
