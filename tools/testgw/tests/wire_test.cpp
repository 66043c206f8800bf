// Byte layouts the gateway writes and the carriers it decodes.
#include "test_client.h"
#include "wire.h"

#include "common/inet_checksum.h"

#include <arpa/inet.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

using namespace testgw;

namespace {

// Takes ints so that expected bytes can mix numbers, hex and character literals without a cast at
// each one; values are cut to their low 8 bits.
bytes of(std::initializer_list<int> v)
{
    bytes b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

// Every byte differs from the others, 0xA0, 0xA1 and so on, so a key read in the wrong order or
// from the wrong offset would not pass as the right one.
const spa_key test_key = [] {
    spa_key k;
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(0xA0 + i);
    return k;
}();

} // namespace

TEST(TestgwWire, ControlMessagesAreFramedWithMarkSubtypeAndBigEndianLength)
{
    // The bytes are written out by hand so that the builders are not checked against themselves.
    // For ROUTES the length is 25: one compression byte, 2 + 4 bytes for the IPv4 entry and 2 + 16
    // for the IPv6 one.
    struct {
        const char* name;
        bytes message;
        bytes expected;
    } cases[] = {
        {"READY", control_message(SUBTYPE_READY, {}), of({0xFA, 0, 0, 0})},
        {"PING", control_message(SUBTYPE_PING, of({1, 2, 3})), of({0xFA, 2, 0, 3, 1, 2, 3})},
        {"APPHEALTH", apphealth_message(10, 3), of({0xFA, 9, 0, 9, 0, 0, 0, 0, 10, 0, 0, 0, 3})},
        {"IP_STATES", ip_states_message(of({9, 8}), false), of({0xFA, 6, 0, 3, 0, 9, 8})},
        {"JSONRPC", jsonrpc_message("{}", false), of({0xFA, 7, 0, 3, 0, '{', '}'})},
        {"ROUTES", routes_message({*parse_route("10.1.2.0/24"), *parse_route("fd00::/64")}, false),
         of({0xFA, 5, 0, 25, 0, 4, 24, 10, 1, 2, 0, 6, 64, 0xFD, 0,
             0,    0, 0, 0,  0, 0, 0,  0,  0, 0, 0, 0, 0,  0})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, c.expected) << c.name;
    // The length field has 16 bits: 65535 is the largest payload it can state, and one byte more
    // gives an empty vector instead of a message with a wrapped length.
    EXPECT_TRUE(control_message(SUBTYPE_JSONRPC, bytes(65536)).empty());
    EXPECT_EQ(control_message(SUBTYPE_JSONRPC, bytes(65535)).size(), CONTROL_MAX);
}

TEST(TestgwWire, CompressedBodiesCarryTypeTwoAndInflateBack)
{
    std::string text(5000, 'a');
    bytes m = jsonrpc_message(text, true);
    ASSERT_GT(m.size(), 5u);
    EXPECT_EQ(m[4], COMPRESSION_ZLIB);
    // The length counts everything after the four header bytes, so it includes the compression
    // byte at m[4].
    EXPECT_EQ(get_be16(&m[2]), m.size() - 4);
    EXPECT_EQ(m[5], 0x78); // zlib format, not gzip
    auto back = zlib_inflate(&m[5], m.size() - 5);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), text);

    // The route entries are compressed, the compression byte before them is not: the stream starts
    // at offset 5 and inflates to one 6-byte entry.
    bytes routes = routes_message({*parse_route("192.168.7.0/24")}, true);
    auto entries = zlib_inflate(&routes[5], routes.size() - 5);
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, of({4, 24, 192, 168, 7, 0}));
}

