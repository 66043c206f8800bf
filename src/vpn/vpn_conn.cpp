#include "vpn/vpn_conn.h"

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/ossl.h"
#include "common/service_flags.h"
#include "common/uv_error.h"
#include "log/log.h"
#include "spa/spa.h"
#include "spa/spa_send.h"
#include "tun/tun_loop.h"
#include "vpn/tunnel_parent.h"
#include "vpn/version_block.h"
#include "vpn/vpn_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <new>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <span>
#include <sys/socket.h>

namespace {

constexpr int DTLS_FILTER_TYPE = 0x200;
// Handshake messages are cut to fit this, so they pass any path without IP fragments.
constexpr long DTLS_FILTER_MTU = 512;
constexpr int UDP_SOCKET_BUFFER = 131078;
// The receive buffer of a DTLS socket holds the datagrams that arrive while the loop is busy
// with others (decrypting, writing the TUN device). 131078 bytes (about 100 full-size
// datagrams, well under a millisecond of a busy tunnel) overflow whenever the loop is late,
// and every datagram lost there is a lost packet inside the tunnel. This much holds a few
// milliseconds of a saturated tunnel. As root the limit of net.core.rmem_max does not apply.
constexpr int UDP_RECEIVE_BUFFER = 4 << 20;
// Ciphertext a TLS socket holds that TCP has not sent yet. Left alone the kernel lets the
// send buffer grow to megabytes, and every packet of the tunnel waits behind all of it
// whenever the gateway's side is the slower one. Beyond this the ciphertext waits in the
// output buffer instead, where the back-pressure marks see it and stop the TUN reads.
constexpr int TCP_UNSENT_LIMIT = 256 << 10;
// A whole DTLS record must fit one read, or the datagram is cut and cannot be decrypted.
constexpr size_t DTLS_READ_SIZE = DTLS1_RT_HEADER_LENGTH + SSL3_RT_MAX_ENCRYPTED_LENGTH;
// The event library receives several datagrams with one system call when the read buffer
// has room for several of its 64 KiB slots; each datagram is still handed over (and
// decrypted) on its own. Only the pages a datagram lands on are ever touched.
constexpr size_t UDP_SLOT_SIZE = 65536;
constexpr size_t UDP_SLOTS_PER_READ = 8;
static_assert(UDP_SLOT_SIZE >= DTLS_READ_SIZE);
// Tunnel writes waiting for more packets of the TUN device: at most this many loop
// iterations and bytes (see write_can_wait).
constexpr uint8_t WRITE_HOLD_ITERATIONS = 8;
constexpr size_t WRITE_HOLD_BYTES = 49152;
constexpr uint64_t HYBRID_CONNECT_DELAY_MS = 300;
constexpr uint64_t SLOW_HANDSHAKE_MS = 1500;
constexpr uint16_t SLOW_HEARTBEAT_INTERVAL = 10;
constexpr const char* CIPHER_LIST = "ECDHE-RSA-AES256-GCM-SHA384";
constexpr const char* SIGNATURE_ALGORITHMS = "RSA+SHA512";
constexpr int SSL_SLOT_CONN = 0;
constexpr int SSL_SLOT_SPA = 1;
constexpr unsigned int SPA_EXTENSION_TYPE = 67;
constexpr uint8_t CLOSE_CODE_SERVER_CERTIFICATE = 8;

// ---- dtls_filter: every DTLS record leaves as one datagram ----
//
// An established tunnel's records wait in the datagram batch until the loop is about to
// poll again (see vpn_flush); handshake and closing records leave at once, after whatever
// waits.

bool dtls_socket(vpn_conn* conn, uv_os_fd_t& fd)
{
    return !(conn->flags & VPN_CLOSED) && conn->socket_open && !uv_is_closing(&conn->socket.handle) &&
           uv_fileno(&conn->socket.handle, &fd) == 0;
}

socklen_t peer_length(const vpn_conn* conn)
{
    return conn->peer_address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

const sockaddr* peer(const vpn_conn* conn)
{
    return reinterpret_cast<const sockaddr*>(&conn->peer_address);
}

void send_datagram_batch(vpn_conn* conn)
{
    uv_os_fd_t fd;
    if (conn->dtls_batch.count > 0 && dtls_socket(conn, fd))
        datagram_batch_send(conn->dtls_batch, fd, peer(conn), peer_length(conn));
    conn->dtls_batch.count = 0;
    conn->dtls_batch.fill = 0;
}

int dtls_filter_write(BIO* bio, const char* data, int length)
{
    auto* conn = static_cast<vpn_conn*>(BIO_get_ex_data(bio, 0));
    uv_os_fd_t fd;
    if (!conn || !dtls_socket(conn, fd))
        return length;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    auto size = static_cast<size_t>(length);
    if ((conn->flags & (VPN_CONNECTED | VPN_CLOSING)) == VPN_CONNECTED) {
        if (datagram_batch_add(conn->dtls_batch, bytes, size))
            return length;
        send_datagram_batch(conn);
        if (datagram_batch_add(conn->dtls_batch, bytes, size))
            return length;
    }
    send_datagram_batch(conn);
    return static_cast<int>(sendto(fd, data, size, 0, peer(conn), peer_length(conn)));
}

long dtls_filter_ctrl(BIO*, int command, long, void*)
{
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return DTLS_FILTER_MTU;
    default: return 0;
    }
}

int dtls_filter_create(BIO* bio)
{
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 1);
    return 1;
}

