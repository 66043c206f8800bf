// The gateway's STATISTICS message, forwarded to the client as "server-stats".
#include "common/byte_cursor.h"
#include "common/json_escape.h"
#include "common/text_printf.h"
#include "log/log.h"
#include "vpn/tunnel_parent.h"
#include "vpn/vpn_conn.h"
#include "vpn/vpn_internal.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Turns a gateway's binary statistics message into the JSON members of a notification and hands
// the text to the connection's parent. vpn_statistics_received checks the exact length first,
// because decode walks a fixed layout and does not test whether a read succeeded. The decoded
// numbers pass through a local server_stats: byte totals become short texts, packet and message
// counts stay plain numbers, and the entitlements are joined into one object. Nothing is kept
// between messages, so a notification shows only what its own message carried.
constexpr size_t STATISTICS_MESSAGE_SIZE = 986;
constexpr size_t HEADER_SIZE = 4;
constexpr size_t ENTITLEMENT_COUNT = 5;
constexpr size_t ENTITLEMENT_NAME_FIELD = 129;
// One less than the field, so the last byte of the field is never taken as part of a name.
constexpr size_t ENTITLEMENT_NAME_MAX = 128;
constexpr size_t SIZE_TEXT_MAX = 19;

struct size_unit {
    const char* name;
    uint64_t divisor;
};

// Must run from the largest divisor to the smallest and end with divisor 1: format_size takes the
// first unit that fits and has no other end to its search.
const size_unit SIZE_UNITS[] = {
    {"EiB", uint64_t{1} << 60},
    {"PiB", uint64_t{1} << 50},
    {"TiB", uint64_t{1} << 40},
    {"GiB", uint64_t{1} << 30},
    {"MiB", uint64_t{1} << 20},
    {"KiB", uint64_t{1} << 10},
    {"B", 1},
};

struct entitlement_record {
    std::string name;
    uint64_t total_hits = 0;
    uint64_t new_hits = 0;
};

// Members stand in the order decode reads them. The layout adds up to the checked size: 5 bytes
// skipped, 26 eight-byte counters (208), 12 four-byte table values (48) and 5 entitlements of 129
// + 16 bytes (725) make 986.
struct server_stats {
    uint64_t max_rtt = 0, min_rtt = 0, avg_rtt = 0;
    std::array<uint64_t, 3> ssl_bytes_read{}, ssl_bytes_written{};
    std::array<uint64_t, 2> tun_bytes_read{}, tun_bytes_written{};
    std::array<uint64_t, 3> ssl_packets_read{}, ssl_packets_written{};
    std::array<uint64_t, 2> tun_packets_read{}, tun_packets_written{};
    uint64_t ctrl_msgs_read = 0, ctrl_msgs_written = 0, approx_mem_usage = 0;
    std::array<uint32_t, 12> tables{}; // in the order of the message
    std::array<entitlement_record, ENTITLEMENT_COUNT> entitlements;
};

// Takes two big-endian halves, the high one first: 1 then 2 gives 4294967298. The high half is
// widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t read_u64(byte_cursor& c)
{
    uint32_t high = 0, low = 0;
    c.read_u32be(high);
    c.read_u32be(low);
    return uint64_t{high} << 32 | low;
}

template <size_t N> void read_u64s(byte_cursor& c, std::array<uint64_t, N>& values)
{
    for (uint64_t& v : values)
        v = read_u64(c);
}