TEST(TestgwWire, InflateStopsAtItsLimit)
{
    bytes zeros(1 << 20, 0);
    bytes z = zlib_compress(zeros.data(), zeros.size());
    // One byte less than the real size must fail as a whole; a cut-off result would look like a
    // complete body to the caller.
    EXPECT_FALSE(zlib_inflate(z.data(), z.size(), zeros.size() - 1));
    // A limit equal to the inflated size is still enough, which pins the boundary as inclusive.
    auto exact = zlib_inflate(z.data(), z.size(), zeros.size());
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), zeros.size());
    // Half a stream has no end mark, so the input runs out and the call fails instead of returning
    // what it has so far.
    EXPECT_FALSE(zlib_inflate(z.data(), z.size() / 2));
}

TEST(TestgwWire, FragmentSequencesAnnounceWhatRemains)
{
    bytes data(70000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7);
    // 65529 is the largest chunk: with the 6 bytes in front of the data it fills the 65535 bytes a
    // control message can carry, and the 4-byte header makes 65539.
    auto pieces = fragment_messages(SUBTYPE_JSONRPC, COMPRESSION_ZLIB, data, 65529);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 65539u);
    // After the header come the carried subtype 7, compression 2 and the bytes still to follow:
    // 70000 - 65529 = 4471 = 0x1177.
    EXPECT_EQ(bytes(pieces[0].begin(), pieces[0].begin() + 10),
              of({0xFA, 8, 0xFF, 0xFF, 7, 2, 0, 0, 0x11, 0x77}));
    // The last piece holds 4471 bytes of data, so its length is 4477 = 0x117D, and its remaining
    // count of 0 marks the end of the sequence.
    EXPECT_EQ(pieces[1].size(), 4471u + 10);
    EXPECT_EQ(bytes(pieces[1].begin(), pieces[1].begin() + 10), of({0xFA, 8, 0x11, 0x7D, 7, 2, 0, 0, 0, 0}));
    bytes joined(pieces[0].begin() + 10, pieces[0].end());
    joined.insert(joined.end(), pieces[1].begin() + 10, pieces[1].end());
    EXPECT_EQ(joined, data);

    // Ten bytes in chunks of 4 split into 4, 4 and 2, which leaves 6, 2 and 0 to follow.
    auto small = fragment_messages(SUBTYPE_JSONRPC, COMPRESSION_NONE, bytes(10, 'x'), 4);
    ASSERT_EQ(small.size(), 3u);
    EXPECT_EQ(get_be32(&small[0][6]), 6u);
    EXPECT_EQ(get_be32(&small[2][6]), 0u);
    // One byte above the largest chunk would not fit the length field, so no piece is made at all.
    EXPECT_TRUE(fragment_messages(SUBTYPE_JSONRPC, 0, data, 65530).empty());
}