int dtls_filter_destroy(BIO* bio)
{
    if (!bio)
        return 0;
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

const BIO_METHOD* dtls_filter_method()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(DTLS_FILTER_TYPE, "vpn dtls filter");
        if (m) {
            BIO_meth_set_write(m, dtls_filter_write);
            BIO_meth_set_ctrl(m, dtls_filter_ctrl);
            BIO_meth_set_create(m, dtls_filter_create);
            BIO_meth_set_destroy(m, dtls_filter_destroy);
        }
        return m;
    }();
    return method;
}

// ---- byte_queue: the input and output buffers of the TLS object ----
//
// Ciphertext waits here for the engine (input) or for the socket (output). A plain memory
// BIO clears the memory each write lands on and moves what is left to the front before
// every write, which made it cost more per byte than the encryption; this queue only
// copies in, and the socket takes the output straight from it.

constexpr int BYTE_QUEUE_TYPE = 0x201;
// Consumed bytes are dropped from the front once they are this many and outnumber the rest.
constexpr size_t BYTE_QUEUE_COMPACT_AT = 65536;

struct byte_queue {
    std::vector<uint8_t> bytes;
    size_t start = 0; // bytes before it have been read
};

int byte_queue_write(BIO* bio, const char* data, int length)
{
    auto* q = static_cast<byte_queue*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!q || length <= 0)
        return 0;
    if (q->start == q->bytes.size()) {
        q->bytes.clear();
        q->start = 0;
    } else if (q->start >= BYTE_QUEUE_COMPACT_AT && q->start * 2 > q->bytes.size()) {
        q->bytes.erase(q->bytes.begin(), q->bytes.begin() + static_cast<std::ptrdiff_t>(q->start));
        q->start = 0;
    }
    try {
        // Same element type on both sides, so the insert is one memcpy.
        const auto* from = reinterpret_cast<const uint8_t*>(data);
        q->bytes.insert(q->bytes.end(), from, from + length);
    } catch (...) {
        std::abort(); // out of memory: as every allocation of the service
    }
    return length;
}

int byte_queue_read(BIO* bio, char* out, int length)
{
    auto* q = static_cast<byte_queue*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    size_t queued = q ? q->bytes.size() - q->start : 0;
    if (queued == 0 || length <= 0) {
        // Empty means "later", never end of stream.
        BIO_set_retry_read(bio);
        return -1;
    }
    size_t n = std::min(queued, static_cast<size_t>(length));
    std::memcpy(out, q->bytes.data() + q->start, n);
    q->start += n;
    return static_cast<int>(n);
}

// The queue behind `bio`, or null when `bio` is another kind of BIO.
byte_queue* queue_of(BIO* bio)
{
    if (BIO_method_type(bio) != (BYTE_QUEUE_TYPE | BIO_TYPE_SOURCE_SINK))
        return nullptr;
    return static_cast<byte_queue*>(BIO_get_data(bio));
}

// The bytes waiting at the front, at most `limit`, without taking them: valid until the
// next write or drop.
std::span<const uint8_t> byte_queue_front(BIO* bio, size_t limit)
{
    byte_queue* q = queue_of(bio);
    if (!q)
        return {};
    return {q->bytes.data() + q->start, std::min(q->bytes.size() - q->start, limit)};
}

// Takes `count` bytes from the front, as a read of them would.
void byte_queue_drop(BIO* bio, size_t count)
{
    byte_queue* q = queue_of(bio);
    if (q)
        q->start += std::min(count, q->bytes.size() - q->start);
}

long byte_queue_ctrl(BIO* bio, int command, long, void*)
{
    auto* q = static_cast<byte_queue*>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_PENDING: return q ? static_cast<long>(q->bytes.size() - q->start) : 0;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
    }
}

int byte_queue_create(BIO* bio)
{
    auto* q = new (std::nothrow) byte_queue();
    if (!q)
        std::abort(); // out of memory: as every allocation of the service
    BIO_set_data(bio, q);
    BIO_set_init(bio, 1);
    return 1;
}

int byte_queue_destroy(BIO* bio)
{
    if (!bio)
        return 0;
    if (auto* q = static_cast<byte_queue*>(BIO_get_data(bio))) {
        // The whole allocation, bytes already read included, as for every buffer that
        // held connection data.
        q->bytes.resize(q->bytes.capacity());
        if (!q->bytes.empty())
            OPENSSL_cleanse(q->bytes.data(), q->bytes.size());
        delete q;
    }
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

const BIO_METHOD* byte_queue_method()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BYTE_QUEUE_TYPE | BIO_TYPE_SOURCE_SINK, "vpn byte queue");
        if (m) {
            BIO_meth_set_write(m, byte_queue_write);
            BIO_meth_set_read(m, byte_queue_read);
            BIO_meth_set_ctrl(m, byte_queue_ctrl);
            BIO_meth_set_create(m, byte_queue_create);
            BIO_meth_set_destroy(m, byte_queue_destroy);
        }
        return m;
    }();
    return method;
}

// ---- TLS context and object ----

