// The gateway tunnel against real peers on loopback: the in-process test peer (a gateway,
// or one that misbehaves in a chosen way) and `openssl s_server`. The service's event loop
// runs in this process; deadlines are driven with the test clock.

#include "common/clock.h"
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "spa/spa.h"
#include "support/fake_tunnel_parent.h"
#include "support/loop_runner.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "testgw.h"
#include "tun/tun_loop.h"
#include "tunnel_peer.h"
#include "vpn/version_block.h"
#include "vpn/vpn_conn.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is passed to posix_spawnp below so that the
// child runs with the test's own environment, PATH included.
extern char** environ;

namespace {

using namespace tunnel_test;

// The wall clock and the monotonic clock get unrelated starting points, so a time taken from the
// wrong one is far off instead of nearly right.
constexpr int64_t START_S = 1700000000;
constexpr uint64_t START_MONO_MS = 50000;

sockaddr_storage address_of(const char* text, uint16_t port)
{
    sockaddr_storage addr{};
    if (std::strchr(text, ':')) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, text, &a->sin6_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, text, &a->sin_addr);
    }
    return addr;
}

// The event loop runs on the test's own thread and moves forward when a test runs it, so the state
// of a connection can be examined between two runs without locking. start() creates a connection
// and hands it to the loop; the wait helpers then run the loop until the connection is up or has
// been released.
class Tunnel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Both clocks are set before the loop and its connections exist, and they stay put until a
        // test moves them. That lets tests compare deadlines and durations exactly.
        clock_set_wall_us(START_S * 1000000);
        clock_set_mono_ms(START_MONO_MS);
        // The most detailed level, since tests also look for Debug lines.
        log_open(LOG_LEVEL_DUMP, log_path, 0);
        client_version(SERVICE_VERSION);
        loop = tun_loop_create(dir.file("control.sock"), FLAG_NO_DEVICE);
        ASSERT_NE(loop, nullptr);
        // The site is tied to its deployment here but not entered in dep.sites; the test that
        // follows a close to the client's status does that itself.
        dep.id = "dep1";
        the_site.id = "site1";
        the_site.owner = &dep;
        dep.loop = loop;
        new_parent = &parent;
    }

    // Closes what a test left open. A release is completed by the loop, so the loop must run until
    // its list is empty before it can be freed.
    void TearDown() override
    {
        // Walks a copy of the list, because closing connections can change the original. The
        // parent is cleared first so that this cleanup is not reported to it.
        for (vpn_conn* conn : std::list<vpn_conn*>(loop->vpn_conns)) {
            conn->parent = nullptr;
            vpn_close(conn, "test over", false, false, false);
        }
        EXPECT_TRUE(run_until([&] { return loop->vpn_conns.empty(); }));
        tun_loop_free(loop);
        log_close();
        clock_use_real();
    }

    // Starts a connection of site1 as the site layer does.
    vpn_conn* start(bool tls, const char* host, const char* address, uint16_t port, spa_ctx* spa = nullptr,
                    uint16_t connect_timeout = 10, const identity* client = nullptr)
    {
        const test_certificates& certs = test_certificates::get();
        if (!client)
            client = &certs.client;
        sockaddr_storage peer = address_of(address, port);
        vpn_conn* conn =
            vpn_conn_new(loop, "site1", host, reinterpret_cast<sockaddr*>(&peer), tls, client->cert.get(),
                         client->key.get(), certs.ca.cert.get(), spa, connect_timeout, 10, 10);
        // alive(), wait_closed() and TearDown() go by this list, so a connection must be entered
        // before it is started.
        loop->vpn_conns.push_front(conn);
        conn->parent = new_parent;
        if (new_parent == &the_site)
            the_site.vpn = conn;
        // Durations are measured from here. A test that moves the monotonic clock after start()
        // returns makes the handshake look that much slower.
        conn->start_time = mono_ms();
        // Null means that the attempt has begun, not that it succeeded; later failures reach the
        // parent as a close reason.
        const char* error = tls ? vpn_start_tls(conn) : vpn_start_dtls(conn);
        EXPECT_EQ(error, nullptr) << error;
        return conn;
    }

    // Compares pointers without following them, so it may be asked about a connection that has
    // already been released.
    bool alive(vpn_conn* conn) const
    {
        return std::find(loop->vpn_conns.begin(), loop->vpn_conns.end(), conn) != loop->vpn_conns.end();
    }

    bool run_until(const std::function<bool()>& done, int timeout_ms = 8000)
    {
        return run_loop_until(loop->loop, done, timeout_ms);
    }

    // Also stops when the connection closes or disappears, so a failed handshake is noticed
    // without waiting for the time-out. alive() has to come before each look at the flags, since a
    // released connection must not be read.
    bool wait_connected(vpn_conn* conn)
    {
        return run_until([&] { return !alive(conn) || (conn->flags & (VPN_CONNECTED | VPN_CLOSING)); }) &&
               alive(conn) && (conn->flags & VPN_CONNECTED) && !(conn->flags & VPN_CLOSING);
    }

    // Waits for the connection's release; the reason its parent was told.
    std::string wait_closed(vpn_conn* conn)
    {
        EXPECT_TRUE(run_until([&] { return !alive(conn); })) << log_text();
        // Reads the reason from whichever parent start() handed out. A site that was told nothing
        // yields "(not closed)", which matches none of the expected reasons.
        return new_parent == &the_site ? the_site.site_error.value_or("(not closed)") : parent.last_reason();
    }

    // Flushes first, so that lines still held in the logger's buffer are in the file when it is
    // read.
    std::string log_text()
    {
        log_flush();
        return read_file(log_path);
    }

    // The log grows through the whole test. A loop over several cases notes the log's size before
    // each one and passes it as `from`, so that a line from an earlier case cannot satisfy a later
    // check.
    bool logged(const std::string& line, size_t from = 0)
    {
        return log_text().find(line, from) != std::string::npos;
    }

    temp_dir dir;
    // Initialised from `dir`, which therefore has to be declared above it.
    std::string log_path = dir.file("service.log");
    tun_loop* loop = nullptr;
    // Tunnels report to `parent`; a test that follows a close to the client's status
    // gives them the site instead.
    fake_tunnel_parent parent;
    deployment dep;
    site the_site;
    // The parent for connections started from now on; those already running keep the one they were
    // given.
    tunnel_parent* new_parent = nullptr;
};

