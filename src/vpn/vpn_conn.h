// One TLS or DTLS tunnel to one gateway address: set-up, handshake checks, closing and
// deadlines.
//
// Everything here runs on the loop thread. A vpn_conn is created by the site layer, which
// puts it at the front of tun_loop::vpn_conns; it stays there until vpn_close_final
// releases it, which happens in the loop iteration after its handles have closed.
#pragma once

#include "common/ossl.h"
#include "vpn/datagram_batch.h"

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <uv.h>
#include <vector>

struct packet_buffer;
struct tun_loop;
struct tunnel_parent;
struct spa_ctx;

enum : uint32_t {
    VPN_STARTED = 0x01,             // TCP connected or UDP socket ready: handshake under way
    VPN_CONNECTED = 0x02,           // handshake completed and the peer accepted
    VPN_CLOSING = 0x04,             // vpn_close has begun
    VPN_CLOSED = 0x08,              // every handle has closed; may be released
    VPN_CLOSE_AFTER_FLUSH = 0x10,   // graceful close: close the socket once output is written
    VPN_CLOSE_WRITE_PENDING = 0x20, // the write in flight is the last before the close
    VPN_READY = 0x40,               // READY received: control traffic and heartbeats allowed
    VPN_RULES_IN_PLACE = 0x80,      // IP packets may be sent
};

// First byte of a control message; no IP packet starts with it.
constexpr uint8_t CONTROL_MARK = 0xFA;

enum : uint8_t {
    VPN_SUBTYPE_READY = 0,
    VPN_SUBTYPE_STATISTICS = 1,
    VPN_SUBTYPE_PING = 2,
    VPN_SUBTYPE_PONG = 3,
    VPN_SUBTYPE_RULES_IN_PLACE = 4,
    VPN_SUBTYPE_ROUTES = 5,
    VPN_SUBTYPE_IP_STATES = 6,
    VPN_SUBTYPE_JSONRPC = 7,
    VPN_SUBTYPE_FRAGMENT = 8,
    VPN_SUBTYPE_APPHEALTH = 9,
    VPN_SUBTYPE_STATE_REQUEST = 10, // sent by the client only
};

// Wire size of the version block carried in TLS extension 66.
constexpr size_t VERSION_BLOCK_SIZE = 11;
// Largest message inside the tunnel (a control message with 65535 payload bytes).
constexpr size_t VPN_MAX_MESSAGE = 65539;
// A TCP read takes what several records of a burst need, so that one read (and one pass
// of the reading loop) serves them all.
constexpr size_t VPN_SOCKET_READ_SIZE = 65536;
// At most this much is read from a tunnel's socket in one loop iteration. Left to itself,
// libuv reads a socket up to 32 times per readiness event (2 MiB of 64 KiB reads, or of
// datagram runs the kernel joined), and decrypting that takes milliseconds in which the
// TUN device (the receivers' ACKs, a ping) and the other watchers wait. The rest stays in
// the socket and is read in the next iteration. Half of what the device's turn may read:
// a download then carries as much as with 256 KiB, and its round trip under load is
// shorter.
constexpr size_t TUNNEL_EVENT_BYTES = 2 * 65536;

// What the gateway announced in its version extension; all zero until then.
struct vpn_server_version {
    bool received = false;
    uint8_t protocol = 0;
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;
    uint32_t build = 0;
};

// What a tunnel carried, read by the status socket: plain counters that the data path bumps
// where it handles each packet anyway, so they cost next to nothing.
struct vpn_counters {
    uint64_t rx_bytes = 0; // IP packets from the gateway, handed to the TUN device
    uint64_t rx_packets = 0;
    uint64_t tx_bytes = 0; // IP packets from the TUN device, taken into the tunnel
    uint64_t tx_packets = 0;
    uint64_t heartbeat_sent_us = 0; // monotonic: when the PING awaiting a PONG left; 0 = none
    uint64_t last_rtt_us = 0;       // latest round trip (PING to PONG, or a client's ping); 0 = none
};

union vpn_socket {
    uv_handle_t handle;
    uv_stream_t stream;
    uv_tcp_t tcp;
    uv_udp_t udp;
};

