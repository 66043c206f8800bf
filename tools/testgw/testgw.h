// testgw: the gateway side of the tunnel protocol, for tests, demos and benchmarks.
//
// One object owns its listening sockets, an optional TUN device and one epoll loop. The
// loop runs either on a thread of its own (start) or on the caller's thread (run). Every
// other member function may be called from any thread: sending goes to the loop and waits
// (bounded) for its result; what the gateway received is recorded and can be read or
// waited for at any time.
#pragma once

#include "wire.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testgw {

enum class transport { tls, dtls };

enum class data_mode {
    record, // IP packets are only recorded
    echo,   // ICMP and ICMPv6 echo requests are answered by the gateway itself
    tun,    // IP packets go to and come from the gateway's own TUN device
};

enum class spa_source { tls_extension, dns_query, dtls_hello };

struct config {
    std::string listen_address = "127.0.0.1";
    bool tls = true;
    uint16_t tls_port = 0; // 0: any free port, see gateway::tls_port()
    bool dtls = true;
    uint16_t dtls_port = 0;

    // PEM texts: the gateway's certificate (chain) and key, and the CA that signs clients.
    std::string cert_pem, key_pem, ca_pem;

    // Extension 66 in the ServerHello: nothing means the extension is left out. Any size
    // is sent as given (11 bytes is the full block, 1 to 10 a short one, 0 an empty one).
    std::optional<bytes> version_block = testgw::version_block(1, 5, 1, 0, 20000);

    // Extension 67 and the SPA datagrams are verified with this key when it is set.
    std::optional<spa_key> spa_key_value;
    // Refuse (alert handshake_failure) a TLS ClientHello without a valid extension 67.
    bool spa_required = false;
    // Stay silent to a DTLS client until its host has knocked with a valid SPA datagram,
    // as a gateway behind single packet authorisation does.
    bool spa_knock_required = false;
    bool spa_dns = false; // UDP listener for SPA in DNS queries
    uint16_t spa_dns_port = 0;
    bool spa_dtls = false; // UDP listener for SPA in DTLS ClientHello datagrams
    uint16_t spa_dtls_port = 0;

    // Non-zero: every ClientHello is answered with this fatal alert (for example 45,
    // certificate_expired) and the connection closes.
    uint8_t handshake_alert = 0;

    data_mode mode = data_mode::echo;
    std::string tun_name; // data_mode::tun: the device to create (addresses are the caller's)

    bool auto_ready = false; // send READY and RULES_IN_PLACE as soon as a handshake completes
    bool answer_pings = true;
    size_t max_recorded_packets = 1000; // IP packets kept in the record; 0 keeps none
    int dtls_idle_timeout_s = 60;       // a DTLS peer silent this long is forgotten
    bool log = false;                   // one line per connection event on standard error
    // Non-zero: every IP packet from a tunnel is checked (packet_fault) against this MTU;
    // each fault gives a line "bad packet from the tunnel: ..." on standard error, and
    // every 4096th packet checked the line "packets from the tunnel checked: N, bad: M".
    size_t check_packets_mtu = 0;
    // Non-empty: a bench-only trace of ping's packets (icmp_trace.h) through the TUN
    // device of data_mode::tun, written to this file: "tun-read" as read from the device,
    // "tunnel-sent" once the datagrams of that read turn are sent, "tunnel-read" as taken from a
    // tunnel (decrypted), "tun-write" as written to the device.
    std::string trace_icmp;
};

struct spa_event {
    spa_source source = spa_source::tls_extension;
    bool valid = false;
    std::string peer;
    spa_contents contents; // meaningful when valid
};

struct connection_info {
    uint64_t id = 0;
    transport kind = transport::tls;
    std::string peer;
    bool established = false;
    bool closed = false;
    std::optional<bytes> client_version; // extension 66 exactly as the client sent it
    std::string client_subject;          // RFC 2253 text of the verified client certificate
    std::string cipher;
    std::string protocol;
    std::optional<spa_event> spa; // extension 67, when the ClientHello carried one
    std::string close_reason;
};