// ---- Handshake judgement ----

TEST_F(Tunnel, GatewayIsAcceptedOverBothTransports)
{
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "DTLS");
        tunnel_peer peer({.dtls = !tls});
        vpn_conn* conn = start(tls, "gw.test.example", "127.0.0.1", peer.port());
        ASSERT_TRUE(wait_connected(conn)) << log_text();

        EXPECT_EQ(conn->server_version.protocol, 1);
        EXPECT_TRUE(logged("Info : [site1] [] Connected, server version: 5.1.0-20000, client version: "
                           "5.0.3-19324-release ("));
        // The newline at the end of an expected line makes sure that nothing follows the value.
        EXPECT_TRUE(logged("Info : [site1] Client DN: CN=client@test.example,O=Corvane Test\n"));
        EXPECT_TRUE(logged("Debug : [site1] Server certificate DN: gw.test.example\n"));
        EXPECT_TRUE(logged("Debug : [site1] Cipher: ECDHE-RSA-AES256-GCM-SHA384\n"));
        // The block is binary and may hold zero bytes, so the string is built with an explicit
        // length.
        EXPECT_EQ(peer.client_version_block(),
                  std::string(reinterpret_cast<const char*>(client_version_bytes()), VERSION_BLOCK_SIZE));
        // Exact equality works because the test clock has not moved since SetUp().
        EXPECT_EQ(loop->last_tun_activity, START_S);
        EXPECT_EQ(conn->flags & VPN_STARTED, VPN_STARTED);

        vpn_close(conn, "Closed by client", true, false, true);
        EXPECT_EQ(wait_closed(conn), "Closed by client");
        ASSERT_TRUE(peer.wait_done());
        EXPECT_TRUE(peer.got_close_notify()); // DTLS sends it at once, TLS before the socket closes
        // A datagram socket has no end of stream, so the peer sees one with TLS alone.
        EXPECT_EQ(peer.saw_eof(), tls);
    }
}

// A missing extension means that the peer is no gateway, while an empty one is a protocol error. A
// block too short for a version is still accepted: its first byte gives the protocol, here 7 and
// 2, and the version reads 0.0.0-0. The strings need explicit lengths because they contain zero
// bytes.
TEST_F(Tunnel, VersionExtensionDecidesWhetherThePeerIsAGateway)
{
    struct {
        std::optional<std::string> block;
        const char* reason; // null: accepted
        const char* version_line;
        uint8_t protocol;
    } cases[] = {
        {std::nullopt, "Not a VPN connection end-point", nullptr, 0},
        {std::string("\x07", 1), nullptr, "server version: 0.0.0-0,", 7},
        {std::string("\x02\x00\x05\x00\x01\x00\x00\x00\x00\x4e", 10), nullptr, "server version: 0.0.0-0,", 2},
        {std::string(), "TLS protocol error", nullptr, 0},
    };
    for (bool tls : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS " : "DTLS ") +
                         std::to_string(c.block ? c.block->size() : -1));
            tunnel_peer peer({.dtls = !tls, .version_block = c.block});
            // Both short blocks produce the same version line, so each case may look only at what
            // was logged after this point.
            size_t log_start = log_text().size();
            vpn_conn* conn = start(tls, "gw.test.example", "127.0.0.1", peer.port());
            if (c.reason) {
                EXPECT_EQ(wait_closed(conn), c.reason);
                EXPECT_EQ(parent.last_code(), 0);
            } else {
                ASSERT_TRUE(wait_connected(conn)) << log_text();
                EXPECT_EQ(conn->server_version.protocol, c.protocol);
                EXPECT_TRUE(logged(c.version_line, log_start));
                vpn_close(conn, "done", false, false, false);
                wait_closed(conn);
            }
            // Forgets this case's close so that the next one cannot read its reason or code.
            parent = {};
        }
    }
}

