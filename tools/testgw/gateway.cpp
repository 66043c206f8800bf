/*
 * Runs the gateway end of TLS and DTLS tunnels on one event loop, for driving and measuring a
 * client. Received ciphertext goes into memory buffers, drive() handshakes and decrypts, and
 * on_plaintext splits the result into control messages and IP packets, which are recorded, echoed
 * or passed to a TUN device. Packets from the device return through reader threads and are routed
 * by destination address. The loop thread owns the connections: other threads send it work through
 * call() and read copies kept under `rec_mu`. A closed connection is freed at the end of the turn,
 * by reap().
 */
#include "icmp_trace.h"
#include "testgw.h"

#include "common/datagram_send.h"
#include "common/ip_address.h"
#include "common/ossl.h"
#include "tun/tun_offload.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <future>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace testgw {

namespace {

using steady = std::chrono::steady_clock;

// Epoll tags: fixed sockets below 16, connections above.
constexpr uint64_t TAG_WAKE = 1, TAG_TCP_LISTEN = 2, TAG_UDP = 3, TAG_SPA_DNS = 4, TAG_SPA_DTLS = 5,
                   TAG_TUN = 6;
// Added to a connection's id to form its epoll tag and taken off again in loop(): id 1 has tag 17.
constexpr uint64_t TAG_CONN_BASE = 16;

// Holds one SSL_read result. A TLS record carries at most 16384 bytes of plaintext, so a record
// fits whole.
constexpr size_t PLAIN_BUFFER = 65536 + 16;
constexpr size_t STAGE_BUFFER = 256 * 1024;
// Slots of one recvmmsg call. Each slot gets DATAGRAM_MAX bytes because a run joined by UDP_GRO
// may come near 64 KiB, which makes 32 * 65536 bytes, 2 MiB, of storage.
constexpr size_t DATAGRAM_BATCH = 32;
constexpr size_t DATAGRAM_MAX = 65536;
// One TLS record's worth of packets from the TUN device goes out as one write.
constexpr size_t COALESCE_LIMIT = 16384;
// Reading the TUN device pauses while a tunnel has this much ciphertext queued.
constexpr size_t BACKLOG_PAUSE = 4 * 1024 * 1024;
// A batch for a writer is handed over before it would pass this size or once it holds
// TUN_QUEUE_PACKETS, whichever comes first; the end of a loop turn hands over the rest.
constexpr size_t TUN_QUEUE_BYTES = 256 * 1024;
constexpr size_t TUN_QUEUE_PACKETS = 64;
// Batches handed to one queue's writer and not written yet: the loop waits beyond this.
constexpr size_t TUN_BATCHES_QUEUED = 8;
// Queues of the TUN device, each with a writer and a reader thread: the kernel forwards a
// packet written to the device inside the write and hands packets over one read at a
// time, so one thread per direction carries a few hundred thousand small packets a second.
// Eight, so that the bench's eight flows find a queue each (four left one writer
// with three or four of them).
constexpr size_t TUN_QUEUES = 8;
// Flows given a queue of their own choosing (see tun_queue_of); later ones go by hash.
constexpr size_t TUN_FLOWS_MAX = 4096;
// What the readers hand to the loop: batches of at most TUN_READ_PACKETS packets, and at
// most TUN_READ_BATCHES_QUEUED of them waiting; a reader with a full batch waits for room.
constexpr size_t TUN_READ_PACKETS = 256;
// A reader stops filling a batch when less than a header and TUN_PACKET_MAX are free, so a batch
// of large packets ends by its bytes, well before TUN_READ_PACKETS.
constexpr size_t TUN_READ_BATCH_BYTES = 512 * 1024;
constexpr size_t TUN_READ_BATCHES_QUEUED = 2 * TUN_QUEUES;
constexpr size_t TUN_PACKET_MAX = 65536 + 256;
// Far below BACKLOG_PAUSE, so that reading does not switch on and off around a single level.
constexpr size_t BACKLOG_RESUME = 512 * 1024;
// Held against the total that the first fragment announces, before anything is gathered.
constexpr size_t FRAGMENT_TOTAL_MAX = 64 * 1024 * 1024;
// Counted from the accept of a TLS connection, whatever arrives meanwhile; DTLS connections go by
// cfg.dtls_idle_timeout_s instead.
constexpr int HANDSHAKE_IDLE_S = 30;
constexpr int DTLS_MTU = 1400;

using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A sender's socket address as plain bytes, to find its DTLS session. Bytes beyond the copied
// length stay zero, so a shorter IPv4 address compares by its own bytes and equal padding.
struct peer_key {
    std::array<uint8_t, sizeof(sockaddr_in6)> raw{};
    bool operator==(const peer_key& o) const { return raw == o.raw; }
};

struct peer_key_hash {
    // Folds the bytes in one at a time by xor and multiplication, in the manner of FNV-1a. It
    // picks the bucket and no more; equality of the raw bytes decides.
    size_t operator()(const peer_key& k) const
    {
        size_t h = 1469598103934665603ull;
        for (uint8_t b : k.raw)
            h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

peer_key key_of(const sockaddr_storage& ss, socklen_t len)
{
    // Copies just the length the kernel reported: the address slots are reused between reads, and
    // an older sender's leftover bytes would give one peer two keys.
    peer_key k;
    std::memcpy(k.raw.data(), &ss, std::min<size_t>(len, k.raw.size()));
    return k;
}

// "host" of a "host:port" or "[host]:port" text.
std::string host_of(const std::string& peer)
{
    // The last colon is the one before the port, so "[::1]:443" gives "[::1]", brackets included.
    // Knocks and ClientHellos both pass through here, so their texts compare equal.
    return peer.substr(0, peer.rfind(':'));
}

// Empties this thread's OpenSSL error queue, oldest first. A second call straight after gives an
// empty text, so the result has to be kept by whoever asks first.
std::string ssl_errors()
{
    std::string text;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty())
            text += "; ";
        text += buf;
    }
    return text;
}

// The family byte keeps an IPv4 address, which fills 5 of the 17 bytes, apart from an IPv6 address
// that begins with the same bytes.
struct addr_key {
    std::array<uint8_t, 17> raw{}; // family byte, then the address
    bool operator==(const addr_key& o) const { return raw == o.raw; }
};

struct addr_key_hash {
    size_t operator()(const addr_key& k) const
    {
        size_t h = 1469598103934665603ull;
        for (uint8_t b : k.raw)
            h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

// Source (or destination) address of an IP packet, or nothing for anything else.
std::optional<addr_key> packet_address(const uint8_t* p, size_t n, bool source)
{
    // The offsets are those of the fixed IP headers: source and destination at 12 and 16 for IPv4,
    // at 8 and 24 for IPv6. The length tests keep the copies inside the packet.
    addr_key k;
    if (n >= 20 && (p[0] >> 4) == 4) {
        k.raw[0] = 4;
        std::memcpy(&k.raw[1], p + (source ? 12 : 16), 4);
        return k;
    }
    if (n >= 40 && (p[0] >> 4) == 6) {
        k.raw[0] = 6;
        std::memcpy(&k.raw[1], p + (source ? 8 : 24), 16);
        return k;
    }
    return std::nullopt;
}

// The slot in which new_conn stores the conn inside its SSL object, so that the static OpenSSL
// callbacks find their way back to it. Reserved once, at the first call.
int ex_index()
{
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// A bound socket and the port it got; -1 and an error text on failure.
int bind_socket(const std::string& address, uint16_t port, int type, uint16_t& bound, std::string& error)
{
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!sockaddr_from_text(address, port, ss, &len)) {
        error = "not an IP address: " + address;
        return -1;
    }
    int fd = socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1, zero = 0;
    // Lets a restarted gateway bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Turns "IPv6 only" off, so a socket bound to "::" takes IPv4 peers as well, which then appear
    // as mapped addresses. It has to be set before the bind.
    if (ss.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (type == SOCK_DGRAM) {
        // Beyond net.core.rmem_max / wmem_max where root may (their default of 208 KiB
        // drops a busy tunnel's bursts), else as far as they allow.
        int size = 4 * 1024 * 1024;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0)) {
        // Built before close(), which may change errno.
        error = "bind " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    // Asks the kernel which port it gave, because a requested port of 0 means any free one.
    sockaddr_storage got;
    socklen_t got_len = sizeof got;
    getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len);
    bound = ntohs(got.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
    return fd;
}

// Packets for the TUN device, in the order they came from the tunnels.
struct tun_batch {
    // Packets lie back to back and `lengths` alone tells where each ends, so the two vectors are
    // filled and cleared together.
    std::vector<uint8_t> bytes;
    std::vector<size_t> lengths;
};

// Packets read from one queue of the TUN device, each after its tun_packet_header, in
// the order they were read.
struct tun_read_batch {
    std::vector<uint8_t> bytes; // TUN_READ_BATCH_BYTES, `used` of them filled
    // Set back to 0 on reuse while `bytes` keeps its size, which spares filling the buffer with
    // zeros again. An empty `bytes` tells a reader that it holds no buffer.
    size_t used = 0;
    std::vector<size_t> lengths; // of each packet, without its header
};

// One queue of the TUN device: its descriptor, its writer's hand-over, its two threads.
struct tun_queue {
    int fd = -1;
    tun_batch pending; // loop thread only: packets for this queue's next hand-over
    // Guards `handed`, `spare` and `stopping`. The one condition variable serves both sides, the
    // writer waiting for work and the loop waiting for room.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<tun_batch> handed; // oldest first; at most TUN_BATCHES_QUEUED
    std::vector<tun_batch> spare; // written and emptied, for reuse
    bool stopping = false;
    std::thread writer;
    std::thread reader;
};

// The flow a packet for the device belongs to (addresses, protocol and, where the packet
// has them, ports), as a mixed 64-bit key: the packets of one flow go to one queue, so
// that they are written in order. A fragment has no ports, so a flow's fragments may take
// another queue than its whole packets, which IP allows. A few word loads and two
// multiplications: the loop pays this for every packet of a stream.
uint64_t tun_flow_key(const uint8_t* p, size_t n)
{
    auto load64 = [p](size_t at) {
        uint64_t v;
        std::memcpy(&v, p + at, sizeof v);
        return v;
    };
    uint64_t addresses = 0, rest = 0;
    size_t header = 0;
    uint8_t protocol = 0;
    bool whole = true;
    if (n >= 20 && (p[0] >> 4) == 4) {
        // These eight bytes are the source and the destination address together.
        addresses = load64(12);
        // The low half of the first byte counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
        header = size_t{p[0] & 0x0fu} * 4;
        protocol = p[9];
        whole = (((p[6] << 8) | p[7]) & 0x3fff) == 0; // no offset, no more fragments
    } else if (n >= 40 && (p[0] >> 4) == 6) {
        addresses = load64(8) ^ load64(16) ^ load64(24) ^ load64(32);
        header = 40;
        protocol = p[6]; // extension headers: the flow is its addresses and that header
    } else {
        // Whatever lacks a complete IP header shares the key 0 and with it one queue.
        return 0;
    }
    bool ports = protocol == IPPROTO_TCP || protocol == IPPROTO_UDP || protocol == IPPROTO_SCTP;
    // TCP, UDP and SCTP all begin with the two ports, so one 4-byte load takes both. The test on
    // `header` rejects an IPv4 length field below the 20 bytes the header must have.
    if (whole && ports && header >= 20 && n >= header + 4) {
        uint32_t both;
        std::memcpy(&both, p + header, sizeof both);
        rest = both;
    }
    // Mixed so that flows a port apart spread (the finaliser of MurmurHash3).
    uint64_t h = addresses ^ (addresses >> 32) ^ (rest << 8 | protocol);
    h = (h ^ (h >> 33)) * 0xff51afd7ed558ccdull;
    h = (h ^ (h >> 33)) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
}

// Writes a batch to the device, each run of segments of one TCP stream joined into one
// write. The trace (a FILE, locked per line) is noted from the writer's thread.
void write_tun_batch(int fd, tun_batch& batch, const icmp_trace& trace)
{
    // These point into `batch.bytes`, which therefore must not change until the trace below is
    // done.
    std::vector<tun_segment> segments;
    size_t offset = 0;
    for (size_t len : batch.lengths) {
        segments.push_back({batch.bytes.data() + offset, len});
        offset += len;
    }
    std::vector<iovec> parts;
    for (size_t done = 0; done < segments.size();) {
        tun_run run = tun_coalesce(segments.data() + done, segments.size() - done);
        // The first segment goes in whole, behind the device's packet header; the others add their
        // payload alone, since the run shares one set of TCP/IP headers.
        parts.assign({{&run.header, sizeof run.header}, {segments[done].data, segments[done].length}});
        for (size_t k = 1; k < run.count; k++)
            parts.push_back({segments[done + k].data + run.payload_offset,
                             segments[done + k].length - run.payload_offset});
        // One writev is one packet to the device. The result is not used: a packet the device
        // refuses is lost, as on a network, and the writer goes on with the next run.
        [[maybe_unused]] ssize_t w = writev(fd, parts.data(), static_cast<int>(parts.size()));
        done += run.count;
    }
    if (trace.on())
        for (const tun_segment& seg : segments)
            icmp_trace_note(trace, "tun-write", seg.data, seg.length);
}

} // namespace

// One client connection over either transport, used by the loop thread alone. OpenSSL has no
// socket here: received ciphertext is written to `rbio`, and what it wants to send collects in
// `wbio` until flush_out takes it.
struct conn {
    uint64_t id = 0;
    transport kind = transport::tls;
    int fd = -1; // TLS only
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    peer_key key;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr; // owned by ssl
    BIO* wbio = nullptr; // owned by ssl
    bool established = false;
    // Set once, by close_conn. The object lives on until reap(), so code further up the call chain
    // still holds a valid pointer but must test this flag before it goes on.
    bool closing = false;
    // While true, pings get no pong; other traffic is handled as usual.
    bool silent = false;
    bool reading = true; // false: the socket is not read, so only ACKs reach the client
    // Whether the socket is watched for output, so that flush_out calls epoll_ctl on a change and
    // not for each record.
    bool want_out = false;
    steady::time_point created = steady::now();
    steady::time_point last_rx = steady::now();
    bytes out; // ciphertext the socket did not take yet
    // How much of `out` is already sent. Moving this offset spares shifting the buffer after a
    // partial send; both are reset once the rest has gone.
    size_t out_off = 0;
    bytes ctl; // a control message that spans records
    // Bytes still missing from `ctl`. While this is not 0, the next plaintext continues that
    // message instead of starting a new one.
    size_t ctl_need = 0;
    bool frag_active = false;
    uint8_t frag_subtype = 0, frag_compression = 0;
    size_t frag_total = 0;
    // The message being rebuilt: a 5-byte head and then the pieces so far, so the payload gathered
    // is frag.size() - 5.
    bytes frag;
    // Packets from the TUN device waiting for one write, COALESCE_LIMIT bytes at most.
    std::unique_ptr<uint8_t[]> coalesce = std::make_unique_for_overwrite<uint8_t[]>(COALESCE_LIMIT);
    size_t coalesced = 0;
    // The loop's own copy. Other threads see a change after publish() has put it into `infos`.
    connection_info info;

    // SSL_free releases both buffers too. `fd` is -1 once close_conn has closed the socket, which
    // keeps it from being closed twice, by when the number may belong to another file.
    ~conn()
    {
        if (ssl)
            SSL_free(ssl);
        if (fd >= 0)
            close(fd);
    }
};

// The whole state behind the public class. `cmd_mu`, `tun_read_mu`, `rec_mu` and the mutex of each
// queue guard separate data, and no method here takes one while it holds another; keep it so, and
// lock order is no concern.
struct gateway::impl {
    config cfg;
    int ep = -1, wake_fd = -1, tcp_fd = -1, udp_fd = -1, dns_fd = -1, spa_dtls_fd = -1;
    uint16_t tcp_port = 0, udp_port = 0, dns_port = 0, spa_dtls_port_value = 0;
    ssl_ctx_ptr tls_ctx{nullptr, SSL_CTX_free};
    ssl_ctx_ptr dtls_ctx{nullptr, SSL_CTX_free};

    // Set by stop() from whichever thread calls it and read by the loop at the start of each turn.
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    std::thread thread;
    std::thread::id loop_thread;

    // Loop thread only.
    std::map<uint64_t, std::unique_ptr<conn>> conns;
    // Points into `conns`. close_conn takes the entry out before reap() frees the connection, so
    // no pointer here outlives its object.
    std::unordered_map<peer_key, conn*, peer_key_hash> udp_peers;
    std::unordered_set<std::string> knocked_hosts; // hosts with a valid SPA datagram
    // Maps an inner address to a connection id and not to a pointer: a route left over from a
    // closed connection then resolves to nothing.
    std::unordered_map<addr_key, uint64_t, addr_key_hash> tun_routes;
    std::vector<uint64_t> graveyard;
    // Connections with output that still has to be flushed. One may be listed several times, which
    // costs little, as the later flushes find nothing to send.
    std::vector<conn*> touched;
    // Starts at 1 because resolve() takes 0 to mean the newest established connection. Ids are not
    // reused.
    uint64_t next_id = 1;
    bool tun_paused = false;
    // Work buffers of the loop: decrypted data, raw bytes of sockets and BIOs, and one cut TCP
    // segment. flush_out overwrites `stage`, so its contents do not survive a call to drive().
    std::vector<uint8_t> plain, stage, segment;
    icmp_trace trace;                         // cfg.trace_icmp
    std::vector<std::vector<uint8_t>> traced; // ICMP packets read in this read turn
    int64_t arrived_us = 0;                   // when the datagram in hand reached the socket
    std::vector<uint8_t> dgram_storage;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iovs;
    std::vector<sockaddr_storage> addrs;
    // Control messages per datagram: the segment size of a run received whole (UDP_GRO)
    // and, with the ICMP trace on, when the datagram reached the socket.
    std::vector<std::array<uint8_t, CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))>> controls;
    void take_datagram(const uint8_t* d, size_t len, const sockaddr_storage& from, socklen_t alen);
    udp_segmentation udp_sends; // what the DTLS socket said to segmentation sends

