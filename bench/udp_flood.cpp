// udp_flood: the small-packet sender and counter of the tunnel benchmark. iperf3 measures
// its UDP loss over a control connection that runs through the very tunnel it floods, and
// under heavy loss that connection starves; this pair needs no connection at all: the
// script starts each end in its namespace and reads what both print.
//
//   udp_flood send ADDR PORT --run ID [--threads N] [--duration S] [--warmup S] [--tail S]
//                  [--rate PACKETS_PER_S] [--size BYTES]
//   udp_flood count ADDR PORT --run ID [--threads N] [--wait S]
//
// Sender thread i sends to PORT + i with sendmmsg, in batches, for --duration seconds, as
// fast as it can or at its share of --rate; every payload carries the run id, the thread
// and a sequence number, and a mark when it was sent inside the measuring window (after
// --warmup, before the last --tail seconds), so that start and stop effects stay out of
// the figures and no clock is shared between the ends. At the end it prints
//   sent W window S total T errors E
// (W packets sent in the window of S seconds, T in all, E failed sends). Counter thread i
// receives on PORT + i with recvmmsg and counts the packets of this run only; after every
// sender thread's end marks (or --wait seconds at the latest) it prints
//   received U duplicates D reordered R total N foreign F dropped X
// (U distinct packets of the window, D copies of one already counted, R arrived after a
// later one of the same thread, N of this run in all, F not of this run, X dropped by its
// own sockets for a full receive buffer). Both end by
// themselves; SIGINT/SIGTERM end them early.
#include "tun_relay_common.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>
#include <linux/sock_diag.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using relay::die;

constexpr uint32_t FLOOD_MAGIC = 0x43564644; // "CVFD"
constexpr uint32_t FLAG_IN_WINDOW = 1;
constexpr uint32_t FLAG_END = 2;
constexpr int BATCH = 64;
constexpr int MAX_THREADS = 32;
constexpr size_t MAX_SIZE = 1472;
// Distinct sequence numbers a counter thread keeps apart (16 MiB of bits each); a thread
// that sends more than that has its later packets counted without the duplicate check.
constexpr uint64_t MAX_TRACKED_SEQ = uint64_t{1} << 27;

struct flood_header {
    uint32_t magic;
    uint32_t flags;
    uint64_t run;
    uint32_t thread;
    uint32_t reserved;
    uint64_t seq;
};
static_assert(sizeof(flood_header) == 32);

struct flood_options {
    sockaddr_in to{};
    uint64_t run = 0;
    int threads = 1;
    double duration = 3, warmup = 1, tail = 0.5, wait = 10;
    double rate = 0; // packets per second over all threads; 0 is as fast as possible
    size_t size = 64;
};

