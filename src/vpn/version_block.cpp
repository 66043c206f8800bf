/*
 * Builds the service's version block once from text, offers it in the handshake, and stores the
 * block the gateway answers with in the connection. The outgoing block is one static buffer shared
 * by every connection, so it must be set before the first handshake.
 */
#include "vpn/version_block.h"

#include "common/byte_cursor.h"
#include "vpn/vpn_conn.h"

#include <cstdio>
#include <cstring>

namespace {

uint8_t client_block[VERSION_BLOCK_SIZE] = {};

uint16_t get_u16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t get_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(get_u16(p)) << 16 | get_u16(p + 2);
}

} // namespace

void client_version(const char* text)
{
    unsigned short major = 0, minor = 0, patch = 0;
    unsigned build = 0;
    // "5.0.3-19324-release" yields 5, 0, 3 and 19324, and the rest is ignored. Fields that do not
    // match keep their zeros.
    std::sscanf(text, "%hu.%hu.%hu-%u", &major, &minor, &patch, &build);
    client_block[0] = 1;
    put_be16(client_block + 1, major);
    put_be16(client_block + 3, minor);
    put_be16(client_block + 5, patch);
    put_be32(client_block + 7, build);
}

const uint8_t* client_version_bytes()
{
    return client_block;
}

int version_ext_add(SSL*, unsigned int, const unsigned char** out, size_t* outlen, int*, void*)
{
    *out = client_block;
    *outlen = sizeof client_block;
    return 1;
}

int version_ext_parse(SSL* ssl, unsigned int ext_type, const unsigned char* in, size_t inlen, int*, void*)
{
    auto* conn = static_cast<vpn_conn*>(SSL_get_ex_data(ssl, 0));
    // An empty block proves nothing: refusing it fails the handshake.
    if (ext_type != VERSION_EXTENSION_TYPE || inlen == 0 || !conn)
        return 0;
    vpn_server_version& v = conn->server_version;
    // Clears numbers from an earlier block, so a short one cannot leave them standing.
    v = vpn_server_version{};
    v.received = true;
    v.protocol = in[0];
    // Older gateways send only the protocol byte; their numbers read 0.0.0-0.
    if (inlen > VERSION_BLOCK_SIZE - 1) {
        v.major = get_u16(in + 1);
        v.minor = get_u16(in + 3);
        v.patch = get_u16(in + 5);
        v.build = get_u32(in + 7);
    }
    return 1;
}