    std::mutex cmd_mu;
    std::deque<std::function<void()>> cmds;

    // The TUN device is written and read from threads of their own, one writer and one
    // reader per queue: the kernel forwards a written packet and, on the test bed's veth
    // links, delivers it to the LAN host inside the same write, and it hands packets over
    // one read at a time; the loop's core is for the tunnels' ciphers. The packets for the
    // device are handed to their queues' writers once per loop turn.
    std::array<tun_queue, TUN_QUEUES> tun_queues;
    // Each new flow takes the next queue in turn, so that a few flows never share a writer
    // (a hash put two of eight on one queue most of the time, and over TLS the whole stream
    // then waits for that writer). Once the table is full, further flows go by their key
    // alone; a flow never changes its queue.
    std::unordered_map<uint64_t, uint8_t> tun_flow_queues; // at most TUN_FLOWS_MAX
    size_t tun_next_queue = 0;
    size_t tun_queue_of(const uint8_t* pkt, size_t len);
    void write_tun_loop(tun_queue& q);
    void hand_to_writer(tun_queue& q);
    // Batches read by the readers, for the loop (TAG_TUN: `tun_ready_fd`, written when the
    // first batch is handed or the loop leaves some for later).
    int tun_ready_fd = -1, tun_stop_fd = -1; // eventfds; the second ends the readers' polls
    std::mutex tun_read_mu;
    std::condition_variable tun_read_cv;
    std::deque<tun_read_batch> tun_read_handed; // oldest first; at most TUN_READ_BATCHES_QUEUED
    std::vector<tun_read_batch> tun_read_spare; // at most TUN_READ_BATCHES_QUEUED
    bool tun_readers_stopping = false;
    void read_tun_loop(tun_queue& q);
    bool hand_to_loop(tun_read_batch& batch);
    void route_tun_batch(tun_read_batch& batch);
    void stop_tun_threads();

    mutable std::mutex rec_mu;
    mutable std::condition_variable rec_cv;
    std::vector<event> events;
    std::vector<spa_event> spas;
    std::map<uint64_t, connection_info> infos;
    size_t packets_recorded = 0;
    uint64_t packets_checked = 0, packets_bad = 0;
    void check_packet(const uint8_t* pkt, size_t len);

    // Overwrites this copy of the keys, then joins the threads before it closes the descriptors
    // they poll and write. It also runs after a setup() that failed halfway, hence the tests for
    // descriptors that were not opened.
    ~impl()
    {
        if (cfg.spa_key_value)
            OPENSSL_cleanse(cfg.spa_key_value->data(), cfg.spa_key_value->size());
        OPENSSL_cleanse(cfg.key_pem.data(), cfg.key_pem.size());
        conns.clear();
        stop_tun_threads();
        for (int fd : {ep, wake_fd, tcp_fd, udp_fd, dns_fd, spa_dtls_fd, tun_ready_fd, tun_stop_fd})
            if (fd >= 0)
                close(fd);
        for (tun_queue& q : tun_queues)
            if (q.fd >= 0)
                close(q.fd);
    }

    bool setup(std::string& error);
    ssl_ctx_ptr make_ctx(bool dtls, std::string& error);
    bool open_tun(std::string& error);
    // What a TLS connection's socket is watched for: input unless reading is off, output
    // while ciphertext waits for the socket.
    void watch_conn(conn* c)
    {
        // EPOLL_CTL_MOD replaces the whole mask, so both wishes are worked out together. With
        // neither set, epoll still reports hang-ups and errors.
        uint32_t mask = (c->reading ? static_cast<uint32_t>(EPOLLIN) : 0u) | (c->want_out ? EPOLLOUT : 0u);
        watch(c->fd, TAG_CONN_BASE + c->id, mask, EPOLL_CTL_MOD);
    }
    void watch(int fd, uint64_t tag, uint32_t events_mask, int op = EPOLL_CTL_ADD)
    {
        epoll_event ev{};
        ev.events = events_mask;
        ev.data.u64 = tag;
        epoll_ctl(ep, op, fd, &ev);
    }