void vpn_info_callback(const SSL* ssl, int where, int value)
{
    if (!(where & SSL_CB_ALERT))
        return;
    auto* conn = static_cast<vpn_conn*>(SSL_get_ex_data(ssl, SSL_SLOT_CONN));
    if (!conn)
        return;
    bool received = (where & SSL_CB_READ) != 0;
    log_write(LOG_LEVEL_DUMP, "[%s] SSL3 alert %s:%s:%s\n", conn->label, received ? "read" : "write",
              SSL_alert_type_string_long(value), SSL_alert_desc_string_long(value));
    conn->last_alert = static_cast<uint16_t>(value);
    conn->last_alert_received = received;
}

std::string extract_subject_name(X509* cert)
{
    X509_NAME* name = X509_get_subject_name(cert);
    if (!name) {
        log_write(LOG_LEVEL_DEBUG, "extract_subject_name: X509_get_subject_name() failed");
        return {};
    }
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        log_write(LOG_LEVEL_DEBUG, "extract_subject_name: BIO_new() failed");
        return {};
    }
    char line[1024];
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0 ||
        BIO_gets(bio.get(), line, sizeof line) <= 0) {
        log_write(LOG_LEVEL_DEBUG, "extract_subject_name: Extracting the DN failed");
        return {};
    }
    return line;
}

bool host_is_name(const char* host)
{
    return std::strchr(host, '.') && std::isalpha(static_cast<unsigned char>(host[0]));
}

const char* vpn_setup_ssl(vpn_conn* conn, bool dtls)
{
    SSL_CTX* ctx = conn->ssl_ctx.get();
    if (!SSL_CTX_add_client_custom_ext(ctx, VERSION_EXTENSION_TYPE, version_ext_add, nullptr, nullptr,
                                       version_ext_parse, nullptr))
        ossl_clear_errors();
    conn->server_version.received = false;
    if (!dtls && conn->spa &&
        !SSL_CTX_add_client_custom_ext(ctx, SPA_EXTENSION_TYPE, spa_ext_add_cb, nullptr, nullptr, nullptr,
                                       nullptr))
        ossl_clear_errors();

    // SSL_OP_SINGLE_ECDH_USE is always on in this library and defined as 0, so only the
    // compression bit can be missing.
    uint64_t wanted = SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_ECDH_USE;
    if ((SSL_CTX_set_options(ctx, wanted) & wanted) != wanted)
        return "Failed to set options for TLS/DTLS";

    std::string dn = extract_subject_name(conn->client_cert);
    if (!dn.empty())
        log_write(LOG_LEVEL_INFO, "[%s] Client DN: %s", conn->label, dn.c_str());

    if (SSL_CTX_use_certificate(ctx, conn->client_cert) != 1)
        return "Failed to add certificate";
    if (SSL_CTX_use_PrivateKey(ctx, conn->private_key) != 1)
        return "Failed to add private key";
    if (SSL_CTX_check_private_key(ctx) != 1)
        return "Invalid private key";

    // Only the deployment's CA is trusted; the system's store is never loaded.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), conn->ca_cert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_verify_depth(ctx, 2);
    SSL_CTX_set_read_ahead(ctx, 1);
    ossl_clear_errors();

    conn->ssl.reset(SSL_new(ctx));
    if (!conn->ssl)
        return "Failed to create SSL object";
    SSL* ssl = conn->ssl.get();
    // Reading an empty buffer means "retry later", never end of stream.
    bio_ptr in(BIO_new(byte_queue_method()));
    if (!in)
        return "Failed to create BIO in object";
    bio_ptr out(BIO_new(byte_queue_method()));
    if (!out)
        return "Failed to create BIO out object";

    BIO* write_side = out.get();
    if (dtls) {
        BIO* filter = BIO_new(dtls_filter_method());
        if (!filter)
            return "Failed to create BIO out object";
        BIO_set_ex_data(filter, 0, conn);
        write_side = BIO_push(filter, out.get());
    }
    conn->bio_in = in.get();
    conn->bio_out = out.release();              // owned through write_side from here on
    SSL_set_bio(ssl, in.release(), write_side); // the TLS object owns both sides

    if (X509_VERIFY_PARAM* param = SSL_get0_param(ssl)) {
        if (conn->host[0] != '\0') {
            // Single-label names and names starting with a digit get SNI only.
            if (host_is_name(conn->host)) {
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, conn->host, 0);
                log_write(LOG_LEVEL_INFO, "[%s] Verification enabled for %s", conn->label, conn->host);
            }
        } else if (std::strncmp(conn->peer_address_text, "127.", 4) != 0 &&
                   std::strcmp(conn->peer_address_text, "::1") != 0) {
            log_write(LOG_LEVEL_INFO, "[%s] Verification enabled for %s", conn->label,
                      conn->peer_address_text);
            X509_VERIFY_PARAM_set1_ip_asc(param, conn->peer_address_text);
        }
    }
    if (conn->host[0] != '\0')
        SSL_set_tlsext_host_name(ssl, conn->host);

    SSL_set_ex_data(ssl, SSL_SLOT_CONN, conn);
    if (conn->spa)
        SSL_set_ex_data(ssl, SSL_SLOT_SPA, conn->spa);

    if (conn->loop->flags & FLAG_SSL_DEBUG)
        SSL_set_msg_callback(ssl, vpn_trace_message);
    else
        SSL_set_info_callback(ssl, vpn_info_callback);
    ossl_clear_errors();
    return nullptr;
}

