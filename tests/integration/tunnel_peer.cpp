/*
 * Runs a one-client TLS or DTLS server on the loopback address for a test to connect to. The
 * constructor prepares the OpenSSL context and a bound socket, then starts a thread, which waits
 * for one client, takes its handshake and acts out the ending chosen in the configuration. OpenSSL
 * calls back during the handshake to hand over the server name and version block, kept under the
 * mutex, and to ask whether the client certificate passes. Progress is published in atomic flags
 * that the test may read at any time; once `done_` is set they no longer change.
 */
#include "tunnel_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tunnel_test {

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto PEER_LIFETIME = std::chrono::seconds(20);

// Returning 0 leaves the extension out of the ServerHello. `*out` points straight into the
// configuration, which outlives the context, so no free callback is registered.
int add_version(SSL*, unsigned int, const unsigned char** out, size_t* outlen, int*, void* arg)
{
    const auto& block = static_cast<tunnel_peer*>(arg)->config().version_block;
    if (!block)
        return 0;
    *out = reinterpret_cast<const unsigned char*>(block->data());
    *outlen = block->size();
    return 1;
}

int parse_version(SSL*, unsigned int, const unsigned char* in, size_t inlen, int*, void* arg)
{
    static_cast<tunnel_peer*>(arg)->record_client_version(
        std::string(reinterpret_cast<const char*>(in), inlen));
    return 1;
}

// Recorded while the ClientHello is processed, before the client can see the handshake end.
int record_server_name(SSL* ssl, int*, void* arg)
{
    // Null when the client sent no server name, which is recorded as nullopt.
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    static_cast<tunnel_peer*>(arg)->record_sni(name ? std::optional<std::string>(name) : std::nullopt);
    return SSL_TLSEXT_ERR_OK;
}

// OpenSSL passes no user argument to a verify callback, so the peer is reached from the store
// through its SSL object to the context's app data.
int verify_client(int ok, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* peer = static_cast<tunnel_peer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    return peer->on_verify(ok, store);
}

void set_receive_timeout(int fd)
{
    // 50000 microseconds: a blocking read gives up after 50 ms with EAGAIN, so the loops around it
    // can notice `stop_` or their deadline.
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sleeps in slices of at most 50 ms so that a stop is noticed soon; false means stopped or out of
// time.
bool wait_readable(int fd, const std::atomic<bool>& stop, clock_type::time_point deadline)
{
    while (!stop && clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            return true;
    }
    return false;
}

} // namespace

const test_certificates& test_certificates::get()
{
    static const test_certificates certs = [] {
        const test_pki& pki = test_pki::shared();
        return test_certificates{
            pki.ca, pki.gateway, pki.client,
            make_test_leaf(pki.ca, TEST_GATEWAY_HOST, TEST_GATEWAY_HOST, "::ffff:127.0.0.1", true),
            make_test_leaf(pki.other_ca, TEST_GATEWAY_HOST, TEST_GATEWAY_HOST, TEST_GATEWAY_IP, true)};
    }();
    return certs;
}

std::string gateway_version_block()
{
    // The explicit length is needed because the block contains zero bytes: built as a C string it
    // would end after the first byte.
    return std::string("\x01\x00\x05\x00\x01\x00\x00\x00\x00\x4e\x20", 11);
}