TEST_F(Tunnel, PeerCheckingFollowsTheKindOfHost)
{
    const test_certificates& certs = test_certificates::get();
    struct {
        bool tls;
        const char* host;
        const char* address;
        const identity* cert;
        const char* verification; // the name or address checked, null: none
        const char* failure;      // null: accepted
    } cases[] = {
        {true, "gw.test.example", "127.0.0.1", nullptr, "gw.test.example", nullptr},
        {false, "gw.test.example", "127.0.0.1", nullptr, "gw.test.example", nullptr},
        {true, "other.test.example", "127.0.0.1", nullptr, "other.test.example", "hostname mismatch"},
        {true, "gateway", "127.0.0.1", nullptr, nullptr, nullptr},
        {true, "1gw.test.example", "127.0.0.1", nullptr, nullptr, nullptr},
        {true, "", "127.0.0.1", nullptr, nullptr, nullptr},
        {true, "", "::1", nullptr, nullptr, nullptr},
        {true, "", "::ffff:127.0.0.1", &certs.mapped_gateway, "::ffff:127.0.0.1", nullptr},
        {true, "", "::ffff:127.0.0.1", nullptr, "::ffff:127.0.0.1", "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " at " + c.address);
        tunnel_peer peer({.dtls = !c.tls, .ipv6 = std::string(c.address) == "::1", .cert = c.cert});
        size_t log_start = log_text().size();
        vpn_conn* conn = start(c.tls, c.host, c.address, peer.port());
        std::string reason;
        if (c.failure) {
            reason = wait_closed(conn);
            EXPECT_EQ(reason,
                      std::string("Certificate error: server sent no valid certificate - ") + c.failure);
            EXPECT_EQ(parent.last_code(), 8);
        } else {
            ASSERT_TRUE(wait_connected(conn)) << log_text();
        }
        // Taken after the handshake has been decided, so the slice holds all lines of this case's
        // check and none of an earlier case.
        std::string lines = log_text().substr(log_start);
        if (c.verification) {
            EXPECT_NE(
                lines.find(std::string("Info : [site1] Verification enabled for ") + c.verification + "\n"),
                std::string::npos);
        } else {
            // For these hosts the log must not claim a check that did not take place.
            EXPECT_EQ(lines.find("Verification enabled"), std::string::npos);
        }
        if (!c.failure) {
            if (c.host[0]) {
                EXPECT_EQ(peer.sni(), std::optional<std::string>(c.host));
            } else {
                EXPECT_EQ(peer.sni(), std::nullopt);
            }
            vpn_close(conn, "done", false, false, false);
            wait_closed(conn);
        }
        parent = {};
    }
}

// The certificate carries the same names as the regular gateway's, so the issuer is the one thing
// that can make it fail.
TEST_F(Tunnel, GatewayFromAnotherCaIsRefused)
{
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "DTLS");
        tunnel_peer peer({.dtls = !tls, .cert = &test_certificates::get().foreign_gateway});
        vpn_conn* conn = start(tls, "gw.test.example", "127.0.0.1", peer.port());
        EXPECT_EQ(
            wait_closed(conn),
            "Certificate error: server sent no valid certificate - unable to get local issuer certificate");
        EXPECT_EQ(parent.last_code(), 8);
    }
}

// A gateway refusing the client certificate says why with its alert during the handshake.
TEST_F(Tunnel, RefusedClientCertificateIsReportedWithTheGatewaysReason)
{
    // The client presents the same valid certificate each time; the peer's verdict is what varies.
    // The alert that follows from the verdict is all the client learns, and it picks both the text
    // and the code.
    struct {
        int verify_error;
        const char* reason;
        uint8_t code;
    } cases[] = {
        {X509_V_ERR_CERT_HAS_EXPIRED,
         "Disconnected by peer - Certificate error: client sent expired certificate", 5},
        {X509_V_ERR_CERT_REVOKED, "Disconnected by peer - Certificate error: client sent revoked certificate",
         6},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
         "Disconnected by peer - Certificate error: client sent unknown CA", 7},
        {X509_V_ERR_APPLICATION_VERIFICATION, "TLS protocol error",
         0}, // handshake_failure: not a certificate alert
    };
    for (bool tls : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS " : "DTLS ") + c.reason);
            tunnel_peer peer({.dtls = !tls, .reject_client = c.verify_error});
            vpn_conn* conn = start(tls, "gw.test.example", "127.0.0.1", peer.port());
            EXPECT_EQ(wait_closed(conn), c.reason);
            EXPECT_EQ(parent.last_code(), c.code);
        }
    }
}

