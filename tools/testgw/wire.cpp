/*
 * Builds and reads the byte layouts that testgw exchanges, with all numbers in big-endian order.
 * Outgoing messages go through control_message, which adds the four-byte header; routes, IP states
 * and JSON-RPC first pass through compressed_body, while statistics are laid out at fixed offsets
 * in one buffer. In the other direction, the two carrier readers cut the SPA message out of a DNS
 * query or a DTLS ClientHello, and spa_open then decrypts and authenticates it. The packet
 * functions at the end answer echo requests in place and describe what is wrong with an IP packet.
 * The functions keep no state between calls; an empty vector, an empty optional or false reports
 * input that was refused.
 */
#include "wire.h"

#include "common/inet_checksum.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

namespace testgw {

uint64_t get_be64(const uint8_t* p)
{
    return uint64_t{get_be32(p)} << 32 | get_be32(p + 4);
}

// The casts keep the low bytes only, so a caller must make sure that the value fits; the wider
// writers below are built on this one.
void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v)
{
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}

void put_be64(uint8_t* p, uint64_t v)
{
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

bytes control_message(uint8_t subtype, const uint8_t* payload, size_t length)
{
    // The length field holds 16 bits. The empty result cannot be mistaken for a message, because
    // even one without payload has its four header bytes.
    if (length > 65535)
        return {};
    bytes m(CONTROL_HEADER + length);
    m[0] = CONTROL_MARK;
    m[1] = subtype;
    put_be16(&m[2], static_cast<uint16_t>(length));
    // With no payload the pointer may be null and m[4] would lie past the end, so the copy is
    // skipped.
    if (length)
        std::memcpy(&m[4], payload, length);
    return m;
}

bytes control_message(uint8_t subtype, const bytes& payload)
{
    return control_message(subtype, payload.data(), payload.size());
}

bytes zlib_compress(const uint8_t* data, size_t length)
{
    // compressBound gives the worst-case size, so one call is enough; compress2 then sets out_len
    // to the bytes really used.
    uLongf out_len = compressBound(static_cast<uLong>(length));
    bytes out(out_len);
    // A zlib stream has at least its header and trailer, so an empty vector can only mean failure.
    if (compress2(out.data(), &out_len, data, static_cast<uLong>(length), Z_DEFAULT_COMPRESSION) != Z_OK)
        return {};
    out.resize(out_len);
    return out;
}

// Inflates one complete zlib stream, or gives nothing when it is damaged, cut short or larger than
// `limit`. The buffer starts at four times the input, with 4096 as the least, and doubles up to
// the limit: a 1000-byte input gets 4096, then 8192, then 16384.
std::optional<bytes> zlib_inflate(const uint8_t* data, size_t length, size_t limit)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return std::nullopt;
    bytes out;
    // Grow towards the limit instead of trusting any size the peer could announce.
    out.resize(std::min<size_t>(limit, std::max<size_t>(length * 4, 4096)));
    zs.next_in = const_cast<uint8_t*>(data);
    zs.avail_in = static_cast<uInt>(length);
    int rc = Z_OK;
    for (;;) {
        // Both are set again on each round because resize may have moved the buffer; total_out
        // tells how much of it is already filled.
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        rc = inflate(&zs, Z_FINISH);
        if (rc == Z_STREAM_END)
            break;
        // Going on makes sense only when the output space ran out and may still grow. Space left
        // over means that the input ended before the stream did, and a full buffer at the limit
        // means that the body is too large.
        if ((rc != Z_BUF_ERROR && rc != Z_OK) || zs.avail_out != 0 || out.size() >= limit) {
            inflateEnd(&zs);
            return std::nullopt;
        }
        out.resize(std::min(limit, out.size() * 2));
    }
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

bytes compressed_body(const uint8_t* data, size_t length, bool compress)
{
    // The compression byte itself is never compressed, as the reader needs it to know how to treat
    // the rest.
    bytes body{compress ? COMPRESSION_ZLIB : COMPRESSION_NONE};
    if (compress) {
        bytes z = zlib_compress(data, length);
        body.insert(body.end(), z.begin(), z.end());
    } else {
        body.insert(body.end(), data, data + length);
    }
    return body;
}

// Eleven bytes: the protocol, three 16-bit numbers and a 32-bit build. 5.1.0-20000 with protocol 1
// becomes 01 0005 0001 0000 00004E20.
bytes version_block(uint8_t protocol, uint16_t major, uint16_t minor, uint16_t patch, uint32_t build)
{
    bytes b(VERSION_BLOCK_SIZE);
    b[0] = protocol;
    put_be16(&b[1], major);
    put_be16(&b[3], minor);
    put_be16(&b[5], patch);
    put_be32(&b[7], build);
    return b;
}

std::optional<bytes> parse_version_block(const std::string& text)
{
    unsigned p = 0, ma = 0, mi = 0, pa = 0;
    unsigned long build = 0;
    int used = 0;
    // %n stores how many characters were read, and comparing it with the size refuses trailing
    // text: "1:5.1.0-20000x" fails here, and then as hex too because of the colon.
    if (std::sscanf(text.c_str(), "%u:%u.%u.%u-%lu%n", &p, &ma, &mi, &pa, &build, &used) == 5 &&
        static_cast<size_t>(used) == text.size()) {
        // Checked before the casts below, which would otherwise cut a number such as 65536 down to
        // 0 without notice.
        if (p > 255 || ma > 65535 || mi > 65535 || pa > 65535 || build > 0xFFFFFFFFul)
            return std::nullopt;
        return version_block(static_cast<uint8_t>(p), static_cast<uint16_t>(ma), static_cast<uint16_t>(mi),
                             static_cast<uint16_t>(pa), static_cast<uint32_t>(build));
    }
    auto raw = from_hex(text);
    // An empty text decodes to an empty vector, not to a failure, so it has to be refused
    // separately.
    if (!raw || raw->empty() || raw->size() > 64)
        return std::nullopt;
    return raw;
}

std::optional<route_entry> parse_route(const std::string& text)
{
    auto slash = text.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    std::string addr = text.substr(0, slash);
    char* end = nullptr;
    unsigned long prefix = std::strtoul(text.c_str() + slash + 1, &end, 10);
    if (slash + 1 == text.size() || *end != '\0' || prefix > 255)
        return std::nullopt;
    route_entry r;
    r.prefix = static_cast<uint8_t>(prefix);
    // The address text decides the family: IPv4 is tried first and fills the first 4 bytes of the
    // array, IPv6 fills all 16.
    if (inet_pton(AF_INET, addr.c_str(), r.address.data()) == 1) {
        r.family = 4;
    } else if (inet_pton(AF_INET6, addr.c_str(), r.address.data()) == 1) {
        r.family = 6;
    } else {
        return std::nullopt;
    }
    return r;
}

bytes routes_message(const std::vector<route_entry>& routes, bool compress)
{
    bytes entries;
    for (const auto& r : routes) {
        entries.push_back(r.family);
        entries.push_back(r.prefix);
        size_t n = r.family == 6 ? 16 : 4;
        entries.insert(entries.end(), r.address.begin(), r.address.begin() + static_cast<long>(n));
    }
    return control_message(SUBTYPE_ROUTES, compressed_body(entries.data(), entries.size(), compress));
}

bytes ip_states_message(const bytes& data, bool compress)
{
    return control_message(SUBTYPE_IP_STATES, compressed_body(data.data(), data.size(), compress));
}

bytes jsonrpc_message(const std::string& text, bool compress)
{
    return control_message(SUBTYPE_JSONRPC, compressed_body(reinterpret_cast<const uint8_t*>(text.data()),
                                                            text.size(), compress));
}

bytes apphealth_message(uint32_t total, uint32_t unhealthy)
{
    // The first byte stays zero, and the two counters follow at 1 and 5, which makes 9 bytes in
    // all.
    bytes payload(9);
    put_be32(&payload[1], total);
    put_be32(&payload[5], unhealthy);
    return control_message(SUBTYPE_APPHEALTH, payload);
}

// Splits a body that is too long for one control message. Each piece repeats the carried subtype
// and the compression, then states how many bytes follow after it, so the receiver knows the end
// when that count is 0. Ten bytes in chunks of 4 announce 6, 2 and 0.
std::vector<bytes> fragment_messages(uint8_t carried, uint8_t compression, const bytes& data, size_t chunk)
{
    std::vector<bytes> out;
    // 6 bytes stand in front of the data in each piece, and 6 + 65529 = 65535 is the most that
    // control_message accepts. A chunk of 0 would never advance.
    if (chunk == 0 || chunk > 65529)
        return out;
    size_t offset = 0;
    // The test comes last so that empty data still gives one piece, with nothing in it and nothing
    // remaining.
    do {
        size_t k = std::min(chunk, data.size() - offset);
        bytes payload(6 + k);
        payload[0] = carried;
        payload[1] = compression;
        put_be32(&payload[2], static_cast<uint32_t>(data.size() - offset - k));
        if (k)
            std::memcpy(&payload[6], data.data() + offset, k);
        out.push_back(control_message(SUBTYPE_FRAGMENT, payload));
        offset += k;
    } while (offset < data.size());
    return out;
}

bytes statistics_message(const server_stats& s)
{
    // Zero-filled from the start: unused entitlement records and the rest of each name field rely
    // on it.
    bytes m(STATISTICS_SIZE, 0);
    m[0] = CONTROL_MARK;
    m[1] = SUBTYPE_STATISTICS;
    put_be16(&m[2], static_cast<uint16_t>(STATISTICS_SIZE - CONTROL_HEADER));
    m[4] = s.reserved;
    // The running offset means that the order of the calls below is the layout; moving a line or
    // changing an array's length shifts everything after it. 26 values of 8 bytes bring it from 5
    // to 213, the tables to 261, and five records of 145 bytes to 986.
    size_t o = 5;
    auto put64 = [&](uint64_t v) {
        put_be64(&m[o], v);
        o += 8;
    };
    put64(s.max_rtt);
    put64(s.min_rtt);
    put64(s.avg_rtt);
    for (auto v : s.ssl_bytes_read)
        put64(v);
    for (auto v : s.ssl_bytes_written)
        put64(v);
    for (auto v : s.tun_bytes_read)
        put64(v);
    for (auto v : s.tun_bytes_written)
        put64(v);
    for (auto v : s.ssl_packets_read)
        put64(v);
    for (auto v : s.ssl_packets_written)
        put64(v);
    for (auto v : s.tun_packets_read)
        put64(v);
    for (auto v : s.tun_packets_written)
        put64(v);
    put64(s.ctrl_msgs_read);
    put64(s.ctrl_msgs_written);
    put64(s.approx_mem_usage);
    for (auto v : s.tables) {
        put_be32(&m[o], v);
        o += 4;
    }
    for (const auto& e : s.entitlements) {
        // 129-byte name field: at most 128 characters and always a terminating zero.
        std::memcpy(&m[o], e.name.data(), std::min<size_t>(e.name.size(), 128));
        // Moves by the whole field whatever the name's length, so the counters keep their fixed
        // place.
        o += 129;
        put64(e.total_hits);
        put64(e.new_hits);
    }
    return m;
}

// Reads two digits per byte in either case, high half first: "4e" gives 4 << 4 | 14 = 0x4E. An odd
// length or any other character fails the whole text, while an empty text is a valid empty result.
std::optional<bytes> from_hex(const std::string& text)
{
    if (text.size() % 2)
        return std::nullopt;
    bytes out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        unsigned v = 0;
        for (int j = 0; j < 2; ++j) {
            char c = text[2 * i + static_cast<size_t>(j)];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
            v = v << 4 | d;
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return out;
}

std::string to_hex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 15];
    }
    return s;
}

