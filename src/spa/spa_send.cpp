#include "spa/spa_send.h"

#include "common/ip_address.h"
#include "spa/spa.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr unsigned int SPA_EXT_TYPE = 67;
constexpr int SPA_SSL_SLOT = 1;
constexpr int HANDSHAKE_FAILURE = 40;
// A sender's log line may be the one that rotates and compresses the log file, which
// takes close to 64 KiB of stack by itself (more in sanitizer builds); the rest is the
// sender's own small need.
constexpr size_t SENDER_STACK_SIZE = 256 * 1024;
// The pause is cut into short steps so that a sender notices a stop request within about 10 ms
// instead of after the full interval, which keeps the join in spa_udp_stop short.
constexpr unsigned int PAUSE_STEP_MS = 10;
// Caps one pause at 100 steps of 10 ms, so 1000 ms. The doubling stops at 800 ms, so the cap
// matters only for a larger interval set through the testing function.
constexpr int PAUSE_MAX_STEPS = 100;
constexpr uint32_t FIRST_INTERVAL_MS = 100;
constexpr uint32_t MAX_INTERVAL_MS = 800;

// The sender thread builds its messages in slot 0 only: slot 1 belongs to the ClientHello
// extension, built on the loop thread while this thread may be sending.
constexpr int SENDER_SLOT = 0;

// Atomic because several sender threads read and double it at once. Starting from 100 it goes to
// 200, 400 and 800 and stays there.
std::atomic<uint32_t> spa_send_interval{FIRST_INTERVAL_MS};
std::atomic<uint16_t> dns_port{53};
std::atomic<uint16_t> dtls_port{443};

