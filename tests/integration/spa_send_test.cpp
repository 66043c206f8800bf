// SPA as a gateway receives it: the sender thread's DNS queries and DTLS ClientHello
// datagrams and the ClientHello extension, each verified by testgw with the site's key.
#include "common/clock.h"
#include "common/ossl.h"
#include "log/log.h"
#include "spa/spa.h"
#include "spa/spa_send.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "testgw.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A sender thread is run against a local gateway, and two records of it are compared: the log
// lines it writes and the SPA events the gateway verifies. The fixture gives context and gateway
// the same random key, and the gateway must be started first because that also points the sender
// at its ports. Tests wait on either record instead of sleeping, stop the sender, then check
// counts and contents. The log, the ports, the pause and the clock are process-wide, so the
// fixture sets or restores them around each test.
const char PSK_NAME[] = "corvane-psk";

// Log lines of the sender thread and the test's own thread, in order.
struct log_record {
    // Guards `lines`, which the sender thread appends to while the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, std::string>> lines;

    // Counts whole lines equal to `text` since the last clear, including those logged before the
    // call, so it can return at once. The predicate is checked under the lock, so no line is
    // missed between check and wait. Returns false on timeout.
    bool wait_for(const std::string& text, size_t count = 1, int timeout_ms = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return count_locked(text) >= count; });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count_locked(text);
    }
    // The caller must hold the mutex. The wait predicate uses this and not count(), which would
    // lock the same non-recursive mutex twice.
    size_t count_locked(const std::string& text) const
    {
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.second == text; }));
    }
};

// Global because the log callback receives no user pointer through which a test could pass its own
// record.
log_record the_log;

void capture(int level, const char* format, va_list args)
{
    // Formatting happens before the lock is taken. A line longer than 1023 characters is cut and
    // would then no longer equal the full text.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(the_log.mutex);
    the_log.lines.emplace_back(level, text);
    the_log.changed.notify_all();
}

size_t count_source(const std::vector<testgw::spa_event>& events, testgw::spa_source source)
{
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.source == source; }));
}

class SpaSender : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A line left by an earlier test, such as the one for a stopped sender, would satisfy a
        // wait too early.
        the_log.clear();
        // Every sender of the process shares the pause; short pauses keep the test quick.
        spa_set_send_interval_for_testing(100);
        ctx = spa_setup_ctx(capture, "site", SPA_SERVICE_VPND, "udp-tcp", PSK_NAME, key_hex.c_str());
        ASSERT_TRUE(ctx);
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so the sender may still be active and must be stopped
        // before its context is destroyed. Tests that stopped it themselves, or never started it,
        // also come through here, so spa_udp_stop() has to accept both.
        if (ctx) {
            spa_udp_stop(ctx);
            spa_destroy_ctx(ctx);
        }
        clock_use_real();
        spa_set_ports_for_testing(53, 443);
        if (gw)
            gw->stop();
    }

    void start_gateway(const std::string& address)
    {
        testgw::config cfg;
        cfg.listen_address = address;
        // TLS and DTLS service is off; the gateway only takes SPA datagrams, over DNS and DTLS.
        cfg.tls = false;
        cfg.dtls = false;
        cfg.spa_dns = true;
        cfg.spa_dtls = true;
        cfg.spa_key_value = testgw::parse_spa_key(key_hex);
        std::string error;
        gw = testgw::gateway::create(cfg, error);
        ASSERT_TRUE(gw) << error;
        gw->start();
        // The gateway's own ports replace 53 and 443, so this must come before spa_udp_start().
        spa_set_ports_for_testing(gw->spa_dns_port(), gw->spa_dtls_port());
    }

    // Once stopped, every datagram the sender wrote is on its way: wait (bounded) until the
    // gateway has read as many as the sender logged.
    std::vector<testgw::spa_event> events_after_stop()
    {
        // The log is matched by whole line, so only sends with exactly these two results count and
        // failed ones (-1) do not. Two full rounds give 2 + 2 = 4. If a message changes size,
        // these texts must change too, or the wait ends before all events are in.
        size_t sent = the_log.count("[site] spa_udp_thread(): pipe_write() returned 213") +
                      the_log.count("[site] spa_udp_thread(): pipe_write() returned 278");
        EXPECT_TRUE(gw->wait_spa_events(sent));
        return gw->spa_events();
    }

    // An empty list passes, so callers have to check the number of events separately. The peer is
    // matched as a substring, so text around the address does not matter.
    void expect_all_valid(const std::vector<testgw::spa_event>& events, const std::string& peer)
    {
        for (const testgw::spa_event& e : events) {
            EXPECT_TRUE(e.valid);
            EXPECT_EQ(e.contents.psk_name, PSK_NAME);
            EXPECT_EQ(e.contents.service, SPA_SERVICE_VPND);
            EXPECT_NE(e.peer.find(peer), std::string::npos) << e.peer;
        }
    }

    // googletest builds a new fixture object for each test, so each test gets its own key.
    std::string key_hex = random_key_hex();
    spa_ctx* ctx = nullptr;
    std::unique_ptr<testgw::gateway> gw;
};