// The context of both transports: the method, the debug trace, the fixed algorithms.
const char* create_context(vpn_conn* conn, const SSL_METHOD* method, int version)
{
    conn->flags = 0;
    conn->ssl_ctx.reset(SSL_CTX_new(method));
    if (!conn->ssl_ctx)
        return "Failed to create SSL context";
    SSL_CTX* ctx = conn->ssl_ctx.get();
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    if (conn->loop->flags & FLAG_SSL_DEBUG)
        SSL_CTX_set_info_callback(ctx, vpn_trace_state);
    SSL_CTX_set1_sigalgs_list(ctx, SIGNATURE_ALGORITHMS);
    if (SSL_CTX_set_cipher_list(ctx, CIPHER_LIST) != 1)
        return "Failed to set cipher list";
    return nullptr;
}

void fill_peer_address_text(vpn_conn* conn)
{
    std::snprintf(conn->peer_address_text, sizeof conn->peer_address_text, "%s",
                  sockaddr_address_text(conn->peer_address).c_str());
}

// The socket's receive buffer at `size` bytes (the kernel doubles it for its own
// accounting), beyond net.core.rmem_max where the process may do so, else as far as
// that limit allows.
bool set_receive_buffer(vpn_conn* conn, int size)
{
    uv_os_fd_t fd;
    if (uv_fileno(&conn->socket.handle, &fd) == 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0)
        return true;
    return uv_recv_buffer_size(&conn->socket.handle, &size) == 0;
}

// ---- Socket callbacks ----

void alloc_read_buffer(uv_handle_t* handle, size_t, uv_buf_t* buf)
{
    auto* conn = static_cast<vpn_conn*>(handle->data);
    if (!conn->read_buffer) {
        conn->read_buffer_size = conn->is_tcp ? VPN_SOCKET_READ_SIZE : UDP_SLOT_SIZE * UDP_SLOTS_PER_READ;
        conn->read_buffer = std::make_unique_for_overwrite<uint8_t[]>(conn->read_buffer_size);
    }
    *buf = uv_buf_init(reinterpret_cast<char*>(conn->read_buffer.get()),
                       static_cast<unsigned>(conn->read_buffer_size));
}

// Whatever the gateway sent shows it alive: once per read, not per record or datagram.
void gateway_heard(vpn_conn* conn)
{
    if (conn->unacked_pings != 0)
        log_write(LOG_LEVEL_DUMP, "Resetting unacked heartbeats");
    conn->last_receive = now_s();
    conn->unacked_pings = 0;
}

void receive(vpn_conn* conn, const char* data, ssize_t length)
{
    int written = BIO_write(conn->bio_in, data, static_cast<int>(length));
    if (written != length)
        log_write(LOG_LEVEL_WARN, "[%s] short BIO_write %d != %d", conn->label, written,
                  static_cast<int>(length));
    ssl_flush(conn);
}

// With UDP_GRO the kernel hands over a run of the gateway's datagrams as one, back to back
// (a batch the gateway sent with one segmentation send arrives so, uncut). Each datagram
// holds whole DTLS records, so the run is cut at the records' own lengths and each goes to
// the engine on its own, as separate datagrams would. Bytes that do not start a whole
// record go as they are, and the engine drops them as it would a broken datagram.
void receive_datagrams(vpn_conn* conn, const char* data, size_t length)
{
    for (size_t at = 0; at < length && !uv_is_closing(&conn->socket.handle);) {
        size_t piece = dtls_run_piece(reinterpret_cast<const uint8_t*>(data + at), length - at);
        receive(conn, data + at, static_cast<ssize_t>(piece));
        at += piece;
    }
}

// Once this iteration's bytes are read, the socket's watcher stops until vpn_flush begins
// the next turn, before the loop polls again: what is left in the socket is still there
// then, and its readiness brings the loop back to it after the other watchers' turns.
void end_turn_when_read(vpn_conn* conn)
{
    if (conn->turn_bytes < TUNNEL_EVENT_BYTES || uv_is_closing(&conn->socket.handle))
        return;
    if (conn->is_tcp)
        uv_read_stop(&conn->socket.stream);
    else
        uv_udp_recv_stop(&conn->socket.udp);
    conn->turn_ended = true;
    conn->loop->socket_backlog = true;
}

