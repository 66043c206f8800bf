// The gateway on 127.0.0.1 against real OpenSSL clients: handshake, extensions 66 and 67,
// control traffic both ways over TLS and DTLS, SPA datagrams, closing behaviours, several
// and vanishing clients, and `openssl s_client`.
#include "test_certs.h"
#include "test_client.h"
#include "testgw.h"

#include "platform/run_command.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testgw;

namespace {

// Bytes count up from 0x30, so no two neighbouring bytes are equal. base_config() gives this key
// to the gateway, and the SPA tests build their messages with it.
const spa_key test_key = [] {
    spa_key k;
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>(0x30 + i);
    return k;
}();

// Offered by options() unless a test replaces it. Inside the case table of the first test the name
// still means this constant, which initialises the field of the same name.
const bytes client_block = version_block(1, 5, 0, 3, 19324);

// The usual order is base_config(), changes to the copy, start(), then options() or connect(). The
// last two read ports from gw, so they need a started gateway. Clients are locals of the test body
// and are destroyed before the fixture's gateway.
class GatewayTest : public ::testing::Test {
  protected:
    config base_config()
    {
        const auto& pki = testgw_test_pki();
        config cfg;
        cfg.cert_pem = pki.gateway_cert;
        cfg.key_pem = pki.gateway_key;
        cfg.ca_pem = pki.ca_cert;
        cfg.spa_key_value = test_key;
        return cfg;
    }

    // On failure create() gives a null pointer and the reason in error. Tests that start several
    // gateways reset gw first, because the assignment would destroy the old one only after the new
    // one exists.
    void start(const config& cfg)
    {
        std::string error;
        gw = gateway::create(cfg, error);
        ASSERT_TRUE(gw) << error;
        gw->start();
    }

    client_options options(bool dtls)
    {
        const auto& pki = testgw_test_pki();
        client_options o;
        o.dtls = dtls;
        // The ports come from the running gateway rather than from constants, so the options go
        // stale once gw is replaced.
        o.port = dtls ? gw->dtls_port() : gw->tls_port();
        o.cert_pem = pki.client_cert;
        o.key_pem = pki.client_key;
        o.ca_pem = pki.ca_cert;
        o.version_block = client_block;
        return o;
    }

    // A connected client and the gateway's view of it.
    uint64_t connect(test_client& c, bool dtls, size_t nth = 1)
    {
        // EXPECT is used here because the ASSERT macros can only return from functions without a
        // result. A failed wait therefore yields id 0.
        std::string error;
        EXPECT_TRUE(c.connect(options(dtls), error)) << error;
        // nth counts the connections established on this gateway so far, so a test's second client
        // has to pass 2. With 1 the wait could return the first client's entry and its id.
        auto info = gw->wait_established(nth);
        EXPECT_TRUE(info);
        return info ? info->id : 0;
    }

    // Reset at the end of each case in the looping tests, so that the next gateway starts with
    // empty event and connection lists.
    std::unique_ptr<gateway> gw;
};

// The parameter is the dtls flag: false runs a test over TLS, true over DTLS.
class GatewayTransportTest : public GatewayTest, public ::testing::WithParamInterface<bool> {};

} // namespace

TEST_F(GatewayTest, VersionBlocksAreExchangedInExtension66)
{
    // nullopt means that side sends no extension 66. The three-byte server block checks that the
    // configured bytes reach the client as they are, even when they are shorter than a full
    // version block.
    struct {
        const char* name;
        std::optional<bytes> server_block;
        std::optional<bytes> client_block;
    } cases[] = {
        {"full block both ways", version_block(1, 5, 1, 0, 20000), client_block},
        {"short server block", bytes{7, 1, 2}, client_block},
        {"no server block", std::nullopt, client_block},
        {"client sends none", version_block(1, 5, 1, 0, 20000), std::nullopt},
    };
    for (bool dtls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dtls ? " over DTLS" : " over TLS"));
            config cfg = base_config();
            cfg.version_block = c.server_block;
            start(cfg);
            test_client client;
            client_options o = options(dtls);
            o.version_block = c.client_block;
            std::string error;
            ASSERT_TRUE(client.connect(o, error)) << error;
            auto info = gw->wait_established();
            ASSERT_TRUE(info);
            // The ServerHello only answers an extension the client offered.
            EXPECT_EQ(client.server_version, c.client_block ? c.server_block : std::nullopt);
            // The gateway records what the client offered independently of its own block, so this
            // holds in the "no server block" case too.
            EXPECT_EQ(info->client_version, c.client_block);
            EXPECT_EQ(info->cipher, "ECDHE-RSA-AES256-GCM-SHA384");
            EXPECT_EQ(client.cipher(), "ECDHE-RSA-AES256-GCM-SHA384");
            EXPECT_EQ(info->protocol, dtls ? "DTLSv1.2" : "TLSv1.2");
            EXPECT_NE(info->client_subject.find("CN=client@test.example"), std::string::npos)
                << info->client_subject;
            // The next case needs another version_block, which is part of the configuration, and
            // wait_established() without an argument expects the count to start afresh.
            gw.reset();
        }
    }
}