std::optional<spa_key> parse_spa_key(const std::string& hex)
{
    // 64 digits are the 32 bytes AES-256 takes; with the length settled first, the copy below
    // cannot read past the decoded bytes.
    if (hex.size() != 64)
        return std::nullopt;
    auto raw = from_hex(hex);
    if (!raw)
        return std::nullopt;
    spa_key k;
    std::memcpy(k.data(), raw->data(), k.size());
    // The decoded vector is a second copy of the key, wiped before its memory is released.
    OPENSSL_cleanse(raw->data(), raw->size());
    return k;
}

// The message is 94 bytes: a mark, a 40-byte name, a 12-byte nonce at 41, 25 sealed bytes at 53
// and a 16-byte tag at 78. Nothing is returned unless the tag matches. The time and service are
// handed back as sent; judging them is left to the caller.
std::optional<spa_contents> spa_open(const uint8_t* msg, size_t length, const spa_key& key)
{
    // The length is tested first, so msg[0] is read only when there is a message of the full size.
    if (length != SPA_MESSAGE_SIZE || msg[0] != 0x01)
        return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx)
        return std::nullopt;
    uint8_t plain[32];
    int n = 0, fin = 0;
    // The order matters. The cipher is chosen without a key so that the nonce length can be set
    // before key and nonce go in. The first 53 bytes are fed with no output buffer, which
    // authenticates mark, name and nonce without decrypting them. The tag has to be set before the
    // final call, because that is where it is checked.
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), msg + 41) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, msg, 53) == 1 &&
              EVP_DecryptUpdate(ctx.get(), plain, &n, msg + 53, 25) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(msg + 78)) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain + n, &fin) == 1 && n + fin == 25;
    if (!ok) {
        // Decryption writes its output before the tag is checked, so on failure the buffer may
        // hold bytes that were never authenticated.
        OPENSSL_cleanse(plain, sizeof plain);
        return std::nullopt;
    }
    spa_contents c;
    const char* name = reinterpret_cast<const char*>(msg + 1);
    // A name of the full 40 characters has no terminating zero, so the search stops at the end of
    // the field.
    c.psk_name.assign(name, strnlen(name, 40));
    // Inside the sealed part, 16 random bytes come first, then 8 bytes of time and one of service.
    std::memcpy(c.random.data(), plain, 16);
    c.time = get_be64(plain + 16);
    c.service = plain[24];
    OPENSSL_cleanse(plain, sizeof plain);
    return c;
}