void tcp_read_callback(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
void udp_read_callback(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr*, unsigned flags);

void begin_turn(vpn_conn* conn)
{
    conn->turn_bytes = 0;
    if (!conn->turn_ended)
        return;
    conn->turn_ended = false;
    if (uv_is_closing(&conn->socket.handle))
        return;
    int rc = conn->is_tcp ? uv_read_start(&conn->socket.stream, alloc_read_buffer, tcp_read_callback)
                          : uv_udp_recv_start(&conn->socket.udp, alloc_read_buffer, udp_read_callback);
    if (rc != 0)
        vpn_peer_closed(conn, rc);
}

void tcp_read_callback(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf)
{
    auto* conn = static_cast<vpn_conn*>(stream->data);
    log_write(LOG_LEVEL_DUMP, "tcp_read_callback: %ld", static_cast<long>(nread));
    if (nread < 0) {
        vpn_peer_closed(conn, nread);
    } else if (nread > 0) {
        conn->turn_bytes += static_cast<size_t>(nread);
        gateway_heard(conn);
        receive(conn, buf->base, nread);
        end_turn_when_read(conn);
    }
}

void udp_read_callback(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr*, unsigned flags)
{
    auto* conn = static_cast<vpn_conn*>(handle->data);
    log_write(LOG_LEVEL_DUMP, "udp_read_callback: %ld", static_cast<long>(nread));
    vpn_stop_spa(conn); // the gateway has answered
    if (nread < 0) {
        vpn_peer_closed(conn, nread);
        return;
    }
    if (nread > 0) {
        conn->turn_bytes += static_cast<size_t>(nread);
        gateway_heard(conn);
        receive_datagrams(conn, buf->base, static_cast<size_t>(nread));
    }
    // The datagrams of one multi-message read have all left the socket: stopping before
    // the last of them is handed over would lose the rest.
    if (!(flags & UV_UDP_MMSG_CHUNK))
        end_turn_when_read(conn);
}

void write_tcp_callback(uv_write_t* request, int status)
{
    auto* conn = static_cast<vpn_conn*>(request->data);
    if (status != 0)
        log_write(LOG_LEVEL_TRACE, "write_tcp_callback: %s", uv_error_text(status).c_str());
    conn->write_in_flight = false;
    if (conn->flags & VPN_CLOSE_WRITE_PENDING)
        vpn_close_socket(conn);
}

void fail_tcp_connection(vpn_conn* conn, int code)
{
    char reason[256];
    std::snprintf(reason, sizeof reason, "Failed to initiate TCP connection: %s",
                  uv_error_text(code).c_str());
    vpn_close_with_code(conn, reason, CLOSE_CODE_TIMEOUT, false);
}

void tcp_connected(uv_connect_t* request, int status)
{
    auto* conn = static_cast<vpn_conn*>(request->data);
    // A close while connecting cancels the connect; the close already told the site.
    if (conn->flags & VPN_CLOSING)
        return;
    vpn_stop_spa(conn);
    if (status != 0) {
        log_write(LOG_LEVEL_WARN, "[%s] Failed to connect: %s", conn->label, uv_error_text(status).c_str());
        fail_tcp_connection(conn, status);
        return;
    }
    uv_os_fd_t fd;
    int unsent = TCP_UNSENT_LIMIT;
    if (uv_fileno(&conn->socket.handle, &fd) == 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    int rc = uv_read_start(&conn->socket.stream, alloc_read_buffer, tcp_read_callback);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "[%s] tcp_connected: uv_read_start fail, %s", conn->label,
                  uv_error_text(rc).c_str());
        fail_tcp_connection(conn, rc);
        return;
    }
    conn->handshake_time = mono_ms();
    conn->tcp_connect_ms = static_cast<uint32_t>(conn->handshake_time - conn->start_time);
    conn->flags = VPN_STARTED;
    SSL_set_connect_state(conn->ssl.get());
    ossl_clear_errors();
    SSL_do_handshake(conn->ssl.get());
    ssl_flush(conn);
}

void connect_delay_expired(uv_timer_t* timer)
{
    auto* conn = static_cast<vpn_conn*>(timer->data);
    int rc = uv_tcp_connect(&conn->connect_request, &conn->socket.tcp,
                            reinterpret_cast<const sockaddr*>(&conn->peer_address), tcp_connected);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "[%s] uv_tcp_connect(%s): %d %s", conn->label, conn->peer_address_text, rc,
                  uv_error_text(rc).c_str());
        vpn_stop_spa(conn);
        vpn_close_with_code(conn, "Failed to start TCP socket connect", CLOSE_CODE_TIMEOUT, false);
    }
}

void connect_timeout_expired(uv_timer_t* timer)
{
    auto* conn = static_cast<vpn_conn*>(timer->data);
    if (conn->flags & VPN_STARTED)
        return;
    vpn_close_with_code(conn, "TCP connect timeout", CLOSE_CODE_TIMEOUT, false);
}

// ---- Handshake judgement ----

void close_for_server_certificate(vpn_conn* conn, long result, bool graceful)
{
    char reason[128];
    std::snprintf(reason, sizeof reason, "Certificate error: server sent no valid certificate - %s",
                  X509_verify_cert_error_string(result));
    vpn_close_with_code(conn, reason, CLOSE_CODE_SERVER_CERTIFICATE, graceful);
}

// The handshake failed inside the engine. A gateway that refuses the client certificate
// says why with its alert, and the user must learn that rather than a bare protocol error.
void handshake_failed(vpn_conn* conn)
{
    long result = SSL_get_verify_result(conn->ssl.get());
    if (result >= 2) {
        close_for_server_certificate(conn, result, false);
        return;
    }
    uint8_t code = 0;
    const char* text = nullptr;
    if (conn->last_alert_received && (conn->last_alert >> 8) == SSL3_AL_FATAL)
        text = vpn_certificate_alert_text(conn->last_alert, &code);
    if (!text) {
        vpn_close(conn, "TLS protocol error", false, true, true);
        return;
    }
    char reason[256];
    std::snprintf(reason, sizeof reason, "Disconnected by peer - %s", text);
    vpn_close_with_code(conn, reason, code, false);
}

