// Carrying SPA messages to a gateway: the UDP sender thread (DNS queries and DTLS
// ClientHello datagrams) and TLS extension 67. Only the loop thread starts and stops a
// sender.
#pragma once

#include <cstddef>
#include <openssl/ssl.h>

struct spa_ctx;

// Starts the sender thread for `address` (numeric IPv4 or IPv6 text). A DTLS connection
// sends DNS queries only. True when the thread runs.
bool spa_udp_start(spa_ctx* ctx, const char* address, bool is_dtls);

// Stops the thread if it runs and closes its sockets; safe when nothing runs.
void spa_udp_stop(spa_ctx* ctx);

// Add callback of client custom extension 67; the context is in ex-data slot 1 of `ssl`.
int spa_ext_add_cb(SSL* ssl, unsigned int ext_type, const unsigned char** out, size_t* outlen, int* al,
                   void* add_arg);
