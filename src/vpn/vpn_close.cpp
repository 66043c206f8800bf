#include "common/clock.h"
#include "common/ossl.h"
#include "common/uv_error.h"
#include "log/log.h"
#include "spa/spa.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"
#include "vpn/tunnel_parent.h"
#include "vpn/vpn_conn.h"
#include "vpn/vpn_internal.h"

#include <cstdio>
#include <new>
#include <openssl/crypto.h>
#include <openssl/err.h>

namespace {

constexpr uint8_t CLOSE_CODE_OTHER_ALERT = 13;
// A gateway that takes nothing from a full output queue for this long is not serving the
// tunnel: a little longer than the dead-connection check gives a silent gateway (three
// heartbeat intervals of 3 s), which catches every stall where the gateway is silent too.
constexpr int64_t OUTPUT_STALL_TIMEOUT_S = 10;

struct certificate_alert {
    uint8_t description;
    const char* text;
    uint8_t code;
};

const certificate_alert CERTIFICATE_ALERTS[] = {
    {41, "Certificate error: client sent no certificate", 7},
    {42, "Certificate error: client sent bad certificate", 7},
    {43, "Certificate error: client sent unsupported certificate", 7},
    {44, "Certificate error: client sent revoked certificate", 6},
    {45, "Certificate error: client sent expired certificate", 5},
    {46, "Certificate error: client sent unknown certificate", 7},
    {48, "Certificate error: client sent unknown CA", 7},
    {115, "Certificate error: client sent unknown identity", 7},
};

// The flag makes this a one-time step, since libuv does not allow uv_close on a handle that is
// already closing.
void close_timers(vpn_conn* conn)
{
    if (!conn->timers_open)
        return;
    conn->timers_open = false;
    for (uv_timer_t* timer : {&conn->ping_timer, &conn->connect_delay_timer, &conn->connect_timeout_timer})
        uv_close(reinterpret_cast<uv_handle_t*>(timer), vpn_handle_closed);
}

// The size must be that of the allocation. OPENSSL_cleanse is used because the compiler may drop a
// memset just before a free.
void wipe_buffer(std::unique_ptr<uint8_t[]>& buffer, size_t size)
{
    if (buffer)
        OPENSSL_cleanse(buffer.get(), size);
    buffer.reset();
}

} // namespace

const char* vpn_certificate_alert_text(uint16_t alert, uint8_t* code)
{
    for (const certificate_alert& a : CERTIFICATE_ALERTS) {
        // The low byte of the alert is its description and the high byte its level: 0x022D is a
        // fatal alert 45, an expired certificate, and gives code 5. Without a match, code keeps
        // the caller's value.
        if (a.description == (alert & 0xff)) {
            *code = a.code;
            return a.text;
        }
    }
    return nullptr;
}

void vpn_handle_closed(uv_handle_t* handle)
{
    auto* conn = static_cast<vpn_conn*>(handle->data);
    // Each handle counted in handles_open must reach this callback exactly once, or the connection
    // is freed too early or not at all.
    if (--conn->handles_open == 0)
        conn->flags |= VPN_CLOSED;
}

void vpn_close_socket(vpn_conn* conn)
{
    conn->flags &= ~(VPN_CLOSE_AFTER_FLUSH | VPN_CLOSE_WRITE_PENDING);
    if (conn->socket_open && !uv_is_closing(&conn->socket.handle))
        uv_close(&conn->socket.handle, vpn_handle_closed);
}

void vpn_close(vpn_conn* conn, const char* reason, bool graceful, bool mark_dead, bool notify,
               std::optional<uint8_t> close_code)
{
    log_write(LOG_LEVEL_INFO, "[%s] [%s] Closing (%s)", conn->label, vpn_gateway_name(conn), reason);
    // A datagram close_notify is sent at once; there is nothing to wait for.
    if (!conn->is_tcp)
        graceful = false;
    if (conn->flags & VPN_CLOSING) {
        if (!graceful && (conn->flags & VPN_CLOSE_AFTER_FLUSH))
            vpn_close_socket(conn);
        return;
    }
    vpn_stop_spa(conn);
    conn->flags |= VPN_CLOSING;
    close_timers(conn);
    // Its queue will never drain now: a pause of this connection must not hold up the
    // other tunnels.
    if (conn->tun_paused) {
        conn->tun_paused = false;
        bool other_paused = false;
        for (const vpn_conn* other : conn->loop->vpn_conns)
            other_paused = other_paused || other->tun_paused;
        if (!other_paused)
            device_read_start(conn->loop);
    }
    if (conn->parent)
        conn->parent->tunnel_down(reason, close_code, mark_dead, notify);

    if (conn->ssl && SSL_is_init_finished(conn->ssl.get())) {
        ossl_clear_errors();
        int r = SSL_shutdown(conn->ssl.get());
        ossl_clear_errors();
        if (!conn->socket_open)
            return;
        if (r >= 0 && graceful) {
            conn->flags |= VPN_CLOSE_AFTER_FLUSH;
            ssl_flush_bio(conn);
            return;
        }
    }
    vpn_close_socket(conn);
}