// For 10 ms the request is 0 s and 10,000,000 ns; the split keeps the nanosecond part below one
// second, as nanosleep requires.
void real_sleep(unsigned int ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time that is left back into ts, so a signal does not shorten the sleep
    // and the loop does not start it afresh.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::atomic<spa_sleep_fn> sleeper{real_sleep};

// Ends the process on a null context in every build, where a plain assert would vanish under
// NDEBUG.
void require_ctx(const spa_ctx* ctx, const char* function)
{
    if (!ctx) {
        std::fprintf(stderr, "%s: Assertion `spa_ctx' failed.\n", function);
        std::abort();
    }
}

// A DTLS 1.2 ClientHello as a common client sends it, up to the header of extension 67;
// the SPA message completes it. Gateways recognise the datagram by this exact layout.
// clang-format off
constexpr uint8_t DTLS_PREFIX[] = {
    22, 0xFE, 0xFD,                        // handshake record, DTLS 1.2
    0, 0, 0, 0, 0, 0, 0, 0,                // epoch, sequence number
    0x01, 0x09,                            // record length 265
    1, 0x00, 0x00, 0xFD,                   // ClientHello, length 253
    0x00, 0x00,                            // message sequence
    0x00, 0x00, 0x00,                      // fragment offset
    0x00, 0x00, 0xFD,                      // fragment length 253
    0xFE, 0xFD,                            // client version
    // Client random: fixed, as it carries nothing; the SPA message brings the freshness.
    0x5c, 0x3e, 0x91, 0x07, 0xa4, 0x6b, 0xd2, 0x18, 0xe9, 0x40, 0x7f, 0xb3, 0x26, 0xc8, 0x5d, 0x0a,
    0x93, 0x1f, 0x64, 0xeb, 0x38, 0xa7, 0x0c, 0xd5, 0x72, 0x4e, 0xb9, 0x11, 0xf6, 0x83, 0x2d, 0x6a,
    0,                                     // session id length
    0,                                     // cookie length
    0x00, 0x04, 0xC0, 0x30, 0x00, 0xFF,    // cipher suites
    1, 0,                                  // compression methods
    0x00, 0xCF,                            // extensions length 207
    0x00, 0x0B, 0x00, 0x04, 0x03, 0, 1, 2, // EC point formats
    0x00, 0x0A, 0x00, 0x34, 0x00, 0x32,    // supported groups
    0, 14, 0, 13, 0, 25, 0, 11, 0, 12, 0, 24, 0, 9, 0, 10, 0, 22, 0, 23, 0, 8, 0, 6, 0, 7,
    0, 20, 0, 21, 0, 4, 0, 5, 0, 18, 0, 19, 0, 1, 0, 2, 0, 3, 0, 15, 0, 16, 0, 17,
    0x00, 0x23, 0x00, 0x00,                // session ticket
    0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E,    // signature algorithms
    6, 1, 6, 2, 6, 3, 5, 1, 5, 2, 5, 3, 4, 1, 4, 2, 4, 3, 3, 1, 3, 2, 3, 3, 2, 1, 2, 2, 2, 3,
    0x00, 0x0F, 0x00, 0x01, 1,             // heartbeat
    0x00, 0x43, 0x00, 0x5E,                // extension 67, 94 bytes
};
// clang-format on
static_assert(sizeof DTLS_PREFIX + SPA_MESSAGE_SIZE == SPA_DTLS_HELLO_SIZE);

constexpr uint8_t DNS_HEADER[] = {0xFA, 0xFA, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

// Returns -1 so that a caller can close a descriptor and mark it closed, or report failure, in one
// statement. Negative values are skipped, which lets the unused DTLS slot pass through.
int close_socket(int fd)
{
    if (fd >= 0)
        close(fd);
    return -1;
}

// A null datagram stands for a message that could not be built: nothing is sent and the log shows
// -1. A failed send is logged and otherwise ignored, since the next round brings a new message.
void send_datagram(const spa_ctx* ctx, int fd, const uint8_t* datagram, size_t size)
{
    ssize_t sent = datagram ? send(fd, datagram, size, 0) : -1;
    spa_log(ctx, 3, "[%s] spa_udp_thread(): pipe_write() returned %d", ctx->name, static_cast<int>(sent));
}

// Body of the sender thread. It borrows the context, so the context must outlive it; spa_udp_stop
// guarantees that by joining. Leaving the loop early does not clear sender_running, so a later
// spa_udp_stop still joins the thread and closes the sockets.
void* spa_udp_thread(void* arg)
{
    auto* ctx = static_cast<spa_ctx*>(arg);
    const char* n = ctx->name;
    // The datagrams live on this thread's stack: no other thread reads or writes them.
    uint8_t query[SPA_DNS_QUERY_SIZE];
    uint8_t hello[SPA_DTLS_HELLO_SIZE];
    spa_log(ctx, 2, "[%s] Sending SPA-DNS/DTLS packets", n);
    // The acquire load pairs with the release stores in spa_udp_start and spa_udp_stop.
    while (ctx->sender_running.load(std::memory_order_acquire)) {
        const uint8_t* message = spa_psk_message(ctx, SENDER_SLOT);
        if (!message)
            break;
        // The query holds its own copy of the message in hex, so slot 0 may be overwritten for the
        // DTLS datagram below.
        spa_build_dns_query(message, query);
        spa_log(ctx, 3, "[%s] spa_udp_thread(): Sending SPA data encapsulated in a DNS query", n);
        send_datagram(ctx, ctx->sockets[0], query, sizeof query);

        // A negative descriptor means the connection itself runs over DTLS, and then the DNS query
        // is the whole round.
        if (ctx->sockets[1] >= 0) {
            // A second message is built so that the two datagrams of a round do not repeat the
            // same random bytes and IV.
            message = spa_psk_message(ctx, SENDER_SLOT);
            if (message)
                spa_build_dtls_hello(message, hello);
            spa_log(ctx, 3, "[%s] spa_udp_thread(): Sending SPA data encapsulated in a DTLS HELLO", n);
            // If the second message failed, hello may be unset or left from the last round, so
            // null is passed in its place. The thread goes on, and ends if the next round's first
            // message fails too.
            send_datagram(ctx, ctx->sockets[1], message ? hello : nullptr, sizeof hello);
        }
        spa_udp_pause(ctx);
    }
    spa_log(ctx, 2, "[%s] Stopped sending SPA-DNS/DTLS packets", n);
    return nullptr;
}

} // namespace

// Writes exactly SPA_DNS_QUERY_SIZE bytes. The 94 message bytes become 188 hex digits in four
// labels, which take 64 + 64 + 64 + 4 = 196 bytes with their length bytes and letters. With the
// 12-byte header, the root label and 4 bytes of type and class that makes 213.
void spa_build_dns_query(const uint8_t* message, uint8_t* query)
{
    static const char DIGITS[] = "0123456789abcdef";
    // Not a C string: there is no terminator, and the loop below works from the array size.
    char hex[2 * SPA_MESSAGE_SIZE];
    for (size_t i = 0; i < SPA_MESSAGE_SIZE; ++i) {
        // High half first, so the byte 0xA7 becomes "a7".
        hex[2 * i] = DIGITS[message[i] >> 4];
        hex[2 * i + 1] = DIGITS[message[i] & 0x0F];
    }
    uint8_t* p = query;
    std::memcpy(p, DNS_HEADER, sizeof DNS_HEADER);
    p += sizeof DNS_HEADER;
    // Labels of at most 63 bytes, each starting with a letter so that the name is a valid
    // host name: 62 + 62 + 62 + 2 digits.
    for (size_t offset = 0; offset < sizeof hex;) {
        // Offsets 0, 62 and 124 take 62 digits each and offset 186 takes the last 2. The length
        // byte also counts the leading letter, giving 63, 63, 63 and 3; 63 is the longest label
        // DNS allows.
        size_t digits = sizeof hex - offset < 62 ? sizeof hex - offset : 62;
        *p++ = static_cast<uint8_t>(digits + 1);
        *p++ = 'x';
        std::memcpy(p, hex + offset, digits);
        p += digits;
        offset += digits;
    }
    *p++ = 0;                                            // root label
    const uint8_t question[] = {0x00, 0x01, 0x00, 0x01}; // A, IN
    std::memcpy(p, question, sizeof question);
}

// The lengths inside the prefix already count the message: 13 bytes of record header plus the
// record length of 265 make the 278 bytes of the datagram. A change of message size must be
// carried into each nested length.
void spa_build_dtls_hello(const uint8_t* message, uint8_t* hello)
{
    std::memcpy(hello, DTLS_PREFIX, sizeof DTLS_PREFIX);
    std::memcpy(hello + sizeof DTLS_PREFIX, message, SPA_MESSAGE_SIZE);
}

int spa_fd(const spa_ctx* ctx, const sockaddr* destination, socklen_t length)
{
    const char* n = ctx->name;
    // Close-on-exec keeps the socket from leaking into programs the process starts.
    int fd = socket(destination->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        spa_log(ctx, 0, "[%s] spa_fd(): socket() failed for the SPA-UDP socket: %s", n, std::strerror(errno));
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        spa_log(ctx, 0, "[%s] set_socket_blocking(): Failed to get socket's flags", n);
        return close_socket(fd);
    }
    // A full send buffer must make send fail at once; a sender blocked there could not see the
    // stop flag, and spa_udp_stop would wait on it in the loop thread.
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        spa_log(ctx, 0, "[%s] set_socket_blocking(): Failed to set socket in blocking mode", n);
        return close_socket(fd);
    }
    // Connecting a datagram socket sends nothing. It fixes the destination, so the sender can use
    // plain send without an address.
    if (connect(fd, destination, length) != 0) {
        // The error text is taken before close_socket, whose close call could change errno.
        spa_log(ctx, 0, "[%s] spa_fd(): connect() failed for the SPA-UDP socket: %s", n,
                std::strerror(errno));
        return close_socket(fd);
    }
    return fd;
}