std::optional<bytes> spa_from_dns_query(const uint8_t* d, size_t length)
{
    static const uint8_t header[12] = {0xFA, 0xFA, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    if (length != SPA_DNS_QUERY_SIZE || std::memcmp(d, header, sizeof header) != 0)
        return std::nullopt;
    std::string hex;
    size_t o = 12;
    // 94 message bytes are 188 hex digits. A DNS label holds at most 63 characters and each starts
    // with x, which leaves 62 digits: 3 * 62 + 2 = 188. The last label is therefore 3 long.
    for (uint8_t label_len : {63, 63, 63, 3}) {
        if (d[o] != label_len || d[o + 1] != 'x')
            return std::nullopt;
        hex.append(reinterpret_cast<const char*>(d + o + 2), label_len - 1u);
        // Steps over the length byte and the label: from 12 to 76, 140, 204 and finally 208.
        o += 1 + label_len;
    }
    // The root label that ends the name, then type 1 and class 1.
    static const uint8_t tail[5] = {0, 0, 1, 0, 1};
    if (o != 208 || std::memcmp(d + o, tail, sizeof tail) != 0)
        return std::nullopt;
    // The sender writes lowercase digits only.
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    return from_hex(hex);
}

std::optional<bytes> spa_from_dtls_hello(const uint8_t* d, size_t length)
{
    // The lengths have to agree with each other: 265 in the record header is the 12-byte handshake
    // header plus a body of 253, and the fragment length repeats 253, so the hello is in one
    // piece. Bytes 14 and 22 are the top bytes of the two 24-bit lengths.
    if (length != SPA_DTLS_HELLO_SIZE || d[0] != 22 || get_be16(d + 1) != 0xFEFD || get_be16(d + 11) != 265 ||
        d[13] != 1 || get_be16(d + 15) != 253 || d[14] != 0 || get_be16(d + 23) != 253 || d[22] != 0)
        return std::nullopt;
    // Extension 67 with 94 bytes of data. It must be the last one: the extensions start at 71 and
    // run for 207 bytes to 278, which is also where 184 + 94 ends.
    static const uint8_t ext[4] = {0x00, 0x43, 0x00, 0x5E};
    if (get_be16(d + 69) != 207 || std::memcmp(d + 180, ext, sizeof ext) != 0)
        return std::nullopt;
    return bytes(d + 184, d + length);
}

// Turns an echo request into its reply in the same buffer. All tests come before the first write,
// so the packet is unchanged when the result is false.
bool icmp_echo_reply(uint8_t* p, size_t length)
{
    if (length >= 28 && (p[0] >> 4) == 4) {
        size_t ihl = (p[0] & 15u) * 4u;
        // The header length is settled before p[ihl] is read; with options the ICMP part starts
        // later than byte 20.
        if (ihl < 20 || length < ihl + 8 || get_be16(p + 2) != length || p[9] != 1 || p[ihl] != 8)
            return false;
        uint8_t tmp[4];
        std::memcpy(tmp, p + 12, 4);
        std::memcpy(p + 12, p + 16, 4);
        std::memcpy(p + 16, tmp, 4);
        p[8] = 64;
        // A checksum is computed with its own field at zero, so the old value has to go first,
        // here and for the ICMP part below.
        put_be16(p + 10, 0);
        put_be16(p + 10, inet_checksum(inet_sum(p, ihl)));
        uint8_t* icmp = p + ihl;
        icmp[0] = 0;
        put_be16(icmp + 2, 0);
        // ICMP over IPv4 sums only its own bytes, without the addresses, unlike ICMPv6 further
        // down.
        put_be16(icmp + 2, inet_checksum(inet_sum(icmp, length - ihl)));
        return true;
    }
    if (length >= 48 && (p[0] >> 4) == 6) {
        // IPv6 states the length without its 40-byte header, and has no header checksum to renew
        // after the hop limit changes.
        size_t plen = get_be16(p + 4);
        if (plen + 40 != length || p[6] != 58 || p[40] != 128)
            return false;
        uint8_t tmp[16];
        std::memcpy(tmp, p + 8, 16);
        std::memcpy(p + 8, p + 24, 16);
        std::memcpy(p + 24, tmp, 16);
        p[7] = 64;
        p[40] = 129;
        put_be16(p + 42, 0);
        // Pseudo-header: both addresses, upper-layer length, next header.
        uint32_t sum = inet_sum(p + 8, 32);
        sum += static_cast<uint32_t>(plen >> 16) + static_cast<uint32_t>(plen & 0xFFFF) + 58;
        sum = inet_sum(p + 40, plen, sum);
        put_be16(p + 42, inet_checksum(sum));
        return true;
    }
    return false;
}

namespace {

constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;

// The TCP or UDP checksum of `segment` (`length` bytes) under the pseudo-header sum
// `pseudo`, or nothing for other protocols and for a segment too short to carry one.
std::optional<std::string> transport_fault(uint8_t protocol, const uint8_t* segment, size_t length,
                                           uint32_t pseudo, bool ipv6)
{
    if (protocol == PROTO_UDP) {
        // A segment under 8 bytes has no complete UDP header, so the length field is not read and
        // the text reports 0.
        if (length < 8 || get_be16(segment + 4) != length)
            return "UDP length " + std::to_string(length < 8 ? 0 : get_be16(segment + 4)) + " in " +
                   std::to_string(length) + " bytes";
        // Over IPv6 a zero checksum gets no exception and goes on to the comparison below.
        if (!ipv6 && get_be16(segment + 6) == 0)
            return std::nullopt; // no checksum: allowed over IPv4
    } else if (protocol != PROTO_TCP || length < 20) {
        return protocol == PROTO_TCP
                   ? std::optional<std::string>("TCP segment of " + std::to_string(length) + " bytes")
                   : std::nullopt;
    }
    // Completes the pseudo-header with the length, added as two 16-bit halves, and the protocol
    // number.
    uint32_t sum =
        pseudo + static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xFFFF) + protocol;
    // The sum runs over the segment with its checksum still in place, and a right one brings the
    // total to 0xFFFF.
    if (inet_fold(inet_sum(segment, length, sum)) != 0xFFFF)
        return std::string(protocol == PROTO_TCP ? "TCP" : "UDP") + " checksum";
    return std::nullopt;
}

} // namespace