    void loop();
    // An eventfd adds its writes up, so several wakes before the loop gets there make one event;
    // run_commands then takes everything that is queued.
    void wake()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = write(wake_fd, &one, sizeof one);
    }
    void run_commands();
    template <typename F> bool call(F fn);

    void log(const std::string& line)
    {
        if (cfg.log)
            fprintf(stderr, "testgw: %s\n", line.c_str());
    }
    void record(event e)
    {
        std::lock_guard<std::mutex> lock(rec_mu);
        events.push_back(std::move(e));
        rec_cv.notify_all();
    }
    // Has to follow a change to `c->info` that waiting threads should see, since they test the
    // copy. That copy stays after the connection itself is freed.
    void publish(conn* c)
    {
        std::lock_guard<std::mutex> lock(rec_mu);
        infos[c->id] = c->info;
        rec_cv.notify_all();
    }
    void record_spa(spa_event e)
    {
        const char* kind = e.source == spa_source::dns_query    ? "dns"
                           : e.source == spa_source::dtls_hello ? "dtls-hello"
                                                                : "tls-extension";
        log("SPA " + std::string(e.valid ? "valid " : "invalid ") + kind + " from " + e.peer);
        // The extension is no knock, as it comes inside a ClientHello and is judged there. Hosts
        // are kept without their port, because the tunnel may come from another source port than
        // the knock. The set belongs to the loop thread, so this stands outside the lock.
        if (e.valid && e.source != spa_source::tls_extension)
            knocked_hosts.insert(host_of(e.peer));
        std::lock_guard<std::mutex> lock(rec_mu);
        spas.push_back(std::move(e));
        rec_cv.notify_all();
    }
    // Without a configured key every message is reported as invalid; `contents` is filled just
    // when spa_open accepts the message.
    spa_event check_spa(spa_source source, const uint8_t* msg, size_t len, const std::string& peer)
    {
        spa_event e;
        e.source = source;
        e.peer = peer;
        if (cfg.spa_key_value) {
            if (auto c = spa_open(msg, len, *cfg.spa_key_value)) {
                e.valid = true;
                e.contents = *c;
            }
        }
        return e;
    }

    conn* new_conn(transport kind);
    conn* resolve(uint64_t id);
    void accept_tcp();
    void read_tcp(conn* c);
    void read_udp();
    void read_spa(int fd, spa_source source);
    void read_tun();
    // One packet from the TUN device to the tunnel its destination belongs to.
    void route_from_tun(const uint8_t* pkt, size_t len);
    conn* tunnel_for(const uint8_t* pkt, size_t len);
    // Room for `len` bytes at the end of the connection's next record.
    uint8_t* coalesce_space(conn* c, size_t len);
    void queue_for_tun(const uint8_t* pkt, size_t len);
    void flush_tun();
    void drive(conn* c);
    void on_established(conn* c);
    void on_plaintext(conn* c, uint8_t* data, size_t n);
    void on_control(conn* c, const uint8_t* msg, size_t len);
    void on_packet(conn* c, uint8_t* pkt, size_t len);
    bool write_record(conn* c, const uint8_t* data, size_t len);
    void flush_coalesced(conn* c);
    void flush_out(conn* c);
    // Unsent ciphertext waits in two places. With 100 bytes in `out`, 40 of them sent, and 10 in
    // `wbio`, the backlog is 70.
    size_t backlog(conn* c) const { return c->out.size() - c->out_off + BIO_ctrl_pending(c->wbio); }
    void close_conn(conn* c, const std::string& reason, bool graceful);
    void housekeeping();
    void reap();
    void pause_tun(bool pause);

    static int client_hello_cb(SSL* ssl, int* alert, void* arg);
    static int version_add(SSL*, unsigned, const unsigned char** out, size_t* outlen, int*, void* arg);
    static int version_parse(SSL* ssl, unsigned, const unsigned char* in, size_t inlen, int*, void*);
};

// Builds the server context of one transport, or gives null with `error` set. The callbacks
// receive `this`, so the context must not be used after the impl is gone.
ssl_ctx_ptr gateway::impl::make_ctx(bool dtls, std::string& error)
{
    ssl_ctx_ptr ctx(SSL_CTX_new(dtls ? DTLS_server_method() : TLS_server_method()), SSL_CTX_free);
    if (!ctx) {
        error = "SSL_CTX_new failed";
        return ctx;
    }
    // The same version as minimum and maximum pins the handshake to exactly TLS 1.2 or DTLS 1.2.
    int version = dtls ? DTLS1_2_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    // The one suite the client offers; anything else must fail the handshake.
    if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-RSA-AES256-GCM-SHA384") != 1) {
        error = "cipher list refused";
        return ssl_ctx_ptr(nullptr, SSL_CTX_free);
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // OpenSSL refuses to resume a session on a server that verifies client certificates unless
    // such a context is set. The length leaves out the ending zero byte.
    static const unsigned char sid[] = "testgw";
    SSL_CTX_set_session_id_context(ctx.get(), sid, sizeof sid - 1);

    {
        std::unique_ptr<BIO, decltype(&BIO_free)> b(
            BIO_new_mem_buf(cfg.cert_pem.data(), static_cast<int>(cfg.cert_pem.size())), BIO_free);
        // The first certificate in the text is the gateway's own; those after it are sent along as
        // its chain.
        X509* leaf = b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr;
        if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf) != 1) {
            X509_free(leaf);
            error = "gateway certificate not usable: " + ssl_errors();
            return ssl_ctx_ptr(nullptr, SSL_CTX_free);
        }
        // The context took a reference of its own, so this one is given back. The chain call below
        // takes over the certificate it gets, which is why `extra` is not freed.
        X509_free(leaf);
        while (X509* extra = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr))
            SSL_CTX_add0_chain_cert(ctx.get(), extra);
        // The loop above ends with a read that fails at the end of the text and leaves an error
        // queued; a later ssl_errors() would report it as the cause of something else.
        ossl_clear_errors();
    }
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> b(
            BIO_new_mem_buf(cfg.key_pem.data(), static_cast<int>(cfg.key_pem.size())), BIO_free);
        EVP_PKEY* key = b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr;
        // The last check compares the key with the certificate, so the certificate has to be
        // loaded first.
        bool ok =
            key && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
        EVP_PKEY_free(key);
        if (!ok) {
            error = "gateway key not usable: " + ssl_errors();
            return ssl_ctx_ptr(nullptr, SSL_CTX_free);
        }
    }
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> b(
            BIO_new_mem_buf(cfg.ca_pem.data(), static_cast<int>(cfg.ca_pem.size())), BIO_free);
        X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
        int count = 0;
        // The store is what client certificates are verified against; the second list holds the
        // names sent to the client in the certificate request. Neither call takes over `ca`, so it
        // is freed in each round.
        while (X509* ca = b ? PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr) : nullptr) {
            X509_STORE_add_cert(store, ca);
            SSL_CTX_add_client_CA(ctx.get(), ca);
            X509_free(ca);
            ++count;
        }
        ossl_clear_errors();
        if (count == 0) {
            error = "no CA certificate for clients";
            return ssl_ctx_ptr(nullptr, SSL_CTX_free);
        }
    }
    // Only clients with a certificate from the configured CA get in.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(ctx.get(), 4);
    SSL_CTX_set_client_hello_cb(ctx.get(), client_hello_cb, this);
    if (SSL_CTX_add_server_custom_ext(ctx.get(), 66, version_add, nullptr, this, version_parse, this) != 1) {
        error = "extension 66 not registered";
        return ssl_ctx_ptr(nullptr, SSL_CTX_free);
    }
    // Extension 67 is judged in the ClientHello callback; registering it is what makes the
    // engine keep it for that callback. It is never echoed.
    auto no_answer = [](SSL*, unsigned, const unsigned char**, size_t*, int*, void*) { return 0; };
    auto accept = [](SSL*, unsigned, const unsigned char*, size_t, int*, void*) { return 1; };
    if (SSL_CTX_add_server_custom_ext(ctx.get(), 67, no_answer, nullptr, nullptr, accept, nullptr) != 1) {
        error = "extension 67 not registered";
        return ssl_ctx_ptr(nullptr, SSL_CTX_free);
    }
    return ctx;
}