double mono_s()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void sleep_until(double when)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(when);
    t.tv_nsec = static_cast<long>((when - static_cast<double>(t.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR && !relay::stop_requested) {
    }
}

sockaddr_in port_plus(sockaddr_in a, int i)
{
    a.sin_port = htons(static_cast<uint16_t>(ntohs(a.sin_port) + i));
    return a;
}

// Send and receive calls give up after 100 ms, so that every loop sees its deadline.
void set_timeouts(int sock)
{
    timeval t{0, 100000};
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

struct send_result {
    uint64_t window = 0, total = 0, errors = 0;
};

void send_thread(const flood_options& o, int index, double start, send_result& result)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = port_plus(o.to, index);
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        die("sender socket");
    set_timeouts(sock);
    std::vector<uint8_t> payloads(BATCH * o.size);
    mmsghdr msgs[BATCH]{};
    iovec iov[BATCH]{};
    for (int i = 0; i < BATCH; ++i) {
        iov[i] = {payloads.data() + i * o.size, o.size};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // At a given rate each thread sends a batch per interval: about a millisecond's share,
    // 1 to BATCH packets.
    double per_thread = o.rate / o.threads;
    int batch = o.rate > 0 ? std::clamp(static_cast<int>(per_thread / 1000), 1, BATCH) : BATCH;
    double interval = o.rate > 0 ? batch / per_thread : 0;
    double end = start + o.duration, window_from = start + o.warmup, window_to = end - o.tail;
    uint64_t seq = 0;
    for (double now = mono_s(), due = start; now < end && !relay::stop_requested; now = mono_s()) {
        if (interval > 0) {
            if (due > now)
                sleep_until(due);
            due += interval;
        }
        uint32_t flags = now >= window_from && now < window_to ? FLAG_IN_WINDOW : 0;
        for (int i = 0; i < batch; ++i) {
            flood_header h{FLOOD_MAGIC, flags, o.run, static_cast<uint32_t>(index), 0, seq + i};
            std::memcpy(payloads.data() + i * o.size, &h, sizeof h);
        }
        int n = sendmmsg(sock, msgs, static_cast<unsigned>(batch), 0);
        if (n <= 0) {
            // A refused datagram (no counter yet) or a full buffer: counted, never sent.
            ++result.errors;
            continue;
        }
        seq += static_cast<uint64_t>(n);
        result.total += static_cast<uint64_t>(n);
        if (flags & FLAG_IN_WINDOW)
            result.window += static_cast<uint64_t>(n);
    }
    // The end marks, a few times apart: the counter stops soon after instead of at its
    // deadline, and a lost mark costs only that wait.
    for (int i = 0; i < 5 && !relay::stop_requested; ++i) {
        sleep_until(mono_s() + 0.02);
        flood_header h{FLOOD_MAGIC, FLAG_END, o.run, static_cast<uint32_t>(index), 0, seq};
        std::memcpy(payloads.data(), &h, sizeof h);
        (void)!send(sock, payloads.data(), o.size, 0);
    }
    close(sock);
}

struct count_result {
    uint64_t window = 0, duplicates = 0, reordered = 0, total = 0, foreign = 0, dropped = 0;
};

struct counter_state {
    std::vector<uint64_t> seen; // one bit per sequence number
    uint64_t next = 0;          // one above the highest sequence number received
    double end_at = 0;          // when the sender's end mark came, 0 before
};

void count_packet(const flood_options& o, int index, const uint8_t* p, size_t n, counter_state& s,
                  count_result& r)
{
    flood_header h{};
    if (n < sizeof h) {
        ++r.foreign;
        return;
    }
    std::memcpy(&h, p, sizeof h);
    if (h.magic != FLOOD_MAGIC || h.run != o.run || h.thread != static_cast<uint32_t>(index)) {
        ++r.foreign;
        return;
    }
    if (h.flags & FLAG_END) {
        if (s.end_at == 0)
            s.end_at = mono_s();
        return;
    }
    ++r.total;
    if (h.seq < MAX_TRACKED_SEQ) {
        size_t word = h.seq / 64;
        if (word >= s.seen.size())
            s.seen.resize(std::max(word + 1, s.seen.size() * 2));
        uint64_t bit = uint64_t{1} << (h.seq % 64);
        if (s.seen[word] & bit) {
            ++r.duplicates;
            return;
        }
        s.seen[word] |= bit;
    }
    if (h.seq < s.next)
        ++r.reordered;
    else
        s.next = h.seq + 1;
    if (h.flags & FLAG_IN_WINDOW)
        ++r.window;
}

void count_thread(const flood_options& o, int index, int sock, double deadline, count_result& result)
{
    std::vector<uint8_t> buffers(BATCH * MAX_SIZE);
    mmsghdr msgs[BATCH]{};
    iovec iov[BATCH]{};
    for (int i = 0; i < BATCH; ++i) {
        iov[i] = {buffers.data() + i * MAX_SIZE, MAX_SIZE};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    counter_state state;
    state.seen.resize(1 << 14);
    // What a tunnel still holds when the end mark overtook nothing (a stream tunnel keeps
    // the order) comes within this grace.
    constexpr double grace = 0.3;
    for (double now = mono_s(); now < deadline && !relay::stop_requested; now = mono_s()) {
        if (state.end_at > 0 && now > state.end_at + grace)
            break;
        int n = recvmmsg(sock, msgs, BATCH, MSG_WAITFORONE, nullptr);
        for (int i = 0; i < n; ++i)
            count_packet(o, index, buffers.data() + i * MAX_SIZE, msgs[i].msg_len, state, result);
    }
    // What the counter's own socket dropped, to tell it from the tunnel ends' drops in the
    // same namespace.
    uint32_t meminfo[SK_MEMINFO_VARS]{};
    socklen_t size = sizeof meminfo;
    if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, meminfo, &size) == 0)
        result.dropped = meminfo[SK_MEMINFO_DROPS];
    close(sock);
}

bool parse_options(int argc, char** argv, flood_options& o)
{
    if (argc < 4)
        return false;
    o.to = relay::address(argv[2], argv[3]);
    bool have_run = false;
    for (int i = 4; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        double value = std::strtod(argv[i + 1], nullptr);
        if (name == "--run")
            o.run = std::strtoull(argv[i + 1], nullptr, 10), have_run = true;
        else if (name == "--threads")
            o.threads = static_cast<int>(value);
        else if (name == "--duration")
            o.duration = value;
        else if (name == "--warmup")
            o.warmup = value;
        else if (name == "--tail")
            o.tail = value;
        else if (name == "--rate")
            o.rate = value;
        else if (name == "--size")
            o.size = static_cast<size_t>(value);
        else if (name == "--wait")
            o.wait = value;
        else
            return false;
    }
    return have_run && argc % 2 == 0 && o.threads >= 1 && o.threads <= MAX_THREADS && o.duration > 0 &&
           o.duration <= 3600 && o.wait > 0 && o.wait <= 3600 && o.warmup >= 0 && o.tail >= 0 &&
           o.warmup + o.tail < o.duration && o.rate >= 0 && o.size >= sizeof(flood_header) &&
           o.size <= MAX_SIZE;
}

int run_sender(const flood_options& o)
{
    std::vector<send_result> results(static_cast<size_t>(o.threads));
    std::vector<std::thread> threads;
    double start = mono_s();
    for (int i = 0; i < o.threads; ++i)
        threads.emplace_back(send_thread, std::cref(o), i, start, std::ref(results[static_cast<size_t>(i)]));
    send_result sum;
    for (int i = 0; i < o.threads; ++i) {
        threads[static_cast<size_t>(i)].join();
        sum.window += results[static_cast<size_t>(i)].window;
        sum.total += results[static_cast<size_t>(i)].total;
        sum.errors += results[static_cast<size_t>(i)].errors;
    }
    std::printf("sent %" PRIu64 " window %.3f total %" PRIu64 " errors %" PRIu64 "\n", sum.window,
                o.duration - o.warmup - o.tail, sum.total, sum.errors);
    return 0;
}

int run_counter(const flood_options& o)
{
    // Every socket is bound before "ready": the script starts the sender only then.
    std::vector<int> socks;
    for (int i = 0; i < o.threads; ++i) {
        int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = port_plus(o.to, i);
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            die("counter socket");
        // A deep buffer keeps the counter from being where packets are lost.
        int bytes = 16 << 20;
        setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
        set_timeouts(sock);
        socks.push_back(sock);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<count_result> results(static_cast<size_t>(o.threads));
    std::vector<std::thread> threads;
    double deadline = mono_s() + o.wait;
    for (int i = 0; i < o.threads; ++i)
        threads.emplace_back(count_thread, std::cref(o), i, socks[static_cast<size_t>(i)], deadline,
                             std::ref(results[static_cast<size_t>(i)]));
    count_result sum;
    for (int i = 0; i < o.threads; ++i) {
        threads[static_cast<size_t>(i)].join();
        const count_result& r = results[static_cast<size_t>(i)];
        sum.window += r.window;
        sum.duplicates += r.duplicates;
        sum.reordered += r.reordered;
        sum.total += r.total;
        sum.foreign += r.foreign;
        sum.dropped += r.dropped;
    }
    std::printf("received %" PRIu64 " duplicates %" PRIu64 " reordered %" PRIu64 " total %" PRIu64
                " foreign %" PRIu64 " dropped %" PRIu64 "\n",
                sum.window, sum.duplicates, sum.reordered, sum.total, sum.foreign, sum.dropped);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    relay::program = "udp_flood";
    flood_options o;
    std::string mode = argc > 1 ? argv[1] : "";
    if ((mode != "send" && mode != "count") || !parse_options(argc, argv, o)) {
        std::fprintf(stderr, "usage: udp_flood send ADDR PORT --run ID [--threads N] [--duration S] "
                             "[--warmup S] [--tail S] [--rate PACKETS_PER_S] [--size BYTES]\n"
                             "       udp_flood count ADDR PORT --run ID [--threads N] [--wait S]\n");
        return 2;
    }
    relay::handle_signals();
    return mode == "send" ? run_sender(o) : run_counter(o);
}
