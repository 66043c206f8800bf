#include "hostile.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace testgw {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t FLOOD_PING_PAYLOAD = 65000;
constexpr auto FLOOD_INTERVAL = std::chrono::milliseconds(10); // 100 PINGs a second
constexpr int RECONNECT_WAIT_S = 60;
constexpr int ROUTES_HOLD_S = 10;
constexpr size_t DEEP_JSON_LEVELS = 2000;
constexpr size_t UNFINISHED_SEQUENCES = 100;
constexpr size_t UNFINISHED_TOTAL = size_t{1} << 20;
constexpr size_t RANDOM_PAYLOAD_MAX = 4000;
constexpr int CONTROL_WRITE_TIMEOUT_MS = 5000;

struct run_state {
    gateway& gw;
    const hostile_config& cfg;
    const std::atomic<bool>& stop;
    const std::function<void(const std::string&)>& log;
};

// The newest connection that is established and still open; 0 when there is none.
uint64_t open_tunnel(const gateway& gw)
{
    uint64_t newest = 0;
    for (const connection_info& c : gw.connections())
        if (c.established && !c.closed && c.kind == transport::tls)
            newest = std::max(newest, c.id);
    return newest;
}

bool is_open(const gateway& gw, uint64_t id)
{
    auto c = gw.connection(id);
    return c && !c->closed;
}