enum class event_kind {
    connected,
    closed,
    control,   // any control message as received (FRAGMENTs one by one); data = the message
    jsonrpc,   // a JSON text, decompressed, from JSONRPC or a completed FRAGMENT sequence
    ip_packet, // data = the packet (up to max_recorded_packets of them)
    malformed, // bytes that do not frame; data = the rest of the record
};

struct event {
    uint64_t conn = 0;
    event_kind kind = event_kind::connected;
    uint8_t subtype = 0; // control: the subtype
    bytes data;
};

class gateway {
  public:
    // Binds every listener (so the ports are known at once) and loads the certificates.
    // Nothing and an error text in `error` when that fails.
    static std::unique_ptr<gateway> create(const config& cfg, std::string& error);
    ~gateway();
    gateway(const gateway&) = delete;
    gateway& operator=(const gateway&) = delete;

    void start(); // runs the loop on a thread of its own
    void run();   // runs the loop on this thread until stop()
    // Ends the loop and closes every connection. Safe from a signal handler.
    void stop();

    uint16_t tls_port() const;
    uint16_t dtls_port() const;
    uint16_t spa_dns_port() const;
    uint16_t spa_dtls_port() const;

    std::vector<connection_info> connections() const;
    std::optional<connection_info> connection(uint64_t id) const;
    // Waits until `count` connections have completed their handshake; returns the last.
    std::optional<connection_info> wait_established(size_t count = 1, int timeout_ms = 5000) const;
    bool wait_closed(uint64_t id, int timeout_ms = 5000) const;

    std::vector<event> events() const;
    // The first recorded event (from index `from` on) that matches, waiting up to the time.
    std::optional<event> wait_event(const std::function<bool(const event&)>& match, int timeout_ms = 5000,
                                    size_t from = 0) const;
    std::optional<event> wait_control(uint64_t conn, uint8_t subtype, int timeout_ms = 5000) const;
    std::vector<spa_event> spa_events() const;
    bool wait_spa_events(size_t count, int timeout_ms = 5000) const;

    // Sending. `conn` 0 means the newest established connection. True when the bytes went
    // to the TLS engine as one write; the record is then on its way to the socket.
    bool send(uint64_t conn, const bytes& record);
    bool send_ready(uint64_t conn = 0) { return send(conn, control_message(SUBTYPE_READY, {})); }
    bool send_rules_in_place(uint64_t conn = 0)
    {
        return send(conn, control_message(SUBTYPE_RULES_IN_PLACE, {}));
    }
    bool send_ping(uint64_t conn, const bytes& payload)
    {
        return send(conn, control_message(SUBTYPE_PING, payload));
    }
    bool send_routes(uint64_t conn, const std::vector<route_entry>& routes, bool compress)
    {
        return send(conn, routes_message(routes, compress));
    }
    bool send_jsonrpc(uint64_t conn, const std::string& text, bool compress)
    {
        return send(conn, jsonrpc_message(text, compress));
    }
    // The text (compressed first when asked) as FRAGMENT messages of at most `chunk` bytes.
    bool send_jsonrpc_fragments(uint64_t conn, const std::string& text, bool compress, size_t chunk);
    bool send_statistics(uint64_t conn, const server_stats& stats)
    {
        return send(conn, statistics_message(stats));
    }

    // Ending a connection in the ways a real gateway can.
    bool close_notify(uint64_t conn = 0); // close_notify, then the socket closes
    bool drop(uint64_t conn = 0);         // the socket closes without any alert
    // A silent connection no longer answers PINGs (everything else still works).
    bool set_silent(uint64_t conn, bool silent);
    // A TLS connection that is not reading leaves what the client sends in the kernel's
    // buffers: once they are full only ACKs pass (sending still works). False for DTLS.
    bool set_reading(uint64_t conn, bool reading);

    // Forgets recorded events and SPA events (connections stay).
    void clear_record();

    struct impl;

  private:
    explicit gateway(std::unique_ptr<impl> p);
    std::unique_ptr<impl> impl_;
};

} // namespace testgw