// Runs inside SSL_do_handshake, before the ServerHello is made. A configured alert comes first and
// ends the handshake without looking further; then extension 67 is checked and recorded, whether
// or not it is required.
int gateway::impl::client_hello_cb(SSL* ssl, int* alert, void* arg)
{
    auto* self = static_cast<impl*>(arg);
    auto* c = static_cast<conn*>(SSL_get_ex_data(ssl, ex_index()));
    if (self->cfg.handshake_alert) {
        *alert = self->cfg.handshake_alert;
        return SSL_CLIENT_HELLO_ERROR;
    }
    const unsigned char* ext = nullptr;
    size_t len = 0;
    bool valid = false;
    if (SSL_client_hello_get0_ext(ssl, 67, &ext, &len) == 1 && c) {
        spa_event e = self->check_spa(spa_source::tls_extension, ext, len, c->info.peer);
        valid = e.valid;
        // Published and recorded before the verdict, so that a client refused below can be seen as
        // well.
        c->info.spa = e;
        self->publish(c);
        self->record_spa(e);
    }
    if (self->cfg.spa_required && !valid) {
        *alert = SSL_AD_HANDSHAKE_FAILURE;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Called when the ServerHello is written and the client had sent extension 66. It points at the
// bytes in `cfg` without copying them, so they must stay unchanged while handshakes run.
int gateway::impl::version_add(SSL*, unsigned, const unsigned char** out, size_t* outlen, int*, void* arg)
{
    auto* self = static_cast<impl*>(arg);
    if (!self->cfg.version_block)
        return 0; // leave the extension out of the ServerHello
    *out = self->cfg.version_block->data();
    *outlen = self->cfg.version_block->size();
    return 1;
}

// Keeps the client's bytes as they came and accepts whatever they are. Other threads see them with
// the connection's next publish().
int gateway::impl::version_parse(SSL* ssl, unsigned, const unsigned char* in, size_t inlen, int*, void*)
{
    if (auto* c = static_cast<conn*>(SSL_get_ex_data(ssl, ex_index())))
        c->info.client_version = bytes(in, in + inlen);
    return 1;
}

bool gateway::impl::open_tun(std::string& error)
{
    ifreq ifr{};
    // Packet headers and offloads, as the service uses them: the kernel hands over whole
    // TCP packets and takes joined segments, so that the gateway does not cost more per
    // packet than the client it is measured against. The first queue creates the device,
    // the others attach to it by the name it got.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
    // At most IFNAMSIZ - 1 bytes are copied into a zeroed struct, so the name keeps its ending
    // zero byte and a longer one is cut.
    std::memcpy(ifr.ifr_name, cfg.tun_name.c_str(), std::min<size_t>(cfg.tun_name.size(), IFNAMSIZ - 1));
    for (tun_queue& q : tun_queues) {
        q.fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (q.fd < 0) {
            error = std::string("/dev/net/tun: ") + strerror(errno);
            return false;
        }
        // For a pattern such as "tun%d" the kernel writes the chosen name back into `ifr`. The
        // later rounds rely on that: filling the name in anew each time would create a device per
        // queue.
        if (ioctl(q.fd, TUNSETIFF, &ifr) != 0) {
            error = std::string("TUNSETIFF ") + cfg.tun_name + ": " + strerror(errno) +
                    (errno == EPERM ? " (the TUN mode must run as root)" : "");
            return false;
        }
    }
    // Offloads are a setting of the device and not of the queue, so one call covers all of them.
    if (ioctl(tun_queues[0].fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
        error = std::string("TUNSETOFFLOAD ") + cfg.tun_name + ": " + strerror(errno);
        return false;
    }
    // Bring the link up here; its addresses and routes are the caller's business.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq up{};
    std::memcpy(up.ifr_name, ifr.ifr_name, IFNAMSIZ);
    // Reads the flags first and adds IFF_UP to them, because the second call replaces the whole
    // set.
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &up) == 0;
    up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &up) == 0;
    if (s >= 0)
        close(s);
    if (!ok) {
        error = std::string("cannot bring ") + cfg.tun_name + " up: " + strerror(errno);
        return false;
    }
    return true;
}

// Opens what the configuration asks for; on failure the descriptors already open stay in their
// fields for the destructor. Sockets are bound here, so the ports are known, and clients can
// already knock, before the loop runs.
bool gateway::impl::setup(std::string& error)
{
    plain.resize(PLAIN_BUFFER);
    stage.resize(STAGE_BUFFER);
    segment.resize(65536);
    dgram_storage.resize(DATAGRAM_BATCH * DATAGRAM_MAX);
    msgs.resize(DATAGRAM_BATCH);
    iovs.resize(DATAGRAM_BATCH);
    addrs.resize(DATAGRAM_BATCH);
    controls.resize(DATAGRAM_BATCH);
    touched.reserve(64);

    ep = epoll_create1(EPOLL_CLOEXEC);
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep < 0 || wake_fd < 0) {
        error = std::string("epoll: ") + strerror(errno);
        return false;
    }
    watch(wake_fd, TAG_WAKE, EPOLLIN);
    if (cfg.tls) {
        if (!(tls_ctx = make_ctx(false, error)))
            return false;
        if ((tcp_fd = bind_socket(cfg.listen_address, cfg.tls_port, SOCK_STREAM, tcp_port, error)) < 0)
            return false;
        watch(tcp_fd, TAG_TCP_LISTEN, EPOLLIN);
    }
    if (cfg.dtls) {
        if (!(dtls_ctx = make_ctx(true, error)))
            return false;
        if ((udp_fd = bind_socket(cfg.listen_address, cfg.dtls_port, SOCK_DGRAM, udp_port, error)) >= 0) {
            // A client's segmentation send arrives as one run instead of being cut at the socket.
            int one = 1;
            setsockopt(udp_fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
        }
        if (udp_fd < 0)
            return false;
        watch(udp_fd, TAG_UDP, EPOLLIN);
    }
    if (cfg.spa_dns) {
        if ((dns_fd = bind_socket(cfg.listen_address, cfg.spa_dns_port, SOCK_DGRAM, dns_port, error)) < 0)
            return false;
        watch(dns_fd, TAG_SPA_DNS, EPOLLIN);
    }
    if (cfg.spa_dtls) {
        if ((spa_dtls_fd = bind_socket(cfg.listen_address, cfg.spa_dtls_port, SOCK_DGRAM, spa_dtls_port_value,
                                       error)) < 0)
            return false;
        watch(spa_dtls_fd, TAG_SPA_DTLS, EPOLLIN);
    }
    if (cfg.mode == data_mode::tun) {
        if (cfg.tun_name.empty()) {
            error = "the TUN mode needs a device name";
            return false;
        }
        if (!open_tun(error))
            return false;
        tun_ready_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        tun_stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (tun_ready_fd < 0 || tun_stop_fd < 0) {
            error = std::string("eventfd: ") + strerror(errno);
            return false;
        }
        watch(tun_ready_fd, TAG_TUN, EPOLLIN);
        if (!cfg.trace_icmp.empty() && !icmp_trace_open(trace, cfg.trace_icmp)) {
            error = cfg.trace_icmp + ": " + strerror(errno);
            return false;
        }
        int one = 1;
        if (trace.on() && udp_fd >= 0)
            setsockopt(udp_fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        // Comes last because the threads use the descriptors and the trace without a lock, so
        // those have to be in place. What the readers collect before the loop starts waits in
        // `tun_read_handed`.
        for (tun_queue& q : tun_queues) {
            q.writer = std::thread([this, &q] { write_tun_loop(q); });
            q.reader = std::thread([this, &q] { read_tun_loop(q); });
        }
    }
    return true;
}

// Creates a server-side TLS object over two memory buffers and files it under a new id. `conns`
// owns the result, which stays valid until reap(); null means that OpenSSL could not allocate.
conn* gateway::impl::new_conn(transport kind)
{
    auto c = std::make_unique<conn>();
    c->id = next_id++;
    c->kind = kind;
    c->ssl = SSL_new(kind == transport::tls ? tls_ctx.get() : dtls_ctx.get());
    c->rbio = BIO_new(BIO_s_mem());
    c->wbio = BIO_new(BIO_s_mem());
    if (!c->ssl || !c->rbio || !c->wbio) {
        // The SSL object does not own the buffers yet, so they are freed by hand; BIO_free accepts
        // null. The destructor of `c` sees to the SSL object.
        BIO_free(c->rbio);
        BIO_free(c->wbio);
        return nullptr;
    }
    // An empty input buffer means "wait for more", never end of stream.
    BIO_set_mem_eof_return(c->rbio, -1);
    BIO_set_mem_eof_return(c->wbio, -1);
    SSL_set_bio(c->ssl, c->rbio, c->wbio); // the TLS object owns both buffers from here on
    SSL_set_ex_data(c->ssl, ex_index(), c.get());
    if (kind == transport::dtls) {
        // OpenSSL has no socket to ask for the path's MTU, so the size is fixed and handshake
        // messages are split to fit it.
        SSL_set_options(c->ssl, SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(c->ssl, DTLS_MTU);
    }
    SSL_set_accept_state(c->ssl);
    c->info.id = c->id;
    c->info.kind = kind;
    conn* raw = c.get();
    conns.emplace(c->id, std::move(c));
    return raw;
}

// Id 0 asks for the newest established connection: ids grow and the map is sorted, so the walk
// from the end meets it first. An explicit id is found even during its handshake. Closing
// connections count as gone in both cases.
conn* gateway::impl::resolve(uint64_t id)
{
    if (id == 0) {
        for (auto it = conns.rbegin(); it != conns.rend(); ++it)
            if (it->second->established && !it->second->closing)
                return it->second.get();
        return nullptr;
    }
    auto it = conns.find(id);
    return it != conns.end() && !it->second->closing ? it->second.get() : nullptr;
}

void gateway::impl::accept_tcp()
{
    // Takes at most 64 per call so that other sockets get their turn. The epoll watch is
    // level-triggered, so clients still waiting bring the loop back here.
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        int fd = accept4(tcp_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        int one = 1;
        // Without this, small records such as a pong could wait for the acknowledgement of earlier
        // data.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conn* c = new_conn(transport::tls);
        if (!c) {
            close(fd);
            continue;
        }
        c->fd = fd;
        c->peer = ss;
        c->peer_len = len;
        c->info.peer = sockaddr_endpoint_text(ss);
        publish(c);
        log("connection " + std::to_string(c->id) + " from " + c->info.peer + " (TLS)");
        watch(fd, TAG_CONN_BASE + c->id, EPOLLIN);
    }
}

void gateway::impl::read_tcp(conn* c)
{
    // At most 16 reads of 256 KiB, 4 MiB in all, before the other sockets get a turn.
    for (int i = 0; i < 16 && !c->closing; ++i) {
        ssize_t r = read(c->fd, stage.data(), stage.size());
        if (r > 0) {
            c->last_rx = steady::now();
            BIO_write(c->rbio, stage.data(), static_cast<int>(r));
            drive(c);
            // A short read means the socket was empty at that moment, which saves a read that
            // would just report EAGAIN. Only the count is used here, as drive() may have
            // overwritten `stage`.
            if (static_cast<size_t>(r) < stage.size())
                return;
            continue;
        }
        if (r == 0) {
            close_conn(c, "the client closed the TCP connection", false);
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            close_conn(c, std::string("read: ") + strerror(errno), false);
        return;
    }
}

// Takes one datagram of the tunnel port, already cut out of its run. A known sender's goes to its
// session. An unknown sender's has to pass the SPA, ClientHello and knock tests, in that order,
// before a TLS object is allocated for it.
void gateway::impl::take_datagram(const uint8_t* d, size_t len, const sockaddr_storage& from, socklen_t alen)
{
    peer_key key = key_of(from, alen);
    auto it = udp_peers.find(key);
    conn* c = it != udp_peers.end() ? it->second : nullptr;
    if (!c) {
        // An SPA datagram may reach the tunnel port too; it never starts a session.
        if (auto spa = spa_from_dtls_hello(d, len)) {
            record_spa(
                check_spa(spa_source::dtls_hello, spa->data(), spa->size(), sockaddr_endpoint_text(from)));
            return;
        }
        // Byte 0 is the record type, 22 for handshake. Byte 13, the first behind the 13-byte DTLS
        // record header, is the handshake type, 1 for ClientHello.
        if (len < 14 || d[0] != 22 || d[13] != 1)
            return; // only a ClientHello opens a session
        // Drops the datagram without an answer. A DTLS client repeats its ClientHello, so one that
        // overtook its knock gets another chance.
        if (cfg.spa_knock_required && !knocked_hosts.count(host_of(sockaddr_endpoint_text(from))))
            return;
        c = new_conn(transport::dtls);
        if (!c)
            return;
        c->peer = from;
        c->peer_len = alen;
        c->key = key;
        c->info.peer = sockaddr_endpoint_text(from);
        udp_peers.emplace(key, c);
        publish(c);
        log("connection " + std::to_string(c->id) + " from " + c->info.peer + " (DTLS)");
    }
    c->last_rx = steady::now();
    // A memory buffer keeps no datagram borders, so each datagram is run through drive() before
    // the next one is written.
    BIO_write(c->rbio, d, static_cast<int>(len));
    drive(c);
}

void gateway::impl::read_udp()
{
    // At most 8 rounds of 32 messages, so that a busy tunnel port does not keep the loop from its
    // other work.
    for (int round = 0; round < 8; ++round) {
        for (size_t i = 0; i < DATAGRAM_BATCH; ++i) {
            iovs[i] = {dgram_storage.data() + i * DATAGRAM_MAX, DATAGRAM_MAX};
            // Filled in anew each round, because the kernel overwrites the name and control
            // lengths with the sizes it used.
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &addrs[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            msgs[i].msg_hdr.msg_control = controls[i].data();
            msgs[i].msg_hdr.msg_controllen = controls[i].size();
        }
        int n = recvmmsg(udp_fd, msgs.data(), DATAGRAM_BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return;
        for (int i = 0; i < n; ++i) {
            const uint8_t* d = dgram_storage.data() + static_cast<size_t>(i) * DATAGRAM_MAX;
            size_t len = msgs[i].msg_len;
            // Without a UDP_GRO note the message is a single datagram. With one, 3000 bytes and a
            // segment size of 1400 are taken as 1400, 1400 and 200.
            size_t segment_size = len;
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm))
                if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                    int size;
                    std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                    // A size of 0 would keep the loop below from moving forward.
                    if (size > 0)
                        segment_size = static_cast<size_t>(size);
                }
            if (trace.on())
                arrived_us = icmp_trace_arrival_us(msgs[i].msg_hdr);
            for (size_t at = 0; at < len; at += segment_size)
                take_datagram(d + at, std::min(segment_size, len - at), addrs[i],
                              msgs[i].msg_hdr.msg_namelen);
        }
        for (conn* t : touched)
            flush_out(t);
        touched.clear();
        // Fewer messages than slots means that the socket was drained.
        if (static_cast<size_t>(n) < DATAGRAM_BATCH)
            return;
    }
}

void gateway::impl::read_spa(int fd, spa_source source)
{
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        ssize_t n =
            recvfrom(fd, stage.data(), stage.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n < 0)
            return;
        auto msg = source == spa_source::dns_query
                       ? spa_from_dns_query(stage.data(), static_cast<size_t>(n))
                       : spa_from_dtls_hello(stage.data(), static_cast<size_t>(n));
        // A datagram without an SPA message is recorded too, as an invalid event from its sender.
        // Nothing is sent back on these ports.
        spa_event e;
        e.source = source;
        e.peer = sockaddr_endpoint_text(ss);
        if (msg)
            e = check_spa(source, msg->data(), msg->size(), e.peer);
        record_spa(e);
    }
}

// Runs the TLS engine over what lies in `rbio`: first the handshake, then the records behind it.
// It is called after each write to `rbio` and may close the connection, so a caller that goes on
// has to test `closing`.
void gateway::impl::drive(conn* c)
{
    if (!c->established) {
        // SSL_get_error also looks at the thread's error queue. An error left by another
        // connection would turn a plain wish for more input into a failure.
        ossl_clear_errors();
        int r = SSL_do_handshake(c->ssl);
        if (r != 1) {
            int e = SSL_get_error(c->ssl, r);
            flush_out(c); // whatever the engine wants to send, an alert included
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                std::string why = ssl_errors();
                // The general error text does not say what was wrong with the client's
                // certificate, so the verification result is added.
                long v = SSL_get_verify_result(c->ssl);
                if (v != X509_V_OK)
                    why += std::string(" (client certificate: ") + X509_verify_cert_error_string(v) + ")";
                close_conn(c, "handshake failed: " + why, false);
            }
            return;
        }
        // Goes on to the reading loop afterwards, because the client's last handshake message may
        // have application data behind it in the same input.
        on_established(c);
        if (c->closing)
            return;
    }
    for (;;) {
        ossl_clear_errors();
        int n = SSL_read(c->ssl, plain.data(), static_cast<int>(plain.size()));
        if (n > 0) {
            on_plaintext(c, plain.data(), static_cast<size_t>(n));
            if (c->closing)
                return;
            // Nothing left to decrypt: another read would only find the input empty, and
            // over DTLS that is a second trip through the record layer for every datagram.
            if (BIO_ctrl_pending(c->rbio) == 0 && !SSL_has_pending(c->ssl))
                break;
            continue;
        }
        int e = SSL_get_error(c->ssl, n);
        if (e == SSL_ERROR_WANT_READ)
            break;
        // A close_notify is answered with one, hence the graceful close. After a fatal TLS error
        // the session must not be used for sending, so the connection ends without one.
        if (e == SSL_ERROR_ZERO_RETURN)
            close_conn(c, "the client sent close_notify", true);
        else
            close_conn(c, "TLS error: " + ssl_errors(), false);
        return;
    }
    // The order matters: the first call turns gathered packets into a record in `wbio`, the second
    // sends what is there.
    flush_coalesced(c);
    flush_out(c);
}

// Runs once per connection, when the handshake is complete. Everything in `info` is filled in
// before publish(), since wait_established takes its result from that copy.
void gateway::impl::on_established(conn* c)
{
    c->established = true;
    c->info.established = true;
    c->info.cipher = SSL_get_cipher_name(c->ssl);
    c->info.protocol = SSL_get_version(c->ssl);
    // This call lends the certificate without adding a reference, so there is nothing to free.
    if (X509* cert = SSL_get0_peer_certificate(c->ssl)) {
        std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
        if (b && X509_NAME_print_ex(b.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
            char* p = nullptr;
            long len = BIO_get_mem_data(b.get(), &p);
            c->info.client_subject.assign(p, static_cast<size_t>(len));
        }
    }
    publish(c);
    record({c->id, event_kind::connected, 0, {}});
    log("connection " + std::to_string(c->id) + " established, client " + c->info.client_subject);
    if (cfg.auto_ready) {
        // Both messages are only encrypted here; the flush at the end of drive() sends them, ready
        // first.
        bytes ready = control_message(SUBTYPE_READY, {});
        bytes rules = control_message(SUBTYPE_RULES_IN_PLACE, {});
        write_record(c, ready.data(), ready.size());
        write_record(c, rules.data(), rules.size());
    }
}

// Splits one SSL_read result by the first byte of each item: CONTROL_MARK begins a control
// message, a high half of 4 or 6 an IP packet. A packet has to be complete within the result,
// while a control message may run on into later ones. After a malformed item the rest is dropped,
// as there is no way to tell where the next one starts.
void gateway::impl::on_plaintext(conn* c, uint8_t* data, size_t n)
{
    size_t i = 0;
    while (i < n && !c->closing) {
        size_t left = n - i;
        uint8_t* p = data + i;
        // Tested first: these bytes are the rest of an earlier message, and the first of them may
        // look like a mark or a packet.
        if (c->ctl_need) {
            size_t take = std::min(left, c->ctl_need);
            c->ctl.insert(c->ctl.end(), p, p + take);
            c->ctl_need -= take;
            i += take;
            if (!c->ctl_need)
                on_control(c, c->ctl.data(), c->ctl.size());
            continue;
        }
        if (p[0] == CONTROL_MARK) {
            if (left < CONTROL_HEADER) {
                record({c->id, event_kind::malformed, 0, bytes(p, p + left)});
                return;
            }
            // The length field counts the payload without the header, so the header's size is
            // added.
            size_t total = CONTROL_HEADER + get_be16(p + 2);
            if (total > left) {
                // Longer messages span records; gather them by their length field.
                c->ctl.assign(p, p + left);
                // With a message of 20000 bytes and 16384 of them at hand, 3616 are still to come.
                c->ctl_need = total - left;
                return;
            }
            on_control(c, p, total);
            i += total;
            continue;
        }
        size_t len = 0;
        // IPv4 states the length of the whole packet, IPv6 what follows its 40-byte header. For
        // any other first byte `len` stays 0 and the next test rejects it, which also ensures that
        // each round moves forward.
        if ((p[0] >> 4) == 4 && left >= 20)
            len = get_be16(p + 2);
        else if ((p[0] >> 4) == 6 && left >= 40)
            len = get_be16(p + 4) + 40u;
        if (len < 20 || len > left) {
            record({c->id, event_kind::malformed, 0, bytes(p, p + left)});
            return;
        }
        on_packet(c, p, len);
        i += len;
    }
}

// Needs a complete header in `msg`, which on_plaintext sees to. Each message is recorded as it
// came and then handled by its subtype; a message rebuilt from fragments comes through here a
// second time, so it is recorded as well.
void gateway::impl::on_control(conn* c, const uint8_t* msg, size_t len)
{
    uint8_t subtype = msg[1];
    record({c->id, event_kind::control, subtype, bytes(msg, msg + len)});
    switch (subtype) {
    case SUBTYPE_PING:
        if (!c->silent && cfg.answer_pings) {
            // A pong is the ping with another subtype, so the payload goes back unchanged.
            bytes pong(msg, msg + len);
            pong[1] = SUBTYPE_PONG;
            write_record(c, pong.data(), pong.size());
        }
        break;
    case SUBTYPE_JSONRPC: {
        // Byte 4 names the compression and the text starts at byte 5, so a shorter message has no
        // room for it.
        if (len < 5) {
            record({c->id, event_kind::malformed, subtype, bytes(msg, msg + len)});
            break;
        }
        std::optional<bytes> text;
        if (msg[4] == COMPRESSION_NONE)
            text = bytes(msg + 5, msg + len);
        else if (msg[4] == COMPRESSION_ZLIB)
            text = zlib_inflate(msg + 5, len - 5);
        if (text)
            record({c->id, event_kind::jsonrpc, subtype, std::move(*text)});
        else
            record({c->id, event_kind::malformed, subtype, bytes(msg, msg + len)});
        break;
    }
    case SUBTYPE_FRAGMENT: {
        // Behind the header come the inner subtype, its compression byte and four bytes for what
        // remains after this piece. With fewer than 7 bytes there would be no data in the
        // fragment.
        size_t payload = len - CONTROL_HEADER;
        if (payload < 7) {
            c->frag_active = false;
            record({c->id, event_kind::malformed, subtype, bytes(msg, msg + len)});
            break;
        }
        size_t k = payload - 6;
        // Each piece states what follows it, so piece plus remainder must equal what is missing.
        // For 1000 bytes in pieces of 400, the first says 600, making the total 1000; the second
        // says 200, and 400 + 200 matches 1000 - 400.
        size_t remaining = get_be32(msg + 6);
        if (!c->frag_active) {
            if (k + remaining > FRAGMENT_TOTAL_MAX) {
                record({c->id, event_kind::malformed, subtype, bytes(msg, msg + len)});
                break;
            }
            c->frag_active = true;
            c->frag_subtype = msg[4];
            c->frag_compression = msg[5];
            c->frag_total = k + remaining;
            // Lays the head out as an unfragmented message has it, compression at byte 4, so that
            // on_control can read the result the same way.
            c->frag.assign({CONTROL_MARK, msg[4], 0, 0, msg[5]});
        } else if (msg[4] != c->frag_subtype || msg[5] != c->frag_compression ||
                   c->frag_total - (c->frag.size() - 5) != k + remaining) {
            // A mismatch drops the pieces gathered so far. The fragment that caused it is not
            // taken as a new start; the next one is.
            c->frag_active = false;
            record({c->id, event_kind::malformed, subtype, bytes(msg, msg + len)});
            break;
        }
        c->frag.insert(c->frag.end(), msg + 10, msg + len);
        if (c->frag.size() - 5 == c->frag_total) {
            c->frag_active = false;
            // Moved out of the connection first: if the rebuilt message is itself a fragment,
            // on_control fills `frag` anew while it still reads from this one.
            bytes whole;
            whole.swap(c->frag);
            // The rebuilt message carries a zero length field, as a receiver sees it.
            on_control(c, whole.data(), whole.size());
        }
        break;
    }
    default: break;
    }
}

// Only reports: a bad packet is printed and counted, and on_packet handles it like the others. A
// running total follows after each 4096 packets.
void gateway::impl::check_packet(const uint8_t* pkt, size_t len)
{
    if (auto fault = packet_fault(pkt, len, cfg.check_packets_mtu)) {
        ++packets_bad;
        fprintf(stderr, "testgw: bad packet from the tunnel: %s\n", fault->c_str());
    }
    if (++packets_checked % 4096 == 0)
        fprintf(stderr, "testgw: packets from the tunnel checked: %llu, bad: %llu\n",
                static_cast<unsigned long long>(packets_checked),
                static_cast<unsigned long long>(packets_bad));
}

void gateway::impl::on_packet(conn* c, uint8_t* pkt, size_t len)
{
    if (cfg.check_packets_mtu)
        check_packet(pkt, len);
    if (cfg.max_recorded_packets) {
        // Tested and counted under the lock, since clear_record() resets the counter from another
        // thread. The lock is released before record(), which takes the same mutex.
        bool keep = false;
        {
            std::lock_guard<std::mutex> lock(rec_mu);
            keep = packets_recorded < cfg.max_recorded_packets;
            if (keep)
                ++packets_recorded;
        }
        if (keep)
            record({c->id, event_kind::ip_packet, 0, bytes(pkt, pkt + len)});
    }
    switch (cfg.mode) {
    case data_mode::record: break;
    case data_mode::echo:
        // The reply is sent from the packet's own buffer, through the connection it came from;
        // packets for which this gives false are dropped.
        if (icmp_echo_reply(pkt, len))
            write_record(c, pkt, len);
        break;
    case data_mode::tun: {
        if (trace.on()) {
            if (c->kind == transport::dtls)
                icmp_trace_note(trace, "tunnel-arrived", pkt, len, arrived_us);
            icmp_trace_note(trace, "tunnel-read", pkt, len);
        }
        // Answers for this source go back through this tunnel.
        if (auto src = packet_address(pkt, len, true)) {
            // The latest tunnel to send from an address gets its answers, so a client that
            // reconnects and keeps its inner address takes the route over with its first packet.
            auto it = tun_routes.find(*src);
            if (it == tun_routes.end())
                tun_routes.emplace(*src, c->id);
            else
                it->second = c->id;
        }
        queue_for_tun(pkt, len);
        break;
    }
    }
}

// Encrypts `data` into `wbio` and sends nothing yet. A DTLS connection is noted in `touched` for a
// later flush. False means that the connection is not ready for data or that OpenSSL refused the
// write.
bool gateway::impl::write_record(conn* c, const uint8_t* data, size_t len)
{
    if (!c->established || c->closing)
        return false;
    // Packets gathered earlier go first, so that records leave in the order of the calls.
    flush_coalesced(c);
    ossl_clear_errors();
    int r = SSL_write(c->ssl, data, static_cast<int>(len));
    if (r != static_cast<int>(len)) {
        log("SSL_write failed on connection " + std::to_string(c->id) + ": " + ssl_errors());
        return false;
    }
    if (c->kind == transport::dtls)
        touched.push_back(c);
    return true;
}

void gateway::impl::flush_coalesced(conn* c)
{
    if (c->coalesced == 0)
        return;
    // Uses SSL_write directly: write_record would call back into this method and may also append
    // to `touched` while route_tun_batch walks it. For a closing connection the gathered bytes are
    // discarded.
    if (!c->closing)
        SSL_write(c->ssl, c->coalesce.get(), static_cast<int>(c->coalesced));
    c->coalesced = 0;
}

// Moves ciphertext from `wbio` to the socket. DTLS hands its datagrams over once and forgets them;
// TLS keeps what the socket refuses and asks for EPOLLOUT. A send error closes the connection, so
// callers that go on have to test `closing`.
void gateway::impl::flush_out(conn* c)
{
    if (c->kind == transport::dtls) {
        // Drained by reading, not by BIO_reset: a reset clears the buffer's whole
        // allocation, which costs more than the packet itself once the buffer has grown.
        char* p = nullptr;
        // Looks at the buffer in place, without taking anything out.
        long len = BIO_get_mem_data(c->wbio, &p);
        size_t off = 0, total = len > 0 ? static_cast<size_t>(len) : 0;
        // Every DTLS record leaves as a datagram of its own, up to DATAGRAM_SEND_MAX of them
        // per call; a datagram the socket does not take is lost, as on any network.
        uint16_t lengths[DATAGRAM_SEND_MAX];
        while (off < total) {
            size_t first = off, count = 0;
            for (; count < DATAGRAM_SEND_MAX && off < total; count++) {
                size_t rec = total - off;
                // The last two bytes of the 13-byte record header, at offset 11, hold the payload
                // length: 100 there makes a datagram of 113 bytes. A rest too short for a header
                // is sent as it is.
                if (rec >= 13)
                    rec = std::min(rec, 13 + size_t{get_be16(reinterpret_cast<uint8_t*>(p) + off + 11)});
                lengths[count] = static_cast<uint16_t>(std::min(rec, size_t{UINT16_MAX}));
                off += lengths[count];
            }
            send_datagrams(reinterpret_cast<uint8_t*>(p) + first, lengths, count, udp_sends, udp_fd,
                           reinterpret_cast<const sockaddr*>(&c->peer), c->peer_len);
        }
        while (total > 0) {
            // These bytes have been handed to the socket already; `stage` is just a place to read
            // them into.
            int n = BIO_read(c->wbio, stage.data(), static_cast<int>(std::min(total, stage.size())));
            if (n <= 0)
                break;
            total -= static_cast<size_t>(n);
        }
        return;
    }
    if (c->fd < 0)
        return;
    // The older rest goes before anything new from `wbio`, because TLS records must arrive
    // unbroken and in order.
    while (c->out_off < c->out.size()) {
        ssize_t w = ::send(c->fd, c->out.data() + c->out_off, c->out.size() - c->out_off, MSG_NOSIGNAL);
        if (w > 0) {
            c->out_off += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The loop calls again when the socket takes data. Until then newer ciphertext stays
            // in `wbio`, where backlog() counts it.
            if (!c->want_out) {
                c->want_out = true;
                watch_conn(c);
            }
            return;
        }
        if (w < 0 && errno == EINTR)
            continue;
        close_conn(c, std::string("send: ") + strerror(errno), false);
        return;
    }
    c->out.clear();
    c->out_off = 0;
    for (;;) {
        int n = BIO_read(c->wbio, stage.data(), static_cast<int>(stage.size()));
        if (n <= 0)
            break;
        ssize_t w = ::send(c->fd, stage.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            close_conn(c, std::string("send: ") + strerror(errno), false);
            return;
        }
        // With EAGAIN `w` is -1 and all `n` bytes are kept. If the socket took 300 of 1000, the
        // other 700 go into `out`.
        if (w < n) {
            size_t sent = w > 0 ? static_cast<size_t>(w) : 0;
            c->out.assign(stage.data() + sent, stage.data() + n);
            if (!c->want_out) {
                c->want_out = true;
                watch_conn(c);
            }
            return;
        }
    }
    // Nothing is left to send, so the watch for output ends; a writable socket would otherwise
    // wake the loop in every turn.
    if (c->want_out) {
        c->want_out = false;
        watch_conn(c);
    }
    // One TLS connection that has drained is enough to lift the pause. If another is still over
    // the limit, the pause returns when route_tun_batch next flushes to it.
    if (tun_paused && backlog(c) < BACKLOG_RESUME)
        pause_tun(false);
}

void gateway::impl::pause_tun(bool pause)
{
    if (tun_ready_fd < 0 || pause == tun_paused)
        return;
    tun_paused = pause;
    // Paused, the readers' batches wait for the loop, and once there is no room the
    // readers leave the packets to the device, which drops what it cannot hold.
    if (!pause) {
        // Readers signal only when they find their list empty, so batches that piled up during the
        // pause would go unnoticed without this write.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = write(tun_ready_fd, &one, sizeof one);
    }
}

void gateway::impl::read_tun()
{
    uint64_t v;
    // Resets the signal before the list is looked at, so a batch that arrives in an emptied list
    // later on raises it again.
    [[maybe_unused]] ssize_t r = read(tun_ready_fd, &v, sizeof v);
    bool left = false;
    for (size_t i = 0; !tun_paused; ++i) {
        tun_read_batch batch;
        {
            std::lock_guard<std::mutex> lock(tun_read_mu);
            if (tun_read_handed.empty())
                break;
            if (i == TUN_READ_BATCHES_QUEUED) {
                left = true; // the tunnels' sockets get their turn first
                break;
            }
            batch = std::move(tun_read_handed.front());
            tun_read_handed.pop_front();
        }
        // There is room again, so readers waiting in hand_to_loop may go on. Routing then runs
        // without the lock.
        tun_read_cv.notify_all();
        route_tun_batch(batch);
        // `bytes` keeps its size, so the buffer can be filled again without a new allocation.
        batch.used = 0;
        batch.lengths.clear();
        std::lock_guard<std::mutex> lock(tun_read_mu);
        if (tun_read_spare.size() < TUN_READ_BATCHES_QUEUED)
            tun_read_spare.push_back(std::move(batch));
    }
    // The list is not empty, so no reader would signal; the loop does it itself and comes back in
    // its next turn.
    if (left) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = write(tun_ready_fd, &one, sizeof one);
    }
}

// Sends the packets of one batch into their tunnels. Large TCP packets are first cut into
// segments. The connections touched on the way are flushed together at the end, so one write can
// carry many packets.
void gateway::impl::route_tun_batch(tun_read_batch& batch)
{
    size_t offset = 0;
    for (size_t len : batch.lengths) {
        tun_packet_header header;
        // Copied out because packets follow each other at whatever offset results, with no
        // alignment for the header.
        std::memcpy(&header, batch.bytes.data() + offset, sizeof header);
        uint8_t* pkt = batch.bytes.data() + offset + sizeof header;
        offset += sizeof header + len;
        // An ordinary packet. With checksum offload the kernel may leave the checksum to be
        // finished here; a packet for which that returns false is dropped.
        if (header.gso_type == TUN_GSO_NONE) {
            if (trace.on())
                traced.emplace_back(pkt, pkt + std::min(len, size_t{64}));
            if (tun_complete_checksum(header, pkt, len))
                route_from_tun(pkt, len);
            continue;
        }
        tun_cut cut;
        if (!tun_cut_plan(header, pkt, len, cut))
            continue;
        // Every segment goes where the whole packet goes; over TLS each is cut straight
        // into the record it joins, instead of being cut and then copied there.
        conn* c = tunnel_for(pkt, len);
        // Without a tunnel the loop does not run and the packet is dropped.
        for (size_t k = 0; c && k < cut.count; k++) {
            size_t length = tun_cut_segment_length(cut, k);
            // Over DTLS each segment becomes a record of its own, and so a datagram of its own,
            // instead of joining others.
            if (c->kind == transport::tls && length <= COALESCE_LIMIT) {
                uint8_t* at = coalesce_space(c, length);
                tun_cut_segment(cut, k, at);
            } else {
                tun_cut_segment(cut, k, segment.data());
                write_record(c, segment.data(), length);
            }
        }
    }
    for (conn* c : touched) {
        flush_coalesced(c);
        flush_out(c);
        // Checked for TLS alone, because a DTLS socket that takes no more loses datagrams instead
        // of building up a queue.
        if (!c->closing && c->kind == transport::tls && backlog(c) > BACKLOG_PAUSE)
            pause_tun(true);
    }
    touched.clear();
    // Noted after the flush, so the time in the trace includes encryption and the send.
    for (const auto& pkt : traced)
        icmp_trace_note(trace, "tunnel-sent", pkt.data(), pkt.size());
    traced.clear();
}

// Body of a queue's reader thread: waits for packets, gathers those at hand into a batch and gives
// it to the loop. It ends when the stop descriptor becomes readable, the device fails or
// hand_to_loop reports the stop.
void gateway::impl::read_tun_loop(tun_queue& q)
{
    tun_read_batch batch;
    pollfd fds[2] = {{q.fd, POLLIN, 0}, {tun_stop_fd, POLLIN, 0}};
    for (;;) {
        // True at the start and after each hand-over. A buffer the loop has finished with is
        // preferred to allocating a new one.
        if (batch.bytes.empty()) {
            std::lock_guard<std::mutex> lock(tun_read_mu);
            if (!tun_read_spare.empty()) {
                batch = std::move(tun_read_spare.back());
                tun_read_spare.pop_back();
            }
        }
        if (batch.bytes.empty())
            batch.bytes.resize(TUN_READ_BATCH_BYTES);
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return; // stopping: the stop descriptor stays readable for every reader
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            return; // the device is gone: nothing more to read, and no poll to spin on
        // Gathers what is already waiting without another poll. The second test leaves room for a
        // packet of full size, since readv would cut one that does not fit.
        while (batch.lengths.size() < TUN_READ_PACKETS &&
               batch.bytes.size() - batch.used >= sizeof(tun_packet_header) + TUN_PACKET_MAX) {
            uint8_t* at = batch.bytes.data() + batch.used;
            iovec parts[2] = {{at, sizeof(tun_packet_header)},
                              {at + sizeof(tun_packet_header), TUN_PACKET_MAX}};
            ssize_t n = readv(q.fd, parts, 2);
            // -1 means the queue is empty for now; a read with a header and nothing behind it is
            // no packet either.
            if (n <= static_cast<ssize_t>(sizeof(tun_packet_header)))
                break;
            size_t len = static_cast<size_t>(n) - sizeof(tun_packet_header);
            if (trace.on())
                icmp_trace_note(trace, "tun-read", at + sizeof(tun_packet_header), len);
            batch.used += static_cast<size_t>(n);
            batch.lengths.push_back(len);
        }
        // Handed over once the device has no more, full or not, so a single packet does not wait
        // for others.
        if (!batch.lengths.empty() && !hand_to_loop(batch))
            return;
    }
}

// False when the gateway stops while the reader waits for room.
bool gateway::impl::hand_to_loop(tun_read_batch& batch)
{
    std::unique_lock<std::mutex> lock(tun_read_mu);
    tun_read_cv.wait(
        lock, [this] { return tun_readers_stopping || tun_read_handed.size() < TUN_READ_BATCHES_QUEUED; });
    if (tun_readers_stopping)
        return false;
    // With other batches waiting, the loop has been signalled already or will signal itself, in
    // read_tun or at the end of a pause.
    bool first = tun_read_handed.empty();
    // Leaves the reader with an empty batch, which makes it fetch a new buffer.
    tun_read_handed.push_back(std::exchange(batch, {}));
    lock.unlock();
    if (first) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = write(tun_ready_fd, &one, sizeof one);
    }
    return true;
}