// Waits for an open tunnel, up to `seconds`; 0 when none came (or stopping).
uint64_t wait_tunnel(run_state& s, int seconds)
{
    auto until = clock_type::now() + std::chrono::seconds(seconds);
    while (!s.stop && clock_type::now() < until) {
        if (uint64_t id = open_tunnel(s.gw))
            return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

void pause_for(run_state& s, std::chrono::milliseconds length)
{
    auto until = clock_type::now() + length;
    while (!s.stop && clock_type::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The socket is no longer read (only ACKs pass) while 65000-byte PINGs go out 100 times a
// second, each asking for a PONG as large.
void stall_and_flood(run_state& s, uint64_t id)
{
    s.log("hostile: stop reading and flood PINGs on connection " + std::to_string(id));
    if (!s.gw.set_reading(id, false))
        return;
    const bytes payload(FLOOD_PING_PAYLOAD, 0x5A);
    auto until = clock_type::now() + std::chrono::seconds(s.cfg.stall_seconds);
    size_t sent = 0;
    while (!s.stop && clock_type::now() < until && is_open(s.gw, id)) {
        if (s.gw.send_ping(id, payload))
            sent++;
        std::this_thread::sleep_for(FLOOD_INTERVAL);
    }
    bool closed = !is_open(s.gw, id);
    if (!closed)
        s.gw.set_reading(id, true);
    s.log("hostile: flood of " + std::to_string(sent) + " PINGs ended, " +
          (closed ? "the client closed the tunnel" : "the tunnel is still open"));
}

void push_many_routes(run_state& s, uint64_t id)
{
    s.log("hostile: push " + std::to_string(s.cfg.routes) + " routes");
    bytes entries;
    entries.reserve(s.cfg.routes * 6);
    const uint32_t base = (10u << 24) | (64u << 16); // 10.64.0.0, clear of the beds' networks
    for (size_t i = 0; i < s.cfg.routes; i++) {
        uint32_t a = base + static_cast<uint32_t>(i);
        entries.insert(entries.end(), {4, 32, static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                       static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
    }
    for (const bytes& m : fragment_messages(SUBTYPE_ROUTES, COMPRESSION_NONE, entries, 65529))
        if (!s.gw.send(id, m))
            return;
    // The routes stay: the site holds them until its tunnel closes.
    pause_for(s, std::chrono::seconds(ROUTES_HOLD_S));
}

void unfinished_fragments(run_state& s, uint64_t id)
{
    s.log("hostile: " + std::to_string(UNFINISHED_SEQUENCES) + " FRAGMENT sequences that never finish");
    bytes data(UNFINISHED_TOTAL, '[');
    std::vector<bytes> pieces = fragment_messages(SUBTYPE_JSONRPC, COMPRESSION_NONE, data, 65529);
    for (size_t i = 0; i < UNFINISHED_SEQUENCES && !s.stop; i++)
        for (size_t k = 0; k + 1 < pieces.size() && k < 1 + i % 8; k++)
            if (!s.gw.send(id, pieces[k]))
                return;
}

void deep_json(run_state& s, uint64_t id)
{
    s.log("hostile: JSON " + std::to_string(DEEP_JSON_LEVELS) + " levels deep");
    std::string arrays = std::string(DEEP_JSON_LEVELS, '[') + std::string(DEEP_JSON_LEVELS, ']');
    std::string objects;
    for (size_t i = 0; i < DEEP_JSON_LEVELS; i++)
        objects += "{\"a\":";
    objects += "1" + std::string(DEEP_JSON_LEVELS, '}');
    for (const std::string* text : {&arrays, &objects})
        for (bool compress : {false, true})
            s.gw.send_jsonrpc(id, *text, compress);
    s.gw.send_jsonrpc_fragments(id, objects, false, 1000);
}

// Random subtypes and payloads, some with a length field that lies. ROUTES are left out:
// random prefixes would reroute the test bed itself; their abuse is the flood of routes.
void random_messages(run_state& s, uint64_t id, std::mt19937& random)
{
    s.log("hostile: " + std::to_string(s.cfg.random_messages) + " random control messages");
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> size(0, RANDOM_PAYLOAD_MAX);
    for (size_t i = 0; i < s.cfg.random_messages && !s.stop; i++) {
        uint8_t subtype = static_cast<uint8_t>(i % 3 == 0 ? byte(random) : byte(random) % 11);
        if (subtype == SUBTYPE_ROUTES)
            subtype = SUBTYPE_STATISTICS;
        bytes payload(size(random));
        for (uint8_t& b : payload)
            b = static_cast<uint8_t>(byte(random));
        bytes m = control_message(subtype, payload);
        if (i % 5 == 0) {
            m[2] = static_cast<uint8_t>(byte(random));
            m[3] = static_cast<uint8_t>(byte(random));
        }
        if (!s.gw.send(id, m))
            return;
    }
}

bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, CONTROL_WRITE_TIMEOUT_MS) != 1)
            return false;
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void discard_input(int fd)
{
    char sink[4096];
    while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

// A local client: one text that cannot parse, then one that never ends, a byte a write.
void control_abuse(run_state& s)
{
    if (s.cfg.control_path.empty())
        return;
    s.log("hostile: control client sends an invalid text, then " + std::to_string(s.cfg.control_bytes) +
          " bytes one at a time");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", s.cfg.control_path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        s.log(std::string("hostile: control connect failed: ") + std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }
    const std::string invalid = "{\"jsonrpc\": \"2.0\", \"method\": \"version\",, \"id\": 1}\n";
    const std::string endless = "{\"jsonrpc\": \"2.0\", \"method\": \"version\", \"id\": 2, \"params\": \"";
    bool ok = write_all(fd, invalid.data(), invalid.size()) && write_all(fd, endless.data(), endless.size());
    size_t sent = 0;
    for (; ok && sent < s.cfg.control_bytes && !s.stop; sent++) {
        ok = write_all(fd, "x", 1);
        if (sent % 65536 == 0)
            discard_input(fd);
    }
    close(fd);
    s.log("hostile: control client sent " + std::to_string(sent) + " bytes" +
          (ok ? "" : " (the service stopped taking them)"));
}

} // namespace

void run_hostile(gateway& gw, const hostile_config& cfg, const std::atomic<bool>& stop,
                 const std::function<void(const std::string&)>& log)
{
    run_state s{gw, cfg, stop, log};
    std::mt19937 random(20270103);
    for (int round = 1; !stop && (cfg.rounds == 0 || round <= cfg.rounds); round++) {
        using step = std::function<void(uint64_t)>;
        const step steps[] = {
            [&](uint64_t id) { stall_and_flood(s, id); },
            [&](uint64_t id) { push_many_routes(s, id); },
            [&](uint64_t id) { unfinished_fragments(s, id); },
            [&](uint64_t id) { deep_json(s, id); },
            [&](uint64_t id) { random_messages(s, id, random); },
            [&](uint64_t) { control_abuse(s); },
        };
        for (const step& run : steps) {
            uint64_t id = wait_tunnel(s, RECONNECT_WAIT_S);
            if (stop)
                return;
            if (id == 0) {
                log("hostile: no tunnel to abuse");
                return;
            }
            // The site must be up (READY, routes) before it is abused.
            pause_for(s, std::chrono::milliseconds(1000));
            run(id);
        }
        log("hostile: round " + std::to_string(round) + " done");
    }
}

} // namespace testgw