tunnel_peer::tunnel_peer(peer_config cfg) : cfg_(std::move(cfg))
{
    const test_certificates& certs = test_certificates::get();
    const identity& id = cfg_.cert ? *cfg_.cert : certs.gateway;
    ctx_.reset(SSL_CTX_new(cfg_.dtls ? DTLS_server_method() : TLS_server_method()));
    SSL_CTX* ctx = ctx_.get();
    // Minimum and maximum are the same, pinning version 1.2: TLS 1.3 has no renegotiation, which
    // `reject_on_renegotiate` depends on.
    int version = cfg_.dtls ? DTLS1_2_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_use_certificate(ctx, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx, id.key.get());
    // Client certificates are checked against the shared CA, whichever certificate the peer itself
    // presents.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), certs.ca.cert.get());
    SSL_CTX_set_app_data(ctx, this);
    // A renegotiation must verify the client again, not resume.
    SSL_CTX_set_options(ctx, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    static const unsigned char session_context[] = "tunnel-peer";
    SSL_CTX_set_session_id_context(ctx, session_context, sizeof session_context - 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_client);
    SSL_CTX_set_tlsext_servername_callback(ctx, record_server_name);
    SSL_CTX_set_tlsext_servername_arg(ctx, this);
    SSL_CTX_add_server_custom_ext(ctx, 66, add_version, nullptr, this, parse_version, this);

    int family = cfg_.ipv6 ? AF_INET6 : AF_INET;
    listen_fd_ = socket(family, cfg_.dtls ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (cfg_.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    // The port was left zero, so the kernel picks a free one and getsockname reads it back. A TCP
    // client can connect from here on, even before the thread accepts.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (!cfg_.dtls && listen(listen_fd_, 4) != 0) ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("test peer socket");
    port_ = ntohs(cfg_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // Started last, because the thread uses the context, socket and configuration at once.
    thread_ = std::thread([this] { run(); });
}

tunnel_peer::~tunnel_peer()
{
    // The thread must have ended before the socket is closed and the members it uses are
    // destroyed.
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

std::optional<std::string> tunnel_peer::sni() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sni_;
}

std::string tunnel_peer::client_version_block() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return client_version_;
}

void tunnel_peer::record_sni(const std::optional<std::string>& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sni_ = name;
}

void tunnel_peer::record_client_version(const std::string& block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    client_version_ = block;
}

bool tunnel_peer::wait_done(int timeout_ms) const
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (!done_ && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done_;
}

int tunnel_peer::on_verify(int ok, X509_STORE_CTX* store)
{
    // With `reject_on_renegotiate` the first handshake passes, as `renegotiating_` is still false;
    // only the second is refused.
    bool reject =
        cfg_.reject_client != 0 && (cfg_.then != peer_then::reject_on_renegotiate || renegotiating_);
    if (!reject)
        return ok;
    // OpenSSL derives the alert sent to the client from this error.
    X509_STORE_CTX_set_error(store, cfg_.reject_client);
    return 0;
}

void tunnel_peer::run()
{
    auto deadline = clock_type::now() + PEER_LIFETIME;
    if (wait_readable(listen_fd_, stop_, deadline)) {
        char byte;
        if (cfg_.dtls) {
            set_receive_timeout(listen_fd_);
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            // Peeking learns the client's address but leaves the ClientHello queued for SSL_accept
            // to read.
            recvfrom(listen_fd_, &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &len);
            if (cfg_.silent) {
                while (!stop_ && clock_type::now() < deadline)
                    recv(listen_fd_, &byte, 1, 0);
            } else {
                // Connecting the UDP socket ties it to this client, so datagrams from other
                // senders are not delivered.
                connect(listen_fd_, reinterpret_cast<sockaddr*>(&from), len);
                BIO* bio = BIO_new_dgram(listen_fd_, BIO_NOCLOSE);
                BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &from);
                SSL* ssl = SSL_new(ctx_.get());
                SSL_set_bio(ssl, bio, bio); // the TLS object owns the BIO
                serve(ssl, listen_fd_);
            }
        } else {
            int fd = accept(listen_fd_, nullptr, nullptr);
            set_receive_timeout(fd);
            if (cfg_.silent) {
                while (!stop_ && clock_type::now() < deadline) {
                    ssize_t n = recv(fd, &byte, 1, 0);
                    if (n == 0 || (n < 0 && errno != EAGAIN))
                        break;
                }
            } else {
                SSL* ssl = SSL_new(ctx_.get());
                SSL_set_fd(ssl, fd);
                serve(ssl, fd);
            }
            // SSL_set_fd leaves the descriptor to the caller. For `drop`, this close is all the
            // client sees after the handshake.
            close(fd);
        }
    }
    // Set on every path, even when no client came, and after the other flags, so a finished wait
    // sees their final values.
    done_ = true;
}

void tunnel_peer::serve(SSL* ssl, int fd)
{
    auto deadline = clock_type::now() + PEER_LIFETIME;
    // SSL_get_error also looks at the thread's error queue, hence the ERR_clear_error before each
    // call that is retried. A receive timeout shows up as WANT_READ and is tried again.
    auto retry = [&](int r) {
        int e = SSL_get_error(ssl, r);
        return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !stop_ &&
               clock_type::now() < deadline;
    };
    int r;
    do {
        ERR_clear_error();
        r = SSL_accept(ssl);
    } while (r != 1 && retry(r));
    if (r == 1) {
        established_ = true;
        if (cfg_.then == peer_then::close_notify)
            SSL_shutdown(ssl);
        if (cfg_.then == peer_then::reject_on_renegotiate) {
            // Must be set before the new handshake begins, since `on_verify` reads it.
            renegotiating_ = true;
            SSL_renegotiate(ssl);
            // On a server this only sends the HelloRequest; the client's answer, and so the
            // refusal, is handled inside SSL_read below.
            SSL_do_handshake(ssl);
        }
        if (cfg_.then == peer_then::read || cfg_.then == peer_then::reject_on_renegotiate) {
            char buffer[4096];
            do {
                ERR_clear_error();
                r = SSL_read(ssl, buffer, sizeof buffer);
            } while (r > 0 || retry(r));
            if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) {
                close_notify_ = true;
                // After close_notify, the raw socket is read to see whether the client closes the
                // TCP connection too. UDP has no end of stream, so `eof_` stays false for DTLS.
                while (!cfg_.dtls && !stop_ && clock_type::now() < deadline) {
                    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                    if (n == 0)
                        eof_ = true;
                    if (n == 0 || (n < 0 && errno != EAGAIN))
                        break;
                }
            }
        }
    }
    SSL_free(ssl);
    ERR_clear_error();
}

} // namespace tunnel_test
