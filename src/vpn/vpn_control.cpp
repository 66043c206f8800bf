// Control messages from the gateway: the table of received subtypes, the dispatcher and
// one handler per subtype. Every payload is read through a byte_cursor; a message that
// fails a check is logged and dropped, and the tunnel stays up.
#include "vpn/vpn_control.h"

#include "common/byte_cursor.h"
#include "common/clock.h"
#include "common/ip_address.h"
#include "common/json_escape.h"
#include "common/secret.h"
#include "common/service_flags.h"
#include "common/text_printf.h"
#include "log/log.h"
#include "tun/tun_loop.h"
#include "vpn/ip_state_table.h"
#include "vpn/tunnel_parent.h"
#include "vpn/vpn_conn.h"
#include "vpn/vpn_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <openssl/crypto.h>
#include <set>
#include <zlib.h>

namespace {

// Value of the compression byte at offset 4 of a message body. message_body accepts this value and
// COMPRESSION_ZLIB and refuses every other one, including 1.
constexpr uint8_t COMPRESSION_NONE = 0;
constexpr uint8_t COMPRESSION_ZLIB = 2;
// Mark, subtype and a big-endian 16-bit payload length. vpn_control_dispatch has read all four
// bytes before it calls a handler, so `length - HEADER_SIZE` in the handlers cannot wrap below
// zero.
constexpr size_t HEADER_SIZE = 4;
// One byte that handle_apphealth skips, then two 32-bit counts: 1 + 4 + 4 = 9.
constexpr size_t APPHEALTH_PAYLOAD = 9;
// 4 + 1 + 1 + 4 = 10 bytes stand before the data of a fragment.
constexpr size_t FRAGMENT_HEADER = 10; // control header, carried subtype, compression, remaining
// This constant and the next one feed the log line in handle_ready. The bytes that go out are
// spelled out in STATE_REQUEST (0x4000 = 16384, 0x1C20 = 7200), so a change to a value has to be
// made in both places.
constexpr uint32_t STATE_REQUEST_SIZE = 16384;
constexpr uint32_t STATE_REQUEST_TIMEOUT = 7200;

// Asks a gateway newer than 5.0.0 to keep IP state for the client: the state size and the
// time-out, each twice.
const uint8_t STATE_REQUEST[28] = {
    0xFA, 0x0A, 0x00, 0x18,                         // subtype 10, payload 24
    0x01, 0x00, 0x09, 0x01, 0x00, 0x00, 0x40, 0x00, // item 1: state size
    0x00, 0x00, 0x40, 0x00,                         //
    0x01, 0x00, 0x09, 0x02, 0x00, 0x00, 0x1C, 0x20, // item 2: time-out
    0x00, 0x00, 0x1C, 0x20,                         //
};

// A bare header with payload length 0, sent when there is no stored state to give back.
// handle_ip_states reads the same four-byte form from the gateway as "forget the state".
const uint8_t EMPTY_IP_STATES[4] = {0xFA, VPN_SUBTYPE_IP_STATES, 0x00, 0x00};

void notify_test(vpn_conn* conn, const char* method)
{
    tunnel_parent* parent = vpn_parent(conn);
    if (parent && (conn->loop->flags & FLAG_TEST_NOTIFY))
        parent->tunnel_client_message(text_printf("\"method\": \"%s\"", method));
}

// The compression byte at offset 4 and the data after it, inflated when it says zlib.
// False (after the kind's own warning lines) when the data cannot be had.
enum class body_result { ok, failed };

body_result message_body(const uint8_t* message, size_t length, size_t limit, secret_bytes& inflated,
                         const uint8_t*& data, size_t& size)
{
    byte_cursor c(message, length);
    uint8_t compression = 0;
    if (!c.skip(HEADER_SIZE) || !c.read_u8(compression))
        return body_result::failed;
    size = c.remaining();
    c.read_bytes(size, data);
    if (compression == COMPRESSION_NONE)
        return body_result::ok;
    if (compression != COMPRESSION_ZLIB) {
        log_write(LOG_LEVEL_WARN, "Unsupported compression type: %x", compression);
        return body_result::failed;
    }
    if (!vpn_inflate(data, size, limit, inflated.bytes()))
        return body_result::failed;
    data = inflated.bytes().data();
    size = inflated.bytes().size();
    return body_result::ok;
}

// ---- READY ----

void handle_ready(vpn_conn* conn, const uint8_t*, size_t)
{
    if (conn->flags & VPN_READY) {
        log_write(LOG_LEVEL_DEBUG, "[%s] Got more than one READY message, ignoring this one", conn->label);
        return;
    }
    conn->handshake_time = mono_ms();
    conn->flags |= VPN_READY;
    log_write(LOG_LEVEL_INFO, "[%s] Tunnel ready (%ums)", conn->label,
              static_cast<unsigned>(conn->handshake_time - conn->start_time));
    conn->parent->tunnel_ready();

    const vpn_server_version& v = conn->server_version;
    uint64_t version = uint64_t{v.major} << 32 | uint64_t{v.minor} << 16 | v.patch;
    if (!(conn->loop->flags & FLAG_IOT) || version <= uint64_t{5} << 32 || (conn->flags & VPN_CLOSING))
        return;
    log_write(LOG_LEVEL_INFO, "[%s] Requesting state size = %u, timeout = %u", conn->label,
              STATE_REQUEST_SIZE, STATE_REQUEST_TIMEOUT);
    vpn_write_message(conn, STATE_REQUEST, sizeof STATE_REQUEST);
}

// ---- PING, PONG ----

void handle_ping(vpn_conn* conn, const uint8_t* message, size_t length)
{
    log_write(LOG_LEVEL_DEBUG1, "[%s] Sending VPN_SUBTYPE_PONG: %#.2hhx to client", conn->label,
              static_cast<unsigned char>(VPN_SUBTYPE_PONG));
    // The received message is const, so the reply is built in a copy. Everything except the
    // subtype byte goes back as it came, payload and length field included.
    std::vector<uint8_t> pong(message, message + length);
    pong[1] = VPN_SUBTYPE_PONG;
    vpn_write_message(conn, pong.data(), pong.size());
}

// Any bytes from the gateway already count as a sign of life; the PONG only times the
// round trip of the oldest PING.
void handle_pong(vpn_conn* conn, const uint8_t*, size_t)
{
    vpn_counters& c = conn->counters;
    if (c.heartbeat_sent_us == 0)
        return;
    c.last_rtt_us = mono_us() - c.heartbeat_sent_us;
    c.heartbeat_sent_us = 0;
}

// ---- RULES_IN_PLACE ----

void give_back(vpn_conn* conn, const uint8_t* data, size_t length)
{
    vpn_write_message(conn, data, length);
    log_write(LOG_LEVEL_DEBUG, "[%s] Sending IP states, size: %u", conn->label,
              static_cast<unsigned>(length));
}

void handle_rules_in_place(vpn_conn* conn, const uint8_t*, size_t)
{
    if (!(conn->flags & VPN_RULES_IN_PLACE)) {
        conn->flags |= VPN_RULES_IN_PLACE;
        ip_state_table* table = conn->parent->tunnel_ip_states(false);
        const std::string& id = conn->parent->tunnel_site_id();
        const ip_state_record* record = nullptr;
        if (table) {
            auto it = table->records.find(id);
            if (it != table->records.end())
                record = &it->second;
        }
        if (record) {
            if (!record->first.bytes.empty())
                give_back(conn, record->first.bytes.data(), record->first.bytes.size());
            if (!record->second.bytes.empty())
                give_back(conn, record->second.bytes.data(), record->second.bytes.size());
            ip_state_forget(table, id);
        } else {
            give_back(conn, EMPTY_IP_STATES, sizeof EMPTY_IP_STATES);
        }
    }
    log_write(LOG_LEVEL_INFO, "[%s] New rules in place", conn->label);
    notify_test(conn, "got-rules");
}

// ---- ROUTES ----

void handle_routes(vpn_conn* conn, const uint8_t* message, size_t length)
{
    routes_update update = vpn_parse_routes(conn, message, length);
    if (update.notify)
        notify_test(conn, "got-routes");
    if (tunnel_parent* parent = vpn_parent(conn); update.apply && parent)
        parent->tunnel_routes(update.routes);
}

// ---- IP_STATES ----

void bad_ip_states(const vpn_conn* conn, size_t length)
{
    log_write(LOG_LEVEL_WARN, "[%s] Got bad IP states message (len=%d)", conn->label,
              static_cast<int>(length));
}

void handle_ip_states(vpn_conn* conn, const uint8_t* message, size_t length)
{
    if (!(conn->flags & VPN_READY)) {
        log_write(LOG_LEVEL_WARN, "[%s] Got IP states before tunnel was ready", conn->label);
        return;
    }
    log_write(LOG_LEVEL_DEBUG, "[%s] Storing state, size: %u", conn->label, static_cast<unsigned>(length));
    ip_state_table* table = conn->parent->tunnel_ip_states(true);
    if (!table)
        return;
    const std::string& id = conn->parent->tunnel_site_id();

    if (length == HEADER_SIZE) {
        ip_state_forget(table, id);
        notify_test(conn, "got-state");
        return;
    }
    if (length <= 8) {
        log_write(LOG_LEVEL_WARN, "Too short IP states messages");
        bad_ip_states(conn, length);
        return;
    }
    secret_bytes inflated;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (message_body(message, length, IP_STATES_INFLATE_LIMIT, inflated, data, size) != body_result::ok) {
        log_write(LOG_LEVEL_WARN, "Failed to decompress IP states data");
        bad_ip_states(conn, length);
        return;
    }
    uint32_t word = 0;
    if (!peek_u32be(data, size, 0, word)) {
        log_write(LOG_LEVEL_WARN, "Too short decompressed IP states messages");
        bad_ip_states(conn, length);
        return;
    }

    // Only whether each half of the state word is zero matters: A starts a new snapshot,
    // B alone adds to the snapshot stored before it.
    bool a = (word >> 16) != 0;
    bool b = (word & 0xffff) != 0;
    ip_state_message incoming{word, std::vector<uint8_t>(message, message + length)};
    auto it = table->records.find(id);
    if (!a && !b) {
        ip_state_forget(table, id);
    } else if (it == table->records.end()) {
        table->records.emplace(id, ip_state_record{id, std::move(incoming), {}});
    } else if (!a && (it->second.first.word & 0xffff) == 0) {
        ip_state_clear(it->second.second);
        it->second.second = std::move(incoming);
    } else {
        ip_state_clear(it->second.first);
        ip_state_clear(it->second.second);
        it->second.first = std::move(incoming);
    }
    notify_test(conn, "got-state");
}

// ---- JSONRPC ----

void handle_jsonrpc(vpn_conn* conn, const uint8_t* message, size_t length)
{
    if (length < 6) {
        log_write(LOG_LEVEL_WARN, "[%s] Too short JSON RPC message %u", conn->label,
                  static_cast<unsigned>(length));
        return;
    }
    secret_bytes inflated;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (message_body(message, length, JSONRPC_INFLATE_LIMIT, inflated, data, size) != body_result::ok) {
        log_write(LOG_LEVEL_WARN, "[%s] Failed to decompress JSON RPC message", conn->label);
        return;
    }
    secret_bytes text;
    text.bytes().assign(data, data + size);
    text.bytes().push_back('\0');
    const char* start = reinterpret_cast<const char*>(text.bytes().data());
    const char* end = nullptr;
    // The whole text must be one JSON value: a zero byte inside it ends the parse early
    // and refuses the message, so nothing after it can slip through to the client.
    cJSON* json = cJSON_ParseWithLengthOpts(start, text.bytes().size(), &end, 1);
    bool one_value = json && end == start + size;
    cJSON_Delete(json);
    // The client gets the gateway's own bytes: re-printing would round large numbers and
    // rewrite escapes. The parser is lenient, so the text must also be strict JSON (valid
    // UTF-8 included) before it can stand inside the envelope.
    std::string compact;
    if (!one_value || !json_compact(std::string_view(start, size), compact)) {
        OPENSSL_cleanse(compact.data(), compact.size());
        log_write(LOG_LEVEL_WARN, "[%s] Dropped JSON RPC message from the gateway: it is not valid JSON",
                  conn->label);
        return;
    }
    if (tunnel_parent* parent = vpn_parent(conn)) {
        std::string members = text_printf(
            "\"method\": \"send-to\", \"params\": { \"id\": \"%s\", \"site-id\": \"%s\", \"message\": %s }",
            json_escape(parent->tunnel_deployment_id()).c_str(),
            json_escape(parent->tunnel_site_id()).c_str(), compact.c_str());
        parent->tunnel_client_message(members);
        OPENSSL_cleanse(members.data(), members.size());
    }
    // Relayed messages may carry the client's tokens.
    OPENSSL_cleanse(compact.data(), compact.size());
}

// ---- FRAGMENT ----

void discard_fragments(vpn_conn* conn)
{
    if (!conn->fragment_buffer.empty())
        OPENSSL_cleanse(conn->fragment_buffer.data(), conn->fragment_buffer.size());
    // Swapping with an empty vector releases the memory; clear() would keep the capacity of a
    // large message for the life of the connection.
    std::vector<uint8_t>().swap(conn->fragment_buffer);
    conn->fragment_fill = 0;
    conn->fragment_total = 0;
    conn->fragment_subtype = 0;
    conn->fragment_compression = 0;
}

void handle_fragment(vpn_conn* conn, const uint8_t* message, size_t length)
{
    byte_cursor c(message, length);
    uint8_t carried = 0, compression = 0;
    uint32_t remaining = 0;
    if (length <= FRAGMENT_HEADER + 4 || !c.skip(HEADER_SIZE) || !c.read_u8(carried) ||
        !c.read_u8(compression) || !c.read_u32be(remaining)) {
        log_write(LOG_LEVEL_WARN, "[%s] Too short fragment message", conn->label);
        discard_fragments(conn);
        return;
    }
    size_t k = c.remaining();
    const uint8_t* data = nullptr;
    c.read_bytes(k, data);
    uint64_t announced = uint64_t{k} + remaining;

    if (conn->fragment_fill == 0) {
        // The sequence is gathered as it arrives, never allocated from the announcement,
        // and may not announce more than any kind can use.
        if (announced > FRAGMENT_TOTAL_LIMIT) {
            log_write(LOG_LEVEL_WARN, "[%s] Fragmented message of %llu bytes is larger than %u, discarded",
                      conn->label, static_cast<unsigned long long>(announced),
                      static_cast<unsigned>(FRAGMENT_TOTAL_LIMIT));
            discard_fragments(conn);
            return;
        }
        // A sequence that carried fragments would rebuild into a sequence again, as deep
        // as the gateway likes.
        if (carried == VPN_SUBTYPE_FRAGMENT) {
            log_write(LOG_LEVEL_WARN, "[%s] Fragment that carries fragments, discarded", conn->label);
            discard_fragments(conn);
            return;
        }
        conn->fragment_subtype = carried;
        conn->fragment_compression = compression;
        conn->fragment_total = static_cast<uint32_t>(announced);
        conn->fragment_buffer.assign(5, 0);
        conn->fragment_fill = 5;
    } else if (carried != conn->fragment_subtype || compression != conn->fragment_compression ||
               uint64_t{conn->fragment_total} - (conn->fragment_fill - 5) != announced) {
        discard_fragments(conn);
        return;
    }

    conn->fragment_buffer.insert(conn->fragment_buffer.end(), data, data + k);
    conn->fragment_fill += static_cast<uint32_t>(k);
    if (conn->fragment_fill - 5 != conn->fragment_total)
        return;
    // The rebuilt message leaves the state before it is handled, so a handler that sees
    // fragments again starts from a clean state.
    secret_bytes whole;
    whole.bytes().swap(conn->fragment_buffer);
    uint8_t* m = whole.bytes().data();
    m[0] = CONTROL_MARK;
    m[1] = conn->fragment_subtype;
    m[2] = 0;
    m[3] = 0;
    m[4] = conn->fragment_compression;
    discard_fragments(conn);
    vpn_control_dispatch(conn, m, whole.bytes().size(), false);
}

// ---- APPHEALTH, STATISTICS ----

void handle_apphealth(vpn_conn* conn, const uint8_t* message, size_t length)
{
    byte_cursor c(message, length);
    uint32_t total = 0, unhealthy = 0;
    if (length - HEADER_SIZE != APPHEALTH_PAYLOAD || !c.skip(HEADER_SIZE + 1) || !c.read_u32be(total) ||
        !c.read_u32be(unhealthy)) {
        log_write(LOG_LEVEL_DEBUG, "[%s] Bad apphealth message", conn->label);
        return;
    }
    conn->parent->tunnel_apphealth(total, unhealthy);
}

void handle_statistics(vpn_conn* conn, const uint8_t* message, size_t length)
{
    vpn_statistics_received(conn, message, length);
}

// ---- Routes pushed by the gateway ----

} // namespace

