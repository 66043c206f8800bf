#include "vpn/vpn_conn.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

// Packets and control messages are not cut apart yet: what the gateway sends is read and
// dropped, which keeps the engine's buffers empty and answers renegotiation and alerts.
void ssl_read_records(vpn_conn* conn)
{
    uint8_t record[16384];
    while (!(conn->flags & VPN_CLOSING)) {
        ERR_clear_error();
        int n = SSL_read(conn->ssl.get(), record, sizeof record);
        if (n <= 0) {
            vpn_handle_ssl_error(conn, n);
            break;
        }
    }
    OPENSSL_cleanse(record, sizeof record);
}

// The tunnel's data path is not there yet: every ping and relayed message is refused, so
// callers take their failure path.
bool vpn_ping(vpn_conn*, const std::string&, const std::string&, uint16_t)
{
    return false;
}

bool vpn_send_json(vpn_conn*, const std::string&)
{
    return false;
}

bool vpn_send_packet(vpn_conn*, int, const uint8_t*, size_t)
{
    return false;
}