// Names the first fault found, or nothing when the packet passes. The order counts: the length
// fields are verified before any checksum that depends on them, so a cut packet is reported as a
// wrong length and not as a wrong checksum.
std::optional<std::string> packet_fault(const uint8_t* p, size_t length, size_t mtu)
{
    if (length > mtu)
        return std::to_string(length) + " bytes, more than the MTU " + std::to_string(mtu);
    if (length >= 20 && (p[0] >> 4) == 4) {
        size_t ihl = (p[0] & 15u) * 4u;
        if (ihl < 20 || ihl > length)
            return "IPv4 header length " + std::to_string(ihl);
        if (get_be16(p + 2) != length)
            return "IPv4 total length " + std::to_string(get_be16(p + 2)) + " in " + std::to_string(length) +
                   " bytes";
        if (inet_fold(inet_sum(p, ihl)) != 0xFFFF)
            return std::string("IPv4 header checksum");
        uint16_t fragment = get_be16(p + 6);
        // A non-zero offset or the more-fragments bit marks a fragment; don't-fragment, 0x4000, is
        // in neither mask, so those packets go on to the transport check.
        if ((fragment & 0x1FFF) != 0 || (fragment & 0x2000) != 0)
            return std::nullopt; // a fragment: the checksum covers the whole datagram
        return transport_fault(p[9], p + ihl, length - ihl, inet_sum(p + 12, 8), false);
    }
    if (length >= 40 && (p[0] >> 4) == 6) {
        if (get_be16(p + 4) + 40u != length)
            return "IPv6 payload length " + std::to_string(get_be16(p + 4)) + " in " +
                   std::to_string(length) + " bytes";
        // Byte 6 is taken as the transport protocol. With an extension header there it is neither
        // TCP nor UDP, and the packet passes without a checksum test.
        return transport_fault(p[6], p + 40, length - 40, inet_sum(p + 8, 32), true);
    }
    // Reached for another version number, and also for a packet too short for the fixed header of
    // its version.
    return "not an IP packet (" + std::to_string(length) + " bytes)";
}

} // namespace testgw