TEST_F(GatewayTest, RefusesClientsWithoutAValidCertificateOrTheCipher)
{
    // One gateway takes all six refused handshakes, which also shows that a failed one does not
    // stop it from handling the next.
    start(base_config());
    const auto& pki = testgw_test_pki();
    struct {
        const char* name;
        std::function<void(client_options&)> change;
    } cases[] = {
        {"no client certificate", [](client_options& o) { o.cert_pem.clear(); }},
        {"certificate of another CA",
         [&](client_options& o) {
             // Certificate and key are swapped together. A stranger's certificate with the usual
             // key would fail as a mismatched pair on the client, before the gateway could judge
             // the CA.
             o.cert_pem = pki.stranger_cert;
             o.key_pem = pki.stranger_key;
         }},
        {"other cipher", [](client_options& o) { o.cipher = "ECDHE-RSA-AES128-GCM-SHA256"; }},
    };
    // Position in the gateway's event log where the next search begins. Without it, the closed
    // event of the first case would satisfy the wait of every later one.
    size_t closed_before = 0;
    for (bool dtls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (dtls ? " over DTLS" : " over TLS"));
            client_options o = options(dtls);
            c.change(o);
            test_client client;
            std::string error;
            // In a full TLS 1.2 or DTLS 1.2 handshake the client finishes only after the server's
            // Finished message, so a refused certificate already shows up in connect().
            EXPECT_FALSE(client.connect(o, error));
            ASSERT_TRUE(gw->wait_event([](const event& e) { return e.kind == event_kind::closed; }, 5000,
                                       closed_before));
            // Taken only after the closed event has been seen, so that event lies before the next
            // starting position.
            closed_before = gw->events().size();
        }
    }
    // Checked once at the end over the whole list. The reason is searched for a fragment, which
    // leaves room for case-specific detail around it.
    for (const auto& info : gw->connections()) {
        EXPECT_FALSE(info.established);
        EXPECT_NE(info.close_reason.find("handshake failed"), std::string::npos) << info.close_reason;
    }
}

TEST_F(GatewayTest, HandshakeAlertIsSentAsConfigured)
{
    // The alert belongs to the configuration, so each value gets its own gateway. The client's
    // certificate and cipher are the ones that connect elsewhere, which leaves the configured
    // alert as the cause of the failure.
    for (uint8_t alert : {45, 44, 115}) {
        config cfg = base_config();
        cfg.handshake_alert = alert;
        start(cfg);
        test_client client;
        std::string error;
        EXPECT_FALSE(client.connect(options(false), error));
        EXPECT_EQ(client.alert_received, alert);
        gw.reset();
    }
}

