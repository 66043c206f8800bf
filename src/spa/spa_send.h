// Carrying SPA messages to a gateway: the UDP sender thread (DNS queries and DTLS
// ClientHello datagrams) and TLS extension 67. Only the loop thread starts and stops a
// sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/ssl.h>
#include <sys/socket.h>

struct spa_ctx;

constexpr size_t SPA_DNS_QUERY_SIZE = 213;
constexpr size_t SPA_DTLS_HELLO_SIZE = 278;

// Starts the sender thread for `address` (numeric IPv4 or IPv6 text). A DTLS connection
// sends DNS queries only. True when the thread runs.
bool spa_udp_start(spa_ctx* ctx, const char* address, bool is_dtls);

// Stops the thread if it runs and closes its sockets; safe when nothing runs.
void spa_udp_stop(spa_ctx* ctx);

// Add callback of client custom extension 67; the context is in ex-data slot 1 of `ssl`.
int spa_ext_add_cb(SSL* ssl, unsigned int ext_type, const unsigned char** out, size_t* outlen, int* al,
                   void* add_arg);

// A non-blocking datagram socket connected to `destination`, or -1 after a level-0 message.
int spa_fd(const spa_ctx* ctx, const sockaddr* destination, socklen_t length);

// The two datagrams that carry a 94-byte SPA message.
void spa_build_dns_query(const uint8_t* message, uint8_t* query /* SPA_DNS_QUERY_SIZE */);
void spa_build_dtls_hello(const uint8_t* message, uint8_t* hello /* SPA_DTLS_HELLO_SIZE */);

// The pause after one round of sending: 10 ms steps until the sender is stopped or the
// shared interval has passed, then the interval doubles up to 800 ms. Every sender of the
// process shares the interval, so gateways are not flooded by reconnecting sites.
void spa_udp_pause(const spa_ctx* ctx);
uint32_t spa_send_interval_ms();

// Test control only; the service never calls these.
using spa_sleep_fn = void (*)(unsigned int ms);
void spa_set_sleep_for_testing(spa_sleep_fn sleep); // null: the real sleep
void spa_set_ports_for_testing(uint16_t dns_port, uint16_t dtls_port);
void spa_set_send_interval_for_testing(uint32_t ms);