// Looks up the address that on_packet learned as a source. An unknown destination, or one whose
// connection has closed, goes to the newest established connection; null means that there is none.
conn* gateway::impl::tunnel_for(const uint8_t* pkt, size_t len)
{
    conn* c = nullptr;
    if (auto dst = packet_address(pkt, len, false)) {
        auto it = tun_routes.find(*dst);
        if (it != tun_routes.end())
            c = resolve(it->second);
    }
    return c ? c : resolve(0);
}

// The caller has to fill exactly `len` bytes before the next flush, and `len` must not exceed
// COALESCE_LIMIT; both callers test that. With 15000 bytes gathered, 1500 more would pass 16384,
// so the first ones become a record of their own.
uint8_t* gateway::impl::coalesce_space(conn* c, size_t len)
{
    // Several packets in one record, as the client's reader expects them.
    if (c->coalesced + len > COALESCE_LIMIT)
        flush_coalesced(c);
    // The first packet of a record notes the connection for the flush; later ones find it noted.
    if (c->coalesced == 0)
        touched.push_back(c);
    uint8_t* at = c->coalesce.get() + c->coalesced;
    c->coalesced += len;
    return at;
}

void gateway::impl::route_from_tun(const uint8_t* pkt, size_t len)
{
    conn* c = tunnel_for(pkt, len);
    if (!c)
        return;
    if (c->kind == transport::tls && len <= COALESCE_LIMIT)
        std::memcpy(coalesce_space(c, len), pkt, len);
    else
        write_record(c, pkt, len);
}