TEST_P(GatewayTransportTest, ControlMessagesTravelBothWays)
{
    bool dtls = GetParam();
    start(base_config());
    test_client client;
    uint64_t id = connect(client, dtls);

    // Gateway to client: each message exactly as framed.
    bytes ping_payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // All three are sent before the first read, so the reads below also check that the order is
    // kept.
    ASSERT_TRUE(gw->send_ready(id));
    ASSERT_TRUE(gw->send_rules_in_place(id));
    ASSERT_TRUE(gw->send_ping(id, ping_payload));
    // The four bytes are the whole message: 0xFA, the subtype, and a two-byte payload length of
    // zero.
    EXPECT_EQ(client.read_message(), bytes({0xFA, 0, 0, 0}));
    EXPECT_EQ(client.read_message(), bytes({0xFA, 4, 0, 0}));
    EXPECT_EQ(client.read_message(), control_message(SUBTYPE_PING, ping_payload));

    // Client to gateway: PING answered with the same payload.
    ASSERT_TRUE(client.write(control_message(SUBTYPE_PING, ping_payload)));
    EXPECT_EQ(client.read_message(), control_message(SUBTYPE_PONG, ping_payload));

    // JSON compressed, and as a compressed FRAGMENT sequence, recorded decompressed.
    std::string json =
        R"({"jsonrpc": "2.0", "method": "hello", "params": {"pad": ")" + std::string(3000, 'z') + "\"}}";
    ASSERT_TRUE(client.write(jsonrpc_message(json, true)));
    // The text is compressed as a whole and then cut, so the gateway has to join the pieces before
    // it can decompress them. A third plus one byte per piece gives at most three; 60 bytes would
    // split into 21, 21 and 18.
    bytes z = zlib_compress(reinterpret_cast<const uint8_t*>(json.data()), json.size());
    for (const auto& piece : fragment_messages(SUBTYPE_JSONRPC, COMPRESSION_ZLIB, z, z.size() / 3 + 1))
        ASSERT_TRUE(client.write(piece));
    // The state request is recorded as sent.
    bytes state_request = {0xFA, 0x0A, 0x00, 0x18, 1, 0, 9, 1, 0,    0,    0x40, 0, 0,    0,
                           0x40, 0,    1,    0,    9, 2, 0, 0, 0x1C, 0x20, 0,    0, 0x1C, 0x20};
    // The length field 0x0018 is 24, which with the four header bytes makes the 28 bytes sent
    // here.
    ASSERT_TRUE(client.write(state_request));
    // Both deliveries carry the same text, so this predicate matches either one and cannot tell
    // them apart; the position in the log has to do that.
    auto is_json = [&](const event& e) {
        return e.kind == event_kind::jsonrpc && std::string(e.data.begin(), e.data.end()) == json;
    };
    auto first = gw->wait_event(is_json);
    ASSERT_TRUE(first);
    // wait_event() returns the event but not its place, so the log is searched again for the first
    // match. Waiting from the index after it can then succeed only on a second copy of the text.
    size_t after_first = 0;
    auto all = gw->events();
    for (size_t i = 0; i < all.size(); ++i)
        if (is_json(all[i])) {
            after_first = i + 1;
            break;
        }
    EXPECT_TRUE(gw->wait_event(is_json, 5000, after_first)) << "the FRAGMENT sequence was not reassembled";
    auto req = gw->wait_control(id, SUBTYPE_STATE_REQUEST);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->data, state_request);

    // IP data: echo requests answered by the gateway itself, both families.
    bytes v4 = build_echo_request_v4("10.8.0.2", "10.9.0.1", 0x0001, 0xBEEF, 56);
    bytes v6 = build_echo_request_v6("fd00::2", "fd00:9::1", 0x0001, 0xBEEF, 32);
    for (const auto& request : {v4, v6}) {
        ASSERT_TRUE(client.write(request));
        auto reply = client.read_message();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->size(), request.size());
        // The first byte 0x45 marks IPv4 with a 20-byte header; the IPv6 header has 40 bytes. The
        // ICMP type follows directly: 0 is an echo reply in ICMP, 129 in ICMPv6.
        EXPECT_EQ((*reply)[request[0] == 0x45 ? 20 : 40], request[0] == 0x45 ? 0 : 129);
        EXPECT_TRUE(checksums_valid(*reply));
    }
    EXPECT_TRUE(
        gw->wait_event([&](const event& e) { return e.kind == event_kind::ip_packet && e.data == v6; }));
}

TEST_P(GatewayTransportTest, SilentGatewayStopsAnsweringPingsOnly)
{
    start(base_config());
    test_client client;
    uint64_t id = connect(client, GetParam());
    ASSERT_TRUE(gw->set_silent(id, true));
    ASSERT_TRUE(client.write(control_message(SUBTYPE_PING, {0xAA})));
    // Waiting here proves that the first PING arrived while the gateway was silent. If silence
    // were lifted earlier, that PING could still be answered and the final check would see 0xAA.
    ASSERT_TRUE(gw->wait_control(id, SUBTYPE_PING));
    ASSERT_TRUE(gw->set_silent(id, false));
    ASSERT_TRUE(client.write(control_message(SUBTYPE_PING, {0xBB})));
    // The first answer the client sees is the one to the second PING.
    EXPECT_EQ(client.read_message(), control_message(SUBTYPE_PONG, {0xBB}));
}