// Indexed directly by subtype, so row n must describe subtype n and no row may be left out.
// Subtype 10 travels from client to gateway and has no row, so the dispatcher reports it as
// unknown if it arrives.
const control_msg control_msg_table[10] = {
    {VPN_SUBTYPE_READY, "READY", handle_ready},
    {VPN_SUBTYPE_STATISTICS, "STATISTICS", handle_statistics},
    {VPN_SUBTYPE_PING, "PING", handle_ping},
    {VPN_SUBTYPE_PONG, "PONG", handle_pong},
    {VPN_SUBTYPE_RULES_IN_PLACE, "RULES_IN_PLACE", handle_rules_in_place},
    {VPN_SUBTYPE_ROUTES, "ROUTES", handle_routes},
    {VPN_SUBTYPE_IP_STATES, "IP_STATES", handle_ip_states},
    {VPN_SUBTYPE_JSONRPC, "JSONRPC", handle_jsonrpc},
    {VPN_SUBTYPE_FRAGMENT, "FRAGMENT", handle_fragment},
    {VPN_SUBTYPE_APPHEALTH, "APPHEALTH", handle_apphealth},
};

void vpn_control_dispatch(vpn_conn* conn, const uint8_t* message, size_t length, bool check_length)
{
    if (!vpn_parent(conn))
        return;
    byte_cursor c(message, length);
    uint8_t mark = 0, subtype = 0;
    uint16_t payload_length = 0;
    // Too short to hold the header: nothing in it can be read.
    if (!c.read_u8(mark) || !c.read_u8(subtype) || !c.read_u16be(payload_length)) {
        log_write(LOG_LEVEL_WARN, "[%s] Too short control message, %u / %u", conn->label,
                  static_cast<unsigned>(length), 4u);
        return;
    }
    if (check_length && length != size_t{payload_length} + HEADER_SIZE) {
        log_write(LOG_LEVEL_WARN, "[%s] Control message 0x%02x with bad length, %u / %u", conn->label,
                  subtype, static_cast<unsigned>(length), static_cast<unsigned>(payload_length));
        return;
    }
    if (subtype >= std::size(control_msg_table)) {
        log_write(LOG_LEVEL_WARN, "[%s] Unknown control message: %#.2hhx", conn->label,
                  static_cast<unsigned char>(subtype));
        return;
    }
    const control_msg& row = control_msg_table[subtype];
    log_write(LOG_LEVEL_DEBUG, "[%s] Received %s from server", conn->label, row.name);
    row.handler(conn, message, length);
}