size_t gateway::impl::tun_queue_of(const uint8_t* pkt, size_t len)
{
    uint64_t key = tun_flow_key(pkt, len);
    auto found = tun_flow_queues.find(key);
    if (found != tun_flow_queues.end())
        return found->second;
    if (tun_flow_queues.size() == TUN_FLOWS_MAX)
        return key % TUN_QUEUES;
    // Counts round the queues: with eight of them, the ninth new flow shares queue 0 with the
    // first.
    auto queue = static_cast<uint8_t>(tun_next_queue++ % TUN_QUEUES);
    tun_flow_queues.emplace(key, queue);
    return queue;
}

void gateway::impl::queue_for_tun(const uint8_t* pkt, size_t len)
{
    tun_queue& q = tun_queues[tun_queue_of(pkt, len)];
    // Hands the batch over before the packet that would overfill it, so the packet begins the next
    // one.
    if (q.pending.bytes.size() + len > TUN_QUEUE_BYTES || q.pending.lengths.size() == TUN_QUEUE_PACKETS)
        hand_to_writer(q);
    q.pending.bytes.insert(q.pending.bytes.end(), pkt, pkt + len);
    q.pending.lengths.push_back(len);
}

// Called at the end of each loop turn, so that packets do not wait for their batch to fill.
void gateway::impl::flush_tun()
{
    for (tun_queue& q : tun_queues)
        hand_to_writer(q);
}