// The generator turns the flag into a readable suffix, so the tests run as Transports/... with
// /Tls or /Dtls at the end.
INSTANTIATE_TEST_SUITE_P(Transports, GatewayTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Dtls" : "Tls"; });

TEST_F(GatewayTest, LargeMessagesSpanRecordsOverTlsAndFitOneRecordOverDtls)
{
    start(base_config());
    test_client tls;
    uint64_t id = connect(tls, false);

    // A 40000-byte payload leaves as records of 16384, 16384 and 7236 bytes.
    std::string text(39999, 'j');
    // One byte precedes the text in the payload, giving 39999 + 1 = 40000. The four-byte header
    // brings the message to 40004 bytes, or 16384 + 16384 + 7236.
    ASSERT_TRUE(gw->send_jsonrpc(id, text, false));
    std::vector<size_t> sizes;
    bytes rec, whole;
    // Reads single records rather than messages, as the record sizes are what is tested. Any
    // result other than data ends the loop, and the comparisons below then report the shortfall.
    while (whole.size() < 40004 && tls.read_record(rec) == test_client::read_result::data) {
        sizes.push_back(rec.size());
        whole.insert(whole.end(), rec.begin(), rec.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7236}));
    EXPECT_EQ(whole, jsonrpc_message(text, false));

    // 70000 bytes of JSON go as FRAGMENTs of 65529 and 4471 data bytes.
    std::string big(70000, 'f');
    // A fragment has 10 bytes before its data, 6 of them counted as payload. 65529 + 6 = 65535 is
    // the most a two-byte length can express, so this is the largest possible piece.
    ASSERT_TRUE(gw->send_jsonrpc_fragments(id, big, false, 65529));
    auto f1 = tls.read_message();
    auto f2 = tls.read_message();
    ASSERT_TRUE(f1 && f2);
    EXPECT_EQ(f1->size(), 65539u);
    // The four bytes at offset 6 hold the amount still to come: 70000 - 65529 = 4471 after the
    // first fragment, and 0 in the last.
    EXPECT_EQ(get_be32(&(*f1)[6]), 4471u);
    EXPECT_EQ(f2->size(), 4481u);
    EXPECT_EQ(get_be32(&(*f2)[6]), 0u);

    server_stats stats;
    stats.max_rtt = 2500000;
    stats.entitlements[0] = {"app", 3, 1};
    ASSERT_TRUE(gw->send_statistics(id, stats));
    EXPECT_EQ(tls.read_message(), statistics_message(stats));

    test_client dtls;
    // The TLS client above is still counted, so this is the second established connection.
    uint64_t did = connect(dtls, true, 2);
    // 16380 payload bytes and the four-byte header fill a 16384-byte record exactly. One byte more
    // must be refused by send(), since over DTLS a message is not spread over records.
    EXPECT_TRUE(gw->send(did, control_message(SUBTYPE_JSONRPC, bytes(16380, 'd'))));
    EXPECT_EQ(dtls.read_message()->size(), 16384u);
    EXPECT_FALSE(gw->send(did, control_message(SUBTYPE_JSONRPC, bytes(16381, 'd'))));
}

TEST_F(GatewayTest, ClosingAsARealGatewayDoes)
{
    start(base_config());
    test_client a, b;
    uint64_t ida = connect(a, false, 1);
    uint64_t idb = connect(b, false, 2);
    bytes rec;
    ASSERT_TRUE(gw->close_notify(ida));
    EXPECT_EQ(a.read_record(rec), test_client::read_result::close_notify);
    // drop() ends the connection without a close_notify, and the client can tell the difference:
    // it reads closed here, but close_notify above.
    ASSERT_TRUE(gw->drop(idb));
    EXPECT_EQ(b.read_record(rec), test_client::read_result::closed);
    EXPECT_TRUE(gw->wait_closed(ida));
    EXPECT_TRUE(gw->wait_closed(idb));
}