struct vpn_conn {
    tun_loop* loop = nullptr;
    // The site this tunnel serves; null once detached. Once VPN_CLOSING is set the parent
    // has been told and may be freed at any time, so the tunnel no longer touches it.
    tunnel_parent* parent = nullptr;
    uint32_t flags = 0;
    bool is_tcp = true;

    char label[256] = {}; // the site id; starts every log line of the connection
    char host[256] = {};  // gateway DNS name, empty for an address literal
    sockaddr_storage peer_address{};
    char peer_address_text[46] = {}; // filled when the socket is set up

    // Borrowed from the deployment, never freed here.
    X509* client_cert = nullptr;
    EVP_PKEY* private_key = nullptr;
    X509* ca_cert = nullptr;

    spa_ctx* spa = nullptr; // owned
    bool spa_sending = false;

    ssl_ctx_ptr ssl_ctx;
    ssl_ptr ssl;
    BIO* bio_in = nullptr;  // owned by ssl
    BIO* bio_out = nullptr; // owned by ssl; behind the dtls filter for DTLS

    uv_timer_t ping_timer{};
    uv_timer_t connect_delay_timer{};
    uv_timer_t connect_timeout_timer{};
    vpn_socket socket{};
    uv_connect_t connect_request{};
    uv_write_t write_request{};
    bool timers_open = false;
    bool socket_open = false;
    int handles_open = 0; // VPN_CLOSED is set when the last one has closed

    int64_t establish_deadline = 0; // wall-clock second; 0 = none
    int64_t ready_deadline = 0;     // seconds until the handshake completes, then absolute
    uint16_t connect_timeout = 0;   // seconds for the TCP connect

    uint64_t start_time = 0;     // monotonic ms, set by the creator just before starting
    uint32_t tcp_connect_ms = 0; // 0 for DTLS
    uint64_t handshake_time = 0; // monotonic ms

    vpn_server_version server_version;
    // Last alert seen in either direction: level in bits 8-15, description in bits 0-7.
    uint16_t last_alert = 0;
    bool last_alert_received = false; // it came from the gateway

    int64_t last_receive = 0;
    uint16_t unacked_pings = 0;
    uint16_t heartbeat_interval = 3;

    std::unique_ptr<uint8_t[]> staging; // VPN_MAX_MESSAGE bytes of ciphertext on its way out
    bool write_in_flight = false;
    uint8_t writes_held = 0;   // loop iterations the queued ciphertext has waited for more
    datagram_batch dtls_batch; // DTLS records of an established tunnel on their way out
    // DTLS: the largest record payload whose datagram fits the path to the gateway, 0 when
    // unknown; measured once the handshake is accepted and again every tick.
    uint32_t fitted_size = 0;
    bool fit_measured = false;
    std::unique_ptr<uint8_t[]> read_buffer; // allocated at the first read, reused
    size_t read_buffer_size = 0;
    size_t turn_bytes = 0;   // read from the socket in this loop iteration
    bool turn_ended = false; // reading stopped at TUNNEL_EVENT_BYTES until the next iteration

    // Receiving: one decrypted record at a time, the packet on its way to the TUN device,
    // and a control message that spans several records.
    std::unique_ptr<uint8_t[]> record_buffer; // VPN_MAX_MESSAGE bytes, allocated at first use
    packet_buffer* pending_packet = nullptr;  // from the pool; handed to tun_write
    std::unique_ptr<uint8_t[]> reassembly;    // VPN_MAX_MESSAGE bytes, allocated at first use
    uint32_t reassembly_fill = 0;
    bool reassembling = false;
    bool tun_paused = false; // this connection stopped the TUN device's reading
    // Wall-clock second since which the queued ciphertext has been above the TUN pause
    // mark (or too full for a control message) without draining below it; 0 = not full.
    int64_t output_full_since = 0;
    // A control message found no room: none is written until the queue is back at the mark.
    bool output_refusing = false;

    // A FRAGMENT sequence being gathered; fill 0 means none.
    uint8_t fragment_subtype = 0;
    uint8_t fragment_compression = 0;
    uint32_t fragment_total = 0;
    uint32_t fragment_fill = 0; // 5 header bytes + data gathered
    std::vector<uint8_t> fragment_buffer;