TEST_F(SpaSender, TlsConnectionSendsDnsQueryAndDtlsHelloEachRoundUntilStopped)
{
    // Both passes use the same context, so this also checks that a stopped sender can be started
    // again, with another address family.
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        // SetUp cleared the log only for the first pass; without this the second would count the
        // first one's rounds.
        the_log.clear();
        start_gateway(address);
        ASSERT_TRUE(spa_udp_start(ctx, address, false));
        EXPECT_GE(ctx->sockets[0], 0);
        EXPECT_GE(ctx->sockets[1], 0);
        // Two full rounds at least.
        ASSERT_TRUE(the_log.wait_for("[site] spa_udp_thread(): pipe_write() returned 278", 2));
        // Two rounds of one DNS query and one DTLS hello make four events.
        ASSERT_TRUE(gw->wait_spa_events(4));
        spa_udp_stop(ctx);
        EXPECT_EQ(ctx->sockets[0], -1);
        EXPECT_EQ(ctx->sockets[1], -1);
        EXPECT_EQ(ctx->sender_running.load(), 0);

        auto events = events_after_stop();
        size_t dns = count_source(events, testgw::spa_source::dns_query);
        EXPECT_GE(dns, 2u);
        EXPECT_EQ(count_source(events, testgw::spa_source::dtls_hello), dns); // a round is never cut
        EXPECT_EQ(count_source(events, testgw::spa_source::tls_extension), 0u);
        expect_all_valid(events, address);

        EXPECT_TRUE(the_log.wait_for("[site] Stopped sending SPA-DNS/DTLS packets"));
        // One start line for each stop line: the sender was not started a second time within this
        // pass.
        EXPECT_EQ(the_log.count("[site] Sending SPA-DNS/DTLS packets"),
                  the_log.count("[site] spa_udp_stop()"));

        // Nothing more arrives once stopped.
        gw->clear_record();
        EXPECT_FALSE(gw->wait_spa_events(1, 500));
        gw->stop();
        // Leaves the pointer null, so TearDown does not stop this gateway again after the last
        // pass.
        gw.reset();
        spa_set_send_interval_for_testing(100);
    }
}

TEST_F(SpaSender, DtlsConnectionSendsOnlyDnsQueries)
{
    start_gateway("127.0.0.1");
    ASSERT_TRUE(spa_udp_start(ctx, "127.0.0.1", true));
    EXPECT_GE(ctx->sockets[0], 0);
    // With a DTLS connection the second socket, the one for hello datagrams, is never opened.
    EXPECT_EQ(ctx->sockets[1], -1);
    ASSERT_TRUE(gw->wait_spa_events(3));
    spa_udp_stop(ctx);

    auto events = events_after_stop();
    // Comparing with the size of the whole list rules out events from any other source.
    EXPECT_EQ(count_source(events, testgw::spa_source::dns_query), events.size());
    expect_all_valid(events, "127.0.0.1");
    // The log shows that no hello was even attempted, which the gateway's record alone could not
    // tell from a lost datagram.
    EXPECT_EQ(the_log.count("[site] spa_udp_thread(): Sending SPA data encapsulated in a DTLS HELLO"), 0u);
}

