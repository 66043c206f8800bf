// What travels inside an established tunnel: IP packets sent raw, control messages marked
// by a first byte no IP packet can have. Sending packets, the echo request of "ping", JSON
// for the gateway, and the reading loop that cuts records back into units.
#include "common/byte_cursor.h"
#include "common/clock.h"
#include "common/inet_checksum.h"
#include "common/json_escape.h"
#include "common/ossl.h"
#include "common/secret.h"
#include "common/text_printf.h"
#include "log/log.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"
#include "tun/tun_mss.h"
#include "vpn/path_mtu.h"
#include "vpn/tunnel_parent.h"
#include "vpn/vpn_conn.h"
#include "vpn/vpn_control.h"
#include "vpn/vpn_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <zlib.h>

namespace {

// A TCP tunnel stops taking packets from the TUN device above this much queued ciphertext
// and takes them again once a write starts with no more than the resume mark queued.
constexpr size_t TUN_PAUSE_ABOVE = 1024000;
constexpr size_t TUN_RESUME_AT = 65535;
// The most ciphertext a TCP tunnel queues: the pause mark again above it, so that a tunnel
// busy with packets still answers its gateway (PONGs, IP states, JSON), while a gateway
// that reads nothing fills it within a second of its own PINGs and then gets nothing more
// until it reads (or the stall deadline closes the tunnel).
constexpr size_t OUTPUT_QUEUE_LIMIT = 2 * TUN_PAUSE_ABOVE;
// Longer control messages are written as one and arrive in records of exactly this size.
constexpr size_t CONTROL_RECORD_SIZE = 16384;
// Text of exactly 100 bytes still goes out as it is; 101 bytes is the first size that
// compress_text gets to try.
constexpr size_t COMPRESS_ABOVE = 100;
constexpr uint8_t COMPRESSION_NONE = 0;
constexpr uint8_t COMPRESSION_ZLIB = 2;
// A fragment's 16-bit length field also counts the 6 bytes of its own header, and 65529 + 6 =
// 65535 is the most that field can hold.
constexpr size_t FRAGMENT_DATA_MAX = 65529;
constexpr size_t DTLS_MESSAGE_MAX = 16384;
constexpr uint64_t PING_REPLY_TIMEOUT_MS = 1000;
// Largest echo payloads whose packet length still fits the 16-bit length fields.
constexpr size_t PING_PAYLOAD_MAX_V4 = 65535 - 28;
// The IPv6 length field leaves out the 40-byte IP header, so only the 8 bytes of ICMPv6 header are
// taken off. IPv4 counts its 20 header bytes too, hence 28 above.
constexpr size_t PING_PAYLOAD_MAX_V6 = 65535 - 8;

// Default writer. Without an SSL object it returns -1, which callers handle like any other failed
// write.
int ssl_writer(vpn_conn* conn, const void* data, int length)
{
    if (!conn->ssl)
        return -1;
    return SSL_write(conn->ssl.get(), data, length);
}

// Shared by all connections: vpn_set_writer changes the path of every packet and message at once.
vpn_writer current_writer = ssl_writer;

void send_ping_result(vpn_conn* conn, const char* time_text)
{
    tunnel_parent* parent = vpn_parent(conn);
    if (!parent)
        return;
    parent->tunnel_client_message(
        text_printf("\"result\": { \"id\": \"%s\", \"site-id\": \"%s\", \"time\": %s }, \"id\": %s ",
                    json_escape(parent->tunnel_deployment_id()).c_str(),
                    json_escape(parent->tunnel_site_id()).c_str(), time_text, conn->ping_id_text));
}

// Runs when no reply came in time and reports a time of -1. The timer is started with a repeat
// interval, so it has to be stopped here or it would fire again every second.
void ping_reply_timeout(uv_timer_t* timer)
{
    auto* conn = static_cast<vpn_conn*>(timer->data);
    uv_timer_stop(timer);
    if (!conn->ping_pending)
        return;
    conn->ping_pending = false;
    send_ping_result(conn, "-1");
}

// The echo reply to the pending request, found at fixed offsets: a 20-byte IPv4 header
// or a 40-byte IPv6 header without extensions.
bool is_awaited_echo_reply(const vpn_conn* conn, const uint8_t* packet, size_t length)
{
    uint8_t version = 0, protocol = 0, type = 0;
    uint16_t identifier = 0, sequence = 0;
    if (!peek_u8(packet, length, 0, version))
        return false;
    bool ok = false;
    if ((version >> 4) == 4)
        ok = peek_u8(packet, length, 9, protocol) && protocol == IPPROTO_ICMP &&
             peek_u8(packet, length, 20, type) && type == 0 && peek_u16be(packet, length, 24, identifier) &&
             peek_u16be(packet, length, 26, sequence);
    else if ((version >> 4) == 6)
        ok = peek_u8(packet, length, 6, protocol) && protocol == IPPROTO_ICMPV6 &&
             peek_u8(packet, length, 40, type) && type == 129 && peek_u16be(packet, length, 44, identifier) &&
             peek_u16be(packet, length, 46, sequence);
    // The identifier grows with each ping while the sequence normally stays the same, so a late
    // reply to ping 6 does not match once ping 7 is pending. It then travels on to the TUN device
    // like any other packet.
    return ok && identifier == conn->ping_identifier && sequence == conn->ping_sequence;
}

void echo_reply_received(vpn_conn* conn)
{
    conn->ping_pending = false;
    uv_timer_stop(&conn->ping_timer);
    conn->ping_reply_time = mono_us();
    conn->counters.last_rtt_us = conn->ping_reply_time - conn->ping_send_time;
    char time_text[16];
    snprintf(time_text, sizeof time_text, "%u",
             static_cast<unsigned>(static_cast<uint32_t>(conn->ping_reply_time - conn->ping_send_time)));
    send_ping_result(conn, time_text);
}

// Allocated on first use and kept until vpn_framing_release. It is not cleared between messages,
// so only the first `reassembly_fill` bytes belong to the current one.
uint8_t* reassembly_area(vpn_conn* conn)
{
    if (!conn->reassembly)
        conn->reassembly = std::make_unique<uint8_t[]>(VPN_MAX_MESSAGE);
    return conn->reassembly.get();
}

// One unit of `length` bytes, already copied into the pending packet buffer.
void handle_unit(vpn_conn* conn, packet_buffer* buffer, size_t length)
{
    const uint8_t* message = buffer->data;
    size_t message_length = length;
    if (conn->reassembling) {
        if (conn->reassembly_fill + length > VPN_MAX_MESSAGE) {
            log_write(LOG_LEVEL_WARN, "[%s] Oversized control packet", conn->label);
            conn->reassembling = false;
            return;
        }
        uint8_t* area = reassembly_area(conn);
        std::memcpy(area + conn->reassembly_fill, buffer->data, length);
        conn->reassembly_fill += static_cast<uint32_t>(length);
        uint16_t payload_length = 0;
        peek_u16be(area, conn->reassembly_fill, 2, payload_length);
        size_t announced = size_t{payload_length} + 4;
        if (length == CONTROL_RECORD_SIZE && conn->reassembly_fill < announced)
            return;
        conn->reassembling = false;
        message = area;
        // A message cut short keeps its real length, so the length check refuses it
        // rather than reading whatever an earlier message left behind.
        message_length = std::min<size_t>(conn->reassembly_fill, announced);
    } else if (length <= 3) {
        return;
    }

    uint8_t first = 0;
    peek_u8(message, message_length, 0, first);
    if (first == CONTROL_MARK) {
        uint16_t payload_length = 0;
        peek_u16be(message, message_length, 2, payload_length);
        if (message_length == CONTROL_RECORD_SIZE && size_t{payload_length} + 4 > CONTROL_RECORD_SIZE) {
            std::memcpy(reassembly_area(conn), message, CONTROL_RECORD_SIZE);
            conn->reassembly_fill = static_cast<uint32_t>(CONTROL_RECORD_SIZE);
            conn->reassembling = true;
            return;
        }
        vpn_control_dispatch(conn, message, message_length, true);
        return;
    }
    if (message_length < 20 || ((first >> 4) != 4 && (first >> 4) != 6))
        return;
    if (message_length > 27 && conn->ping_pending && is_awaited_echo_reply(conn, message, message_length)) {
        echo_reply_received(conn);
        return;
    }
    tun_loop* loop = conn->loop;
    if (!loop->device_open)
        return; // the buffer stays pending for the next unit
    if (conn->fitted_size)
        tun_clamp_mss(buffer->data, length, conn->fitted_size);
    buffer->length = static_cast<uint32_t>(length);
    conn->pending_packet = nullptr;
    conn->counters.rx_packets++;
    conn->counters.rx_bytes += length;
    tun_write(loop, buffer);
}

// zlib format, one deflate call. Empty when compressing fails or saves nothing.
std::vector<uint8_t> compress_text(const std::string& text)
{
    std::vector<uint8_t> out;
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
        log_write(LOG_LEVEL_WARN, "zlib compression failed");
        return out;
    }
    // deflateBound gives the worst-case size, so a single call with Z_FINISH has room to end the
    // stream; any result other than Z_STREAM_END is a failure.
    out.resize(deflateBound(&zs, static_cast<uLong>(text.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_END) {
        log_write(LOG_LEVEL_TRACE, "zlib compression: %u --> %d", static_cast<unsigned>(text.size()),
                  static_cast<int>(zs.total_out));
        out.resize(zs.total_out);
        // Equal size counts as no saving. The bytes are wiped before clear(), which only resets
        // the size and leaves the contents in memory.
        if (out.size() >= text.size()) {
            OPENSSL_cleanse(out.data(), out.size());
            out.clear();
        }
    } else {
        log_write(LOG_LEVEL_WARN, "zlib compression failed");
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
    }
    deflateEnd(&zs);
    return out;
}

bool write_whole(vpn_conn* conn, const uint8_t* data, size_t length)
{
    int written = vpn_write(conn, data, length);
    if (written > 0 && static_cast<size_t>(written) == length)
        return true;
    log_write(LOG_LEVEL_TRACE, "SSL_write: %d", written);
    vpn_handle_ssl_error(conn, written);
    return false;
}

// A sequence is one message to the gateway: it starts only while the queue has room for
// its first fragment and is then written whole, since a gateway cannot use part of one.
bool write_json_fragments(vpn_conn* conn, const uint8_t* data, size_t size, uint8_t compression)
{
    if (!vpn_output_has_room(conn, std::min(size, FRAGMENT_DATA_MAX) + 10))
        return false;
    secret_bytes message;
    message.bytes().resize(FRAGMENT_DATA_MAX + 10);
    for (size_t offset = 0; offset < size;) {
        size_t k = std::min(size - offset, FRAGMENT_DATA_MAX);
        uint8_t* m = message.bytes().data();
        m[0] = CONTROL_MARK;
        m[1] = VPN_SUBTYPE_FRAGMENT;
        put_be16(m + 2, static_cast<uint16_t>(k + 6));
        m[4] = VPN_SUBTYPE_JSONRPC;
        m[5] = compression;
        put_be32(m + 6, static_cast<uint32_t>(size - offset - k));
        std::memcpy(m + 10, data + offset, k);
        if (!write_whole(conn, m, k + 10))
            return false;
        offset += k;
    }
    return true;
}

} // namespace

// ---- Writing ----

void vpn_set_writer(vpn_writer writer)
{
    current_writer = writer ? writer : ssl_writer;
}

int vpn_write(vpn_conn* conn, const void* data, size_t length)
{
    // The writer takes an int, so a larger length would change its value in the cast below.
    if (length > INT_MAX)
        return -1;
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could make this write's result look like a different failure.
    ossl_clear_errors();
    return current_writer(conn, data, static_cast<int>(length));
}

size_t queued_output(const vpn_conn* conn)
{
    return conn->is_tcp && conn->bio_out ? BIO_ctrl_pending(conn->bio_out) : 0;
}

// Starts the stall deadline of a full queue. A TUN path paused above its mark is ordinary
// back-pressure from a busy tunnel, so it starts the deadline without a word; the Warn line
// comes when a message towards the gateway finds no room.
void note_output_full(vpn_conn* conn)
{
    if (conn->output_full_since == 0)
        conn->output_full_since = now_s();
}

bool vpn_output_has_room(vpn_conn* conn, size_t length)
{
    if (!conn->output_refusing && queued_output(conn) + length <= OUTPUT_QUEUE_LIMIT)
        return true;
    if (!conn->output_refusing)
        log_write(LOG_LEVEL_WARN, "[%s] [%s] Gateway is not reading, %zu bytes queued", conn->label,
                  vpn_gateway_name(conn), queued_output(conn));
    conn->output_refusing = true;
    note_output_full(conn);
    return false;
}

bool vpn_write_message(vpn_conn* conn, const uint8_t* data, size_t length)
{
    if (!vpn_output_has_room(conn, length)) {
        log_write(LOG_LEVEL_DEBUG1, "[%s] Output queue full, message of %zu bytes dropped", conn->label,
                  length);
        return false;
    }
    return write_whole(conn, data, length);
}

tunnel_parent* vpn_parent(const vpn_conn* conn)
{
    return (conn->flags & VPN_CLOSING) ? nullptr : conn->parent;
}

bool vpn_send_packet(vpn_conn* conn, int, const uint8_t* data, size_t length)
{
    constexpr uint32_t open = VPN_READY | VPN_RULES_IN_PLACE;
    if ((conn->flags & (open | VPN_CLOSING)) != open)
        return true;
    // Every DTLS record leaves as one datagram: a batch goes in runs of packets that fit.
    // The error queue is cleared once for the whole batch (looking at it costs as much as
    // a few hundred bytes of a packet): a write that succeeds leaves nothing in it, and
    // the first that fails ends the batch.
    ossl_clear_errors();
    size_t limit = conn->fitted_size ? conn->fitted_size : length;
    for (size_t at = 0; at < length;) {
        size_t run = length - at > limit ? fitted_run_length(data + at, length - at, limit) : length - at;
        int written = run > INT_MAX ? -1 : current_writer(conn, data + at, static_cast<int>(run));
        if (written <= 0) {
            log_write(LOG_LEVEL_TRACE, "SSL_write: %d", written);
            vpn_handle_ssl_error(conn, written);
            return true;
        }
        at += run;
    }
    conn->counters.tx_bytes += length;
    conn->counters.tx_packets += ip_packet_count(data, length);
    // Memory stays bounded when the gateway reads slower than the TUN device fills.
    if (conn->is_tcp && conn->bio_out && BIO_ctrl_pending(conn->bio_out) > TUN_PAUSE_ABOVE) {
        device_read_stop(conn->loop);
        conn->tun_paused = true;
        note_output_full(conn);
    }
    return true;
}

void vpn_resume_tun_if_drained(vpn_conn* conn)
{
    if ((!conn->tun_paused && conn->output_full_since == 0) || !conn->bio_out)
        return;
    size_t queued = BIO_ctrl_pending(conn->bio_out);
    if (queued <= TUN_PAUSE_ABOVE) {
        conn->output_full_since = 0;
        conn->output_refusing = false;
    }
    if (!conn->tun_paused || queued > TUN_RESUME_AT)
        return;
    conn->tun_paused = false;
    device_read_start(conn->loop);
}

// ---- Ping ----

bool vpn_ping(vpn_conn* conn, const std::string& id_text, const std::string& address, uint16_t length)
{
    if (conn->ping_pending)
        return false;
    tun_loop* loop = conn->loop;
    secret_bytes packet;
    int family;
    const uint8_t* destination;
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    if (address.find(':') != std::string::npos) {
        if (!loop->has_ipv6) {
            log_write(LOG_LEVEL_WARN, "[%s] Tried to send ICMPv6 but interface has no IPv6 address",
                      conn->label);
            return false;
        }
        if (uv_ip6_addr(address.c_str(), 0, &v6) != 0)
            return false;
        if (length > PING_PAYLOAD_MAX_V6) {
            log_write(LOG_LEVEL_WARN, "[%s] Ping payload of %u bytes does not fit an IPv6 packet",
                      conn->label, length);
            return false;
        }
        family = AF_INET6;
        destination = reinterpret_cast<const uint8_t*>(&v6.sin6_addr);
        packet.bytes().assign(size_t{length} + 48, 0);
    } else {
        if (!loop->has_ipv4) {
            log_write(LOG_LEVEL_WARN, "[%s] Tried to send ICMPv4 but interface has no IPv4 address",
                      conn->label);
            return false;
        }
        if (uv_ip4_addr(address.c_str(), 0, &v4) != 0)
            return false;
        if (length > PING_PAYLOAD_MAX_V4) {
            log_write(LOG_LEVEL_WARN, "[%s] Ping payload of %u bytes does not fit an IPv4 packet",
                      conn->label, length);
            return false;
        }
        family = AF_INET;
        destination = reinterpret_cast<const uint8_t*>(&v4.sin_addr);
        packet.bytes().assign(size_t{length} + 28, 0);
    }

    if (conn->ping_sequence == 0) {
        uint8_t random[2] = {};
        if (RAND_bytes(random, sizeof random) == 1)
            conn->ping_sequence = static_cast<uint16_t>(random[0] << 8 | random[1]);
    }
    conn->ping_identifier++;

    uint8_t* p = packet.bytes().data();
    if (family == AF_INET6) {
        p[0] = 0x60;
        put_be16(p + 4, static_cast<uint16_t>(length + 8));
        p[6] = IPPROTO_ICMPV6;
        p[7] = 64;
        std::memcpy(p + 8, loop->tunnel_ipv6, 16);
        std::memcpy(p + 24, destination, 16);
        p[40] = 128;
        put_be16(p + 44, conn->ping_identifier);
        put_be16(p + 46, conn->ping_sequence);
        uint8_t pseudo[40] = {};
        std::memcpy(pseudo, p + 8, 32);
        put_be32(pseudo + 32, static_cast<uint32_t>(length + 8));
        pseudo[39] = IPPROTO_ICMPV6;
        put_be16(p + 42,
                 inet_checksum(inet_sum(p + 40, size_t{length} + 8, inet_sum(pseudo, sizeof pseudo, 0))));
    } else {
        p[0] = 0x45;
        put_be16(p + 2, static_cast<uint16_t>(length + 28));
        put_be16(p + 6, 0x4000);
        p[8] = 64;
        p[9] = IPPROTO_ICMP;
        std::memcpy(p + 12, loop->tunnel_ipv4, 4);
        std::memcpy(p + 16, destination, 4);
        put_be16(p + 10, inet_checksum(inet_sum(p, 20, 0)));
        p[20] = 8;
        put_be16(p + 24, conn->ping_identifier);
        put_be16(p + 26, conn->ping_sequence);
        put_be16(p + 22, inet_checksum(inet_sum(p + 20, size_t{length} + 8, 0)));
    }

    tunnel_parent* parent = vpn_parent(conn);
    if (!parent || !parent->tunnel_routes_cover(family, destination))
        return false;
    vpn_send_packet(conn, family, p, packet.bytes().size());
    conn->ping_pending = true;
    std::snprintf(conn->ping_id_text, sizeof conn->ping_id_text, "%s", id_text.c_str());
    conn->ping_send_time = 0;
    conn->ping_reply_time = 0;
    conn->ping_send_time = mono_us();
    uv_timer_start(&conn->ping_timer, ping_reply_timeout, PING_REPLY_TIMEOUT_MS, PING_REPLY_TIMEOUT_MS);
    return conn->ping_pending;
}

// ---- JSON for the gateway ----

bool vpn_send_json(vpn_conn* conn, const std::string& json)
{
    if ((conn->flags & (VPN_CONNECTED | VPN_CLOSING)) != VPN_CONNECTED)
        return false;
    size_t n = json.size();
    secret_bytes compressed;
    if (n > COMPRESS_ABOVE)
        compressed.bytes() = compress_text(json);
    uint8_t compression = compressed.bytes().empty() ? COMPRESSION_NONE : COMPRESSION_ZLIB;
    const uint8_t* body = compressed.bytes().empty() ? reinterpret_cast<const uint8_t*>(json.data())
                                                     : compressed.bytes().data();
    size_t m = compressed.bytes().empty() ? n : compressed.bytes().size();

    if (!conn->is_tcp && m + 5 > DTLS_MESSAGE_MAX) {
        log_write(LOG_LEVEL_ERROR, "[%s] Too large JSON message for DTLS: %lu / %d", conn->label,
                  static_cast<unsigned long>(n), static_cast<int>(m));
        return false;
    }
    if (m + 5 > VPN_MAX_MESSAGE)
        return write_json_fragments(conn, body, m, compression);

    secret_bytes message;
    message.bytes().resize(m + 5);
    uint8_t* p = message.bytes().data();
    p[0] = CONTROL_MARK;
    p[1] = VPN_SUBTYPE_JSONRPC;
    put_be16(p + 2, static_cast<uint16_t>(m + 1));
    p[4] = compression;
    std::memcpy(p + 5, body, m);
    return vpn_write_message(conn, p, m + 5);
}

// ---- Reading ----

void vpn_receive_record(vpn_conn* conn, const uint8_t* record, size_t n)
{
    size_t index = 0;
    // Handling a unit can close the connection, so the flag is tested again before each one.
    while (index < n && !(conn->flags & VPN_CLOSING)) {
        const uint8_t* unit = record + index;
        size_t left = n - index;
        uint8_t first = unit[0];
        size_t length = 0;
        bool bad = false;
        // A control message takes the rest of the record, so no packet can follow it there. While
        // gathering, the first byte is message data and must not be read as an IP version.
        if (conn->reassembling || first == CONTROL_MARK) {
            length = left;
        } else if ((first >> 4) == 4 && left >= 20) {
            uint16_t total = 0;
            peek_u16be(unit, left, 2, total);
            length = total;
            // A total length of zero would leave `index` where it is and the loop would never end.
            // IPv6 needs no such test, as its length is at least 40.
            bad = length == 0 || length > left;
        } else if ((first >> 4) == 6 && left >= 40) {
            uint16_t payload = 0;
            peek_u16be(unit, left, 4, payload);
            length = size_t{payload} + 40;
            bad = length > left;
        } else {
            bad = true;
        }
        if (bad) {
            log_write(LOG_LEVEL_WARN, "ssl_flush: bad packet@%d/%d, pktlen=%d", static_cast<int>(index),
                      static_cast<int>(n), static_cast<int>(length));
            // Without a usable length the start of the next unit is unknown, so the rest of the
            // record is dropped. Units already handled stay delivered.
            return;
        }
        // A control message, a consumed echo reply or a dropped unit leaves its buffer here, and
        // it is used again for the next one.
        if (!conn->pending_packet)
            conn->pending_packet = packet_buffer_get();
        packet_buffer* buffer = conn->pending_packet;
        std::memcpy(buffer->data, unit, length);
        log_write(LOG_LEVEL_DUMP, "ssl_flush: n=%d", static_cast<int>(length));
        handle_unit(conn, buffer, length);
        index += length;
    }
}

void ssl_read_records(vpn_conn* conn)
{
    if (!conn->record_buffer)
        conn->record_buffer = std::make_unique<uint8_t[]>(VPN_MAX_MESSAGE);
    uint8_t* record = conn->record_buffer.get();
    while (!(conn->flags & VPN_CLOSING)) {
        ossl_clear_errors();
        int n = SSL_read(conn->ssl.get(), record, static_cast<int>(VPN_MAX_MESSAGE));
        if (n <= 0) {
            // Also reached when OpenSSL merely needs more input; telling that apart from a real
            // failure is left to the handler.
            vpn_handle_ssl_error(conn, n);
            break;
        }
        vpn_receive_record(conn, record, static_cast<size_t>(n));
        // Nothing received is left: another read would only come back wanting more, which
        // costs a DTLS tunnel as much again for every datagram.
        if (conn->ssl && BIO_ctrl_pending(conn->bio_in) == 0 && !SSL_has_pending(conn->ssl.get()))
            break;
    }
}

// Can be called again at any point: pointers are tested and reset, and a later receive allocates
// its buffers anew.
void vpn_framing_release(vpn_conn* conn)
{
    if (conn->pending_packet) {
        packet_buffer_put(conn->pending_packet);
        conn->pending_packet = nullptr;
    }
    // Holds decrypted traffic, so it is wiped before the memory is freed; the same goes for the
    // two buffers below.
    if (conn->record_buffer)
        OPENSSL_cleanse(conn->record_buffer.get(), VPN_MAX_MESSAGE);
    conn->record_buffer.reset();
    if (conn->reassembly)
        OPENSSL_cleanse(conn->reassembly.get(), VPN_MAX_MESSAGE);
    conn->reassembly.reset();
    // Must be reset together with the area, or the next record would be appended to a message that
    // no longer exists.
    conn->reassembling = false;
    conn->reassembly_fill = 0;
    if (!conn->fragment_buffer.empty())
        OPENSSL_cleanse(conn->fragment_buffer.data(), conn->fragment_buffer.size());
    // Swapping with an empty vector releases the memory, while clear() would keep the capacity.
    std::vector<uint8_t>().swap(conn->fragment_buffer);
    conn->fragment_fill = 0;
    conn->fragment_total = 0;
}
