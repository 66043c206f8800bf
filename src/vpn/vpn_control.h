// Control messages from the gateway: the table of received subtypes, the dispatcher and
// the parsers of the messages whose payload needs more than a glance.
//
// Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct vpn_conn;

using control_handler = void (*)(vpn_conn* conn, const uint8_t* message, size_t length);

struct control_msg {
    uint8_t code;
    const char* name; // as the log shows it
    control_handler handler;
};

// One row per received subtype, indexed by the subtype.
extern const control_msg control_msg_table[10];

// Largest decompressed size accepted per kind; more fails to decompress.
constexpr size_t ROUTES_INFLATE_LIMIT = 11796480;
constexpr size_t IP_STATES_INFLATE_LIMIT = 4194304;
constexpr size_t JSONRPC_INFLATE_LIMIT = 33554432;
// The most routes one ROUTES message gives a site; the rest are ignored with a Warn line.
// Deployments push hundreds, rarely thousands; every route costs about 1 KB while the site
// holds it and a netlink exchange to add and to remove.
constexpr size_t PUSHED_ROUTES_MAX = 100000;
// A FRAGMENT sequence may not announce more than the largest of them.
constexpr size_t FRAGMENT_TOTAL_LIMIT = JSONRPC_INFLATE_LIMIT;

// Checks one control message (header included) and hands it to its handler. The reading
// loop asks for `check_length` (the header's length field must match); a message rebuilt
// from fragments carries 0 there and is taken by its real length.
void vpn_control_dispatch(vpn_conn* conn, const uint8_t* message, size_t length, bool check_length);

// Inflates a zlib stream into at most `limit` bytes. False when the stream is damaged,
// incomplete or would grow beyond the limit; `out` is then empty.
bool vpn_inflate(const uint8_t* data, size_t length, size_t limit, std::vector<uint8_t>& out);

// What a ROUTES message asks for: whether to apply it at all, whether the test
// notification goes out, and the set of route texts (sorted, without duplicates).
struct routes_update {
    bool apply = false;
    bool notify = false;
    std::vector<std::string> routes;
};
routes_update vpn_parse_routes(const vpn_conn* conn, const uint8_t* message, size_t length);

// Whether a route text ("address/length") pushed by a gateway may be applied.
bool dynamic_route_valid(const std::string& text);