// The caller has checked the length, so every read below is inside the message.
server_stats decode(const uint8_t* message)
{
    byte_cursor c(message, STATISTICS_MESSAGE_SIZE);
    // The byte after the header is passed over unread; the counters start at offset 5.
    c.skip(HEADER_SIZE + 1);
    server_stats st;
    st.max_rtt = read_u64(c);
    st.min_rtt = read_u64(c);
    st.avg_rtt = read_u64(c);
    read_u64s(c, st.ssl_bytes_read);
    read_u64s(c, st.ssl_bytes_written);
    read_u64s(c, st.tun_bytes_read);
    read_u64s(c, st.tun_bytes_written);
    read_u64s(c, st.ssl_packets_read);
    read_u64s(c, st.ssl_packets_written);
    read_u64s(c, st.tun_packets_read);
    read_u64s(c, st.tun_packets_written);
    st.ctrl_msgs_read = read_u64(c);
    st.ctrl_msgs_written = read_u64(c);
    st.approx_mem_usage = read_u64(c);
    for (uint32_t& v : st.tables)
        c.read_u32be(v);
    for (entitlement_record& e : st.entitlements) {
        const uint8_t* name = nullptr;
        c.read_bytes(ENTITLEMENT_NAME_FIELD, name);
        // A name shorter than its field ends at the first zero byte. With no zero among the first
        // 128 bytes the name is all 128 of them, so the length never depends on a terminator being
        // there.
        const void* end = std::memchr(name, 0, ENTITLEMENT_NAME_MAX);
        size_t length =
            end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - name) : ENTITLEMENT_NAME_MAX;
        e.name.assign(reinterpret_cast<const char*>(name), length);
        e.total_hits = read_u64(c);
        e.new_hits = read_u64(c);
    }
    return st;
}

// The records with hits, each as its three members. Two or more records are joined with
// a comma into the one object the notification has room for: the text stays valid JSON,
// and a reader that keeps the members in order (as the client's parser does) gets every
// record as consecutive name, total_hits, new_hits members.
std::string entitlement_text(const server_stats& st)
{
    std::string text;
    for (const entitlement_record& e : st.entitlements) {
        // Only the total decides: a record with no total hits is left out whatever its new_hits
        // says. When every record is left out the text is empty, and the notification carries an
        // empty object.
        if (e.total_hits == 0)
            continue;
        std::string name = json_escape(e.name);
        char fragment[512];
        std::snprintf(fragment, sizeof fragment,
                      "\"name\": \"%s\",\"total_hits\": %" PRIu64 ",\"new_hits\": %" PRIu64, name.c_str(),
                      e.total_hits, e.new_hits);
        if (!text.empty())
            text += ",";
        text += fragment;
    }
    return text;
}

} // namespace

// Picks the largest unit not above the value. Exact multiples print without a decimal, others with
// one: 2048 gives "2 KiB", 1536 gives "1.5 KiB". Rounding does not move up a unit, so 1048575
// gives "1024.0 KiB".
std::string format_size(uint64_t value)
{
    if (value == 0)
        return "0";
    const size_unit* unit = &SIZE_UNITS[0];
    // Zero has already returned, so the search stops at the latest at "B", whose divisor is 1.
    while (value < unit->divisor)
        unit++;
    char text[64];
    if (value % unit->divisor == 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " %s", value / unit->divisor, unit->name);
    else
        std::snprintf(text, sizeof text, "%.1f %s",
                      static_cast<double>(static_cast<float>(value) / static_cast<float>(unit->divisor)),
                      unit->name);
    return std::string(text).substr(0, SIZE_TEXT_MAX);
}