    // The echo request of the client's "ping"; one at a time.
    bool ping_pending = false;
    uint16_t ping_identifier = 0;
    uint16_t ping_sequence = 0;   // drawn at random once, then kept
    char ping_id_text[16] = {};   // JSON-RPC id of the pending request, inserted as is
    uint64_t ping_send_time = 0;  // monotonic microseconds
    uint64_t ping_reply_time = 0; // monotonic microseconds

    vpn_counters counters;
};

// A new connection with its timers initialised on the loop; not yet in the loop's list.
// `peer` is an IPv4 or IPv6 socket address with the port. The time-outs are in seconds;
// establish and ready of 0 mean none.
vpn_conn* vpn_conn_new(tun_loop* loop, const char* label, const char* host, const sockaddr* peer, bool is_tcp,
                       X509* client_cert, EVP_PKEY* private_key, X509* ca_cert, spa_ctx* spa,
                       uint16_t connect_timeout_s, uint16_t establish_timeout_s, uint16_t ready_timeout_s);

// Start the TCP connect (after the SPA delay) or the DTLS handshake. Null on success, else
// the error text; the caller then closes with "Failed to connect: %s".
const char* vpn_start_tls(vpn_conn* conn);
const char* vpn_start_dtls(vpn_conn* conn);

// Loop hooks: flush reads and writes, release a finished connection, enforce deadlines,
// keep-alive. vpn_close_final returns true when it released `conn` (the list changed).
// vpn_flush also begins the socket's next read turn.
void vpn_flush(vpn_conn* conn);
bool vpn_close_final(vpn_conn* conn);
// When the service ends: no graceful close can complete any more, so the socket closes now
// (the connection is closed first if it was not closing yet). Once the loop has run the
// close callbacks, vpn_close_final releases it.
void vpn_cut(vpn_conn* conn);
void vpn_check_timeouts(vpn_conn* conn);
void vpn_heartbeat(vpn_conn* conn);

// Begins closing. `graceful` (TLS only) sends close_notify and closes the socket once it
// is written; `mark_dead`, `notify` and `close_code` are passed on to the parent (see
// tunnel_down). A connection that is closing already tells its parent nothing more.
void vpn_close(vpn_conn* conn, const char* reason, bool graceful, bool mark_dead, bool notify,
               std::optional<uint8_t> close_code = std::nullopt);

// The site's close code for a gateway that could not be reached: a time-out, a failed TCP
// connection or a gateway name that does not resolve.
constexpr uint8_t CLOSE_CODE_TIMEOUT = 12;
// Closes with `reason` and close code `code`, marking the gateway dead and notifying the
// client.
void vpn_close_with_code(vpn_conn* conn, const char* reason, uint8_t code, bool graceful);

// Drives the handshake and judges it, or reads what arrived; then writes queued output.
void ssl_flush(vpn_conn* conn);
// Writes queued ciphertext to the TCP socket; one write in flight at a time.
void ssl_flush_bio(vpn_conn* conn);
// Classifies a failed SSL call (SSL_get_error) and flushes when the engine wants to read.
int vpn_handle_ssl_error(vpn_conn* conn, int ret);

// Reads and dispatches what the gateway sent after the handshake was accepted.
void ssl_read_records(vpn_conn* conn);

// Sends IP data (one packet, or a batch of one family and destination) into the tunnel.
// True when the data was taken.
bool vpn_send_packet(vpn_conn* conn, int family, const uint8_t* data, size_t length);

// Sends an echo request of `length` payload bytes to `address` through the tunnel; the
// result reaches the client later as the reply to `id_text`. False when refused.
bool vpn_ping(vpn_conn* conn, const std::string& id_text, const std::string& address, uint16_t length);

// Relays one compact JSON text to the gateway. False when it could not be written whole.
bool vpn_send_json(vpn_conn* conn, const std::string& json);

// Protocol tracing of option -x: from vpn_trace_open on, tunnels trace their handshake
// states and records to standard output; vpn_trace_close ends it.
void vpn_trace_open();
void vpn_trace_close();

// The close reason of a fatal alert from the gateway that concerns the client's
// certificate, with its close code; null for any other alert.
const char* vpn_certificate_alert_text(uint16_t alert, uint8_t* code);
