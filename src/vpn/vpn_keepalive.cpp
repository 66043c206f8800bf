// Keep-alive of ready tunnels.
#include "common/clock.h"
#include "log/log.h"
#include "vpn/tunnel_parent.h"
#include "vpn/vpn_conn.h"
#include "vpn/vpn_internal.h"

namespace {

constexpr uint16_t MAX_UNACKED_PINGS = 2;

} // namespace

void vpn_heartbeat(vpn_conn* conn)
{
    int64_t now = now_s();
    if (!(conn->flags & VPN_READY) || (conn->flags & VPN_CLOSING) ||
        now - conn->last_receive < conn->heartbeat_interval)
        return;
    // Closing below does not free the parent, so it still hears of the keep-alive.
    tunnel_parent* parent = conn->parent;
    if (conn->unacked_pings >= MAX_UNACKED_PINGS) {
        vpn_close(conn, "Dead connection detected", false, true, true);
    } else if (static const uint8_t ping[4] = {CONTROL_MARK, VPN_SUBTYPE_PING, 0, 0};
               vpn_output_has_room(conn, sizeof ping)) {
        // A queue too full for a PING has a deadline of its own; until then no PING goes.
        conn->last_receive = now;
        int written = vpn_write(conn, ping, sizeof ping);
        if (written > 0) {
            conn->unacked_pings++;
            if (conn->counters.heartbeat_sent_us == 0)
                conn->counters.heartbeat_sent_us = mono_us();
            log_write(LOG_LEVEL_DEBUG1, "Sent PING, unacked=%u", static_cast<unsigned>(conn->unacked_pings));
        } else {
            log_write(LOG_LEVEL_TRACE, "SSL_write(ping): %d", written);
            vpn_handle_ssl_error(conn, written);
        }
    }
    if (parent)
        parent->tunnel_keepalive(now);
}
