#include "vpn/vpn_conn.h"

void vpn_flush(vpn_conn*)
{
}

bool vpn_close_final(vpn_conn*)
{
    return false;
}

void vpn_check_timeouts(vpn_conn*)
{
}

void vpn_heartbeat(vpn_conn*)
{
}

void vpn_close(vpn_conn* conn, const char*, bool, bool, bool)
{
    conn->flags |= VPN_CLOSING;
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
