/*
 * Drives an OpenSSL client against a server on loopback and builds raw packets byte by byte. A
 * successful connect must come before write, read_record or cipher, which all use the SSL object
 * it creates; read_message gathers what read_record delivers. During the handshake OpenSSL calls
 * the static callbacks, which find the options and the client object through pointers stored on
 * the SSL object. The builders need no connection and return complete buffers.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

using testgw::bytes;

namespace {

// App data occupies ex-data slot 0 and holds the options, so the client pointer needs a slot of
// its own, allocated once per process.
int self_index()
{
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Returning 0 leaves the extension out of the ClientHello, 1 sends it. The bytes stay owned by the
// options, so no free callback is registered.
int add_version(SSL* ssl, unsigned, const unsigned char** out, size_t* outlen, int*, void*)
{
    auto* c = static_cast<client_options*>(SSL_get_app_data(ssl));
    if (!c->version_block)
        return 0;
    *out = c->version_block->data();
    *outlen = c->version_block->size();
    return 1;
}

// Runs only if the server answers with the extension, so server_version otherwise stays empty.
int parse_version(SSL* ssl, unsigned, const unsigned char* in, size_t inlen, int*, void*)
{
    auto* self = static_cast<test_client*>(SSL_get_ex_data(ssl, self_index()));
    self->server_version = bytes(in, in + inlen);
    return 1;
}

int add_spa(SSL* ssl, unsigned, const unsigned char** out, size_t* outlen, int*, void*)
{
    auto* c = static_cast<client_options*>(SSL_get_app_data(ssl));
    if (!c->spa_extension)
        return 0;
    *out = c->spa_extension->data();
    *outlen = c->spa_extension->size();
    return 1;
}

void info_callback(const SSL* ssl, int where, int value)
{
    if ((where & SSL_CB_ALERT) && (where & SSL_CB_READ)) {
        auto* self = static_cast<test_client*>(SSL_get_ex_data(ssl, self_index()));
        // The value carries the alert level in its high byte and the description in the low one: a
        // fatal handshake_failure arrives as 0x0228 and is stored as 40.
        self->alert_received = value & 0xFF;
    }
}

void set_timeout(int fd, int ms)
{
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

using clock_type = std::chrono::steady_clock;

} // namespace

test_client::~test_client()
{
    if (ssl_)
        SSL_free(ssl_);
    if (ctx_)
        SSL_CTX_free(ctx_);
    // Neither kind of BIO closes the descriptor when the SSL object is freed, so it is closed
    // here.
    if (fd_ >= 0)
        close(fd_);
}

bool test_client::connect(const client_options& options, std::string& error)
{
    // The extension callbacks keep a pointer into the options until the handshake ends, so they
    // work on this copy rather than the caller's object.
    opts_ = options;
    ctx_ = SSL_CTX_new(opts_.dtls ? DTLS_client_method() : TLS_client_method());
    int version = opts_.dtls ? DTLS1_2_VERSION : TLS1_2_VERSION;
    // Equal minimum and maximum pin the protocol to version 1.2.
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    SSL_CTX_set_cipher_list(ctx_, opts_.cipher.c_str());
    SSL_CTX_set1_sigalgs_list(ctx_, "RSA+SHA512");
    // SSL_new copies the extension and certificate settings from the context, so all of them must
    // be in place before it runs.
    SSL_CTX_add_client_custom_ext(ctx_, 66, add_version, nullptr, nullptr, parse_version, nullptr);
    SSL_CTX_add_client_custom_ext(ctx_, 67, add_spa, nullptr, nullptr, nullptr, nullptr);
    if (!opts_.cert_pem.empty()) {
        BIO* b = BIO_new_mem_buf(opts_.cert_pem.data(), static_cast<int>(opts_.cert_pem.size()));
        X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        b = BIO_new_mem_buf(opts_.key_pem.data(), static_cast<int>(opts_.key_pem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        // The context holds its own references, so the local ones can go.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    BIO* b = BIO_new_mem_buf(opts_.ca_pem.data(), static_cast<int>(opts_.ca_pem.size()));
    X509* ca = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);

    fd_ = socket(AF_INET, opts_.dtls ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(opts_.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = std::string("connect: ") + strerror(errno);
        return false;
    }
    // A blocked handshake read gives up after 100 ms, which lets the loop below look at its
    // deadline.
    set_timeout(fd_, 100);
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, &opts_);
    SSL_set_ex_data(ssl_, self_index(), this);
    SSL_set_info_callback(ssl_, info_callback);
    // The server certificate must name this IP address as well as chain to the CA, or the
    // handshake fails.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    if (opts_.dtls) {
        BIO* dgram = BIO_new_dgram(fd_, BIO_NOCLOSE);
        // The socket is already connected, so the BIO is told its peer and sends without an
        // address.
        BIO_ctrl(dgram, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &addr);
        timeval tv{0, 100000};
        BIO_ctrl(dgram, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
        SSL_set_bio(ssl_, dgram, dgram); // the TLS object owns the datagram BIO
    } else {
        SSL_set_fd(ssl_, fd_);
    }
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    while (clock_type::now() < deadline) {
        // SSL_get_error also looks at the thread's error queue, so a stale entry would pass for a
        // failure of this call.
        ERR_clear_error();
        int r = SSL_connect(ssl_);
        if (r == 1)
            return true;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // Resends the last flight if its retransmission timer has expired and does nothing
            // before that; without it a lost datagram would stall the handshake.
            if (opts_.dtls)
                DTLSv1_handle_timeout(ssl_);
            continue;
        }
        char buf[256] = "";
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        error = std::string("handshake failed: ") + buf;
        return false;
    }
    error = "handshake timed out";
    return false;
}

std::string test_client::cipher() const
{
    return SSL_get_cipher_name(ssl_);
}

bool test_client::write(const bytes& data)
{
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

// Tries at least one read, even with a zero timeout, and repeats while the socket's 100 ms timeout
// reports WANT_READ. An orderly TLS shutdown gives close_notify; other failures give closed.
test_client::read_result test_client::read_record(bytes& out, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    out.resize(70000);
    do {
        ERR_clear_error();
        int n = SSL_read(ssl_, out.data(), static_cast<int>(out.size()));
        if (n > 0) {
            out.resize(static_cast<size_t>(n));
            return read_result::data;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_ZERO_RETURN)
            return read_result::close_notify;
        if (e != SSL_ERROR_WANT_READ) {
            out.clear();
            return read_result::closed;
        }
    } while (clock_type::now() < deadline);
    out.clear();
    return read_result::timeout;
}

// Appends records until the 4-byte header and the length at bytes 2 and 3 are satisfied: a length
// of 3 needs 7 bytes. The timeout applies to each record, not to the whole message, and a partial
// message is dropped when reading stops.
std::optional<bytes> test_client::read_message(int timeout_ms)
{
    bytes msg, rec;
    while (read_record(rec, timeout_ms) == read_result::data) {
        msg.insert(msg.end(), rec.begin(), rec.end());
        if (msg.size() >= 4 && msg[0] == testgw::CONTROL_MARK && msg.size() >= 4u + testgw::get_be16(&msg[2]))
            return msg;
        if (msg[0] != testgw::CONTROL_MARK)
            return msg; // an IP packet (or several) in one record
    }
    return std::nullopt;
}

void test_client::vanish()
{
    if (fd_ >= 0) {
        // Reset rather than FIN: the peer learns nothing but that the socket is gone.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd_);
        // Keeps the destructor from closing a descriptor number that may since have been reused.
        fd_ = -1;
    }
}

// The 94 bytes are a leading 0x01, a 40-byte name, a 12-byte nonce, 25 bytes of ciphertext and a
// 16-byte tag, starting at offsets 0, 1, 41, 53 and 78.
bytes build_spa_message(const testgw::spa_key& key, const std::string& psk_name, uint64_t time,
                        uint8_t service)
{
    bytes m(94, 0);
    m[0] = 0x01;
    // Copying at most 39 bytes leaves a terminating zero in the name field.
    std::memcpy(&m[1], psk_name.data(), std::min<size_t>(psk_name.size(), 39));
    RAND_bytes(&m[41], 12);
    uint8_t plain[25];
    RAND_bytes(plain, 16);
    // Big-endian, most significant byte first: 1700000000 is stored as 00 00 00 00 65 53 F1 00.
    for (int i = 0; i < 8; ++i)
        plain[16 + i] = static_cast<uint8_t>(time >> (56 - 8 * i));
    plain[24] = service;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), &m[41]);
    // A null output marks the input as authenticated only. These three calls cover bytes 0 to 52,
    // so the clear part cannot change without breaking the tag.
    EVP_EncryptUpdate(ctx, nullptr, &n, &m[0], 1);
    EVP_EncryptUpdate(ctx, nullptr, &n, &m[1], 40);
    EVP_EncryptUpdate(ctx, nullptr, &n, &m[41], 12);
    EVP_EncryptUpdate(ctx, &m[53], &n, plain, 25);
    EVP_EncryptFinal_ex(ctx, &m[53 + n], &n);
    // The tag exists only after the final call, which adds no ciphertext in GCM.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, &m[78]);
    EVP_CIPHER_CTX_free(ctx);
    return m;
}

// A 94-byte message becomes 188 hex digits. Each label gives one character to the leading x, so
// the four carry 62 + 62 + 62 + 2 digits, within the DNS limit of 63 per label. The query comes to
// 213 bytes.
bytes build_spa_dns_query(const bytes& spa)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : spa) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    bytes q = {0xFA, 0xFA, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    size_t at = 0;
    for (size_t label : {63, 63, 63, 3}) {
        q.push_back(static_cast<uint8_t>(label));
        q.push_back('x');
        q.insert(q.end(), hex.begin() + static_cast<long>(at),
                 hex.begin() + static_cast<long>(at + label - 1));
        at += label - 1;
    }
    // The root label ends the name, followed by type A and class IN.
    bytes tail = {0, 0, 1, 0, 1};
    q.insert(q.end(), tail.begin(), tail.end());
    return q;
}

// Lengths are written as constants that hold only for a 94-byte message. The record's 265 is a
// 12-byte handshake header plus a 253-byte body, whose extensions take 8 + 56 + 4 + 36 + 5 + 98 =
// 207. With the 13-byte record header the datagram is 278 bytes and the message starts at 184.
bytes build_spa_dtls_hello(const bytes& spa)
{
    bytes d;
    auto u8 = [&](unsigned v) { d.push_back(static_cast<uint8_t>(v)); };
    auto u16 = [&](unsigned v) {
        u8(v >> 8);
        u8(v & 0xFF);
    };
    auto u24 = [&](unsigned v) {
        u8(v >> 16);
        u16(v & 0xFFFF);
    };
    u8(22);
    u16(0xFEFD);
    u16(0);
    for (int i = 0; i < 6; ++i)
        u8(0);
    u16(265);
    u8(1);
    u24(253);
    u16(0);
    // Fragment offset 0 and a fragment length equal to the body length mean the hello is
    // unfragmented.
    u24(0);
    u24(253);
    u16(0xFEFD);
    for (int i = 0; i < 32; ++i)
        u8(0x5A);
    u8(0);
    // An empty cookie, as in a first hello.
    u8(0);
    u16(4);
    u16(0xC030);
    u16(0x00FF);
    u8(1);
    u8(0);
    u16(207);
    u16(0x000B);
    u16(4);
    u8(3);
    u8(0);
    u8(1);
    u8(2);
    u16(0x000A);
    u16(52);
    u16(50);
    for (unsigned g :
         {14, 13, 25, 11, 12, 24, 9, 10, 22, 23, 8, 6, 7, 20, 21, 4, 5, 18, 19, 1, 2, 3, 15, 16, 17})
        u16(g);
    u16(0x0023);
    u16(0);
    u16(0x000D);
    u16(32);
    u16(30);
    // Five hashes times three signatures give 15 pairs, the 30 bytes announced above.
    for (unsigned h = 6; h >= 2; --h)
        for (unsigned s = 1; s <= 3; ++s) {
            u8(h);
            u8(s);
        }
    u16(0x000F);
    u16(1);
    u8(1);
    u16(0x0043);
    u16(94);
    d.insert(d.end(), spa.begin(), spa.end());
    return d;
}

namespace {

// Internet checksum, with sum as an optional seed. Over data that already contains its correct
// checksum the result is 0.
uint16_t checksum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    // One fold can carry again: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Adds both addresses, the upper-layer length and next header 58, unfolded, to seed checksum().
uint32_t v6_pseudo_sum(const uint8_t* p, size_t upper_len)
{
    uint32_t sum = 0;
    for (size_t i = 8; i < 40; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    return sum + static_cast<uint32_t>(upper_len) + 58;
}

} // namespace

bytes build_echo_request_v4(const char* src, const char* dst, uint16_t id, uint16_t seq, size_t payload)
{
    bytes p(28 + payload, 0);
    p[0] = 0x45;
    testgw::put_be16(&p[2], static_cast<uint16_t>(p.size()));
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 1;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    // Computed while the checksum field is still zero and after the other header fields are set.
    testgw::put_be16(&p[10], checksum(p.data(), 20));
    p[20] = 8;
    testgw::put_be16(&p[24], id);
    testgw::put_be16(&p[26], seq);
    for (size_t i = 0; i < payload; ++i)
        p[28 + i] = static_cast<uint8_t>(i);
    testgw::put_be16(&p[22], checksum(&p[20], p.size() - 20));
    return p;
}

bytes build_echo_request_v6(const char* src, const char* dst, uint16_t id, uint16_t seq, size_t payload)
{
    bytes p(48 + payload, 0);
    p[0] = 0x60;
    // The IPv6 length excludes the 40-byte header: a 13-byte payload gives 21.
    testgw::put_be16(&p[4], static_cast<uint16_t>(8 + payload));
    p[6] = 58;
    p[7] = 64;
    inet_pton(AF_INET6, src, &p[8]);
    inet_pton(AF_INET6, dst, &p[24]);
    p[40] = 128;
    testgw::put_be16(&p[44], id);
    testgw::put_be16(&p[46], seq);
    for (size_t i = 0; i < payload; ++i)
        p[48 + i] = static_cast<uint8_t>(i);
    testgw::put_be16(&p[42], checksum(&p[40], 8 + payload, v6_pseudo_sum(p.data(), 8 + payload)));
    return p;
}

// Assumes a 20-byte IPv4 header or an IPv6 header without extensions; shorter or other packets
// give false.
bool checksums_valid(const bytes& p)
{
    if (p.size() >= 28 && (p[0] >> 4) == 4)
        return checksum(p.data(), 20) == 0 && checksum(&p[20], p.size() - 20) == 0;
    if (p.size() >= 48 && (p[0] >> 4) == 6)
        return checksum(&p[40], p.size() - 40, v6_pseudo_sum(p.data(), p.size() - 40)) == 0;
    return false;
}

// True means the kernel took the whole datagram, not that anyone received it.
bool send_udp(uint16_t port, const bytes& datagram)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssize_t n =
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    close(fd);
    return n == static_cast<ssize_t>(datagram.size());
}
