// One TLS or DTLS tunnel to one gateway address.
#pragma once

#include <cstdint>
#include <string>

struct tun_loop;
struct site;

enum : uint32_t {
    VPN_STARTED = 0x0001,
    VPN_CONNECTED = 0x0002,
    VPN_READY = 0x0004,
    VPN_CLOSING = 0x0008,
};

// What the gateway announced in its version extension; all zero until then.
struct vpn_server_version {
    bool received = false;
    uint8_t protocol = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;
    uint32_t build = 0;
};

struct vpn_conn {
    tun_loop* loop = nullptr;
    site* owner = nullptr; // the site this tunnel serves; null once detached
    uint32_t flags = 0;
    char peer_address_text[46] = {}; // the gateway address actually connected to
    vpn_server_version server_version;
};

// Loop hooks: flush reads and writes, release a finished connection, enforce deadlines,
// keep-alive. vpn_close_final returns true when it released `conn` (the list changed).
void vpn_flush(vpn_conn* conn);
bool vpn_close_final(vpn_conn* conn);
void vpn_check_timeouts(vpn_conn* conn);
void vpn_heartbeat(vpn_conn* conn);
void vpn_close(vpn_conn* conn, const char* reason, bool graceful, bool mark_dead, bool notify);

// Sends an echo request of `length` payload bytes to `address` through the tunnel; the
// result reaches the client later as the reply to `id_text`. False when refused.
bool vpn_ping(vpn_conn* conn, const std::string& id_text, const std::string& address, uint16_t length);

// Relays one compact JSON text to the gateway. False when it could not be written whole.
bool vpn_send_json(vpn_conn* conn, const std::string& json);