void vpn_close_with_code(vpn_conn* conn, const char* reason, uint8_t code, bool graceful)
{
    vpn_close(conn, reason, graceful, true, true, code);
}

// Ends at once, even when a graceful close is still waiting. Closing the socket twice does no
// harm, as vpn_close_socket checks for a handle that is already closing.
void vpn_cut(vpn_conn* conn)
{
    if (!(conn->flags & VPN_CLOSING))
        vpn_close(conn, "Service stopped", false, false, false);
    vpn_close_socket(conn);
}

void vpn_peer_closed(vpn_conn* conn, ssize_t nread)
{
    uint16_t alert = conn->last_alert;
    log_write(LOG_LEVEL_WARN, "[%s] Connection closed: %s [%s] [%s]", conn->label,
              uv_error_text(static_cast<int>(nread)).c_str(), SSL_alert_type_string_long(alert),
              SSL_alert_desc_string_long(alert));
    uint8_t code = CLOSE_CODE_OTHER_ALERT;
    const char* text = vpn_certificate_alert_text(alert, &code);
    if (!text)
        text = SSL_alert_desc_string_long(alert);
    char reason[256];
    std::snprintf(reason, sizeof reason, "Disconnected by peer%s%s", " - ", text);
    vpn_close_with_code(conn, reason, code, false);
}

void vpn_check_timeouts(vpn_conn* conn)
{
    int64_t now = now_s();
    const char* reason = nullptr;
    if (conn->establish_deadline != 0 && !(conn->flags & VPN_CONNECTED) && now >= conn->establish_deadline) {
        conn->establish_deadline = 0;
        reason = (conn->flags & VPN_STARTED) ? "Timeout - TLS handshake failed"
                                             : "Timeout - connection establishment";
    } else if (conn->ready_deadline != 0 && (conn->flags & VPN_CONNECTED) && !(conn->flags & VPN_READY) &&
               now >= conn->ready_deadline) {
        conn->ready_deadline = 0;
        reason = "Timeout - server didn't send READY";
    } else if (conn->output_full_since != 0 && now - conn->output_full_since >= OUTPUT_STALL_TIMEOUT_S) {
        conn->output_full_since = 0;
        reason = "Timeout - server stopped reading";
    }
    if (!reason)
        return;
    vpn_close_with_code(conn, reason, CLOSE_CODE_TIMEOUT, false);
}

bool vpn_close_final(vpn_conn* conn)
{
    if (!(conn->flags & VPN_CLOSED))
        return false;
    log_write(LOG_LEVEL_DEBUG, "[%s] vpn_close_final", conn->label);
    // Both point to buffers that go away with the TLS object, so they are cleared first.
    conn->bio_in = nullptr;
    conn->bio_out = nullptr;
    conn->ssl.reset(); // frees both buffers and the filter
    conn->ssl_ctx.reset();
    wipe_buffer(conn->read_buffer, conn->read_buffer_size);
    wipe_buffer(conn->staging, VPN_MAX_MESSAGE);
    vpn_framing_release(conn);
    if (conn->spa) {
        // The sender thread reads the context, so it must have ended before the context is wiped.
        vpn_stop_spa(conn);
        spa_destroy_ctx(conn->spa);
        conn->spa = nullptr;
    }
    tun_loop* loop = conn->loop;
    loop->vpn_conns.remove(conn);
    route_cache_clear_all(loop);
    // Destructor, wipe and release are separate steps because a plain delete would free the memory
    // before it could be overwritten.
    conn->~vpn_conn();
    OPENSSL_cleanse(static_cast<void*>(conn), sizeof *conn);
    ::operator delete(static_cast<void*>(conn));
    return true;
}
