// The gateway's STATISTICS message as the client sees it: the "server-stats" notification,
// its number formats and the most used entitlements.
#include "tunnel_fixture.h"

#include <cjson/cJSON.h>

namespace {

struct entitlement {
    std::string name; // written as is into the 129-byte field, cut at 129 bytes
    uint64_t total = 0, fresh = 0;
};

// The fields stand in wire order, so statistics_message can write them straight through. The
// defaults give a well-formed message with nothing to report.
struct stats_fields {
    uint64_t max_rtt = 0, min_rtt = 0, avg_rtt = 0;
    uint64_t bytes[10] = {};    // TLS read x3, TLS written x3, TUN read x2, TUN written x2
    uint64_t counters[13] = {}; // packets (10), control messages (2), memory
    uint32_t tables[12] = {};
    entitlement entitlements[5];
};

// Appends the value big-endian: 1000 becomes six zero bytes, then 03 E8. The shift has to be
// signed, because the loop ends when it drops below zero.
void put64(bytes& m, uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        m.push_back(uint8_t(v >> shift));
}

// Builds the complete message: 5 header bytes, 24 for the round-trip times, 80 for byte counts,
// 104 for counters, 48 for tables and 5 * 145 for entitlements, 986 in all. Header bytes 2 and 3
// hold the length after the first four bytes, 0x03D6 = 982, so a change of layout must update them
// too.
bytes statistics_message(const stats_fields& f)
{
    bytes m = {0xFA, 0x01, 0x03, 0xD6, 0x00};
    put64(m, f.max_rtt);
    put64(m, f.min_rtt);
    put64(m, f.avg_rtt);
    for (uint64_t v : f.bytes)
        put64(m, v);
    for (uint64_t v : f.counters)
        put64(m, v);
    for (uint32_t v : f.tables)
        m.insert(m.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    for (const entitlement& e : f.entitlements) {
        bytes name(129, 0);
        // A name of 129 bytes fills the field and leaves no terminating zero; a shorter one is
        // padded with zeros.
        std::memcpy(name.data(), e.name.data(), std::min<size_t>(e.name.size(), 129));
        m.insert(m.end(), name.begin(), name.end());
        put64(m, e.total);
        put64(m, e.fresh);
    }
    return m;
}

class ServerStats : public tunnel_fixture {
  protected:
    void SetUp() override
    {
        tunnel_fixture::SetUp();
        open_tunnel();
    }
};

// The unit follows from the integer value, while the printed quotient is single precision: 2^30 -
// 1 is still below 1 GiB, so it stays in MiB though its quotient rounds up to 1024. Exact
// multiples of a unit print without a decimal; one byte more, as in 3 GiB + 1, brings the ".0".
TEST(FormatSize, UnitsAndSinglePrecisionQuotients)
{
    struct {
        uint64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1 KiB"},
        {1536, "1.5 KiB"},
        {1048576, "1 MiB"},
        {(uint64_t{3} << 30) + 1, "3.0 GiB"}, // the single-precision quotient is exactly 3
        {(uint64_t{1} << 30) - 1, "1024.0 MiB"},
        {uint64_t{5} << 40, "5 TiB"},
        {(uint64_t{1} << 50) + (uint64_t{1} << 49), "1.5 PiB"},
        {uint64_t{1} << 60, "1 EiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_size(c.value), c.text) << c.value;
}

TEST_F(ServerStats, MessageBecomesTheNotification)
{
    stats_fields f;
    f.max_rtt = 2500000;
    f.min_rtt = 1000;
    // Maximum and minimum come out divided by a million, 2500000 as 2.500, while the average is
    // expected at a tenth of that scale, 123456 as 0.012.
    f.avg_rtt = 123456;
    // Ten different sizes in message order, so a swapped pair of fields shows up in the text.
    const uint64_t sizes[10] = {0,
                                1023,
                                1024,
                                1536,
                                1048576,
                                (uint64_t{3} << 30) + 1,
                                uint64_t{1} << 60,
                                UINT64_MAX,
                                uint64_t{5} << 40,
                                (uint64_t{1} << 50) + (uint64_t{1} << 49)};
    std::copy(std::begin(sizes), std::end(sizes), f.bytes);
    for (int i = 0; i < 13; i++)
        f.counters[i] = uint64_t(i + 1);
    // The largest value must come out digit for digit; passing it through a double would round it
    // to 2^64.
    f.counters[12] = UINT64_MAX;
    for (int i = 0; i < 12; i++)
        f.tables[i] = uint32_t(101 + i);
    f.tables[11] = UINT32_MAX;
    f.entitlements[0] = {"app-one", 5, 2};
    // Left out of the reply because its total is zero, although it has 9 new hits.
    f.entitlements[1] = {"no hits", 0, 9};
    f.entitlements[2] = {"app \"two\"", 7, 0};
    bytes message = statistics_message(f);
    ASSERT_EQ(message.size(), 986u);
    receive(message);

    std::string text = client_messages();
    EXPECT_EQ(
        text,
        "{ \"jsonrpc\": \"2.0\", \"method\": \"server-stats\",\"params\": {\"site-id\": \"site1\",\"stats\": "
        "{\"max_rtt\": 2.500,\"min_rtt\": 0.001,\"avg_rtt\": 0.012,"
        "\"ssl-bytes-read\": [\"0\", \"1023 B\", \"1 KiB\"],"
        "\"ssl-bytes-written\": [\"1.5 KiB\", \"1 MiB\", \"3.0 GiB\"],"
        "\"tun-bytes-read\": [\"1 EiB\", \"16.0 EiB\"],\"tun-bytes-written\": [\"5 TiB\", \"1.5 PiB\"],"
        "\"ssl-packet-read\": [1, 2, 3],\"ssl-packet-written\": [4, 5, 6],\"tun-packets-read\": [7, 8],"
        "\"tun-packets-written\": [9, 10],\"ctrl-msgs-read\": 11,\"ctrl-msgs-written\": 12,"
        "\"approx-mem-usage\": 18446744073709551615,\"acl-rules\": 101,\"acl-rules-monitor\": 102,"
        "\"acl-rules-url-access\": 103,\"tpf-ipv4-rules\": 104,\"tpf-ipv6-rules\": 105,"
        "\"tpf-ipv4-connection-states\": 106,\"tpf-ipv6-connection-states\": 107,\"acl-rules-size\": 108,"
        "\"tpf-ipv4-rules-size\": 109,\"tpf-ipv6-rules-size\": 110,\"tpf-ipv4-connection-states-size\": 111,"
        "\"tpf-ipv6-connection-states-size\": 4294967295,\"most-used-entitlements\": { "
        "\"name\": \"app-one\",\"total_hits\": 5,\"new_hits\": 2,"
        "\"name\": \"app \\\"two\\\"\",\"total_hits\": 7,\"new_hits\": 0 }}}}\n");

    // Valid JSON, and both records can be read in order.
    cJSON* json = cJSON_Parse(text.c_str());
    ASSERT_NE(json, nullptr);
    const cJSON* ents = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(json, "params"), "stats"),
                                            "most-used-entitlements");
    std::vector<std::string> names;
    const cJSON* item = nullptr;
    // The records share one JSON object, so the "name" key occurs twice. A lookup by key would
    // find just the first one; walking the children in order reaches both.
    cJSON_ArrayForEach(item, ents)
    {
        if (std::string(item->string) == "name")
            names.push_back(item->valuestring);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"app-one", "app \"two\""}));
    cJSON_Delete(json);
    EXPECT_TRUE(
        logged("Debug : Sending reply to client <{ \"jsonrpc\": \"2.0\", \"method\": \"server-stats\""));
}

