// A tiny in-process TLS/DTLS server for the tunnel tests: it plays a gateway (or a
// gateway gone wrong) on 127.0.0.1 or ::1, on a thread of its own, and records what it
// saw.
#pragma once

#include "common/ossl.h"
#include "support/test_pki.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tunnel_test {

using identity = test_identity;

// The shared test certificates and two more gateway certificates.
struct test_certificates {
    const identity& ca;
    const identity& gateway; // DNS gw.test.example, IP 127.0.0.1
    const identity& client;
    identity mapped_gateway;  // DNS gw.test.example, IP ::ffff:127.0.0.1
    identity foreign_gateway; // as gateway, but signed by an unrelated CA

    static const test_certificates& get();
};

// The full version block of a 5.1.0-20000 gateway.
std::string gateway_version_block();

enum class peer_then {
    read,                  // read until the client closes
    drop,                  // close the socket without an alert
    close_notify,          // send close_notify, then close the socket
    reject_on_renegotiate, // renegotiate and refuse the client certificate then
};

struct peer_config {
    bool dtls = false;
    bool ipv6 = false;                                                  // listen on ::1 instead of 127.0.0.1
    std::optional<std::string> version_block = gateway_version_block(); // none: no extension 66
    const identity* cert = nullptr;                                     // default: gateway
    int reject_client = 0; // verification error given to the client certificate, 0 = accept
    bool silent = false;   // take the connection or datagram and never answer
    peer_then then = peer_then::read;
};

class tunnel_peer {
  public:
    explicit tunnel_peer(peer_config cfg);
    ~tunnel_peer();
    tunnel_peer(const tunnel_peer&) = delete;
    tunnel_peer& operator=(const tunnel_peer&) = delete;

    uint16_t port() const { return port_; }

    bool established() const { return established_; }
    bool got_close_notify() const { return close_notify_; }
    bool saw_eof() const { return eof_; }
    std::optional<std::string> sni() const;
    std::string client_version_block() const;

    // Waits up to `timeout_ms` for the server thread to finish its work.
    bool wait_done(int timeout_ms = 5000) const;

    // Called by the OpenSSL callbacks.
    int on_verify(int ok, X509_STORE_CTX* store);
    const peer_config& config() const { return cfg_; }
    void record_client_version(const std::string& block);
    void record_sni(const std::optional<std::string>& name);

  private:
    void run();
    void serve(SSL* ssl, int fd);

    peer_config cfg_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    ssl_ctx_ptr ctx_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> established_{false};
    std::atomic<bool> close_notify_{false};
    std::atomic<bool> eof_{false};
    std::atomic<bool> renegotiating_{false};
    mutable std::mutex mutex_;
    std::optional<std::string> sni_;
    std::string client_version_;
};

} // namespace tunnel_test