void gateway::impl::hand_to_writer(tun_queue& q)
{
    // Outside the TUN mode `pending` stays empty, so the call ends here and does not wait for
    // writers that were not started.
    if (q.pending.lengths.empty())
        return;
    std::unique_lock<std::mutex> lock(q.mu);
    // The writer never blocks on the device (it is non-blocking), so this wait ends.
    q.cv.wait(lock, [&q] { return q.handed.size() < TUN_BATCHES_QUEUED; });
    q.handed.push_back(std::exchange(q.pending, {}));
    // Takes an emptied batch back with its memory, so that steady traffic needs few allocations.
    if (!q.spare.empty()) {
        q.pending = std::move(q.spare.back());
        q.spare.pop_back();
    }
    lock.unlock();
    q.cv.notify_all();
}

// Body of a queue's writer thread. Batches are taken oldest first by this one thread, which is
// what keeps the packets of a flow in order.
void gateway::impl::write_tun_loop(tun_queue& q)
{
    std::unique_lock<std::mutex> lock(q.mu);
    for (;;) {
        q.cv.wait(lock, [&q] { return q.stopping || !q.handed.empty(); });
        if (q.handed.empty())
            return; // stopping, and everything handed over is written
        tun_batch batch = std::move(q.handed.front());
        q.handed.pop_front();
        // Released during the writes to the device, so that the loop can hand over more in the
        // meantime.
        lock.unlock();
        write_tun_batch(q.fd, batch, trace);
        batch.bytes.clear();
        batch.lengths.clear();
        lock.lock();
        if (q.spare.size() < TUN_BATCHES_QUEUED)
            q.spare.push_back(std::move(batch));
        // Tells a loop waiting in hand_to_writer about the room that pop_front made.
        q.cv.notify_all();
    }
}

// Stops and joins both threads of each queue; writers first finish what they were handed. Without
// started threads it has no effect beyond the flags, so it can follow a setup() that failed.
void gateway::impl::stop_tun_threads()
{
    if (tun_stop_fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = write(tun_stop_fd, &one, sizeof one);
    }
    {
        std::lock_guard<std::mutex> lock(tun_read_mu);
        // Changed under the lock, so a reader that has just tested the flag and is about to sleep
        // cannot miss the wake-up that follows.
        tun_readers_stopping = true;
    }
    tun_read_cv.notify_all();
    for (tun_queue& q : tun_queues) {
        {
            std::lock_guard<std::mutex> lock(q.mu);
            q.stopping = true;
        }
        q.cv.notify_all();
        if (q.writer.joinable())
            q.writer.join();
        if (q.reader.joinable())
            q.reader.join();
    }
}

// Ends a connection for both sides but leaves the object to reap(), because callers further up
// still use `c`. A second call returns at once, so the first reason stands.
void gateway::impl::close_conn(conn* c, const std::string& reason, bool graceful)
{
    if (c->closing)
        return;
    if (graceful && c->established) {
        // Writes the close_notify to `wbio` and the flush sends it, as far as the socket takes it;
        // there is no wait for the client's own.
        SSL_shutdown(c->ssl);
        flush_out(c);
        if (c->closing)
            return; // the flush found the socket gone and closed it
    }
    c->closing = true;
    if (c->fd >= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        c->fd = -1;
    }
    // Removed right away, so that a new ClientHello from the same address and port opens a new
    // session.
    if (c->kind == transport::dtls)
        udp_peers.erase(c->key);
    c->info.closed = true;
    c->info.close_reason = reason;
    // Comes before the event, so a thread woken by the event finds the closed state and the reason
    // in place.
    publish(c);
    record({c->id, event_kind::closed, 0, bytes(reason.begin(), reason.end())});
    log("connection " + std::to_string(c->id) + " closed: " + reason);
    graveyard.push_back(c->id);
}

void gateway::impl::housekeeping()
{
    auto now = steady::now();
    // Closing only marks a connection, so the map does not change under this walk.
    for (auto& [id, c] : conns) {
        if (c->closing)
            continue;
        // The idle limit is for DTLS, where a vanished client leaves no sign at the socket. An
        // established TLS connection has no time limit here.
        if (c->kind == transport::dtls) {
            // UDP resends nothing by itself. When OpenSSL's timer is due, this call puts the last
            // handshake messages into `wbio` again, and a positive result means there is something
            // to flush.
            if (!c->established && DTLSv1_handle_timeout(c->ssl) > 0)
                flush_out(c.get());
            if (now - c->last_rx > std::chrono::seconds(cfg.dtls_idle_timeout_s))
                close_conn(c.get(), "the DTLS client went silent", false);
        } else if (!c->established && now - c->created > std::chrono::seconds(HANDSHAKE_IDLE_S)) {
            close_conn(c.get(), "the handshake did not complete", false);
        }
    }
}

// The last step of a loop turn, when nothing further up the call chain holds a connection. Entries
// in `touched` go first, as they would point to freed memory.
void gateway::impl::reap()
{
    for (uint64_t id : graveyard) {
        for (auto it = touched.begin(); it != touched.end();)
            it = (*it)->id == id ? touched.erase(it) : it + 1;
        conns.erase(id);
    }
    graveyard.clear();
}

