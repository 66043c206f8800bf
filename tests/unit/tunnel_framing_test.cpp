// The reading loop, packet sending, back-pressure, the echo request of "ping" and JSON for
// the gateway, driven with decrypted records and captured writes.

#include "common/byte_cursor.h"
#include "common/inet_checksum.h"
#include "tunnel_fixture.h"
#include "vpn/vpn_control.h"

#include <openssl/bio.h>
#include <openssl/rand.h>

namespace {

// Feeds decrypted records to a tunnel connection and sends packets, pings and JSON through it,
// then compares what comes out at the far end of the device socket pair, in the captured writes,
// in the client's buffer and in the log. The list behind written() is static and grows until
// cleared, so a test that sends twice and looks at index 0 clears it in between. A test calls
// open_device() before it reads tun_packets(), and open_tunnel() where packets must leave. After
// write_to_memory() the output goes to a memory buffer and written() stays empty. The ping tests
// build on the same class with addresses and routes added.
class Framing : public tunnel_fixture {
  protected:
    // A JSONRPC message whose payload is exactly `payload` bytes (compression byte and a
    // JSON string), and the compact text the client should receive.
    static bytes json_message(size_t payload, std::string* text = nullptr)
    {
        // Three bytes of the payload are not x: the compression byte and the two quotes. For 40000
        // that gives 39997 x, 39999 bytes of JSON and a message of 40004 with its header. A
        // payload below 3 would wrap the unsigned subtraction.
        std::string json = "\"" + std::string(payload - 3, 'x') + "\"";
        if (text)
            *text = json;
        // The body starts as zeros and the JSON is copied in from offset 1, so the compression
        // byte in front stays 0, which means plain text.
        bytes body(json.size() + 1, 0);
        std::copy(json.begin(), json.end(), body.begin() + 1);
        return control_message(VPN_SUBTYPE_JSONRPC, body);
    }

    // Ciphertext piles up in a memory buffer instead of leaving, as behind a slow gateway.
    void write_to_memory()
    {
        // The fixture owns this buffer and the connection borrows it: TearDown clears
        // conn->bio_out before closing the connection and frees the buffer itself afterwards.
        bio_out = BIO_new(BIO_s_mem());
        conn->bio_out = bio_out;
        // The writer is a plain function pointer, so the lambda can capture nothing and finds the
        // buffer through the connection. That is why conn->bio_out is set first.
        vpn_set_writer(
            [](vpn_conn* c, const void* data, int length) { return BIO_write(c->bio_out, data, length); });
    }