bool spa_udp_start(spa_ctx* ctx, const char* address, bool is_dtls)
{
    require_ctx(ctx, "spa_udp_start");
    const char* n = ctx->name;
    sockaddr_storage dns_dest;
    sockaddr_storage dtls_dest;
    socklen_t length = 0;
    if (!address || !sockaddr_from_text(address, dns_port.load(), dns_dest, &length) ||
        !sockaddr_from_text(address, dtls_port.load(), dtls_dest)) {
        spa_log(ctx, 0, "[%s] spa_start(): inet_pton() failed for IP: %s", n, address ? address : "(null)");
        return false;
    }

    int dns_fd = spa_fd(ctx, reinterpret_cast<const sockaddr*>(&dns_dest), length);
    if (dns_fd < 0)
        return false;
    int dtls_fd = -1;
    if (!is_dtls) {
        dtls_fd = spa_fd(ctx, reinterpret_cast<const sockaddr*>(&dtls_dest), length);
        if (dtls_fd < 0) {
            close_socket(dns_fd);
            return false;
        }
    }
    ctx->sockets[0] = dns_fd;
    ctx->sockets[1] = dtls_fd;
    ctx->sender_running.store(1, std::memory_order_release);

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, SENDER_STACK_SIZE);
        if (rc == 0)
            rc = pthread_create(&ctx->sender_thread, &attr, spa_udp_thread, ctx);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        spa_log(ctx, 0, "[%s] spa_start(): Failed to create the SPA-UDP thread: %s", n, std::strerror(rc));
        ctx->sockets[0] = close_socket(ctx->sockets[0]);
        ctx->sockets[1] = close_socket(ctx->sockets[1]);
        ctx->sender_running.store(0, std::memory_order_release);
        return false;
    }
    return true;
}