TEST_F(SpaSender, SendErrorsDoNotEndTheSender)
{
    // A port nobody listens on: the kernel reports it unreachable, and the next sends on
    // the connected socket fail.
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    // The port is still zero here, so the kernel picks a free one; getsockname() reads it back and
    // the close leaves it without a listener.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sin), len), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&sin), &len);
    close(probe);
    spa_set_ports_for_testing(ntohs(sin.sin_port), ntohs(sin.sin_port));

    ASSERT_TRUE(spa_udp_start(ctx, "127.0.0.1", false));
    // The unreachable report comes back after a send has already returned, so the error shows up
    // on a later send, not on the first.
    ASSERT_TRUE(the_log.wait_for("[site] spa_udp_thread(): pipe_write() returned -1"));
    // Taken after the failure was seen, so one more line proves a round that began later. With 2
    // rounds logged by now, the wait needs a third.
    size_t rounds = the_log.count("[site] spa_udp_thread(): Sending SPA data encapsulated in a DNS query");
    EXPECT_TRUE(the_log.wait_for("[site] spa_udp_thread(): Sending SPA data encapsulated in a DNS query",
                                 rounds + 1));
    spa_udp_stop(ctx);
    // Exactly one end of the thread, so the send errors did not stop it before spa_udp_stop() did.
    EXPECT_EQ(the_log.count("[site] Stopped sending SPA-DNS/DTLS packets"), 1u);
}

TEST_F(SpaSender, MessageFailureEndsTheThreadAndStopStillCloses)
{
    start_gateway("127.0.0.1");
    clock_set_wall_us(-5000000); // the calendar time cannot be read
    ASSERT_TRUE(spa_udp_start(ctx, "127.0.0.1", false));
    // The thread must end by itself here, since nobody has called spa_udp_stop() yet.
    ASSERT_TRUE(the_log.wait_for("[site] Stopped sending SPA-DNS/DTLS packets"));
    // A single message means the thread gave up at the first failure and did not retry.
    EXPECT_EQ(the_log.count("[site] spa_init_data(): Failed to get current calendar time"), 1u);
    EXPECT_EQ(ctx->sender_running.load(), 1); // until the owner stops it
    spa_udp_stop(ctx);
    EXPECT_EQ(ctx->sockets[0], -1);
    EXPECT_EQ(ctx->sender_running.load(), 0);
    EXPECT_FALSE(gw->wait_spa_events(1, 300));
}

// A blocking TLS 1.2 client with extension 67 registered as the service does; true when
// the handshake completes.
bool handshake_with_extension(uint16_t port, spa_ctx* ctx)
{
    const test_pki& pki = test_pki::shared();
    ssl_ctx_ptr tls(SSL_CTX_new(TLS_client_method()));
    // Both limits pin TLS 1.2, where a full handshake ends with the server's Finished. In TLS 1.3
    // SSL_connect() can succeed before the server has judged the client's certificate.
    SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls.get(), TLS1_2_VERSION);
    SSL_CTX_use_certificate(tls.get(), pki.client.cert.get());
    SSL_CTX_use_PrivateKey(tls.get(), pki.client.key.get());
    // Has to precede SSL_new(), which copies the extension list from the context. Only the add
    // callback is given, so nothing parses a reply.
    SSL_CTX_add_client_custom_ext(tls.get(), 67, spa_ext_add_cb, nullptr, nullptr, nullptr, nullptr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // If the gateway goes silent, reads give up after five seconds and SSL_connect() fails instead
    // of hanging the test.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        close(fd);
        return false;
    }
    ssl_ptr ssl(SSL_new(tls.get()));
    SSL_set_fd(ssl.get(), fd);
    // Hands the context to the extension callback; it must be in place before SSL_connect() builds
    // the ClientHello.
    SSL_set_ex_data(ssl.get(), 1, ctx);
    bool ok = SSL_connect(ssl.get()) == 1;
    SSL_shutdown(ssl.get());
    // SSL_set_fd() leaves the descriptor with the caller, so it is closed separately, after the
    // SSL object that uses it is gone.
    ssl.reset();
    close(fd);
    return ok;
}