bool vpn_inflate(const uint8_t* data, size_t length, size_t limit, std::vector<uint8_t>& out)
{
    out.clear();
    // zlib counts input in 32 bits, and a limit of 0 would leave no room to inflate into.
    if (length > UINT32_MAX || limit == 0)
        return false;
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    // Grow towards the limit as the data needs it; a stream that claims more fails there.
    out.resize(std::min(limit, std::max<size_t>(length * 4, 4096)));
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(length);
    bool ok = false;
    for (;;) {
        // Set again on each pass because a resize may move the buffer; total_out tells where the
        // output has got to.
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        int rc = inflate(&zs, Z_FINISH);
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        // Growing helps when the output space ran out. If space is left and the stream has not
        // ended, the input is cut short or damaged, and the loop ends in failure.
        if ((rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_out == 0 && out.size() < limit) {
            out.resize(std::min(limit, out.size() * 2));
            continue;
        }
        break;
    }
    size_t produced = zs.total_out;
    inflateEnd(&zs);
    if (!ok) {
        // Partial output is of no use to a caller, so it is wiped and `out` comes back empty.
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    // Trims the buffer to the bytes actually produced, since callers take size() as the length of
    // the data.
    out.resize(produced);
    return true;
}

bool dynamic_route_valid(const std::string& text)
{
    ip_prefix p;
    if (!parse_address_prefix(text, p))
        return false;
    if (address_is_unspecified(p.family, p.bytes))
        return true;
    return !address_is_special(p.family, p.bytes) && !host_bits_set(p.family, p.bytes, p.length);
}

routes_update vpn_parse_routes(const vpn_conn* conn, const uint8_t* message, size_t length)
{
    routes_update update;
    const tunnel_parent* parent = vpn_parent(conn);
    if (!parent)
        return update;
    if (!parent->tunnel_takes_routes()) {
        log_write(LOG_LEVEL_WARN, "[%s] Got dynamic IP routes for site that doesn't support them. Ignoring",
                  conn->label);
        return update;
    }
    if (length <= HEADER_SIZE) {
        update.apply = true;
        return update;
    }
    if (length - HEADER_SIZE <= 5) {
        log_write(LOG_LEVEL_WARN, "[%s] Too short IP routes message", conn->label);
        return update;
    }
    secret_bytes inflated;
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (message_body(message, length, ROUTES_INFLATE_LIMIT, inflated, data, size) != body_result::ok) {
        log_write(LOG_LEVEL_WARN, "[%s] Failed to decompress IP route data", conn->label);
        return update;
    }

    std::set<std::string> routes;
    byte_cursor c(data, size);
    while (c.remaining() > 0) {
        size_t offset = c.offset();
        uint8_t family = 0, prefix = 0;
        c.read_u8(family);
        if (family != 4 && family != 6) {
            log_write(LOG_LEVEL_WARN, "[%s] Illegal address family in IP route: %d (at offset %u)",
                      conn->label, family, static_cast<unsigned>(offset));
            return update;
        }
        size_t address_size = family == 4 ? 4 : 16;
        const uint8_t* address = nullptr;
        if (!c.read_u8(prefix) || !c.read_bytes(address_size, address)) {
            log_write(LOG_LEVEL_WARN, "[%s] IP routes message have been truncated", conn->label);
            return update;
        }
        if (prefix > address_size * 8) {
            log_write(LOG_LEVEL_WARN, "[%s] Illegal cidr: %d in IP route. Ignoring", conn->label, prefix);
            continue;
        }
        if (prefix == 0)
            continue;
        const std::string text = address_text(family == 4 ? AF_INET : AF_INET6, address);
        if (text.empty()) {
            log_write(LOG_LEVEL_WARN,
                      "[%s] Failed to parse IP route. Ignoring (af=%d, ip=%02x:%02x:%02x:%02x:...)",
                      conn->label, family, address[0], address[1], address[2], address[3]);
            continue;
        }
        char route[51];
        std::snprintf(route, sizeof route, "%s/%u", text.c_str(), static_cast<unsigned>(prefix));
        if (!dynamic_route_valid(route)) {
            log_write(LOG_LEVEL_WARN, "[%s] Illegal dynamic IP route: %s. Ignoring", conn->label, route);
            continue;
        }
        if (family == 6 && !parent->tunnel_has_ipv6()) {
            log_write(LOG_LEVEL_INFO, "[%s] Skipping dynamic IP route %s (site has no IPv6 address)",
                      conn->label, route);
            continue;
        }
        if (routes.size() == PUSHED_ROUTES_MAX && !routes.count(route)) {
            log_write(LOG_LEVEL_WARN, "[%s] More than %zu dynamic IP routes. Ignoring the rest", conn->label,
                      PUSHED_ROUTES_MAX);
            break;
        }
        routes.insert(route);
        log_write(LOG_LEVEL_DEBUG, "[%s] Got dynamic IP route: %s", conn->label, route);
    }
    update.apply = true;
    update.notify = true;
    update.routes.assign(routes.begin(), routes.end());
    return update;
}