void spa_udp_stop(spa_ctx* ctx)
{
    require_ctx(ctx, "spa_udp_stop");
    if (!ctx->sender_running.load(std::memory_order_acquire))
        return;
    spa_log(ctx, 3, "[%s] spa_udp_stop()", ctx->name);
    ctx->sender_running.store(0, std::memory_order_release);
    // Join before closing. Otherwise the thread could send on a closed descriptor, or on one whose
    // number had been given to another file meanwhile.
    pthread_join(ctx->sender_thread, nullptr);
    ctx->sockets[0] = close_socket(ctx->sockets[0]);
    ctx->sockets[1] = close_socket(ctx->sockets[1]);
}

void spa_udp_pause(const spa_ctx* ctx)
{
    uint32_t interval = spa_send_interval.load(std::memory_order_relaxed);
    spa_sleep_fn sleep = sleeper.load(std::memory_order_relaxed);
    uint32_t slept = 0;
    // With an interval of 100 this makes ten steps. The time is counted in requested steps, not
    // measured, so the real pause can be a little longer.
    for (int step = 0;
         step < PAUSE_MAX_STEPS && slept < interval && ctx->sender_running.load(std::memory_order_acquire);
         ++step) {
        sleep(PAUSE_STEP_MS);
        slept += PAUSE_STEP_MS;
    }
    // Read again, because other senders may have raised the interval during the pause.
    uint32_t current = spa_send_interval.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        // Comparing with half the maximum avoids overflow and overshoot: 400 becomes 800, and 500
        // also becomes 800 rather than 1000. If another sender changed the value meanwhile, the
        // exchange fails, reloads current, and next is worked out again.
        next = current > MAX_INTERVAL_MS / 2 ? MAX_INTERVAL_MS : 2 * current;
    } while (!spa_send_interval.compare_exchange_weak(current, next, std::memory_order_relaxed));
}

uint32_t spa_send_interval_ms()
{
    return spa_send_interval.load(std::memory_order_relaxed);
}

// OpenSSL's contract for the result: 0 leaves the extension out, 1 adds it, and -1 aborts the
// handshake with the alert in al. A connection without a context therefore still connects, just
// without the extension.
int spa_ext_add_cb(SSL* ssl, unsigned int ext_type, const unsigned char** out, size_t* outlen, int* al, void*)
{
    auto* ctx = static_cast<spa_ctx*>(SSL_get_ex_data(ssl, SPA_SSL_SLOT));
    if (ext_type != SPA_EXT_TYPE || !ctx)
        return 0;
    spa_log(ctx, 3, "[%s] spa_ext_add_cb()", ctx->name);
    // Slot 1, as the sender thread may be filling slot 0 right now. The bytes stay in the context,
    // so there is nothing to free after the ClientHello is written.
    const uint8_t* message = spa_psk_message(ctx, 1);
    if (!message) {
        *al = HANDSHAKE_FAILURE;
        return -1;
    }
    *out = message;
    *outlen = SPA_MESSAGE_SIZE;
    return 1;
}

void spa_set_sleep_for_testing(spa_sleep_fn sleep)
{
    sleeper.store(sleep ? sleep : real_sleep);
}

void spa_set_ports_for_testing(uint16_t dns, uint16_t dtls)
{
    dns_port.store(dns);
    dtls_port.store(dtls);
}

void spa_set_send_interval_for_testing(uint32_t ms)
{
    spa_send_interval.store(ms);
}