TEST(TestgwWire, StatisticsFieldsSitAtTheirOffsets)
{
    // Nearly every field gets its own value, so two fields written in the wrong order show up as a
    // wrong number at a known offset.
    server_stats s;
    s.reserved = 0x11;
    s.max_rtt = 2500000;
    s.min_rtt = 0x0102030405060708ull;
    s.avg_rtt = 123456;
    s.ssl_bytes_read = {1, 2, 3};
    s.ssl_bytes_written = {4, 5, 6};
    s.tun_bytes_read = {7, 8};
    s.tun_bytes_written = {9, 10};
    s.ssl_packets_read = {11, 12, 13};
    s.ssl_packets_written = {14, 15, 16};
    s.tun_packets_read = {17, 18};
    s.tun_packets_written = {19, 20};
    s.ctrl_msgs_read = 21;
    s.ctrl_msgs_written = 22;
    s.approx_mem_usage = 23;
    for (uint32_t i = 0; i < 12; ++i)
        s.tables[i] = 100 + i;
    s.entitlements[0] = {"first", 5, 1};
    // Longer than the name field on purpose, to show that the name is cut and does not run into
    // the counters behind it.
    s.entitlements[2] = {std::string(200, 'n'), 7, 2};
    bytes m = statistics_message(s);
    ASSERT_EQ(m.size(), 986u);
    // The length is 986 - 4 = 982 = 0x03D6, and the reserved byte comes straight after the header.
    EXPECT_EQ(bytes(m.begin(), m.begin() + 5), of({0xFA, 1, 0x03, 0xD6, 0x11}));
    // The 64-bit fields start at offset 5, 8 bytes apart. Mostly the first or last element of each
    // array is looked up, for example 29 and 45 for ssl_bytes_read, which is enough to notice an
    // array of the wrong length. The last one, at 205, ends where the 32-bit tables begin, at 213.
    struct {
        size_t offset;
        uint64_t value;
    } u64s[] = {{5, 2500000}, {13, 0x0102030405060708ull},
                {21, 123456}, {29, 1},
                {45, 3},      {53, 4},
                {77, 7},      {93, 9},
                {101, 10},    {109, 11},
                {133, 14},    {157, 17},
                {173, 19},    {181, 20},
                {189, 21},    {197, 22},
                {205, 23}};
    for (const auto& f : u64s)
        EXPECT_EQ(get_be64(&m[f.offset]), f.value) << "offset " << f.offset;
    for (uint32_t i = 0; i < 12; ++i)
        EXPECT_EQ(get_be32(&m[213 + 4 * i]), 100 + i) << "table " << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[261])), "first");
    // Within a 145-byte record the name takes 129 bytes, then total_hits sits at 129 and new_hits
    // at 137.
    EXPECT_EQ(get_be64(&m[261 + 129]), 5u);
    EXPECT_EQ(get_be64(&m[261 + 137]), 1u);
    size_t third = 261 + 2 * 145;
    // Building the string from a plain pointer also proves the terminator: without a zero in byte
    // 129 of the field it would run on into the counter.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m[third])), std::string(128, 'n'));
    EXPECT_EQ(get_be64(&m[third + 129]), 7u);
    // Offset 978 is the new_hits of the last record, 261 + 4 * 145 + 137, and its 8 bytes close
    // the message.
    EXPECT_EQ(get_be64(&m[985 - 7]), 0u); // the fifth record is empty
}

TEST(TestgwWire, VersionBlocksAndKeysParse)
{
    // The text form packs to 11 bytes: one for the protocol, two each for 5, 1 and 0, and four for
    // the build, 20000 = 0x4E20.
    EXPECT_EQ(parse_version_block("1:5.1.0-20000"), of({1, 0, 5, 0, 1, 0, 0, 0, 0, 0x4E, 0x20}));
    // Text that is not in the dotted form is read as raw hex, so a test can send a block of any
    // shape up to 64 bytes.
    EXPECT_EQ(parse_version_block("02ff"), of({2, 0xFF}));
    EXPECT_FALSE(parse_version_block(""));
    EXPECT_FALSE(parse_version_block("1:5.1.0"));
    // 130 digits are valid hex but make 65 bytes, one over the limit.
    EXPECT_FALSE(parse_version_block(std::string(130, 'a')));
    EXPECT_TRUE(parse_spa_key(std::string(64, 'A')));
    // Either case of hex digit gives the same key, unlike the DNS carrier, which takes lowercase
    // only.
    EXPECT_EQ(parse_spa_key(std::string(64, 'A')), parse_spa_key(std::string(64, 'a')));
    EXPECT_FALSE(parse_spa_key(std::string(63, 'a')));
    EXPECT_FALSE(parse_spa_key(std::string(64, 'g')));
    EXPECT_FALSE(parse_route("10.0.0.0"));
    EXPECT_FALSE(parse_route("10.0.0.0/"));
    EXPECT_FALSE(parse_route("host/8"));
}