TEST_F(SpaSender, ClientHelloExtensionIsVerifiedByTheGateway)
{
    const test_pki& pki = test_pki::shared();
    testgw::config cfg;
    cfg.dtls = false;
    cfg.cert_pem = cert_pem(pki.gateway.cert.get());
    cfg.key_pem = key_pem(pki.gateway.key.get());
    cfg.ca_pem = cert_pem(pki.ca.cert.get());
    cfg.spa_key_value = testgw::parse_spa_key(key_hex);
    // Makes the gateway turn away a client without the extension, which the second handshake below
    // relies on.
    cfg.spa_required = true;
    std::string error;
    gw = testgw::gateway::create(cfg, error);
    ASSERT_TRUE(gw) << error;
    gw->start();

    ASSERT_TRUE(handshake_with_extension(gw->tls_port(), ctx));
    // The client can finish before the gateway has recorded the connection, so this waits for the
    // record.
    auto info = gw->wait_established();
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->spa);
    EXPECT_EQ(info->spa->source, testgw::spa_source::tls_extension);
    EXPECT_TRUE(info->spa->valid);
    EXPECT_EQ(info->spa->contents.psk_name, PSK_NAME);

    // Without a context the ClientHello carries no extension, and this gateway refuses it.
    gw->clear_record();
    EXPECT_FALSE(handshake_with_extension(gw->tls_port(), nullptr));
    EXPECT_EQ(gw->spa_events().size(), 0u);
}

// The service's log rotates and compresses the file on the first line of a new day, in
// whichever thread writes it; a sender thread must have the stack for that.
TEST_F(SpaSender, FirstLogLineOfTheDayRotatesOnTheSenderThread)
{
    start_gateway("127.0.0.1");
    temp_dir dir;
    std::string path = dir.file("corvanedriver.log");
    int64_t day1 = 1600000000;
    clock_set_wall_us(day1 * 1000000);
    log_open(LOG_LEVEL_DEBUG1, path, 0);
    for (int i = 0; i < 2000; ++i)
        log_write(LOG_LEVEL_INFO, "line %d of the day before, long enough to give the compressor work", i);
    // Puts the old day's lines into the file before the clock moves on.
    log_flush();
    // 86400 seconds later is the next calendar day. From here the next line written triggers the
    // rotation, so a log_write() added to the test at this point would move that work to the
    // test's own thread.
    clock_set_wall_us((day1 + 86400) * 1000000);

    // The fixture's context logs to the_log through capture(); this one uses component_log, so its
    // lines reach the file opened above.
    spa_ctx* logging =
        spa_setup_ctx(component_log, "site", SPA_SERVICE_VPND, "udp-tcp", PSK_NAME, key_hex.c_str());
    ASSERT_TRUE(logging);
    ASSERT_TRUE(spa_udp_start(logging, "127.0.0.1", false));
    // Two events show that the thread went on sending after its first log line.
    EXPECT_TRUE(gw->wait_spa_events(2));
    // The thread uses both the context and the log, so it is stopped before either is released.
    spa_udp_stop(logging);
    spa_destroy_ctx(logging);
    log_close();

    // The archive is named after the day its lines belong to, not the day of the rotation.
    EXPECT_TRUE(std::filesystem::exists(log_rotated_name(path, day1) + ".gz"));
    // The sender's line must be in the new file at the old path, not in the archive.
    EXPECT_NE(read_file(path).find("[site] Sending SPA-DNS/DTLS packets"), std::string::npos);
}

} // namespace