TEST_F(ServerStats, EntitlementsWithoutHitsAndOverlongNames)
{
    stats_fields f;
    bytes message = statistics_message(f);
    receive(message);
    std::string text = client_messages();
    // With no record printed, the object's opening and closing padding meet as two spaces.
    EXPECT_NE(text.find("\"most-used-entitlements\": {  }}}}\n"), std::string::npos) << text;

    // A name filling its whole field is cut to 128 characters.
    f.entitlements[4] = {std::string(129, 'x'), 1, 1};
    receive(statistics_message(f));
    text = client_messages();
    EXPECT_NE(text.find("{ \"name\": \"" + std::string(128, 'x') + "\",\"total_hits\": 1,\"new_hits\": 1 }"),
              std::string::npos)
        << text;
}

// Names are the gateway's bytes: what is not UTF-8 reaches the client as U+FFFD, also a
// character that the 128-byte limit cuts in two.
TEST_F(ServerStats, EntitlementNamesReachTheClientAsValidUtf8)
{
    stats_fields f;
    // 0xE9 opens a three-byte UTF-8 sequence, but a space follows, so that single byte is
    // replaced.
    f.entitlements[0] = {"caf\xe9 \"x\"", 1, 2};
    // 127 letters plus a two-byte character make 129 bytes; the cut at 128 keeps only 0xC3, which
    // becomes one U+FFFD.
    f.entitlements[1] = {std::string(127, 'y') + "\xc3\xa9", 3, 4};
    receive(statistics_message(f));
    std::string text = client_messages();
    EXPECT_NE(text.find("\"name\": \"caf\xef\xbf\xbd \\\"x\\\"\",\"total_hits\": 1,\"new_hits\": 2"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"name\": \"" + std::string(127, 'y') + "\xef\xbf\xbd\",\"total_hits\": 3"),
              std::string::npos)
        << text;
}

TEST_F(ServerStats, OtherSizesAreDropped)
{
    for (size_t size : {985u, 987u}) {
        bytes message = statistics_message(stats_fields{});
        message.resize(size);
        // The length field is set to match the altered size, 981 or 983, so the message agrees
        // with itself and is dropped for its size alone.
        message[2] = uint8_t((size - 4) >> 8);
        message[3] = uint8_t(size - 4);
        receive(message);
        EXPECT_EQ(client_messages(), "");
    }
    EXPECT_TRUE(logged("Debug : [site1] Bad statistics message\n"));
}

} // namespace
