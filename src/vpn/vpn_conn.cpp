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