TEST_F(GatewayTest, SpaExtensionIsVerifiedWithTheConfiguredKey)
{
    spa_key wrong = test_key;
    // Changing a single byte is enough to make a different key; the first becomes 0xCF instead of
    // 0x30.
    wrong[0] ^= 0xFF;
    // connects and valid are separate because a message that fails verification is only recorded
    // when SPA is optional. It costs the client its connection only when SPA is required.
    struct {
        const char* name;
        bool required;
        std::optional<bytes> ext;
        bool connects;
        bool valid;
    } cases[] = {
        {"valid", false, build_spa_message(test_key, "psk-one", 1700000000, 2), true, true},
        {"wrong key", false, build_spa_message(wrong, "psk-one", 1700000000, 2), true, false},
        {"required and valid", true, build_spa_message(test_key, "psk-one", 1700000000, 2), true, true},
        {"required and wrong key", true, build_spa_message(wrong, "psk-one", 1700000000, 2), false, false},
        {"required and missing", true, std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config cfg = base_config();
        cfg.spa_required = c.required;
        start(cfg);
        test_client client;
        client_options o = options(false);
        o.spa_extension = c.ext;
        std::string error;
        EXPECT_EQ(client.connect(o, error), c.connects) << error;
        if (!c.connects) {
            EXPECT_EQ(client.alert_received, 40); // handshake_failure
        }
        // The event is expected even when the handshake is refused. Each case has a fresh gateway,
        // so the entry at index 0 belongs to this client.
        if (c.ext) {
            ASSERT_TRUE(gw->wait_spa_events(1));
            auto e = gw->spa_events().at(0);
            EXPECT_EQ(e.source, spa_source::tls_extension);
            EXPECT_EQ(e.valid, c.valid);
            if (c.valid) {
                EXPECT_EQ(e.contents.psk_name, "psk-one");
                EXPECT_EQ(e.contents.time, 1700000000u);
                EXPECT_EQ(e.contents.service, 2);
            }
        }
        if (c.connects) {
            auto info = gw->wait_established();
            ASSERT_TRUE(info);
            // Presence does not mean validity: the "wrong key" case connects and has a value here
            // too.
            EXPECT_EQ(info->spa.has_value(), c.ext.has_value());
        }
        gw.reset();
    }
}

TEST_F(GatewayTest, SpaDatagramsAreDecodedAndVerified)
{
    config cfg = base_config();
    cfg.spa_dns = true;
    cfg.spa_dtls = true;
    start(cfg);
    // The message is expected to be valid despite a time of 42, so these checks do not depend on
    // the current clock.
    bytes good = build_spa_message(test_key, "dns-psk", 42, 2);
    bytes tampered = good;
    // Flips one bit after the message was built, so the DNS wrapping stays well formed and only
    // the verification of the content can fail.
    tampered[60] ^= 1;
    struct {
        const char* name;
        uint16_t port;
        bytes datagram;
        spa_source source;
        bool valid;
    } cases[] = {
        {"DNS query", gw->spa_dns_port(), build_spa_dns_query(good), spa_source::dns_query, true},
        {"DTLS hello", gw->spa_dtls_port(), build_spa_dtls_hello(good), spa_source::dtls_hello, true},
        {"DTLS hello to the tunnel port", gw->dtls_port(), build_spa_dtls_hello(good), spa_source::dtls_hello,
         true},
        {"tampered DNS query", gw->spa_dns_port(), build_spa_dns_query(tampered), spa_source::dns_query,
         false},
        {"not an SPA datagram", gw->spa_dtls_port(), bytes(278, 0), spa_source::dtls_hello, false},
    };
    // One gateway serves all cases and its SPA events pile up. Sending one datagram at a time and
    // waiting for the n-th event makes back() the event of the current case, including the one for
    // 278 zero bytes.
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(send_udp(c.port, c.datagram));
        ASSERT_TRUE(gw->wait_spa_events(++n));
        auto e = gw->spa_events().back();
        EXPECT_EQ(e.source, c.source);
        EXPECT_EQ(e.valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(e.contents.psk_name, "dns-psk");
            EXPECT_EQ(e.contents.time, 42u);
        }
    }
    // The SPA datagram on the tunnel port opened no session.
    EXPECT_TRUE(gw->connections().empty());
}