void gateway::impl::run_commands()
{
    uint64_t v;
    // Resets the signal before the queue is taken, so a command added after the swap wakes the
    // loop again.
    [[maybe_unused]] ssize_t r = read(wake_fd, &v, sizeof v);
    std::deque<std::function<void()>> todo;
    {
        std::lock_guard<std::mutex> lock(cmd_mu);
        // Takes the whole queue, so the commands run without the lock and other threads can go on
        // adding.
        todo.swap(cmds);
    }
    for (auto& fn : todo)
        fn();
}

// Runs `fn` on the loop thread and returns its result. On that thread it runs at once, since
// waiting for its own queue would block the loop. Other threads wait up to 5 seconds; false may
// then mean that `fn` has yet to run. It must therefore hold its data by value, and the shared
// promise stays alive for a late answer.
template <typename F> bool gateway::impl::call(F fn)
{
    if (std::this_thread::get_id() == loop_thread)
        return fn();
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    {
        std::lock_guard<std::mutex> lock(cmd_mu);
        cmds.push_back([fn, done]() mutable { done->set_value(fn()); });
    }
    wake();
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return false;
    return result.get();
}

// One turn waits for events, handles them, flushes what they produced, hands packets to the
// writers, does the timed work and frees closed connections. The order keeps pointers in `touched`
// valid until they have been used.
void gateway::impl::loop()
{
    loop_thread = std::this_thread::get_id();
    running = true;
    epoll_event evs[64];
    auto last_housekeeping = steady::now();
    while (!stopping) {
        // An unfinished DTLS handshake shortens the wait from 250 to 50 ms, so that lost handshake
        // messages are resent soon after they are due.
        bool handshaking = false;
        for (auto& [id, c] : conns)
            handshaking |= c->kind == transport::dtls && !c->established;
        int n = epoll_wait(ep, evs, 64, handshaking ? 50 : 250);
        for (int i = 0; i < n; ++i) {
            uint64_t tag = evs[i].data.u64;
            switch (tag) {
            case TAG_WAKE: run_commands(); break;
            case TAG_TCP_LISTEN: accept_tcp(); break;
            case TAG_UDP: read_udp(); break;
            case TAG_SPA_DNS: read_spa(dns_fd, spa_source::dns_query); break;
            case TAG_SPA_DTLS: read_spa(spa_dtls_fd, spa_source::dtls_hello); break;
            case TAG_TUN: read_tun(); break;
            default: {
                // An earlier event of the same batch may have closed this connection. Looking it
                // up by id catches that, where a stored pointer could not.
                auto it = conns.find(tag - TAG_CONN_BASE);
                if (it == conns.end() || it->second->closing)
                    break;
                conn* c = it->second.get();
                // Hang-ups and errors go through the read as well, which finds the end of stream
                // or the error behind them.
                if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    read_tcp(c);
                if (!c->closing && (evs[i].events & EPOLLOUT))
                    flush_out(c);
            }
            }
        }
        for (conn* t : touched)
            flush_out(t);
        touched.clear();
        flush_tun();
        auto now = steady::now();
        if (handshaking || now - last_housekeeping > std::chrono::milliseconds(250)) {
            housekeeping();
            last_housekeeping = now;
        }
        reap();
    }
    // Closes gracefully, so established clients get a close_notify; the entries are freed by the
    // reap() below.
    for (auto& [id, c] : conns)
        close_conn(c.get(), "the gateway stopped", true);
    reap();
    running = false;
    // Commands that arrive from now on find no connection.
    run_commands();
    loop_thread = std::thread::id();
}

gateway::gateway(std::unique_ptr<impl> p) : impl_(std::move(p))
{
}

// The loop uses `impl_`, so it has to end before that is freed. After run() there is no thread to
// join.
gateway::~gateway()
{
    stop();
    if (impl_->thread.joinable())
        impl_->thread.join();
}

// A gateway comes into being with its sockets bound and its TUN threads running, or not at all; on
// failure the impl's destructor releases what was opened.
std::unique_ptr<gateway> gateway::create(const config& cfg, std::string& error)
{
    auto p = std::make_unique<impl>();
    p->cfg = cfg;
    if (!p->setup(error))
        return nullptr;
    return std::unique_ptr<gateway>(new gateway(std::move(p)));
}

// Runs the loop in a thread of its own, whereas run() keeps it in the caller's. Use one of them,
// once: the loop's state is meant for a single thread.
void gateway::start()
{
    impl_->thread = std::thread([this] { impl_->loop(); });
}

void gateway::run()
{
    impl_->loop();
}

// Asks the loop to end and does not wait for it. The flag is set before the wake; the other way
// round the loop could use up the wake, miss the flag and sleep another period.
void gateway::stop()
{
    impl_->stopping = true;
    impl_->wake();
}

// The port that was really bound, known as soon as create() returns, or 0 when that listener is
// off. The three getters below work the same way.
uint16_t gateway::tls_port() const
{
    return impl_->tcp_port;
}
uint16_t gateway::dtls_port() const
{
    return impl_->udp_port;
}
uint16_t gateway::spa_dns_port() const
{
    return impl_->dns_port;
}
uint16_t gateway::spa_dtls_port() const
{
    return impl_->spa_dtls_port_value;
}

// Copies in the order of the ids, which is the order of arrival; closed connections are included.
std::vector<connection_info> gateway::connections() const
{
    std::lock_guard<std::mutex> lock(impl_->rec_mu);
    std::vector<connection_info> out;
    for (const auto& [id, info] : impl_->infos)
        out.push_back(info);
    return out;
}

std::optional<connection_info> gateway::connection(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(impl_->rec_mu);
    auto it = impl_->infos.find(id);
    if (it == impl_->infos.end())
        return std::nullopt;
    return it->second;
}

// `count` is a position: 2 waits for the second connection, by id, that has completed its
// handshake. Connections closed since then still count. A count of 0 matches nothing and runs into
// the timeout.
std::optional<connection_info> gateway::wait_established(size_t count, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->rec_mu);
    std::optional<connection_info> found;
    impl_->rec_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        size_t n = 0;
        for (const auto& [id, info] : impl_->infos)
            if (info.established && ++n == count) {
                found = info;
                return true;
            }
        return false;
    });
    return found;
}

// An id that is not known yet is waited for too, so a wrong one gives false after the full time.
bool gateway::wait_closed(uint64_t id, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->rec_mu);
    return impl_->rec_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        auto it = impl_->infos.find(id);
        return it != impl_->infos.end() && it->second.closed;
    });
}

std::vector<event> gateway::events() const
{
    std::lock_guard<std::mutex> lock(impl_->rec_mu);
    return impl_->events;
}

// Tests the events from index `from` on, those already recorded included, so a match may return at
// once. Pass the number of events seen so far to wait for a new one. `match` runs with `rec_mu`
// held and must not call this object's getters or waits, as the mutex is not recursive.
std::optional<event> gateway::wait_event(const std::function<bool(const event&)>& match, int timeout_ms,
                                         size_t from) const
{
    std::unique_lock<std::mutex> lock(impl_->rec_mu);
    std::optional<event> found;
    impl_->rec_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (size_t i = from; i < impl_->events.size(); ++i)
            if (match(impl_->events[i])) {
                found = impl_->events[i];
                return true;
            }
        return false;
    });
    return found;
}

// `conn` 0 accepts the message from any connection. The search starts at the first recorded event,
// so an older message of the same subtype satisfies it.
std::optional<event> gateway::wait_control(uint64_t conn, uint8_t subtype, int timeout_ms) const
{
    return wait_event(
        [&](const event& e) {
            return e.kind == event_kind::control && e.subtype == subtype && (conn == 0 || e.conn == conn);
        },
        timeout_ms);
}

std::vector<spa_event> gateway::spa_events() const
{
    std::lock_guard<std::mutex> lock(impl_->rec_mu);
    return impl_->spas;
}

bool gateway::wait_spa_events(size_t count, int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(impl_->rec_mu);
    return impl_->rec_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return impl_->spas.size() >= count; });
}

// Sends the bytes as given, so they must bring their own header. True means that they were
// encrypted and offered to the socket, not that the client has them.
bool gateway::send(uint64_t id, const bytes& record)
{
    impl* p = impl_.get();
    return p->call([p, id, record] {
        conn* c = p->resolve(id);
        if (!c || !p->write_record(c, record.data(), record.size()))
            return false;
        p->flush_out(c);
        return true;
    });
}

bool gateway::send_jsonrpc_fragments(uint64_t id, const std::string& text, bool compress, size_t chunk)
{
    bytes data(text.begin(), text.end());
    if (compress)
        data = zlib_compress(data.data(), data.size());
    // All pieces are made here, in the caller's thread, and written by one command on the loop, so
    // no other record gets between them.
    auto pieces =
        fragment_messages(SUBTYPE_JSONRPC, compress ? COMPRESSION_ZLIB : COMPRESSION_NONE, data, chunk);
    if (pieces.empty())
        return false;
    impl* p = impl_.get();
    return p->call([p, id, pieces] {
        conn* c = p->resolve(id);
        if (!c)
            return false;
        for (const auto& m : pieces)
            if (!p->write_record(c, m.data(), m.size()))
                return false;
        p->flush_out(c);
        return true;
    });
}

// Says goodbye in TLS before the connection ends; drop() leaves that out, so a TLS client sees its
// TCP connection end and a DTLS client gets no sign at all.
bool gateway::close_notify(uint64_t id)
{
    impl* p = impl_.get();
    return p->call([p, id] {
        conn* c = p->resolve(id);
        if (!c)
            return false;
        p->close_conn(c, "closed by the gateway (close_notify)", true);
        return true;
    });
}

bool gateway::drop(uint64_t id)
{
    impl* p = impl_.get();
    return p->call([p, id] {
        conn* c = p->resolve(id);
        if (!c)
            return false;
        p->close_conn(c, "dropped by the gateway", false);
        return true;
    });
}

bool gateway::set_silent(uint64_t id, bool silent)
{
    impl* p = impl_.get();
    return p->call([p, id, silent] {
        conn* c = p->resolve(id);
        if (!c)
            return false;
        c->silent = silent;
        return true;
    });
}

// Works for TLS alone, as the DTLS sessions share one socket. With reading off, the kernel's
// receive buffer fills up and TCP flow control then holds the client back.
bool gateway::set_reading(uint64_t id, bool reading)
{
    impl* p = impl_.get();
    return p->call([p, id, reading] {
        conn* c = p->resolve(id);
        if (!c || c->kind != transport::tls || c->fd < 0)
            return false;
        c->reading = reading;
        p->watch_conn(c);
        return true;
    });
}

// Forgets events and SPA results but keeps the connections' infos. Indexes for wait_event start
// again at 0, and the packet recording has its full allowance back.
void gateway::clear_record()
{
    std::lock_guard<std::mutex> lock(impl_->rec_mu);
    impl_->events.clear();
    impl_->spas.clear();
    impl_->packets_recorded = 0;
}

} // namespace testgw