void vpn_statistics_received(vpn_conn* conn, const uint8_t* message, size_t length)
{
    if (length != STATISTICS_MESSAGE_SIZE) {
        log_write(LOG_LEVEL_DEBUG, "[%s] Bad statistics message", conn->label);
        return;
    }
    // A connection that is detached or closing has nobody to tell, so the message is dropped
    // before any decoding.
    tunnel_parent* parent = vpn_parent(conn);
    if (!parent)
        return;
    server_stats st = decode(message);
    auto size = [](uint64_t v) { return format_size(v); };
    // The texts are kept in named arrays because the call below takes their c_str() pointers,
    // which must stay valid until it has formatted them.
    std::string sr[3] = {size(st.ssl_bytes_read[0]), size(st.ssl_bytes_read[1]), size(st.ssl_bytes_read[2])};
    std::string sw[3] = {size(st.ssl_bytes_written[0]), size(st.ssl_bytes_written[1]),
                         size(st.ssl_bytes_written[2])};
    std::string tr[2] = {size(st.tun_bytes_read[0]), size(st.tun_bytes_read[1])};
    std::string tw[2] = {size(st.tun_bytes_written[0]), size(st.tun_bytes_written[1])};
    long double million = 1000000.0L;
    long double max_rtt = static_cast<long double>(st.max_rtt) / million;
    long double min_rtt = static_cast<long double>(st.min_rtt) / million;
    // The average is scaled by a further 10 compared with the other two: a raw 25000000 is
    // reported as 2.500 here but as 25.000 for max_rtt or min_rtt.
    long double avg_rtt = static_cast<long double>(st.avg_rtt) / 10 / million;
    std::string entitlements = entitlement_text(st);
    const auto& t = st.tables;
    // The text is a run of members without outer braces; the three closing braces end
    // most-used-entitlements, stats and params. Arguments must match the format in order and type:
    // the round-trip times are long double for %.3Lf, and t[0] to t[11] fill the names from
    // acl-rules to tpf-ipv6-connection-states-size, so a new member needs its argument at the same
    // place.
    parent->tunnel_client_message(text_printf(
        "\"method\": \"server-stats\",\"params\": {\"site-id\": \"%s\",\"stats\": {\"max_rtt\": %.3Lf,"
        "\"min_rtt\": %.3Lf,\"avg_rtt\": %.3Lf,\"ssl-bytes-read\": [\"%s\", \"%s\", \"%s\"],"
        "\"ssl-bytes-written\": [\"%s\", \"%s\", \"%s\"],\"tun-bytes-read\": [\"%s\", \"%s\"],"
        "\"tun-bytes-written\": [\"%s\", \"%s\"],\"ssl-packet-read\": [%" PRIu64 ", %" PRIu64 ", %" PRIu64
        "],"
        "\"ssl-packet-written\": [%" PRIu64 ", %" PRIu64 ", %" PRIu64 "],\"tun-packets-read\": [%" PRIu64
        ", %" PRIu64 "],\"tun-packets-written\": [%" PRIu64 ", %" PRIu64 "],\"ctrl-msgs-read\": %" PRIu64
        ",\"ctrl-msgs-written\": %" PRIu64 ",\"approx-mem-usage\": %" PRIu64 ",\"acl-rules\": %u,"
        "\"acl-rules-monitor\": %u,\"acl-rules-url-access\": %u,\"tpf-ipv4-rules\": %u,\"tpf-ipv6-rules\": "
        "%u,"
        "\"tpf-ipv4-connection-states\": %u,\"tpf-ipv6-connection-states\": %u,\"acl-rules-size\": %u,"
        "\"tpf-ipv4-rules-size\": %u,\"tpf-ipv6-rules-size\": %u,\"tpf-ipv4-connection-states-size\": %u,"
        "\"tpf-ipv6-connection-states-size\": %u,\"most-used-entitlements\": { %s }}}",
        json_escape(parent->tunnel_site_id()).c_str(), max_rtt, min_rtt, avg_rtt, sr[0].c_str(),
        sr[1].c_str(), sr[2].c_str(), sw[0].c_str(), sw[1].c_str(), sw[2].c_str(), tr[0].c_str(),
        tr[1].c_str(), tw[0].c_str(), tw[1].c_str(), st.ssl_packets_read[0], st.ssl_packets_read[1],
        st.ssl_packets_read[2], st.ssl_packets_written[0], st.ssl_packets_written[1],
        st.ssl_packets_written[2], st.tun_packets_read[0], st.tun_packets_read[1], st.tun_packets_written[0],
        st.tun_packets_written[1], st.ctrl_msgs_read, st.ctrl_msgs_written, st.approx_mem_usage, t[0], t[1],
        t[2], t[3], t[4], t[5], t[6], t[7], t[8], t[9], t[10], t[11], entitlements.c_str()));
}
