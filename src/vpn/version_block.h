// The version blocks exchanged in TLS extension 66: the service's own, announced in every
// ClientHello, and the gateway's, which proves that the peer is a tunnel end-point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/ssl.h>

constexpr unsigned int VERSION_EXTENSION_TYPE = 66;

// Parses the service's version text ("5.0.3-19324-release") into the block sent in the
// handshake. Called once at start-up, before any connection exists.
void client_version(const char* text);

// The 11-byte wire form (big-endian) of the block set by client_version.
const uint8_t* client_version_bytes();

// Client custom-extension callbacks for extension 66. The connection is found in
// ex-data slot 0 of the TLS object.
int version_ext_add(SSL* ssl, unsigned int ext_type, const unsigned char** out, size_t* outlen, int* al,
                    void* add_arg);
int version_ext_parse(SSL* ssl, unsigned int ext_type, const unsigned char* in, size_t inlen, int* al,
                      void* parse_arg);
