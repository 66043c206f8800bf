// A blocking OpenSSL client for the testgw tests: the client side of the tunnel handshake
// (extension 66, optionally 67) over TLS or DTLS, with bounded reads. Also builders for the
// SPA carriers and ICMP echo requests, written from the wire layout independently of the
// gateway's parsers so that each checks the other.
#pragma once

#include "wire.h"

#include <optional>
#include <string>

struct client_options {
    bool dtls = false;
    uint16_t port = 0;
    std::string cert_pem, key_pem, ca_pem;      // no certificate at all when cert_pem is empty
    std::optional<testgw::bytes> version_block; // extension 66 in the ClientHello
    std::optional<testgw::bytes> spa_extension; // extension 67 in the ClientHello
    std::string cipher = "ECDHE-RSA-AES256-GCM-SHA384";
};

class test_client {
  public:
    test_client() = default;
    ~test_client();
    test_client(const test_client&) = delete;
    test_client& operator=(const test_client&) = delete;

    // Connects and completes the handshake within 5 seconds; the error text on failure.
    bool connect(const client_options& options, std::string& error);

    // Extension 66 of the ServerHello, when there was one.
    std::optional<testgw::bytes> server_version;
    // Description of the last alert the gateway sent, -1 when none.
    int alert_received = -1;
    std::string cipher() const;

    bool write(const testgw::bytes& data);
    enum class read_result { data, timeout, close_notify, closed };
    // One SSL_read (one record's plaintext at most).
    read_result read_record(testgw::bytes& out, int timeout_ms = 3000);
    // One whole control message (records gathered by its length field), or nothing.
    std::optional<testgw::bytes> read_message(int timeout_ms = 3000);
    // The socket goes away without any alert, as a client that vanishes.
    void vanish();

  private:
    int fd_ = -1;
    struct ssl_st* ssl_ = nullptr;
    struct ssl_ctx_st* ctx_ = nullptr;
    client_options opts_;
};

// The SPA message, sealed with AES-256-GCM.
testgw::bytes build_spa_message(const testgw::spa_key& key, const std::string& psk_name, uint64_t time,
                                uint8_t service);
testgw::bytes build_spa_dns_query(const testgw::bytes& spa_message);
testgw::bytes build_spa_dtls_hello(const testgw::bytes& spa_message);

// An IPv4 ICMP or IPv6 ICMPv6 echo request with correct checksums.
testgw::bytes build_echo_request_v4(const char* src, const char* dst, uint16_t id, uint16_t seq,
                                    size_t payload);
testgw::bytes build_echo_request_v6(const char* src, const char* dst, uint16_t id, uint16_t seq,
                                    size_t payload);
// True when every checksum of the IPv4/ICMP or IPv6/ICMPv6 packet verifies.
bool checksums_valid(const testgw::bytes& packet);

// A datagram to 127.0.0.1:port.
bool send_udp(uint16_t port, const testgw::bytes& datagram);