// ---- The gateway closing an accepted tunnel ----

TEST_F(Tunnel, GatewayCloseIsReportedWithItsLastAlert)
{
    // The reason is the same whether the gateway sent close_notify or just dropped the socket.
    // Only the warning tells them apart: its alert level is [unknown] when no alert came and
    // [warning] when one did.
    struct {
        peer_then then;
        const char* reason;
        uint8_t code;
        const char* warning;
    } cases[] = {
        {peer_then::reject_on_renegotiate,
         "Disconnected by peer - Certificate error: client sent expired certificate", 5, nullptr},
        {peer_then::drop, "Disconnected by peer - close notify", 13,
         "Warn : [site1] Connection closed: end of file [unknown] [close notify]\n"},
        {peer_then::close_notify, "Disconnected by peer - close notify", 13,
         "Warn : [site1] Connection closed: end of file [warning] [close notify]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The other two cases need a client certificate that is accepted, so the verification
        // error stays 0 for them.
        int reject = c.then == peer_then::reject_on_renegotiate ? X509_V_ERR_CERT_HAS_EXPIRED : 0;
        tunnel_peer peer({.reject_client = reject, .then = c.then});
        vpn_conn* conn = start(true, "gw.test.example", "127.0.0.1", peer.port());
        EXPECT_EQ(wait_closed(conn), c.reason);
        EXPECT_EQ(parent.last_code(), c.code);
        EXPECT_TRUE(logged("Info : [site1] [] Connected, server version: 5.1.0-20000")); // it was accepted
        if (c.warning) {
            EXPECT_TRUE(logged(c.warning)) << log_text();
        }
        parent = {};
    }
}

// ---- Closing ----

TEST_F(Tunnel, SecondCloseDuringAGracefulCloseOnlyCutsItShort)
{
    tunnel_peer peer({});
    vpn_conn* conn = start(true, "gw.test.example", "127.0.0.1", peer.port());
    ASSERT_TRUE(wait_connected(conn));

    // The loop is not run again before wait_closed(), so the write cannot complete and the
    // connection cannot be released while its flags and socket are examined.
    vpn_close(conn, "Closed by client", true, false, true);
    // The close_notify write is in flight: the socket stays open until it completes.
    EXPECT_EQ(conn->flags & (VPN_CLOSING | VPN_CLOSE_AFTER_FLUSH | VPN_CLOSE_WRITE_PENDING),
              VPN_CLOSING | VPN_CLOSE_AFTER_FLUSH | VPN_CLOSE_WRITE_PENDING);
    // Another graceful close changes nothing: the first one is still waiting for its write.
    vpn_close(conn, "again", true, false, true);
    EXPECT_FALSE(uv_is_closing(&conn->socket.handle));
    // A close that is not graceful gives up the wait. The socket starts closing at once and both
    // flags of the pending write are cleared.
    vpn_close(conn, "now", false, false, true);
    EXPECT_TRUE(uv_is_closing(&conn->socket.handle));
    EXPECT_EQ(conn->flags & (VPN_CLOSE_AFTER_FLUSH | VPN_CLOSE_WRITE_PENDING), 0u);
    EXPECT_EQ(wait_closed(conn), "Closed by client"); // the site heard of the first close only
}

TEST_F(Tunnel, ClosedConnectionIsReleasedAtTheNextIteration)
{
    tunnel_peer peer({});
    vpn_conn* conn = start(true, "gw.test.example", "127.0.0.1", peer.port());
    // Shares the loop with the first connection and shows that releasing one leaves its neighbour
    // in the list. It does not have to be connected for that.
    vpn_conn* other = start(true, "gw.test.example", "127.0.0.1", peer.port());
    ASSERT_TRUE(wait_connected(conn));
    vpn_close(conn, "Closed by client", false, false, true);
    // Steps one iteration at a time to stop right where VPN_CLOSED appears. run_until() might run
    // past the moment between closed and released.
    for (int i = 0; i < 100 && !(conn->flags & VPN_CLOSED); i++)
        uv_run(loop->loop, UV_RUN_NOWAIT);
    ASSERT_TRUE(conn->flags & VPN_CLOSED);
    EXPECT_TRUE(alive(conn));
    EXPECT_FALSE(logged("[site1] vpn_close_final"));
    // Exactly one more iteration must do the release, and not before: until then, code further
    // down the same iteration may still hold the pointer.
    uv_run(loop->loop, UV_RUN_NOWAIT);
    EXPECT_FALSE(alive(conn));
    EXPECT_TRUE(alive(other));
    EXPECT_TRUE(logged("Debug : [site1] vpn_close_final\n"));
}

// ---- Deadlines ----

TEST_F(Tunnel, HandshakeThatNeverCompletesTimesOut)
{
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "DTLS");
        tunnel_peer peer({.dtls = !tls, .silent = true});
        vpn_conn* conn = start(tls, "gw.test.example", "127.0.0.1", peer.port());
        // The clock may move only once the handshake has begun. Any earlier, the deadline for
        // establishing the connection would be the one to expire, with another reason.
        ASSERT_TRUE(run_until([&] { return (conn->flags & VPN_STARTED) != 0; }));
        // The limit is 10 s and the clock stands still in between, so the edge can be tested
        // exactly: at 9 s nothing happens, at 10 s the connection closes.
        clock_advance_s(9);
        uv_run(loop->loop, UV_RUN_NOWAIT);
        EXPECT_TRUE(parent.downs.empty());
        clock_advance_s(1);
        EXPECT_EQ(wait_closed(conn), "Timeout - TLS handshake failed");
        EXPECT_EQ(parent.last_code(), 12);
        parent = {};
    }
}