// Returns true when the gateway is accepted and the tunnel may carry data.
bool judge_handshake(vpn_conn* conn)
{
    SSL* ssl = conn->ssl.get();
    if (!conn->server_version.received) {
        vpn_close(conn, "Not a VPN connection end-point", false, true, true);
        return false;
    }
    x509_ptr cert(SSL_get1_peer_certificate(ssl));
    if (!cert) {
        conn->handshake_time = mono_ms();
        close_for_server_certificate(conn, SSL_get_verify_result(ssl), true);
        return false;
    }
    char common_name[256];
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, common_name,
                                  sizeof common_name) >= 0)
        log_write(LOG_LEVEL_DEBUG, "[%s] Server certificate DN: %s", conn->label, common_name);
    cert.reset();
    conn->handshake_time = mono_ms();
    if (long result = SSL_get_verify_result(ssl); result != X509_V_OK) {
        close_for_server_certificate(conn, result, true);
        return false;
    }
    // A connection that lost its site waits here until a deadline ends it.
    if (!conn->parent)
        return false;

    int64_t now = now_s();
    conn->loop->last_tun_activity = now;
    conn->flags |= VPN_CONNECTED;
    uint64_t elapsed = conn->handshake_time - conn->start_time;
    if (conn->ready_deadline != 0) {
        if (elapsed >= SLOW_HANDSHAKE_MS) {
            conn->ready_deadline += conn->ready_deadline * static_cast<int64_t>(elapsed) / 1000;
            log_write(LOG_LEVEL_INFO, "Slow connection detected, extending login timeout to %lds",
                      static_cast<long>(conn->ready_deadline));
            conn->heartbeat_interval = SLOW_HEARTBEAT_INTERVAL;
        }
        conn->ready_deadline += now;
    }
    const vpn_server_version& v = conn->server_version;
    log_write(LOG_LEVEL_INFO,
              "[%s] [%s] Connected, server version: %hu.%hu.%hu-%u, client version: %s (%u/%ums)",
              conn->label, vpn_gateway_name(conn), v.major, v.minor, v.patch, v.build, SERVICE_VERSION,
              conn->tcp_connect_ms, static_cast<unsigned>(elapsed));
    log_write(LOG_LEVEL_DEBUG, "[%s] Cipher: %s", conn->label,
              SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
    conn->parent->tunnel_up();
    return true;
}

} // namespace

// ---- Interface ----

const char* vpn_gateway_name(const vpn_conn* conn)
{
    const tunnel_parent* parent = vpn_parent(conn);
    return parent ? parent->tunnel_gateway_name() : "";
}

void vpn_stop_spa(vpn_conn* conn)
{
    if (!conn->spa_sending)
        return;
    spa_udp_stop(conn->spa);
    conn->spa_sending = false;
}

vpn_conn* vpn_conn_new(tun_loop* loop, const char* label, const char* host, const sockaddr* peer, bool is_tcp,
                       X509* client_cert, EVP_PKEY* private_key, X509* ca_cert, spa_ctx* spa,
                       uint16_t connect_timeout_s, uint16_t establish_timeout_s, uint16_t ready_timeout_s)
{
    auto* conn = new vpn_conn();
    conn->loop = loop;
    std::snprintf(conn->label, sizeof conn->label, "%s", label ? label : "");
    std::snprintf(conn->host, sizeof conn->host, "%s", host ? host : "");
    std::memcpy(&conn->peer_address, peer,
                peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    // The address check of the handshake set-up needs the text before any socket exists.
    fill_peer_address_text(conn);
    conn->is_tcp = is_tcp;
    conn->client_cert = client_cert;
    conn->private_key = private_key;
    conn->ca_cert = ca_cert;
    conn->spa = spa;
    conn->connect_timeout = connect_timeout_s;
    if (establish_timeout_s != 0)
        conn->establish_deadline = now_s() + establish_timeout_s;
    if (ready_timeout_s != 0)
        conn->ready_deadline = ready_timeout_s;
    conn->heartbeat_interval = 3;
    for (uv_timer_t* timer : {&conn->ping_timer, &conn->connect_delay_timer, &conn->connect_timeout_timer}) {
        uv_timer_init(loop->loop, timer);
        timer->data = conn;
        conn->handles_open++;
    }
    conn->timers_open = true;
    conn->write_request.data = conn;
    return conn;
}

const char* vpn_start_tls(vpn_conn* conn)
{
    if (const char* error = create_context(conn, TLS_client_method(), TLS1_2_VERSION))
        return error;
    if (const char* error = vpn_setup_ssl(conn, false))
        return error;

    int rc = uv_tcp_init(conn->loop->loop, &conn->socket.tcp);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "[%s] uv_tcp_init: %d %s", conn->label, rc, uv_error_text(rc).c_str());
        return "Failed to init TCP socket";
    }
    conn->socket_open = true;
    conn->handles_open++;
    conn->socket.handle.data = conn;
    conn->connect_request.data = conn;
    fill_peer_address_text(conn);
    rc = uv_tcp_nodelay(&conn->socket.tcp, 1);
    if (rc != 0)
        log_write(LOG_LEVEL_WARN, "[%s] uv_tcp_nodelay: %d %s", conn->label, rc, uv_error_text(rc).c_str());

    // In hybrid mode the UDP knocks go first and the gateway needs a moment to open up.
    uint64_t delay = 0;
    if (conn->spa && spa_is_hybrid(conn->spa)) {
        if (!spa_udp_start(conn->spa, conn->peer_address_text, false))
            return "Failed to init SPA-UDP socket";
        conn->spa_sending = true;
        delay = HYBRID_CONNECT_DELAY_MS;
    }
    // The loop's cached time may be old when this runs late in an iteration; the connect
    // time-out must count from now.
    uv_update_time(conn->loop->loop);
    uv_timer_start(&conn->connect_delay_timer, connect_delay_expired, delay, 0);
    uv_timer_start(&conn->connect_timeout_timer, connect_timeout_expired,
                   static_cast<uint64_t>(conn->connect_timeout) * 1000, 0);
    return nullptr;
}