TEST(TestgwWire, SpaMessagesVerifyOnlyWithTheirKeyAndIntact)
{
    bytes msg = build_spa_message(test_key, "site-psk", 1700000000, 2);
    auto opened = spa_open(msg.data(), msg.size(), test_key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->psk_name, "site-psk");
    EXPECT_EQ(opened->time, 1700000000u);
    EXPECT_EQ(opened->service, 2);

    // One changed bit in the last key byte is enough to make the tag check fail.
    spa_key other = test_key;
    other[31] ^= 1;
    EXPECT_FALSE(spa_open(msg.data(), msg.size(), other));
    // One byte from each part of the message: the leading mark, the name, the nonce, the first
    // sealed byte and the last byte of the tag. The name travels in clear but is covered by the
    // tag, so changing it must fail too.
    for (size_t at : {0, 1, 41, 53, 93}) {
        bytes bad = msg;
        bad[at] ^= 0x01;
        EXPECT_FALSE(spa_open(bad.data(), bad.size(), test_key)) << "flipped byte " << at;
    }
    // The message is 94 bytes long, so 93 leaves it one byte short and the length check refuses
    // it.
    EXPECT_FALSE(spa_open(msg.data(), 93, test_key));
}

TEST(TestgwWire, SpaCarriersGiveBackTheMessage)
{
    bytes msg = build_spa_message(test_key, "p", 1, 2);
    bytes dns = build_spa_dns_query(msg);
    ASSERT_EQ(dns.size(), SPA_DNS_QUERY_SIZE);
    EXPECT_EQ(spa_from_dns_query(dns.data(), dns.size()), msg);
    bytes hello = build_spa_dtls_hello(msg);
    ASSERT_EQ(hello.size(), SPA_DTLS_HELLO_SIZE);
    EXPECT_EQ(spa_from_dtls_hello(hello.data(), hello.size()), msg);

    // Each entry spoils one thing in a carrier that was accepted above, so a pass here would mean
    // that this one check is gone. Offset 76 is the second label's length, 12 + 64; 13 and 14 are
    // the x and the first hex digit of the first label; 181 turns extension 67 into 66; 12 is the
    // low byte of the record length, so 265 becomes 256.
    struct {
        const char* name;
        bytes datagram;
        bool dns;
    } broken[] = {
        {"dns label length",
         [&] {
             bytes d = dns;
             d[76] = 62;
             return d;
         }(),
         true},
        {"dns missing x",
         [&] {
             bytes d = dns;
             d[13] = 'y';
             return d;
         }(),
         true},
        {"dns uppercase digit",
         [&] {
             bytes d = dns;
             d[14] = 'A';
             return d;
         }(),
         true},
        {"dns transaction id",
         [&] {
             bytes d = dns;
             d[0] = 0;
             return d;
         }(),
         true},
        {"dns short", bytes(dns.begin(), dns.end() - 1), true},
        {"hello extension type",
         [&] {
             bytes d = hello;
             d[181] = 0x42;
             return d;
         }(),
         false},
        {"hello record length",
         [&] {
             bytes d = hello;
             d[12] = 0;
             return d;
         }(),
         false},
        {"hello long",
         [&] {
             bytes d = hello;
             d.push_back(0);
             return d;
         }(),
         false},
    };
    for (const auto& b : broken) {
        auto got = b.dns ? spa_from_dns_query(b.datagram.data(), b.datagram.size())
                         : spa_from_dtls_hello(b.datagram.data(), b.datagram.size());
        EXPECT_FALSE(got) << b.name;
    }
}