TEST_F(GatewayTest, ServesSeveralClientsAndSurvivesVanishingOnes)
{
    config cfg = base_config();
    // A vanished DTLS peer leaves no closed TCP connection behind for the gateway to notice, so
    // the idle timeout has to end the session. One second keeps the test short.
    cfg.dtls_idle_timeout_s = 1;
    start(cfg);

    // Vanishing in the middle of a TLS handshake, after it, and a silent DTLS peer.
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(gw->tls_port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The leading :: is needed because the fixture's own connect() hides the socket function.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The record header announces 200 bytes and the ClientHello inside it 196, so 205 bytes
        // would be complete. Only 11 are sent, leaving the gateway waiting for the rest when the
        // socket closes.
        const uint8_t half_hello[] = {22, 3, 1, 0, 200, 1, 0, 0, 196, 3, 3};
        ASSERT_EQ(write(fd, half_hello, sizeof half_hello), static_cast<ssize_t>(sizeof half_hello));
        close(fd);
    }
    test_client gone_tls, gone_dtls;
    // The aborted handshake above was never established, so this client is number 1 in that count.
    // Ids cover unfinished connections as well, which is why id 1 is awaited below for the raw
    // socket.
    uint64_t tls_id = connect(gone_tls, false, 1);
    uint64_t dtls_id = connect(gone_dtls, true, 2);
    ASSERT_TRUE(gw->send_ping(tls_id, {1}));
    gone_tls.vanish();
    gone_dtls.vanish();
    EXPECT_TRUE(gw->wait_closed(tls_id));
    EXPECT_TRUE(gw->wait_closed(dtls_id, 10000));
    EXPECT_TRUE(gw->wait_closed(1));

    // Three at once, then consecutive ones: every one gets its answers.
    size_t established = 2;
    {
        test_client c[4];
        uint64_t ids[4];
        // Even indexes use TLS and odd ones DTLS, with all four open together. The count continues
        // from the two vanished clients, so they are numbers 3 to 6.
        for (int i = 0; i < 4; ++i)
            ids[i] = connect(c[i], i % 2 == 1, ++established);
        for (int i = 0; i < 4; ++i) {
            // The index is the payload, so an answer delivered to the wrong client would not
            // match.
            bytes payload = {static_cast<uint8_t>(i)};
            ASSERT_TRUE(c[i].write(control_message(SUBTYPE_PING, payload)));
            EXPECT_EQ(c[i].read_message(), control_message(SUBTYPE_PONG, payload)) << "client " << i;
            EXPECT_TRUE(gw->send_ready(ids[i]));
            EXPECT_EQ(c[i].read_message(), control_message(SUBTYPE_READY, {})) << "client " << i;
        }
    }
    // Each client is destroyed at the end of its round, before the next connects. Even rounds use
    // DTLS here, and the round number serves as the echo sequence number.
    for (int round = 0; round < 4; ++round) {
        test_client c;
        connect(c, round % 2 == 0, ++established);
        bytes request = build_echo_request_v4("10.8.0.2", "10.9.0.1", 1, static_cast<uint16_t>(round), 8);
        ASSERT_TRUE(c.write(request));
        auto reply = c.read_message();
        ASSERT_TRUE(reply) << "round " << round;
        EXPECT_TRUE(checksums_valid(*reply));
    }
}

TEST_F(GatewayTest, OpensslSClientCompletesAHandshake)
{
    start(base_config());
    const auto& pki = testgw_test_pki();
    // s_client takes its certificates and key as files, so the directory has to outlive both runs.
    temp_dir dir;
    write_file(dir.file("ca.pem"), pki.ca_cert);
    write_file(dir.file("client.pem"), pki.client_cert);
    write_file(dir.file("client.key"), pki.client_key);
    struct {
        const char* name;
        const char* version_flag;
        uint16_t port;
    } cases[] = {{"TLS", "-tls1_2", gw->tls_port()}, {"DTLS", "-dtls1_2", gw->dtls_port()}};
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        // By default s_client carries on after a certificate verification error;
        // -verify_return_error makes it give up, so the gateway's certificate must really chain to
        // the test CA.
        bool ok = run_command_output(
            {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(c.port), c.version_flag,
             "-cert", dir.file("client.pem"), "-key", dir.file("client.key"), "-CAfile", dir.file("ca.pem"),
             "-verify_return_error", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
            out);
        EXPECT_TRUE(ok) << out;
        EXPECT_NE(out.find("Cipher is ECDHE-RSA-AES256-GCM-SHA384"), std::string::npos) << out;
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        // Both runs use the same gateway, so the DTLS run has to wait for the second established
        // connection.
        auto info = gw->wait_established(++n);
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->client_version); // s_client offers no extension 66
    }
}