const char* vpn_start_dtls(vpn_conn* conn)
{
    if (const char* error = create_context(conn, DTLS_client_method(), DTLS1_2_VERSION))
        return error;
    if (const char* error = vpn_setup_ssl(conn, true))
        return error;

    int family = conn->peer_address.ss_family;
    int rc =
        uv_udp_init_ex(conn->loop->loop, &conn->socket.udp, static_cast<unsigned>(family) | UV_UDP_RECVMMSG);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "[%s] uv_udp_init_ex: %d %s", conn->label, rc, uv_error_text(rc).c_str());
        return "Failed to init UDP socket";
    }
    conn->socket_open = true;
    conn->handles_open++;
    conn->socket.handle.data = conn;
    int size = UDP_SOCKET_BUFFER;
    if (uv_send_buffer_size(&conn->socket.handle, &size) != 0)
        log_write(LOG_LEVEL_WARN, "[%s] Failed to set SNDBUF", conn->label);
    if (!set_receive_buffer(conn, UDP_RECEIVE_BUFFER))
        log_write(LOG_LEVEL_WARN, "[%s] Failed to set RCVBUF", conn->label);
    // Runs of datagrams arrive as one (see receive_datagrams); a kernel without it sends
    // each on its own, as before.
    uv_os_fd_t fd;
    int one = 1;
    if (uv_fileno(&conn->socket.handle, &fd) == 0)
        setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);

    sockaddr_storage any{};
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&any);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&any);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
    }
    rc = uv_udp_bind(&conn->socket.udp, reinterpret_cast<const sockaddr*>(&any), 0);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "[%s] uv_udp_bind: %d %s", conn->label, rc, uv_error_text(rc).c_str());
        return "Failed to bind UDP socket";
    }
    fill_peer_address_text(conn);

    if (conn->spa && spa_is_hybrid(conn->spa)) {
        if (!spa_udp_start(conn->spa, conn->peer_address_text, true))
            return "Failed to init SPA-UDP socket";
        conn->spa_sending = true;
    }
    rc = uv_udp_recv_start(&conn->socket.udp, alloc_read_buffer, udp_read_callback);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "[%s] uv_udp_recv_start: %d %s", conn->label, rc,
                  uv_error_text(rc).c_str());
        vpn_stop_spa(conn);
        return "Failed to start UV read";
    }
    conn->flags = VPN_STARTED;
    SSL_set_connect_state(conn->ssl.get());
    ossl_clear_errors();
    SSL_do_handshake(conn->ssl.get());
    ssl_flush(conn);
    return nullptr;
}

namespace {

// While the TUN device still has packets queued, the records of a few more readiness events
// join the ciphertext (or the datagrams) that wait, and the socket takes one larger write
// instead of several small ones: the kernel's cost of a TCP write hardly depends on its
// size, and a batch of datagrams costs one system call. Bounded in bytes
// and in loop iterations, and only while packets are known to wait, so nothing is delayed
// by more than a few reads of the device.
bool write_can_wait(const vpn_conn* conn, uint8_t held)
{
    size_t waiting = conn->is_tcp ? BIO_ctrl_pending(conn->bio_out) : conn->dtls_batch.fill;
    return conn->loop->tun_backlog && held < WRITE_HOLD_ITERATIONS && waiting < WRITE_HOLD_BYTES;
}

} // namespace

void vpn_flush(vpn_conn* conn)
{
    uint8_t held = conn->writes_held;
    conn->writes_held = 0;
    begin_turn(conn);
    if (!(conn->flags & VPN_STARTED) || (conn->flags & VPN_CLOSED))
        return;
    // An established tunnel with nothing received, nothing buffered inside the engine and
    // no ciphertext waiting for the socket has nothing to flush: every read already ran
    // the reading loop. Skipping it keeps the cost of each loop iteration independent of
    // the number of idle tunnels.
    constexpr uint32_t established = VPN_CONNECTED;
    if ((conn->flags & (established | VPN_CLOSING)) == established && conn->ssl &&
        SSL_is_init_finished(conn->ssl.get()) && BIO_ctrl_pending(conn->bio_in) == 0 &&
        !SSL_has_pending(conn->ssl.get())) {
        bool nothing_waits = conn->is_tcp ? conn->write_in_flight || BIO_ctrl_pending(conn->bio_out) == 0
                                          : conn->dtls_batch.count == 0;
        if (nothing_waits)
            return;
        if (write_can_wait(conn, held)) {
            conn->writes_held = held + 1;
            return;
        }
        if (!conn->is_tcp) {
            send_datagram_batch(conn);
            return;
        }
    }
    ssl_flush(conn);
    if (!conn->is_tcp)
        send_datagram_batch(conn);
}