TEST(TestgwWire, EchoRequestsBecomeRepliesWithValidChecksums)
{
    bytes v4 = build_echo_request_v4("10.8.0.2", "10.9.0.1", 0x1234, 0x0001, 56);
    ASSERT_TRUE(checksums_valid(v4));
    bytes r4 = v4;
    ASSERT_TRUE(icmp_echo_reply(r4.data(), r4.size()));
    // Type 0 is an echo reply; the packet has no IP options, so ICMP starts at byte 20.
    EXPECT_EQ(r4[20], 0);
    EXPECT_EQ(bytes(&r4[12], &r4[16]), bytes(&v4[16], &v4[20]));
    EXPECT_EQ(bytes(&r4[16], &r4[20]), bytes(&v4[12], &v4[16]));
    EXPECT_EQ(bytes(&r4[24], &r4[28]), bytes(&v4[24], &v4[28])); // identifier and sequence kept
    EXPECT_TRUE(checksums_valid(r4));

    // 13 bytes of payload make an ICMPv6 part of 21 bytes, so the checksum is also tried over an
    // odd length.
    bytes v6 = build_echo_request_v6("fd00::2", "fd01::1", 7, 9, 13);
    ASSERT_TRUE(checksums_valid(v6));
    bytes r6 = v6;
    ASSERT_TRUE(icmp_echo_reply(r6.data(), r6.size()));
    // 129 is the ICMPv6 echo reply, at byte 40 behind the fixed IPv6 header.
    EXPECT_EQ(r6[40], 129);
    EXPECT_EQ(bytes(&r6[8], &r6[24]), bytes(&v6[24], &v6[40]));
    EXPECT_TRUE(checksums_valid(r6));

    bytes reply_again = r4; // a reply is not answered
    EXPECT_FALSE(icmp_echo_reply(reply_again.data(), reply_again.size()));
    // A refused packet must stay untouched, since the function works in place and the caller keeps
    // the buffer.
    EXPECT_EQ(reply_again, r4);
    bytes tcp = v4;
    tcp[9] = 6;
    EXPECT_FALSE(icmp_echo_reply(tcp.data(), tcp.size()));
    EXPECT_FALSE(icmp_echo_reply(v4.data(), v4.size() - 1)); // length field disagrees
}

namespace {

// An IPv4 or IPv6 packet carrying a TCP (6) or UDP (17) segment of `payload` bytes, with
// every length and checksum right.
bytes transport_packet(bool ipv6, uint8_t protocol, size_t payload)
{
    // `segment` is the transport header plus payload, the length that both the pseudo-header and
    // the UDP length field use.
    size_t ip = ipv6 ? 40 : 20, header = protocol == 6 ? 20 : 8, segment = header + payload;
    bytes p(ip + segment, 0);
    if (ipv6) {
        p[0] = 0x60;
        p[4] = static_cast<uint8_t>(segment >> 8);
        p[5] = static_cast<uint8_t>(segment);
        p[6] = protocol;
        p[7] = 64;
        inet_pton(AF_INET6, "fd00::2", &p[8]);
        inet_pton(AF_INET6, "fd01::1", &p[24]);
    } else {
        p[0] = 0x45;
        p[2] = static_cast<uint8_t>(p.size() >> 8);
        p[3] = static_cast<uint8_t>(p.size());
        p[6] = 0x40; // don't fragment
        p[8] = 64;
        p[9] = protocol;
        inet_pton(AF_INET, "10.8.0.2", &p[12]);
        inet_pton(AF_INET, "10.9.0.1", &p[16]);
        // The checksum field is still zero here, as the sum requires; it has to come after every
        // other header field is set.
        uint16_t sum = inet_checksum(inet_sum(p.data(), 20));
        p[10] = static_cast<uint8_t>(sum >> 8);
        p[11] = static_cast<uint8_t>(sum);
    }
    uint8_t* s = &p[ip];
    s[0] = 0x30, s[1] = 0x39, s[2] = 0x1e, s[3] = 0x61; // ports 12345 and 7777
    for (size_t i = 0; i < payload; i++)
        s[header + i] = static_cast<uint8_t>(i * 7);
    // Offset of the checksum inside the segment, 16 for TCP and 6 for UDP.
    size_t field = protocol == 6 ? 16 : 6;
    if (protocol == 6)
        s[12] = 0x50; // data offset 5 words
    else
        s[4] = static_cast<uint8_t>(segment >> 8), s[5] = static_cast<uint8_t>(segment);
    // The pseudo-header sum starts with both addresses, 32 bytes at offset 8 for IPv6 or 8 bytes
    // at offset 12 for IPv4, then adds the segment length and the protocol. The segment is summed
    // last, when its header and payload are complete.
    uint32_t sum = ipv6 ? inet_sum(&p[8], 32) : inet_sum(&p[12], 8);
    sum += static_cast<uint32_t>(segment) + protocol;
    uint16_t check = inet_checksum(inet_sum(s, segment, sum));
    s[field] = static_cast<uint8_t>(check >> 8);
    s[field + 1] = static_cast<uint8_t>(check);
    return p;
}

} // namespace