// A listener with a full accept queue drops further connection requests, so the TCP
// connect neither completes nor fails.
class unanswered_listener {
  public:
    unanswered_listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 lets the kernel choose. getsockname() then writes the real port back into the
        // same address, which the filler uses for its connect.
        sockaddr_storage addr = address_of("127.0.0.1", 0);
        socklen_t len = sizeof(sockaddr_in);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        listen(fd_, 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
        filler_ = socket(AF_INET, SOCK_STREAM, 0);
        // Completes although nobody calls accept(), because the kernel finishes the TCP handshake
        // by itself. The connection then stays in the queue and keeps it full.
        connect(filler_, reinterpret_cast<sockaddr*>(&addr), len);
    }
    ~unanswered_listener()
    {
        close(filler_);
        close(fd_);
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    // Kept open as long as the listener, since it is what occupies the queue.
    int filler_ = -1;
    uint16_t port_ = 0;
};

TEST_F(Tunnel, TcpConnectThatNeverCompletes)
{
    unanswered_listener listener;
    vpn_conn* conn = start(true, "gw.test.example", "127.0.0.1", listener.port());
    ASSERT_TRUE(run_until([&] { return uv_timer_get_due_in(&conn->connect_delay_timer) == 0; }));
    // Moves the test clock alone. The connect time-out is a libuv timer that runs on real time, so
    // its 10 seconds are nowhere near over and the establishment deadline closes the connection.
    clock_advance_s(10);
    EXPECT_EQ(wait_closed(conn), "Timeout - connection establishment");
    EXPECT_EQ(parent.last_code(), 12);

    // The connect time-out (one real second here) comes first when it is shorter.
    parent = {};
    conn = start(true, "gw.test.example", "127.0.0.1", listener.port(), nullptr, 1);
    EXPECT_EQ(wait_closed(conn), "TCP connect timeout");
    EXPECT_EQ(parent.last_code(), 12);
}

// Needs no clock movement: the kernel answers the connect with a refusal, and that ends the
// attempt.
TEST_F(Tunnel, RefusedTcpConnect)
{
    refused_tcp_port refused;
    ASSERT_NE(refused.port, 0);
    vpn_conn* conn = start(true, "gw.test.example", "127.0.0.1", refused.port);
    EXPECT_EQ(wait_closed(conn), "Failed to initiate TCP connection: connection refused");
    EXPECT_EQ(parent.last_code(), 12);
    EXPECT_TRUE(logged("Warn : [site1] Failed to connect: connection refused\n"));
}

// The client learns why a gateway could not be reached from the status notification of
// that close: each of these carries code 12 there, not the code of the attempt before.
TEST_F(Tunnel, UnreachableGatewayIsReportedWithCode12)
{
    control_conn* client = control_conn_new(loop);
    // Links the whole path of a notification: the tunnel reports to the site, the site belongs to
    // the deployment, and the deployment writes to this client. The text is then read straight
    // from the client's send buffer.
    dep.conn = client;
    dep.sites.push_back(&the_site);
    new_parent = &the_site;
    unanswered_listener listener;
    tunnel_peer silent({.silent = true});
    refused_tcp_port refused_port;
    ASSERT_NE(refused_port.port, 0);
    uint16_t refused = refused_port.port;
    struct {
        const char* reason;
        uint16_t port;
        uint16_t connect_timeout;
        int64_t advance_s; // once the connect has begun
    } cases[] = {
        {"Failed to initiate TCP connection: connection refused", refused, 10, 0},
        {"TCP connect timeout", listener.port(), 1, 0},
        {"Timeout - connection establishment", listener.port(), 10, 10},
        {"Timeout - TLS handshake failed", silent.port(), 10, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // wait_closed() reads this field, so a reason left from the previous case would hide a
        // missing report.
        the_site.site_error.reset();
        vpn_conn* conn = start(true, "gw.test.example", "127.0.0.1", c.port, nullptr, c.connect_timeout);
        // The cases without an advance end by themselves, one by refusal and one after a real
        // second.
        if (c.advance_s != 0) {
            // The silent peer does accept the TCP connection, so that case has to wait for the
            // handshake to begin, which the unanswered listener never lets happen.
            bool handshake = c.port == silent.port();
            ASSERT_TRUE(run_until([&] {
                return handshake ? (conn->flags & VPN_STARTED) != 0
                                 : uv_timer_get_due_in(&conn->connect_delay_timer) == 0;
            }));
            clock_advance_s(c.advance_s);
        }
        EXPECT_EQ(wait_closed(conn), c.reason);
        std::string text(client->send_buffer, client->send_length);
        // Empties the buffer so that the next case sees its own notification alone.
        client->send_length = 0;
        EXPECT_NE(text.find(std::string(R"("site1": { "status": "down", "error": ")") + c.reason +
                            R"(", "code": 12})"),
                  std::string::npos)
            << text;
    }
    // The deployment outlives this test body, so its links to the site and the client are removed
    // before the client is freed.
    dep.sites.clear();
    dep.conn = nullptr;
    control_conn_free(client);
}

TEST_F(Tunnel, ConnectTimeoutAfterTheConnectDoesNothing)
{
    tunnel_peer peer({});
    vpn_conn* conn = start(true, "gw.test.example", "127.0.0.1", peer.port(), nullptr, 1);
    ASSERT_TRUE(wait_connected(conn));
    // Waits in real time until the one-second timer is no longer active. The connection must then
    // still be up, with nothing reported to the parent.
    ASSERT_TRUE(run_until(
        [&] { return !uv_is_active(reinterpret_cast<uv_handle_t*>(&conn->connect_timeout_timer)); }, 3000));
    EXPECT_TRUE(wait_connected(conn));
    EXPECT_TRUE(parent.downs.empty());
}

// A slow handshake leaves the gateway more time for READY and slows the heartbeat.
TEST_F(Tunnel, ReadyDeadlineGrowsWithASlowHandshake)
{
    // 2000 ms counts as slow and 1499 ms does not, so the threshold lies between them. A slow
    // handshake gives 30 s for READY and a heartbeat of 10; otherwise the values are 10 s and 3.
    struct {
        uint64_t handshake_ms;
        int64_t ready_after_s;
        uint16_t heartbeat;
    } cases[] = {{2000, 30, 10}, {1499, 10, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handshake_ms);
        tunnel_peer peer({});
        size_t log_start = log_text().size();
        vpn_conn* conn = start(true, "gw.test.example", "127.0.0.1", peer.port());
        // start() has already recorded the start time and the loop has not run yet, so the whole
        // jump counts as connection time. That is why both figures in the log line equal
        // handshake_ms.
        clock_set_mono_ms(mono_ms() + c.handshake_ms);
        ASSERT_TRUE(wait_connected(conn));
        int64_t connected_at = now_s();
        EXPECT_EQ(conn->ready_deadline, connected_at + c.ready_after_s);
        EXPECT_EQ(conn->heartbeat_interval, c.heartbeat);
        // The heartbeat of 10 marks the slow case, so this also checks that the notice is absent
        // from the fast one.
        EXPECT_EQ(logged("Info : Slow connection detected, extending login timeout to 30s\n", log_start),
                  c.heartbeat == 10);
        EXPECT_TRUE(logged("client version: 5.0.3-19324-release (" + std::to_string(c.handshake_ms) + "/" +
                               std::to_string(c.handshake_ms) + "ms)",
                           log_start));

        // The test peer just reads and sends no READY. In the slow case the connection must
        // survive 29 s and close at 30 s.
        clock_advance_s(c.ready_after_s - 1);
        uv_run(loop->loop, UV_RUN_NOWAIT);
        EXPECT_TRUE(parent.downs.empty());
        clock_advance_s(1);
        EXPECT_EQ(wait_closed(conn), "Timeout - server didn't send READY");
        EXPECT_EQ(parent.last_code(), 12);
        parent = {};
    }
}

// Nothing has to listen on the port, because each connection is closed again before the loop gets
// to run its timers.
TEST_F(Tunnel, HybridSpaDelaysTheTcpConnect)
{
    uint16_t port = static_cast<uint16_t>(free_tcp_port());
    spa_ctx* hybrid = spa_setup_ctx(component_log, "site1", 2, "udp-tcp", "psk",
                                    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    spa_ctx* plain = spa_setup_ctx(component_log, "site1", 2, "tcp", "psk",
                                   "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    ASSERT_TRUE(hybrid && plain);
    struct {
        spa_ctx* spa;
        uint64_t delay_ms;
    } cases[] = {{hybrid, 300}, {plain, 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        vpn_conn* conn = start(true, "gw.test.example", "127.0.0.1", port, c.spa);
        // libuv works this out from the loop's cached time, which stands still while the loop is
        // not running, so the full 300 ms is still left. Only the "udp-tcp" context causes a
        // delay.
        EXPECT_EQ(uv_timer_get_due_in(&conn->connect_delay_timer), c.delay_ms);
        EXPECT_EQ(conn->spa_sending, c.delay_ms != 0);
        // The time-out starts at its full 10 s in each case, whether or not the connect is
        // delayed.
        EXPECT_EQ(uv_timer_get_due_in(&conn->connect_timeout_timer), 10000u);
        // The connection owns its context from here on and releases it.
        vpn_close(conn, "done", false, false, false);
        // The close itself must stop the sending; it may not wait for the release.
        EXPECT_FALSE(conn->spa_sending);
        wait_closed(conn);
    }
}

// ---- Against the test gateway ----

std::unique_ptr<testgw::gateway> start_gateway(testgw::config cfg)
{
    // Replaces the certificates in `cfg` with the shared test ones, so callers set nothing but the
    // behaviour they want to test.
    const test_pki& pki = test_pki::shared();
    cfg.cert_pem = cert_pem(pki.gateway.cert.get());
    cfg.key_pem = key_pem(pki.gateway.key.get());
    cfg.ca_pem = cert_pem(pki.ca.cert.get());
    std::string error;
    auto gw = testgw::gateway::create(cfg, error);
    EXPECT_TRUE(gw) << error;
    // A gateway that could not be created is returned as null, and each caller asserts on that
    // before using it.
    if (gw)
        gw->start();
    return gw;
}

TEST_F(Tunnel, TestGatewaySeesTheClientAndItsGracefulClose)
{
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "DTLS");
        auto gw = start_gateway({});
        ASSERT_TRUE(gw);
        vpn_conn* conn = start(tls, TEST_GATEWAY_HOST, "127.0.0.1", tls ? gw->tls_port() : gw->dtls_port());
        ASSERT_TRUE(wait_connected(conn)) << log_text();
        // The gateway finishes its side on its own schedule, so its record is awaited separately.
        // The id in it identifies this connection once it has closed.
        auto info = gw->wait_established();
        ASSERT_TRUE(info);
        const uint8_t* ours = client_version_bytes();
        EXPECT_EQ(info->client_version, testgw::bytes(ours, ours + VERSION_BLOCK_SIZE));
        EXPECT_NE(info->client_subject.find("CN=client@test.example"), std::string::npos);
        EXPECT_TRUE(
            logged("[site1] [] Connected, server version: 5.1.0-20000, client version: 5.0.3-19324-release"));

        vpn_close(conn, "Closed by client", true, false, true);
        EXPECT_EQ(wait_closed(conn), "Closed by client");
        ASSERT_TRUE(gw->wait_closed(info->id));
        // Shows that the alert itself arrived; a socket that merely ended would not prove a
        // graceful close.
        EXPECT_EQ(gw->connection(info->id)->close_reason, "the client sent close_notify");
    }
}

// Repeats the missing and the short version block against the test gateway. The single byte 3
// becomes the protocol, and the version again reads 0.0.0-0.
TEST_F(Tunnel, TestGatewayVersionBlocks)
{
    struct {
        std::optional<testgw::bytes> block;
        const char* reason; // null: accepted as 0.0.0-0
    } cases[] = {
        {std::nullopt, "Not a VPN connection end-point"},
        {testgw::bytes{3}, nullptr},
    };
    for (bool tls : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS " : "DTLS ") + (c.reason ? c.reason : "short block"));
            testgw::config cfg;
            cfg.version_block = c.block;
            auto gw = start_gateway(cfg);
            ASSERT_TRUE(gw);
            size_t log_start = log_text().size();
            vpn_conn* conn =
                start(tls, TEST_GATEWAY_HOST, "127.0.0.1", tls ? gw->tls_port() : gw->dtls_port());
            if (c.reason) {
                EXPECT_EQ(wait_closed(conn), c.reason);
                EXPECT_EQ(parent.last_code(), 0);
            } else {
                ASSERT_TRUE(wait_connected(conn));
                EXPECT_EQ(conn->server_version.protocol, 3);
                EXPECT_TRUE(logged("Connected, server version: 0.0.0-0,", log_start));
                vpn_close(conn, "done", false, false, false);
                wait_closed(conn);
            }
            parent = {};
        }
    }
}

TEST_F(Tunnel, TestGatewayAlertsAndCloses)
{
    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "DTLS");
        testgw::config cfg;
        // In the TLS standard alert 45 is certificate_expired, which the client reports as its own
        // certificate having expired, with code 5.
        cfg.handshake_alert = 45;
        auto gw = start_gateway(cfg);
        ASSERT_TRUE(gw);
        vpn_conn* conn = start(tls, TEST_GATEWAY_HOST, "127.0.0.1", tls ? gw->tls_port() : gw->dtls_port());
        EXPECT_EQ(wait_closed(conn),
                  "Disconnected by peer - Certificate error: client sent expired certificate");
        EXPECT_EQ(parent.last_code(), 5);
    }
    // A datagram tunnel has no end of stream; only TLS reports the gateway's close.
    for (bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "close_notify" : "drop");
        auto gw = start_gateway({});
        ASSERT_TRUE(gw);
        vpn_conn* conn = start(true, TEST_GATEWAY_HOST, "127.0.0.1", gw->tls_port());
        ASSERT_TRUE(wait_connected(conn));
        // The client can be connected before the gateway has noted the tunnel, and the gateway is
        // about to be told to close it.
        ASSERT_TRUE(gw->wait_established());
        ASSERT_TRUE(notify ? gw->close_notify() : gw->drop());
        EXPECT_EQ(wait_closed(conn), "Disconnected by peer - close notify");
        EXPECT_EQ(parent.last_code(), 13);
    }
}