    size_t count(const std::string& haystack, const std::string& needle)
    {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping matches count too: "aa"
        // occurs twice in "aaa".
        for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
            ++n;
        return n;
    }
};

TEST_F(Framing, PacketsOfOneRecordReachTheDeviceInOrder)
{
    open_device();
    bytes first = ipv4_packet(60, 1), second = ipv4_packet(1400, 2), third = ipv6_packet(100);
    receive(concat({first, second, third}));
    // The socket pair keeps message boundaries, so equal lists show that the record was split into
    // one device write per packet, with nothing merged or cut.
    EXPECT_EQ(tun_packets(), (std::vector<bytes>{first, second, third}));
    EXPECT_EQ(conn->pending_packet, nullptr);
}

TEST_F(Framing, UnitsThatDoNotFitDiscardTheRestOfTheRecord)
{
    open_device();
    bytes good = ipv4_packet(60);
    // The header keeps the length it was built with while the bytes are cut, so the packet claims
    // 20 bytes more than the record holds.
    bytes long_v4 = ipv4_packet(100);
    long_v4.resize(80); // announces 100
    bytes zero_v4 = ipv4_packet(40);
    zero_v4[2] = zero_v4[3] = 0;
    // The IPv6 length field excludes the header: 60 bytes of payload plus 40 make the 100 in the
    // warning, against 90 present.
    bytes long_v6 = ipv6_packet(60);
    long_v6.resize(90);
    // Each warning gives the offset of the bad unit, the size of the record and the length found,
    // which is 0 where no length can be read. With a good packet of 60 bytes, 4 unknown bytes and
    // another 60, that is 60/124, and the second good packet is lost with the rest.
    struct {
        const char* name;
        bytes record;
        const char* warning;
        size_t delivered;
    } cases[] = {
        {"v4 longer than the read", long_v4, "ssl_flush: bad packet@0/80, pktlen=100", 0},
        {"v4 length 0", zero_v4, "ssl_flush: bad packet@0/40, pktlen=0", 0},
        {"v6 longer than the read", long_v6, "ssl_flush: bad packet@0/90, pktlen=100", 0},
        {"unknown nibble after a packet", concat({good, bytes{0x10, 1, 2, 3}, good}),
         "ssl_flush: bad packet@60/124, pktlen=0", 1},
        {"v4 header cut short", concat({good, bytes(10, 0x45)}), "ssl_flush: bad packet@60/70, pktlen=0", 1},
        {"v6 header cut short", concat({good, bytes(30, 0x60)}), "ssl_flush: bad packet@60/90, pktlen=0", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mark limits the search to lines of this case, and tun_packets() empties the device,
        // so no case sees the results of the one before.
        size_t mark = log_mark();
        receive(c.record);
        EXPECT_EQ(tun_packets().size(), c.delivered);
        EXPECT_NE(log_since(mark).find(std::string("Warn : ") + c.warning + "\n"), std::string::npos)
            << log_since(mark);
    }
}

TEST_F(Framing, ShortUnitsAreDroppedSilently)
{
    open_device();
    // Built at 20 bytes because the helper writes addresses up to byte 19, and cut to 12
    // afterwards to agree with its length field.
    bytes tiny_v4 = ipv4_packet(20);
    tiny_v4[3] = 12; // shorter than any header: dropped, and the next unit follows it
    tiny_v4.resize(12);
    bytes next = ipv4_packet(40);
    size_t mark = log_mark();
    receive(concat({tiny_v4, next}));
    // Control marker, subtype and half of the two-byte length: too short for the four-byte header,
    // so it must leave no trace in the log.
    receive(bytes{0xFA, 0x07, 0x00});
    EXPECT_EQ(tun_packets(), std::vector<bytes>{next});
    std::string lines = log_since(mark);
    EXPECT_EQ(lines.find("Received"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Warn"), std::string::npos) << lines;
}

TEST_F(Framing, PacketsWaitInTheirBufferWhileTheDeviceIsClosed)
{
    receive(ipv4_packet(60));
    ASSERT_NE(conn->pending_packet, nullptr);
    packet_buffer* pending = conn->pending_packet;
    receive(ipv4_packet(80));
    EXPECT_EQ(conn->pending_packet, pending); // reused, nothing written
    open_device();
    bytes packet = ipv4_packet(90);
    receive(packet);
    // The packets of 60 and 80 bytes are gone: each new record was read into the same waiting
    // buffer, so the device gets just the one that arrived after it opened.
    EXPECT_EQ(tun_packets(), std::vector<bytes>{packet});
    EXPECT_EQ(conn->pending_packet, nullptr);
}

TEST_F(Framing, LongControlMessagesAreGatheredAcrossRecords)
{
    open_device();
    std::string text;
    // The 40004 bytes arrive as 16384 + 16384 + 7236. A full record with the message still
    // incomplete keeps the gathering going, and the last piece completes it.
    bytes message = json_message(40000, &text);
    ASSERT_EQ(message.size(), 40004u);
    size_t mark = log_mark();
    receive(bytes(message.begin(), message.begin() + 16384));
    receive(bytes(message.begin() + 16384, message.begin() + 32768));
    EXPECT_EQ(client_messages(), "");
    receive(bytes(message.begin() + 32768, message.end()));
    // One line for three records: the message is handled when it is complete and not once per
    // piece.
    EXPECT_EQ(count(log_since(mark), "Received JSONRPC from server"), 1u);
    EXPECT_NE(client_messages().find("\"message\": " + text + " }"), std::string::npos);

    // A record of exactly 16384 bytes that is the whole message is handled at once.
    message = json_message(16380, &text);
    // A full-sized record alone does not start gathering; the length in the header decides whether
    // more is to come.
    receive(message);
    EXPECT_NE(client_messages().find("\"message\": " + text + " }"), std::string::npos);
    EXPECT_FALSE(conn->reassembling);

    // Packets in the next record are not mistaken for the rest of a message.
    bytes packet = ipv4_packet(60);
    receive(packet);
    EXPECT_EQ(tun_packets(), std::vector<bytes>{packet});
}

TEST_F(Framing, GatheringEndsOnOverflowAndOnAShortPiece)
{
    // Announces the largest message but keeps sending full records.
    bytes head = json_message(65535);
    size_t mark = log_mark();
    receive(bytes(head.begin(), head.begin() + 16384));
    for (int i = 0; i < 3; ++i)
        receive(bytes(16384, 'x'));
    // Four full records are 65536 bytes, 3 short of the 65539 announced, so gathering is still on.
    // The fifth would bring 81920 and ends it with the warning.
    EXPECT_TRUE(conn->reassembling);
    receive(bytes(16384, 'x'));
    EXPECT_FALSE(conn->reassembling);
    EXPECT_NE(log_since(mark).find("Warn : [site1] Oversized control packet\n"), std::string::npos);

    // A piece shorter than a full record ends the message early; it is refused by its length.
    bytes message = json_message(40000);
    mark = log_mark();
    receive(bytes(message.begin(), message.begin() + 16384));
    receive(bytes(100, 'x'));
    EXPECT_FALSE(conn->reassembling);
    // 16484 is what was gathered, 16384 + 100 with the four-byte header included, while 40000 is
    // the payload length the header announced.
    EXPECT_NE(log_since(mark).find("Warn : [site1] Control message 0x07 with bad length, 16484 / 40000\n"),
              std::string::npos);
    EXPECT_EQ(client_messages(), "");
}

// ---- Sending packets ----

TEST_F(Framing, PacketsGoOutOnlyOnceTheTunnelCarriesTraffic)
{
    // Both flags are needed before anything leaves, and VPN_CLOSING stops packets even when both
    // are set.
    struct {
        uint32_t flags;
        bool sent;
    } cases[] = {
        {0, false},
        {VPN_READY, false},
        {VPN_RULES_IN_PLACE, false},
        {VPN_READY | VPN_RULES_IN_PLACE, true},
        {VPN_READY | VPN_RULES_IN_PLACE | VPN_CLOSING, false},
    };
    bytes packet = ipv4_packet(100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        written().clear();
        conn->flags = VPN_STARTED | VPN_CONNECTED | c.flags;
        // The call returns true for a dropped packet as well, so its result does not tell the
        // caller whether anything was sent.
        EXPECT_TRUE(vpn_send_packet(conn, AF_INET, packet.data(), packet.size()));
        EXPECT_EQ(written().size(), c.sent ? 1u : 0u);
    }
    // The last case left VPN_CLOSING set; it is cleared so that TearDown closes a connection not
    // yet marked as closing.
    conn->flags = VPN_STARTED | VPN_CONNECTED;
}

// A DTLS record leaves as one datagram: a batch goes in runs of whole packets that fit the
// path, and a SYN-ACK from the gateway's side announces no more than fits. A TLS tunnel
// (nothing fitted) takes the batch as one record and leaves the SYN-ACK alone.
TEST_F(Framing, DtlsTunnelKeepsPacketsWithinTheFittedSize)
{
    open_device();
    open_tunnel();
    // 20 bytes of IP header, 20 of TCP header and a 4-byte MSS option.
    bytes syn_ack(44, 0);
    syn_ack[0] = 0x45;
    syn_ack[3] = 44;
    syn_ack[8] = 64;
    syn_ack[9] = 6;
    const uint8_t addresses[8] = {10, 9, 0, 1, 10, 9, 0, 2};
    std::memcpy(&syn_ack[12], addresses, 8);
    // The sum is taken while the checksum field is still zero and after the other IP header bytes
    // are in place; a later change to the header would make it wrong.
    put_be16(&syn_ack[10], inet_checksum(inet_sum(syn_ack.data(), 20)));
    // The upper nibble is the TCP header length in 32-bit words: 6 words are 24 bytes, which takes
    // in the option. The next byte, 0x12, is SYN and ACK.
    syn_ack[32] = 6 << 4;
    syn_ack[33] = 0x12;
    const uint8_t mss_1460[4] = {2, 4, 0x05, 0xb4};
    std::memcpy(&syn_ack[40], mss_1460, 4);
    // Covers the pseudo header (both addresses, protocol 6 and the TCP length) and the segment.
    // With the checksum field at zero it yields the value to store; over a finished segment it
    // yields 0, which is how the rewritten packet is checked below.
    auto tcp_sum = [](const bytes& p) {
        uint32_t pseudo = inet_sum(p.data() + 12, 8) + 6 + static_cast<uint32_t>(p.size() - 20);
        return inet_checksum(inet_sum(p.data() + 20, p.size() - 20, pseudo));
    };
    put_be16(&syn_ack[36], tcp_sum(syn_ack));
    bytes batch = concat({ipv4_packet(600), ipv4_packet(600), ipv4_packet(600), ipv4_packet(1400)});

    struct row {
        const char* what;
        bool is_tcp;
        uint32_t fitted;
        std::vector<size_t> records;
        uint16_t mss;
    };
    // With 1335, two packets of 600 make 1200 and a third would make 1800, so the run ends there.
    // The third plus 1400 would be 2000, so it goes alone, and the 1400 exceeds the size by itself
    // and still leaves whole. The MSS is 1335 less 40 bytes of IP and TCP headers, 1295.
    const row rows[] = {
        {"DTLS fitted to 1335", false, 1335, {1200, 600, 1400}, 1295},
        {"TLS", true, 0, {3200}, 1460},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        conn->is_tcp = r.is_tcp;
        conn->fitted_size = r.fitted;
        written().clear();
        vpn_send_packet(conn, AF_INET, batch.data(), batch.size());
        std::vector<size_t> sizes;
        bytes joined;
        for (const bytes& w : written()) {
            sizes.push_back(w.size());
            joined.insert(joined.end(), w.begin(), w.end());
        }
        EXPECT_EQ(sizes, r.records);
        // The joined records equal the batch, so splitting neither lost, reordered nor altered a
        // byte.
        EXPECT_EQ(joined, batch);

        receive(syn_ack);
        std::vector<bytes> got = tun_packets();
        ASSERT_EQ(got.size(), 1u);
        // The option starts at byte 40 with its kind and length, so the value sits at 42. The
        // checksum is tested as well because a changed MSS needs a new one.
        EXPECT_EQ(get_be16(&got[0][42]), r.mss);
        EXPECT_EQ(tcp_sum(got[0]), 0) << "checksum right";
    }
    conn->is_tcp = true;
    conn->fitted_size = 0;
}

// The status counters count what the tunnel took and delivered: every packet of a batch,
// nothing refused before the tunnel carries traffic, nothing the device never got.
TEST_F(Framing, CountersCountPacketsOfBatchesBothWays)
{
    bytes batch = concat({ipv4_packet(600), ipv4_packet(100), ipv4_packet(1400)});
    conn->flags = VPN_STARTED | VPN_CONNECTED;
    vpn_send_packet(conn, AF_INET, batch.data(), batch.size());
    EXPECT_EQ(conn->counters.tx_packets, 0u);

    open_device();
    open_tunnel();
    vpn_send_packet(conn, AF_INET, batch.data(), batch.size());
    bytes alone = ipv4_packet(80);
    vpn_send_packet(conn, AF_INET, alone.data(), alone.size());
    // Three packets of the batch and one alone make 4, and 600 + 100 + 1400 + 80 make 2180 bytes.
    // The batch refused earlier adds nothing.
    EXPECT_EQ(conn->counters.tx_packets, 4u);
    EXPECT_EQ(conn->counters.tx_bytes, 2180u);

    receive(ipv4_packet(300));
    receive(ipv4_packet(60));
    // Reading the device flushes the queued writes first, so the receive counters are checked
    // after the packets have reached it.
    EXPECT_EQ(tun_packets().size(), 2u);
    EXPECT_EQ(conn->counters.rx_packets, 2u);
    EXPECT_EQ(conn->counters.rx_bytes, 360u);
}

// Ciphertext piles up in the output buffer: the TUN device stops being read above the
// high mark and is read again once a write starts with little left.
TEST_F(Framing, BackPressurePausesAndResumesTheDevice)
{
    open_device();
    open_tunnel();
    write_to_memory();
    ASSERT_TRUE(device_read_start(loop));

    bytes packet = ipv4_packet(1000);
    // Each send adds 1000 bytes, so 1024 of them reach exactly 1024000, where the device must
    // still be read. The next one passes the mark and has to pause it.
    while (BIO_ctrl_pending(bio_out) <= 1024000) {
        vpn_send_packet(conn, AF_INET, packet.data(), packet.size());
        if (BIO_ctrl_pending(bio_out) <= 1024000) {
            EXPECT_TRUE(loop->reading);
        }
    }
    EXPECT_FALSE(loop->reading);
    EXPECT_TRUE(conn->tun_paused);

    bytes sink(100000);
    BIO_read(bio_out, sink.data(), static_cast<int>(sink.size()));
    vpn_resume_tun_if_drained(conn); // far more than 65535 left
    EXPECT_FALSE(loop->reading);
    // Each read takes at most the excess over 65535, so the buffer stops at exactly that level and
    // the next call tests the boundary itself.
    while (BIO_ctrl_pending(bio_out) > 65535)
        BIO_read(bio_out, sink.data(),
                 static_cast<int>(std::min<size_t>(sink.size(), BIO_ctrl_pending(bio_out) - 65535)));
    vpn_resume_tun_if_drained(conn);
    EXPECT_TRUE(loop->reading);
    EXPECT_FALSE(conn->tun_paused);
}

// A tunnel whose output fills up pauses the device in the middle of a readiness event:
// the event reads no further, and what the device still holds waits there.
TEST_F(Framing, DevicePausedDuringAnEventIsReadNoFurther)
{
    open_device();
    open_tunnel();
    write_to_memory();
    // A gateway too old for batches: each packet goes to the tunnel as it is read.
    conn->server_version.major = 3;
    // tun_read() starts from the loop and not from a connection, so the deployment and the site
    // have to be linked to it for a packet to find its tunnel.
    dep.sites.push_back(&the_site);
    loop->deployments.push_back(&dep);
    loop->has_ipv4 = true;
    const uint8_t client[4] = {10, 9, 0, 1};
    std::memcpy(loop->tunnel_ipv4, client, 4);
    bytes packet = ipv4_packet(1000);
    // Bytes 16 to 19 are the IPv4 destination. A cached entry for it leads straight to the
    // connection, since this test gives the site no routes.
    dep.route_cache[route_cache_key_for(AF_INET, packet.data() + 16)] = conn;
    ASSERT_TRUE(device_read_start(loop));
    // Leaves the buffer 500 bytes below the mark, so the first packet of 1000 takes it to 1024500
    // and triggers the pause.
    bytes filler(1024000 - 500, 0);
    BIO_write(bio_out, filler.data(), static_cast<int>(filler.size()));

    constexpr int QUEUED = 10;
    for (int i = 0; i < QUEUED; i++)
        ASSERT_EQ(write(tun_pair[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    // Called directly in place of libuv, so exactly one readiness event is handled.
    tun_read(&loop->device_watcher, 0, UV_READABLE);

    EXPECT_FALSE(loop->reading);
    EXPECT_TRUE(conn->tun_paused);
    EXPECT_EQ(conn->counters.tx_packets, 1u);
    int left = 0;
    // Reads the device's own end to count what tun_read() left there. The socket does not block,
    // so the loop ends with a failed read once it is empty.
    for (bytes sink(2000); read(tun_pair[0], sink.data(), sink.size()) > 0;)
        left++;
    EXPECT_EQ(left, QUEUED - 1);
    // Both lists hold pointers to members of the fixture; they are unlinked before TearDown
    // deletes the loop.
    loop->deployments.clear();
    dep.sites.clear();
}

// ---- JSON to the gateway ----

std::string random_text(size_t size)
{
    // The text is arbitrary bytes, zeros included, and not valid JSON. The sender passes it on as
    // it is, and its length comes from the string and not from a terminator.
    std::string text(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(size));
    return text;
}

bytes inflate_all(const uint8_t* data, size_t size)
{
    bytes out;
    EXPECT_TRUE(vpn_inflate(data, size, 1 << 20, out));
    return out;
}

TEST_F(Framing, JsonIsCompressedOnlyAboveAHundredBytesAndWhenThatHelps)
{
    // The sizes sit on either side of the limit. 100 equal letters would shrink well but stay
    // plain, and 101 random bytes are above the limit but gain nothing from zlib.
    std::string exact(100, 'a'), compressible(101, 'a'), incompressible = random_text(101);
    struct {
        const char* name;
        const std::string& text;
        uint8_t compression;
    } cases[] = {
        {"100 bytes", exact, 0},
        {"101 repetitive bytes", compressible, 2},
        {"101 random bytes", incompressible, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        written().clear();
        ASSERT_TRUE(vpn_send_json(conn, c.text));
        ASSERT_EQ(written().size(), 1u);
        const bytes& m = written()[0];
        ASSERT_GE(m.size(), 5u);
        EXPECT_EQ(m[0], 0xFA);
        EXPECT_EQ(m[1], VPN_SUBTYPE_JSONRPC);
        // The length field leaves out the four header bytes but counts the compression byte, so
        // the text starts at offset 5.
        EXPECT_EQ(size_t(m[2] << 8 | m[3]), m.size() - 4);
        EXPECT_EQ(m[4], c.compression);
        bytes body(m.begin() + 5, m.end());
        if (c.compression == 2)
            body = inflate_all(body.data(), body.size());
        EXPECT_EQ(std::string(body.begin(), body.end()), c.text);
    }
    EXPECT_TRUE(logged("Trace : zlib compression: 101 --> "));
}

TEST_F(Framing, LargeJsonIsFragmentedOverTls)
{
    std::string text = random_text(70000); // stays 70000 bytes: compression cannot shrink it
    ASSERT_TRUE(vpn_send_json(conn, text));
    ASSERT_EQ(written().size(), 2u);
    bytes gathered;
    // A fragment spends 6 bytes of its 65535-byte payload on its own header, leaving 65529 for
    // data, and 70000 - 65529 = 4471. The remaining field counts what follows this fragment, so 0
    // marks the last one.
    uint32_t expected_remaining[] = {4471, 0};
    size_t expected_data[] = {65529, 4471};
    for (size_t i = 0; i < 2; ++i) {
        const bytes& m = written()[i];
        ASSERT_EQ(m.size(), expected_data[i] + 10);
        EXPECT_EQ(m[0], 0xFA);
        EXPECT_EQ(m[1], VPN_SUBTYPE_FRAGMENT);
        EXPECT_EQ(size_t(m[2] << 8 | m[3]), expected_data[i] + 6);
        EXPECT_EQ(m[4], VPN_SUBTYPE_JSONRPC);
        EXPECT_EQ(m[5], 0);
        EXPECT_EQ(uint32_t(m[6]) << 24 | uint32_t(m[7]) << 16 | uint32_t(m[8]) << 8 | m[9],
                  expected_remaining[i]);
        gathered.insert(gathered.end(), m.begin() + 10, m.end());
    }
    EXPECT_EQ(std::string(gathered.begin(), gathered.end()), text);

    // Compressed, the same sequence carries compression type 2.
    written().clear();
    std::string big(300000, 'a');
    for (size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(vpn_send_json(conn, big));
    ASSERT_GE(written().size(), 1u);
    // How far zlib shrinks the text is not fixed here, so the expected subtype follows from the
    // number of messages written.
    EXPECT_EQ(written()[0][1], written().size() > 1 ? VPN_SUBTYPE_FRAGMENT : VPN_SUBTYPE_JSONRPC);
}

TEST_F(Framing, DtlsRefusesJsonThatDoesNotFitOneRecord)
{
    conn->is_tcp = false;
    // Header 4, compression byte 1 and text 16379 fill a record of 16384 exactly. One byte more
    // does not fit, and random text keeps compression from making room.
    std::string fits = random_text(16379), too_large = random_text(16380);
    EXPECT_TRUE(vpn_send_json(conn, fits));
    ASSERT_EQ(written().size(), 1u);
    EXPECT_EQ(written()[0].size(), 16384u);
    EXPECT_FALSE(vpn_send_json(conn, too_large));
    EXPECT_EQ(written().size(), 1u);
    EXPECT_TRUE(logged("Error : [site1] Too large JSON message for DTLS: 16380 / 16380\n"));
    conn->is_tcp = true;
}

TEST_F(Framing, JsonNeedsAConnectedTunnel)
{
    conn->flags = VPN_STARTED;
    EXPECT_FALSE(vpn_send_json(conn, "{}"));
    conn->flags = VPN_STARTED | VPN_CONNECTED | VPN_CLOSING;
    EXPECT_FALSE(vpn_send_json(conn, "{}"));
    // Drops VPN_CLOSING before TearDown closes the connection; nothing is sent in this state.
    conn->flags = VPN_STARTED | VPN_CONNECTED;
    EXPECT_TRUE(written().empty());
}

// ---- Ping ----

uint16_t checksum(const uint8_t* data, size_t size, uint32_t sum = 0)
{
    // Adds up big-endian 16-bit words and returns the folded sum without inverting it, so data
    // that includes its correct checksum gives 0xffff. The start value lets a pseudo header be
    // summed first.
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += uint32_t(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero, as needed for the
    // 11-byte ICMPv6 message below.
    if (size & 1)
        sum += uint32_t(data[size - 1] << 8);
    // Folding can carry again, hence the loop: 0x1ffff becomes 0x10000 and then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Gives the interface an address and the site one route for each IP version and opens the tunnel.
// The device stays closed, so a test that expects packets there opens it itself.
class Ping : public Framing {
  protected:
    void SetUp() override
    {
        // Runs first because it creates the loop and the connection that the lines below fill in.
        Framing::SetUp();
        loop->has_ipv4 = true;
        uint8_t v4[4] = {10, 9, 0, 2};
        std::memcpy(loop->tunnel_ipv4, v4, 4);
        loop->has_ipv6 = true;
        inet_pton(AF_INET6, "fd00:9::2", loop->tunnel_ipv6);
        add_route(AF_INET, "10.1.0.0", 16);
        add_route(AF_INET6, "fd00:1::", 64);
        open_tunnel();
    }

    void add_route(int family, const char* address, uint8_t prefix)
    {
        route_entry e;
        e.family = static_cast<uint32_t>(family);
        size_t size = family == AF_INET ? 4 : 16;
        inet_pton(family, address, e.address_and_mask);
        for (size_t i = 0; i < size; ++i) {
            // The address fills the first half of the array and the mask the second, byte by byte.
            // For /16 the first two bytes get 8 bits, 0xff, and the others 0. For /20 the third
            // would get 4 bits: 0xff00 >> 4 is 0x0ff0, stored as 0xf0.
            int bits = std::clamp(int(prefix) - int(i * 8), 0, 8);
            e.address_and_mask[size + i] = static_cast<uint8_t>(0xff00 >> bits);
        }
        e.prefix_len = prefix;
        the_site.route_list.push_back(e);
    }

    // The echo reply a host would send for `request`.
    static bytes reply_to(const bytes& request)
    {
        bytes r = request;
        // Source and destination change places and the ICMP type becomes echo reply. The IPv4
        // header checksum stays right, as the sum does not depend on word order. The type is
        // written at a fixed offset, so the request must carry no options or extension headers.
        if ((r[0] >> 4) == 4) {
            std::swap_ranges(r.begin() + 12, r.begin() + 16, r.begin() + 16);
            r[20] = 0;
        } else {
            std::swap_ranges(r.begin() + 8, r.begin() + 24, r.begin() + 24);
            r[40] = 129;
        }
        return r;
    }
};

TEST_F(Ping, EchoRequestsAreWellFormed)
{
    ASSERT_TRUE(vpn_ping(conn, "7", "10.1.2.3", 12));
    ASSERT_EQ(written().size(), 1u);
    bytes v4 = written()[0];
    // 20 bytes of IP header, 8 of ICMP header and the 12 of payload asked for.
    ASSERT_EQ(v4.size(), 40u);
    EXPECT_EQ(v4[0], 0x45);
    EXPECT_EQ(v4[2] << 8 | v4[3], 40);
    EXPECT_EQ(v4[6] << 8 | v4[7], 0x4000);
    EXPECT_EQ(v4[8], 64);
    EXPECT_EQ(v4[9], 1);
    EXPECT_EQ(checksum(v4.data(), 20), 0xffff);
    EXPECT_EQ(bytes(v4.begin() + 12, v4.begin() + 20), (bytes{10, 9, 0, 2, 10, 1, 2, 3}));
    EXPECT_EQ(v4[20], 8);
    EXPECT_EQ(checksum(v4.data() + 20, 20), 0xffff);
    EXPECT_EQ(v4[24] << 8 | v4[25], 1); // the first request carries identifier 1
    uint16_t sequence = static_cast<uint16_t>(v4[26] << 8 | v4[27]);
    EXPECT_EQ(bytes(v4.begin() + 28, v4.end()), bytes(12, 0));

    EXPECT_FALSE(vpn_ping(conn, "8", "10.1.2.3", 12)); // one at a time
    // The reply ends the wait so that the IPv6 ping can start, and it needs no open device because
    // it is consumed by the connection.
    receive(reply_to(v4));
    ASSERT_FALSE(conn->ping_pending);

    written().clear();
    ASSERT_TRUE(vpn_ping(conn, "9", "fd00:1::5", 3));
    ASSERT_EQ(written().size(), 1u);
    bytes v6 = written()[0];
    ASSERT_EQ(v6.size(), 51u);
    EXPECT_EQ(v6[0], 0x60);
    EXPECT_EQ(v6[4] << 8 | v6[5], 11);
    EXPECT_EQ(v6[6], 58);
    EXPECT_EQ(v6[7], 64);
    EXPECT_EQ(v6[40], 128);
    EXPECT_EQ(v6[44] << 8 | v6[45], 2);
    EXPECT_EQ(v6[46] << 8 | v6[47], sequence); // drawn once, kept for the connection
    // The ICMPv6 checksum also covers both addresses, the length (11 in byte 35, the low byte of a
    // 32-bit field) and the next header, 58 in byte 39.
    uint8_t pseudo[40] = {};
    std::memcpy(pseudo, &v6[8], 32);
    pseudo[35] = 11;
    pseudo[39] = 58;
    EXPECT_EQ(checksum(v6.data() + 40, 11, checksum(pseudo, sizeof pseudo)), 0xffff);
}

TEST_F(Ping, MatchingReplyAnswersTheClientAndNeverReachesTheDevice)
{
    open_device();
    // The id is JSON text and goes into the answer unchanged, so a string brings its own quotes.
    ASSERT_TRUE(vpn_ping(conn, "\"p1\"", "10.1.2.3", 0));
    bytes request = written()[0];
    // The test clock moves 2 ms, which the answer reports as 2000 microseconds.
    clock_set_mono_ms(START_MONO_MS + 2);

    // Same packet, other identifier, or IPv4 options: not the awaited reply.
    bytes other = reply_to(request);
    other[25] ^= 1;
    bytes with_options = reply_to(request);
    // The option pushes the ICMP message to offset 24, so the header length becomes 6 words (0x46)
    // and the total length grows from 28 to 32.
    with_options.insert(with_options.begin() + 20, {0x94, 0x04, 0x00, 0x00}); // router alert
    with_options[0] = 0x46;
    with_options[3] += 4;
    receive(other);
    receive(with_options);
    EXPECT_EQ(tun_packets().size(), 2u);
    EXPECT_TRUE(conn->ping_pending);

    receive(reply_to(request));
    EXPECT_FALSE(conn->ping_pending);
    EXPECT_TRUE(tun_packets().empty());
    EXPECT_EQ(client_messages(),
              "{ \"jsonrpc\": \"2.0\", \"result\": { \"id\": \"dep1\", \"site-id\": \"site1\", "
              "\"time\": 2000 }, \"id\": \"p1\" }\n");
    // The timer must have stopped, or the client could get a second answer of -1 for the same
    // ping.
    EXPECT_FALSE(uv_is_active(reinterpret_cast<uv_handle_t*>(&conn->ping_timer)));
}

TEST_F(Ping, RefusedWithoutAddressOrRoute)
{
    struct {
        const char* name;
        const char* address;
        bool has_v4, has_v6;
        const char* warning; // null: refused without a line
    } cases[] = {
        {"no IPv4 address", "10.1.2.3", false, true,
         "Warn : [site1] Tried to send ICMPv4 but interface has no IPv4 address\n"},
        {"no IPv6 address", "fd00:1::5", true, false,
         "Warn : [site1] Tried to send ICMPv6 but interface has no IPv6 address\n"},
        {"IPv4 outside the routes", "10.2.0.1", true, true, nullptr},
        {"IPv6 outside the routes", "fd00:2::1", true, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loop->has_ipv4 = c.has_v4;
        loop->has_ipv6 = c.has_v6;
        size_t mark = log_mark();
        EXPECT_FALSE(vpn_ping(conn, "1", c.address, 8));
        // A refused ping leaves nothing pending; otherwise the next case would be refused for that
        // reason and prove nothing.
        EXPECT_FALSE(conn->ping_pending);
        EXPECT_TRUE(written().empty());
        if (c.warning)
            EXPECT_NE(log_since(mark).find(c.warning), std::string::npos);
        else
            EXPECT_EQ(log_since(mark).find("Warn"), std::string::npos);
    }
}

TEST_F(Ping, UnansweredPingEndsWithMinusOneAndALateReplyIsAPacket)
{
    open_device();
    // Sending still reports success for a dropped packet, so the ping counts as started and waits
    // for a reply that cannot come.
    conn->flags &= ~VPN_RULES_IN_PLACE; // the request itself is dropped
    ASSERT_TRUE(vpn_ping(conn, "3", "10.1.2.3", 0));
    EXPECT_TRUE(written().empty());
    std::string answer;
    // The ping timer runs on libuv's own time and not on the clock set in SetUp, so the wait is
    // real. The bound on the rounds keeps a timer that never answers from hanging the test.
    for (int i = 0; i < 300 && answer.empty(); ++i) { // the reply timer is one second of loop time
        uv_run(&uv, UV_RUN_ONCE);
        answer = client_messages();
    }
    EXPECT_EQ(answer, "{ \"jsonrpc\": \"2.0\", \"result\": { \"id\": \"dep1\", \"site-id\": \"site1\", "
                      "\"time\": -1 }, \"id\": 3 }\n");
    EXPECT_FALSE(conn->ping_pending);

    open_tunnel();
    ASSERT_TRUE(vpn_ping(conn, "4", "10.1.2.3", 0));
    bytes reply = reply_to(written().back());
    conn->ping_pending = false; // as after the time-out
    receive(reply);
    // With no ping pending the same reply is an ordinary packet and goes to the device.
    EXPECT_EQ(tun_packets(), std::vector<bytes>{reply});
}

TEST_F(Ping, PayloadThatCannotFitAPacketIsRefused)
{
    EXPECT_FALSE(vpn_ping(conn, "1", "10.1.2.3", 65535));
    // 65507 is the largest that fits: 65535 less 20 bytes of IPv4 header and 8 of ICMP. It also
    // shows that the refusal before it left no ping pending.
    EXPECT_TRUE(vpn_ping(conn, "1", "10.1.2.3", 65507));
    EXPECT_TRUE(logged("Warn : [site1] Ping payload of 65535 bytes does not fit an IPv4 packet\n"));
}

} // namespace
