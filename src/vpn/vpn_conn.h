// One TLS or DTLS tunnel to one gateway address.
#pragma once

#include <cstdint>

struct tun_loop;
struct site;

enum : uint32_t {
    VPN_STARTED = 0x0001,
    VPN_CONNECTED = 0x0002,
    VPN_READY = 0x0004,
    VPN_CLOSING = 0x0008,
};

struct vpn_conn {
    tun_loop* loop = nullptr;
    site* owner = nullptr; // the site this tunnel serves; null once detached
    uint32_t flags = 0;
};

// Loop hooks: flush reads and writes, release a finished connection, enforce deadlines,
// keep-alive. vpn_close_final returns true when it released `conn` (the list changed).
void vpn_flush(vpn_conn* conn);
bool vpn_close_final(vpn_conn* conn);
void vpn_check_timeouts(vpn_conn* conn);
void vpn_heartbeat(vpn_conn* conn);
void vpn_close(vpn_conn* conn, const char* reason, bool graceful, bool mark_dead, bool notify);