TEST(TestgwWire, PacketFaultsAreFoundAndRightPacketsPass)
{
    struct fault_case {
        const char* name;
        bool ipv6;
        uint8_t protocol;
        std::function<void(bytes&)> change; // nothing: the packet as built
        size_t mtu;
        std::string fault; // empty: the packet is right
    };
    // Makes a change that inverts the lowest bit of one byte. On the UDP length's low byte, offset
    // 25, it turns 1420 into 1421.
    auto flip = [](size_t at) { return [at](bytes& p) { p[at] ^= 0x01; }; };
    const std::vector<fault_case> cases = {
        {"IPv4 TCP", false, 6, nullptr, 1500, ""},
        {"IPv4 UDP", false, 17, nullptr, 1500, ""},
        {"IPv6 TCP", true, 6, nullptr, 1500, ""},
        {"IPv6 UDP", true, 17, nullptr, 1500, ""},
        {"IPv4 UDP without checksum", false, 17, [](bytes& p) { p[26] = p[27] = 0; }, 1500, ""},
        {"exactly the MTU", false, 6, nullptr, 1440, ""},
        {"one byte over the MTU", false, 6, nullptr, 1439, "1440 bytes, more than the MTU 1439"},
        {"IPv6 over the MTU", true, 17, nullptr, 1000, "1448 bytes, more than the MTU 1000"},
        {"IPv4 header checksum", false, 6, flip(10), 1500, "IPv4 header checksum"},
        {"IPv4 total length", false, 6, [](bytes& p) { p.pop_back(); }, 1500,
         "IPv4 total length 1440 in 1439 bytes"},
        {"IPv4 header length", false, 6, [](bytes& p) { p[0] = 0x44; }, 1500, "IPv4 header length 16"},
        {"TCP checksum", false, 6, flip(36), 1500, "TCP checksum"},
        {"TCP payload changed", true, 6, flip(100), 1500, "TCP checksum"},
        {"UDP checksum", true, 17, flip(46), 1500, "UDP checksum"},
        {"UDP length", false, 17, flip(25), 1500, "UDP length 1421 in 1420 bytes"},
        {"IPv6 payload length", true, 6, [](bytes& p) { p.push_back(0); }, 1500,
         "IPv6 payload length 1400 in 1441 bytes"},
        {"not IP", false, 6, [](bytes& p) { p[0] = 0x25; }, 1500, "not an IP packet (1440 bytes)"},
    };
    for (const auto& c : cases) {
        // Payloads are chosen for round totals: 1440 bytes for both IPv4 packets and for IPv6 TCP,
        // 1448 for IPv6 UDP. The sizes in the expected texts follow from these, so changing one
        // means changing the other.
        size_t payload = c.ipv6 ? (c.protocol == 6 ? 1380 : 1400) : (c.protocol == 6 ? 1400 : 1412);
        bytes p = transport_packet(c.ipv6, c.protocol, payload);
        if (c.change)
            c.change(p);
        std::optional<std::string> fault = packet_fault(p.data(), p.size(), c.mtu);
        // No fault and an empty expected text compare equal, so right and faulty packets share
        // this one check.
        EXPECT_EQ(fault.value_or(""), c.fault) << c.name;
    }
}