int vpn_handle_ssl_error(vpn_conn* conn, int ret)
{
    if (!conn->ssl)
        return SSL_ERROR_SSL;
    int error_class = SSL_get_error(conn->ssl.get(), ret);
    if (error_class == SSL_ERROR_WANT_READ) {
        ssl_flush_bio(conn);
        return error_class;
    }
    if (error_class == SSL_ERROR_SSL)
        ERR_print_errors_fp(stdout);
    log_write(LOG_LEVEL_DUMP, "vpn_handle_ssl_error, %d %d", ret, error_class);
    return error_class;
}

void ssl_flush(vpn_conn* conn)
{
    if (!conn->ssl)
        return;
    // While closing only the queued output (a close_notify) still has to go.
    if (conn->flags & VPN_CLOSING) {
        ssl_flush_bio(conn);
        return;
    }
    SSL* ssl = conn->ssl.get();
    if (!SSL_is_init_finished(ssl)) {
        log_write(LOG_LEVEL_DUMP, "ssl_flush: Init not done.");
        ossl_clear_errors();
        int r = SSL_connect(ssl);
        if (r < 0) {
            int error_class = SSL_get_error(ssl, r);
            if (error_class == SSL_ERROR_WANT_READ) {
                ssl_flush_bio(conn);
            } else if (error_class == SSL_ERROR_SSL) {
                ERR_print_errors_fp(stdout);
                log_write(LOG_LEVEL_DUMP, "vpn_handle_ssl_error, %d %d", r, error_class);
                handshake_failed(conn);
                return;
            } else {
                log_write(LOG_LEVEL_DUMP, "vpn_handle_ssl_error, %d %d", r, error_class);
            }
        }
        ssl_flush_bio(conn);
        if (!SSL_is_init_finished(ssl))
            return;
    }
    if (!(conn->flags & VPN_CONNECTED) && !judge_handshake(conn))
        return;
    ssl_read_records(conn);
    ssl_flush_bio(conn);
}

void ssl_flush_bio(vpn_conn* conn)
{
    if (!conn->is_tcp || conn->write_in_flight || !conn->bio_out || !conn->socket_open ||
        uv_is_closing(&conn->socket.handle))
        return;
    // Ends when the output buffer is empty or the socket is full; each turn empties up to
    // VPN_MAX_MESSAGE bytes of a buffer that nothing refills meanwhile.
    for (;;) {
        std::span<const uint8_t> waiting = byte_queue_front(conn->bio_out, VPN_MAX_MESSAGE);
        if (waiting.empty()) {
            if ((conn->flags & VPN_CLOSE_AFTER_FLUSH) && !(conn->flags & VPN_CLOSE_WRITE_PENDING))
                vpn_close_socket(conn);
            return;
        }
        log_write(LOG_LEVEL_DUMP, "ssl_flush_bio, nr=%d", static_cast<int>(waiting.size()));
        // While the socket takes everything at once, it takes it straight from the output
        // buffer and no write request is needed: no copy, no completion to wait for, no
        // re-arming of the socket's watcher, and the next chunk can follow in the same
        // loop iteration. A graceful close keeps the write request, whose completion is
        // what closes the socket.
        if (!(conn->flags & VPN_CLOSE_AFTER_FLUSH)) {
            uv_buf_t buf = uv_buf_init(const_cast<char*>(reinterpret_cast<const char*>(waiting.data())),
                                       static_cast<unsigned>(waiting.size()));
            int sent = uv_try_write(&conn->socket.stream, &buf, 1);
            if (sent < 0 && sent != UV_EAGAIN) {
                log_write(LOG_LEVEL_DEBUG, "ssl_flush_bio: failed to write, %s", uv_error_text(sent).c_str());
                byte_queue_drop(conn->bio_out, waiting.size());
                return;
            }
            size_t taken = sent > 0 ? static_cast<size_t>(sent) : 0;
            byte_queue_drop(conn->bio_out, taken);
            if (taken == waiting.size()) {
                vpn_resume_tun_if_drained(conn);
                continue;
            }
            waiting = waiting.subspan(taken);
        }
        // The rest waits in the staging buffer, which the write request owns until it
        // completes: the output buffer may grow and move meanwhile.
        if (!conn->staging)
            conn->staging = std::make_unique<uint8_t[]>(VPN_MAX_MESSAGE);
        std::memcpy(conn->staging.get(), waiting.data(), waiting.size());
        uv_buf_t buf =
            uv_buf_init(reinterpret_cast<char*>(conn->staging.get()), static_cast<unsigned>(waiting.size()));
        byte_queue_drop(conn->bio_out, waiting.size());
        if (conn->flags & VPN_CLOSE_AFTER_FLUSH)
            conn->flags |= VPN_CLOSE_WRITE_PENDING;
        int rc = uv_write(&conn->write_request, &conn->socket.stream, &buf, 1, write_tcp_callback);
        if (rc == 0) {
            conn->write_in_flight = true;
            vpn_resume_tun_if_drained(conn);
            return;
        }
        log_write(LOG_LEVEL_DEBUG, "ssl_flush_bio: failed to write, %s", uv_error_text(rc).c_str());
        if (conn->flags & VPN_CLOSE_AFTER_FLUSH)
            vpn_close_socket(conn);
        return;
    }
}