// ---- A TLS server that is not a gateway ----

class s_server_process {
  public:
    // Runs `openssl s_server` with the regular gateway certificate and sends its output to a file,
    // which wait_accepting() polls. If the pipe or the process cannot be created, pid_ stays or
    // becomes -1 and the other methods treat the server as not running.
    s_server_process(const temp_dir& dir, uint16_t port)
    {
        const test_certificates& certs = test_certificates::get();
        write_file(dir.file("gw.pem"), cert_pem(certs.gateway.cert.get()));
        write_file(dir.file("gw.key"), key_pem(certs.gateway.key.get()));
        output_ = dir.file("s_server.txt");
        std::string accept = "127.0.0.1:" + std::to_string(port);
        // `timeout` ends the server after 30 s even if the test process dies without running the
        // destructor.
        std::vector<std::string> args = {
            "timeout",          "30",   "openssl",          "s_server", "-accept", accept, "-cert",
            dir.file("gw.pem"), "-key", dir.file("gw.key"), "-tls1_2"};
        // The pointers refer to the strings in `args`, which must stay unchanged until the process
        // has been spawned. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // s_server ends a connection when its standard input ends: give it one that stays open.
        if (pipe2(stdin_, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The duplicate on descriptor 0 does not inherit close-on-exec, so the child keeps its
        // standard input. The parent holds the write end open until the destructor, and so the
        // input does not end.
        posix_spawn_file_actions_adddup2(&actions, stdin_[0], 0);
        posix_spawn_file_actions_addclose(&actions, stdin_[1]);
        // posix_spawnp returns an error number instead of setting errno, and after a failure the
        // pid is not to be relied on, hence the reset.
        if (posix_spawnp(&pid_, "timeout", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // The signal goes to `timeout`, which passes it on to the server. waitpid() then collects the
    // process so that no zombie remains.
    ~s_server_process()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : stdin_)
            if (fd >= 0)
                close(fd);
    }
    // s_server prints ACCEPT once it is listening. The wait is at most 500 rounds of 10 ms, about
    // 5 s, and ends at once if the process was not started.
    bool wait_accepting() const
    {
        for (int i = 0; i < 500 && pid_ > 0; i++) {
            if (read_file(output_).find("ACCEPT") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    int stdin_[2] = {-1, -1};
    std::string output_;
};

// The server's certificate is valid for the host name, so what gives it away is the missing
// version extension. The process object is local to the test and is therefore stopped before the
// fixture removes the directory holding its files.
TEST_F(Tunnel, PlainTlsServerIsNotAGateway)
{
    uint16_t port = static_cast<uint16_t>(free_tcp_port());
    s_server_process server(dir, port);
    ASSERT_TRUE(server.wait_accepting());
    vpn_conn* conn = start(true, "gw.test.example", "127.0.0.1", port);
    EXPECT_EQ(wait_closed(conn), "Not a VPN connection end-point");
    EXPECT_EQ(parent.last_code(), 0);
    EXPECT_TRUE(logged("Info : [site1] [] Closing (Not a VPN connection end-point)\n"));
}

} // namespace
