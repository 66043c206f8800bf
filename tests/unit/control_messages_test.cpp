// The control messages a gateway sends, one table per kind, fed through the reading loop
// (records of at most 16384 bytes) or straight to the dispatcher.

#include "common/service_flags.h"
#include "tunnel_fixture.h"
#include "vpn/ip_state_table.h"
#include "vpn/vpn_control.h"

namespace {

// Feeds hand-built gateway messages to a VPN connection and checks the records written back, the
// notifications queued for the client and the log lines. The helpers build the payload of one
// message kind, control_message puts the four-byte header before it, and receive or
// receive_message sends it through the connection; the table of routes calls vpn_parse_routes
// directly instead. The cases of a test share the connection, its flags, the site and the stored
// IP states, so the order of steps matters and written() is cleared where old records would
// disturb a check. A log mark taken before a step limits the check to the lines logged after it.
class Control : public tunnel_fixture {
  protected:
    // A message as the gateway writes it: cut into records of 16384 bytes.
    void receive_message(const bytes& message)
    {
        // The last slice may be shorter: a message of 20000 bytes goes in as 16384 and then 3616
        // bytes. An empty message feeds nothing.
        for (size_t at = 0; at < message.size(); at += 16384)
            receive(bytes(message.begin() + at, message.begin() + std::min(message.size(), at + 16384)));
    }

    std::string warnings_since(size_t mark)
    {
        // Keeps the text after each "Warn : " up to its line end. The 7 is the length of that
        // prefix, and the search resumes one character further on, so several warnings come out in
        // log order, one per line. Without warnings the result is empty, which is what cases with
        // an empty expected text rely on.
        std::string lines = log_since(mark), out;
        for (size_t at = lines.find("Warn : "); at != std::string::npos; at = lines.find("Warn : ", at + 1))
            out += lines.substr(at + 7, lines.find('\n', at) - at - 7) + "\n";
        return out;
    }
};

bytes be32(uint32_t v)
{
    // Most significant byte first, the order used on the wire: 7200 becomes 00 00 1C 20.
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// ---- Dispatch ----

TEST_F(Control, DispatcherRefusesWhatItCannotHandle)
{
    // A record is 0xFA, the subtype, a two-byte length and the payload. In the warnings the first
    // number is the size of the whole record and the second the length it declares: the first case
    // has 7 bytes, 4 of header and 3 of payload, but declares 5.
    struct {
        const char* name;
        bytes record;
        const char* warning;
    } cases[] = {
        {"length field larger than the record",
         {0xFA, 0x02, 0x00, 0x05, 1, 2, 3},
         "[site1] Control message 0x02 with bad length, 7 / 5\n"},
        {"length field smaller than the record",
         {0xFA, 0x03, 0x00, 0x00, 1},
         "[site1] Control message 0x03 with bad length, 5 / 0\n"},
        {"subtype 10", {0xFA, 0x0A, 0x00, 0x00}, "[site1] Unknown control message: 0x0a\n"},
        {"subtype 255", {0xFA, 0xFF, 0x00, 0x01, 9}, "[site1] Unknown control message: 0xff\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = log_mark();
        receive(c.record);
        EXPECT_EQ(warnings_since(mark), c.warning);
        // Subtype 2 is PING, so an empty list here also shows that a PING with a bad length gets
        // no PONG.
        EXPECT_TRUE(written().empty());
    }

    size_t mark = log_mark();
    // Three bytes cannot hold the four-byte header, so the length field must not be read. This
    // goes straight to the dispatcher, past the reading loop.
    const uint8_t three[] = {0xFA, 0x02, 0x00};
    vpn_control_dispatch(conn, three, sizeof three, true);
    EXPECT_EQ(warnings_since(mark), "[site1] Too short control message, 3 / 4\n");

    // Without a site nothing is handled, not even logged.
    conn->parent = nullptr;
    mark = log_mark();
    // With a site this PING would be logged and answered with a PONG, so silence on both sides
    // shows that the missing site stopped it.
    receive(control_message(VPN_SUBTYPE_PING, {1, 2}));
    EXPECT_EQ(log_since(mark).find("Received"), std::string::npos);
    EXPECT_TRUE(written().empty());
    conn->parent = &the_site;
}

TEST_F(Control, EveryKnownSubtypeHasItsRow)
{
    // The position in this list is the subtype code: names[3] is PONG, which travels as 0x03. A
    // new subtype needs its name at the same index as its row in the table.
    const char* names[] = {"READY",  "STATISTICS", "PING",    "PONG",     "RULES_IN_PLACE",
                           "ROUTES", "IP_STATES",  "JSONRPC", "FRAGMENT", "APPHEALTH"};
    for (uint8_t code = 0; code < 10; ++code) {
        EXPECT_EQ(control_msg_table[code].code, code);
        EXPECT_STREQ(control_msg_table[code].name, names[code]);
        EXPECT_NE(control_msg_table[code].handler, nullptr);
    }
    receive(control_message(VPN_SUBTYPE_PONG, {}));
    EXPECT_TRUE(logged("Debug : [site1] Received PONG from server\n"));
}

// ---- READY ----

TEST_F(Control, ReadyOnceAndTheStateRequestForNewerGateways)
{
    // The length 0x18 is 24, two entries of 12 bytes each. The first carries 0x4000 = 16384 twice
    // and the second 0x1C20 = 7200 twice, the size and timeout named in the log line below. The
    // subtype 0x0A is one the dispatcher refuses when it arrives from the gateway.
    const bytes state_request{0xFA, 0x0A, 0x00, 0x18, 0x01, 0x00, 0x09, 0x01, 0x00, 0x00,
                              0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 0x01, 0x00, 0x09, 0x02,
                              0x00, 0x00, 0x1C, 0x20, 0x00, 0x00, 0x1C, 0x20};
    // The request needs both the IoT flag and a gateway newer than 5.0.0. Version 5.0.0 itself
    // gets none and 5.0.1 does; 4.9.9 gets none although its minor and patch numbers are higher,
    // so the major number has to be compared first.
    struct {
        bool iot;
        uint16_t major, minor, patch;
        bool request;
    } cases[] = {
        {true, 5, 0, 0, false}, {true, 5, 0, 1, true},   {true, 5, 1, 0, true},
        {true, 4, 9, 9, false}, {false, 5, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.iot << " " << c.major << "." << c.minor << "." << c.patch);
        written().clear();
        // Assigning the flags drops the VPN_READY left by the previous case; otherwise this READY
        // would count as a repeat and be ignored.
        conn->flags = VPN_STARTED | VPN_CONNECTED;
        loop->flags = c.iot ? uint32_t{FLAG_IOT} : 0u;
        conn->server_version = {true, 1, c.major, c.minor, c.patch, 1};
        size_t mark = log_mark();
        receive(control_message(VPN_SUBTYPE_READY, {}));
        EXPECT_TRUE(conn->flags & VPN_READY);
        EXPECT_EQ(conn->handshake_time, START_MONO_MS);
        std::string lines = log_since(mark);
        EXPECT_NE(lines.find("Info : [site1] Tunnel ready (250ms)\n"), std::string::npos) << lines;
        if (c.request) {
            EXPECT_EQ(written(), std::vector<bytes>{state_request});
            EXPECT_NE(lines.find("Info : [site1] Requesting state size = 16384, timeout = 7200\n"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(written().empty());
        }
    }

    // VPN_READY is still set from the last case, so the next READY is a repeat: it may log neither
    // a second "Tunnel ready" nor write anything.
    written().clear();
    size_t mark = log_mark();
    receive(control_message(VPN_SUBTYPE_READY, {}));
    EXPECT_NE(log_since(mark).find("Debug : [site1] Got more than one READY message, ignoring this one\n"),
              std::string::npos);
    EXPECT_EQ(log_since(mark).find("Tunnel ready"), std::string::npos);
    EXPECT_TRUE(written().empty());
}

// ---- PING ----

TEST_F(Control, PingIsAnsweredWithItsOwnPayload)
{
    bytes payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    receive(control_message(VPN_SUBTYPE_PING, payload));
    // Comparing the whole list also shows that exactly one record went out.
    EXPECT_EQ(written(), std::vector<bytes>{control_message(VPN_SUBTYPE_PONG, payload)});
    EXPECT_TRUE(logged("Debug1 : [site1] Sending VPN_SUBTYPE_PONG: 0x03 to client\n"));
}

// ---- RULES_IN_PLACE ----

TEST_F(Control, FirstRulesInPlaceOpensTheTunnelAndGivesBackEmptyState)
{
    // This flag turns on the got-rules notifications; the end of the test clears it and expects
    // none.
    loop->flags = FLAG_TEST_NOTIFY;
    conn->flags |= VPN_READY;
    receive(control_message(VPN_SUBTYPE_RULES_IN_PLACE, {}));
    EXPECT_TRUE(conn->flags & VPN_RULES_IN_PLACE);
    // With no state stored the gateway still gets an IP_STATES message, one without payload. It is
    // just the header, hence the size of 4 in the log line.
    EXPECT_EQ(written(), (std::vector<bytes>{{0xFA, 0x06, 0x00, 0x00}}));
    EXPECT_TRUE(logged("Debug : [site1] Sending IP states, size: 4\n"));

    // VPN_RULES_IN_PLACE is now set, so a second message is logged and notified but sends no state
    // back.
    written().clear();
    size_t mark = log_mark();
    receive(control_message(VPN_SUBTYPE_RULES_IN_PLACE, {}));
    EXPECT_TRUE(written().empty());
    EXPECT_NE(log_since(mark).find("Info : [site1] New rules in place\n"), std::string::npos);
    // Nothing read the client's queue before this point, so it holds one notification for each of
    // the two messages.
    std::string notes = client_messages();
    EXPECT_EQ(notes, "{ \"jsonrpc\": \"2.0\", \"method\": \"got-rules\"}\n"
                     "{ \"jsonrpc\": \"2.0\", \"method\": \"got-rules\"}\n");

    loop->flags = 0;
    receive(control_message(VPN_SUBTYPE_RULES_IN_PLACE, {}));
    EXPECT_EQ(client_messages(), "");
}

// ---- IP_STATES ----

bytes ip_states(uint32_t word, size_t extra = 4, bool compress = false)
{
    // The data is a four-byte word followed by filler that gives the message a size of its own.
    // Compression covers the word and the filler but not the byte in front, which is 2 for zlib
    // data and 0 for plain data.
    bytes data = be32(word);
    data.insert(data.end(), extra, 0x5A);
    if (compress)
        data = zlib_bytes(data);
    bytes payload{uint8_t(compress ? 2 : 0)};
    payload.insert(payload.end(), data.begin(), data.end());
    return control_message(VPN_SUBTYPE_IP_STATES, payload);
}

TEST_F(Control, IpStatesKeepASnapshotAndItsAddition)
{
    // The word decides how a message is kept. A and A2 have bits in the upper half alone and act
    // as snapshots; B and B2 have bits in the lower half alone and act as additions. AB has both:
    // when B2 follows it, B2 takes its place instead of being kept beside it.
    const uint32_t A = 0x00010000, A2 = 0x00020000, B = 0x00000001, B2 = 0x00000002, AB = 0x00010001;
    const bytes empty = control_message(VPN_SUBTYPE_IP_STATES, {});
    struct {
        const char* name;
        std::vector<bytes> messages;
        std::vector<bytes> stored; // what the next connection gets back, in order
    } cases[] = {
        {"snapshot", {ip_states(A)}, {ip_states(A)}},
        {"snapshot and addition", {ip_states(A), ip_states(B)}, {ip_states(A), ip_states(B)}},
        {"a later addition replaces the first",
         {ip_states(A), ip_states(B), ip_states(B2, 8)},
         {ip_states(A), ip_states(B2, 8)}},
        {"a new snapshot replaces both", {ip_states(A), ip_states(B), ip_states(A2)}, {ip_states(A2)}},
        {"an addition alone is kept as the first", {ip_states(B)}, {ip_states(B)}},
        {"an addition after one with B replaces it", {ip_states(AB), ip_states(B2)}, {ip_states(B2)}},
        {"all zero forgets", {ip_states(A), ip_states(B), ip_states(0)}, {}},
        {"empty forgets", {ip_states(A), empty}, {}},
        {"compressed, stored as received",
         {ip_states(A, 100, true), ip_states(B, 50, true)},
         {ip_states(A, 100, true), ip_states(B, 50, true)}},
    };
    // Needed for the got-state notification that is checked in each case, including those that
    // forget the state.
    loop->flags = FLAG_TEST_NOTIFY;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // IP states are refused before VPN_READY, so the flag has to be set before the messages go
        // in.
        conn->flags = VPN_STARTED | VPN_CONNECTED | VPN_READY;
        for (const bytes& m : c.messages)
            receive(m);
        EXPECT_EQ(client_messages().find("got-state") != std::string::npos, true);
        // The site's next connection: its first RULES_IN_PLACE gives the state back once.
        written().clear();
        // State is given back only while this flag is clear, so clearing it makes the next message
        // count as the first of a new connection.
        conn->flags &= ~VPN_RULES_IN_PLACE;
        receive(control_message(VPN_SUBTYPE_RULES_IN_PLACE, {}));
        // Stored messages come back byte for byte, the snapshot before its addition and compressed
        // ones still compressed. When nothing is stored, a single message without payload is
        // expected instead.
        EXPECT_EQ(written(), c.stored.empty() ? std::vector<bytes>{empty} : c.stored);
        // Giving the state back also removes it from the store, so no case inherits records from
        // the one before.
        EXPECT_TRUE(control->ip_states->records.empty());
    }
}

TEST_F(Control, BadIpStatesChangeNothing)
{
    // A stored snapshot that every bad message must leave alone.
    conn->flags |= VPN_READY;
    receive(ip_states(0x00010000));
    // The payload claims zlib, but its 20 bytes of 0x11 are no zlib stream.
    bytes garbage = control_message(VPN_SUBTYPE_IP_STATES, concat({{2}, bytes(20, 0x11)}));
    // Inflates correctly, but to 2 bytes, fewer than the four-byte word needs.
    bytes two_bytes = control_message(VPN_SUBTYPE_IP_STATES, concat({{2}, zlib_bytes({1, 2})}));
    // One byte over the limit of 4194304, while at_limit below is exactly on it. The zeros
    // compress so well that the size on the wire gives no hint of the inflated size.
    bytes bomb = control_message(VPN_SUBTYPE_IP_STATES, concat({{2}, zlib_bytes(bytes(4194305, 0))}));
    bytes at_limit = control_message(VPN_SUBTYPE_IP_STATES, concat({{2}, zlib_bytes(bytes(4194304, 0))}));
    // The len in the warnings counts the whole message: the garbage is 4 bytes of header, 1
    // compression byte and 20 bytes of data, which makes 25.
    struct {
        const char* name;
        bytes message;
        std::string warnings;
    } cases[] = {
        {"8 bytes", control_message(VPN_SUBTYPE_IP_STATES, {0, 1, 0, 0}),
         "Too short IP states messages\n[site1] Got bad IP states message (len=8)\n"},
        {"not zlib", garbage,
         "Failed to decompress IP states data\n[site1] Got bad IP states message (len=25)\n"},
        {"inflates to 2 bytes", two_bytes,
         "Too short decompressed IP states messages\n[site1] Got bad IP states message (len=15)\n"},
        {"inflates beyond the limit", bomb,
         ("Failed to decompress IP states data\n[site1] Got bad IP states message (len=" +
          std::to_string(bomb.size()) + ")\n")},
        {"compression 3", control_message(VPN_SUBTYPE_IP_STATES, {3, 0, 1, 0, 0}),
         "Unsupported compression type: 3\nFailed to decompress IP states data\n[site1] Got bad IP states "
         "message (len=9)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = log_mark();
        receive_message(c.message);
        EXPECT_EQ(warnings_since(mark), c.warnings);
        // The count is asserted first because the lookup with [] on the next line would itself add
        // an empty record if the site had none.
        ASSERT_EQ(control->ip_states->records.count("site1"), 1u);
        EXPECT_EQ(control->ip_states->records["site1"].first.bytes, ip_states(0x00010000));
    }
    // Exactly at the limit inflates; its zero word forgets the snapshot.
    receive_message(at_limit);
    EXPECT_EQ(control->ip_states->records.count("site1"), 0u);

    // The store is empty by now, so a valid snapshot sent without VPN_READY would show up in the
    // count if it were accepted.
    conn->flags &= ~VPN_READY;
    size_t mark = log_mark();
    receive(ip_states(0x00010000));
    EXPECT_EQ(warnings_since(mark), "[site1] Got IP states before tunnel was ready\n");
    EXPECT_EQ(control->ip_states->records.count("site1"), 0u);
}

// ---- ROUTES ----

bytes route4(uint8_t prefix, std::initializer_list<uint8_t> address)
{
    // An entry is the family, the prefix length and the address: route4(24, {10, 1, 2, 0}) gives 4
    // 24 10 1 2 0. The number of address bytes is not checked, so a test can pass three to build
    // an entry that is cut short.
    bytes e(address);
    e.insert(e.begin(), {4, prefix});
    return e;
}

bytes route6(uint8_t prefix, const char* text)
{
    // Always 18 bytes, two in front of a full 16-byte address. The text must be a valid IPv6
    // address, because inet_pton's result is not checked and the array has no other initial value.
    bytes e{6, prefix};
    uint8_t a[16];
    inet_pton(AF_INET6, text, a);
    e.insert(e.end(), a, a + 16);
    return e;
}

bytes routes_message(const bytes& entries, uint8_t compression = 0)
{
    // The compression byte is sent as given, but only 2 compresses the entries. With 1 the message
    // carries plain entries under a type the parser does not support.
    bytes body{compression};
    bytes data = compression == 2 ? zlib_bytes(entries) : entries;
    body.insert(body.end(), data.begin(), data.end());
    return control_message(VPN_SUBTYPE_ROUTES, body);
}

TEST_F(Control, RoutesPushedByTheGateway)
{
    // One usable route, one with host bits set beyond its 24-bit prefix, and one IPv6 default
    // route that is skipped without a warning.
    bytes example = concat({route4(24, {10, 1, 2, 0}), route4(24, {10, 1, 2, 5}), route6(0, "::")});
    // The second address has three bytes, so the message ends inside that entry.
    bytes truncated = concat({route4(16, {10, 1, 0, 0}), route4(24, {10, 2, 3})});
    // A broken structure refuses the whole message: apply is false and routes is empty, even when
    // a good entry came first. A bad single entry is just left out and apply stays true. An empty
    // message applies too, with no routes. The offset in the family warning counts from the first
    // entry: one IPv4 entry takes 6 bytes, so the next starts at offset 6.
    struct {
        const char* name;
        bytes message;
        bool ebr, ip6;
        bool apply;
        std::vector<std::string> routes;
        std::string warnings;
    } cases[] = {
        {"host bits and prefix 0",
         routes_message(example),
         true,
         false,
         true,
         {"10.1.2.0/24"},
         "[site1] Illegal dynamic IP route: 10.1.2.5/24. Ignoring\n"},
        {"compressed",
         routes_message(example, 2),
         true,
         false,
         true,
         {"10.1.2.0/24"},
         "[site1] Illegal dynamic IP route: 10.1.2.5/24. Ignoring\n"},
        {"default routes skipped, 0.0.0.0/8 kept",
         routes_message(concat({route4(0, {0, 0, 0, 0}), route6(0, "::"), route4(8, {0, 0, 0, 0})})),
         true,
         true,
         true,
         {"0.0.0.0/8"},
         ""},
        {"duplicates collapse",
         routes_message(concat({route4(16, {10, 1, 0, 0}), route4(16, {10, 1, 0, 0})})),
         true,
         false,
         true,
         {"10.1.0.0/16"},
         ""},
        {"last entry cut short",
         routes_message(truncated),
         true,
         false,
         false,
         {},
         "[site1] IP routes message have been truncated\n"},
        {"unknown family",
         routes_message(concat({route4(16, {10, 1, 0, 0}), bytes{5, 8, 1, 2, 3, 4}})),
         true,
         false,
         false,
         {},
         "[site1] Illegal address family in IP route: 5 (at offset 6)\n"},
        {"prefix too long",
         routes_message(concat({route4(33, {10, 1, 0, 0}), route6(129, "fd00::")})),
         true,
         true,
         true,
         {},
         "[site1] Illegal cidr: 33 in IP route. Ignoring\n[site1] Illegal cidr: 129 in IP route. Ignoring\n"},
        {"IPv6 with an IPv6 address",
         routes_message(route6(64, "fd00:1::")),
         true,
         true,
         true,
         {"fd00:1::/64"},
         ""},
        {"IPv6 without one", routes_message(route6(64, "fd00:1::")), true, false, true, {}, ""},
        {"empty", control_message(VPN_SUBTYPE_ROUTES, {}), true, false, true, {}, ""},
        {"compressed empty", routes_message({}, 2), true, false, true, {}, ""},
        {"too short",
         control_message(VPN_SUBTYPE_ROUTES, {0, 4, 8, 10, 0}),
         true,
         false,
         false,
         {},
         "[site1] Too short IP routes message\n"},
        {"compression 1",
         routes_message(route4(16, {10, 1, 0, 0}), 1),
         true,
         false,
         false,
         {},
         "Unsupported compression type: 1\n[site1] Failed to decompress IP route data\n"},
        {"not zlib",
         control_message(VPN_SUBTYPE_ROUTES, concat({{2}, bytes(12, 7)})),
         true,
         false,
         false,
         {},
         "[site1] Failed to decompress IP route data\n"},
        {"inflates beyond the limit",
         routes_message(bytes(11796481, 0), 2),
         true,
         false,
         false,
         {},
         "[site1] Failed to decompress IP route data\n"},
        {"site without pushed routes",
         routes_message(example),
         false,
         false,
         false,
         {},
         "[site1] Got dynamic IP routes for site that doesn't support them. Ignoring\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        the_site.entitlement_based_routing = c.ebr;
        // An empty ip6 means the site has no IPv6 address, and its IPv6 routes are then left out
        // without a warning.
        the_site.ip6 = c.ip6 ? "fd00:9::2" : "";
        size_t mark = log_mark();
        routes_update update = vpn_parse_routes(conn, c.message.data(), c.message.size());
        EXPECT_EQ(update.apply, c.apply);
        EXPECT_EQ(update.routes, c.routes);
        EXPECT_EQ(warnings_since(mark), c.warnings);
    }
    // The last case switched pushed routes off, and the messages below would be ignored without
    // this. The cleared ip6 is what makes the IPv6 route further down a skipped one.
    the_site.entitlement_based_routing = true;
    the_site.ip6.clear();

    // More routes than a site takes: those after the limit are left out, with one line.
    bytes many;
    // The <= makes one route more than the limit. The counter fills the lower three address bytes,
    // so no two routes are equal and collapsing duplicates cannot hide the extra one.
    for (uint32_t i = 0; i <= PUSHED_ROUTES_MAX; i++) {
        bytes entry = route4(
            32, {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
        many.insert(many.end(), entry.begin(), entry.end());
    }
    bytes too_many = routes_message(many);
    size_t before_many = log_mark();
    routes_update limited = vpn_parse_routes(conn, too_many.data(), too_many.size());
    EXPECT_TRUE(limited.apply);
    EXPECT_EQ(limited.routes.size(), PUSHED_ROUTES_MAX);
    EXPECT_EQ(std::count(limited.routes.begin(), limited.routes.end(), "10.1.134.160/32"), 0);
    EXPECT_EQ(std::count(limited.routes.begin(), limited.routes.end(), "10.1.134.159/32"), 1);
    EXPECT_EQ(warnings_since(before_many), "[site1] More than 100000 dynamic IP routes. Ignoring the rest\n");

    // Through the dispatcher: the lines of accepted and skipped entries, and the test
    // notification only for a message with entries.
    loop->flags = FLAG_TEST_NOTIFY;
    size_t mark = log_mark();
    receive(routes_message(concat({route4(16, {10, 1, 0, 0}), route6(64, "fd00:1::")})));
    std::string lines = log_since(mark);
    EXPECT_NE(lines.find("Debug : [site1] Got dynamic IP route: 10.1.0.0/16\n"), std::string::npos);
    EXPECT_NE(lines.find("Info : [site1] Skipping dynamic IP route fd00:1::/64 (site has no IPv6 address)\n"),
              std::string::npos);
    EXPECT_EQ(client_messages(), "{ \"jsonrpc\": \"2.0\", \"method\": \"got-routes\"}\n");
    receive(control_message(VPN_SUBTYPE_ROUTES, {}));
    EXPECT_EQ(client_messages(), "");
}

TEST(DynamicRoute, Validation)
{
    struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"10.1.2.0/24", true},
        {"10.1.2.5/24", false},
        {"10.1.2.5/32", true},
        {"0.0.0.0/0", true},
        {"0.0.0.0/8", true},
        {"0.1.0.0/16", false},
        {"127.0.0.0/8", false},
        {"224.0.0.0/4", false},
        {"239.1.0.0/16", false},
        {"169.254.0.0/16", false},
        {"169.253.0.0/16", true},
        {"255.255.255.255/32", false},
        {"10.0.0.0/0", false},
        {"10.0.0.0/33", false},
        {"::/0", true},
        {"fd00::/8", true},
        {"fd00:1::/16", false},
        {"ff02::/16", false},
        {"fe80::/10", false},
        {"febf::/16", false},
        {"fec0::/10", true},
        {"::1/128", false},
        {"2001:db8::1/128", true},
        {"2001:db8::/129", false},
        {"10.0.0.0", false},
        {"10.0.0.0/", false},
        {"10.0.0.0/8x", false},
        {"10.0.0.0/4294967296", false},
        {"10.0.0.0/008", true},
        {"example/8", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dynamic_route_valid(c.text), c.valid) << c.text;
}

// ---- JSONRPC ----

bytes jsonrpc(const std::string& text, uint8_t compression = 0)
{
    // As with routes, only 2 compresses the text; another value goes out in front of plain text,
    // which is how the unsupported type is tested.
    bytes data = text_bytes(text);
    if (compression == 2)
        data = zlib_bytes(data);
    return control_message(VPN_SUBTYPE_JSONRPC, concat({{compression}, data}));
}

std::string send_to(const std::string& message)
{
    // The message is inserted as it stands, without quoting, so callers pass the exact compact
    // JSON they expect the client to get.
    return "{ \"jsonrpc\": \"2.0\", \"method\": \"send-to\", \"params\": { \"id\": \"dep1\", \"site-id\": "
           "\"site1\", \"message\": " +
           message + " }}\n";
}

TEST_F(Control, JsonFromTheGatewayReachesTheClientCompact)
{
    std::string big = "{\"data\": \"" + std::string(5000, 'z') + "\"}";
    // One byte over 33554432. Blanks are legal JSON white space and compress well, so the size is
    // what this case fails on.
    bytes bomb = control_message(VPN_SUBTYPE_JSONRPC, concat({{2}, zlib_bytes(bytes(33554433, ' '))}));
    // An empty client text means the message was dropped and nothing was queued. The number
    // 9007199254740993 is 2 to the power of 53 plus 1, which a double cannot hold, so reading and
    // rewriting it as one would change its last digit. The text with a zero byte is built with an
    // explicit length of 6, since a plain literal would end after the braces. The bytes ED A0 80
    // would encode U+D800, a surrogate that UTF-8 does not allow.
    struct {
        const char* name;
        bytes message;
        std::string client;
        std::string warnings;
    } cases[] = {
        {"plain", jsonrpc("{\"jsonrpc\":\"2.0\",\"id\":1}"), send_to("{\"jsonrpc\":\"2.0\",\"id\":1}"), ""},
        {"spaces and lines", jsonrpc("{ \"a\" :\n [1, 2,\t3] }\n"), send_to("{\"a\":[1,2,3]}"), ""},
        {"compressed", jsonrpc(big, 2), send_to("{\"data\":\"" + std::string(5000, 'z') + "\"}"), ""},
        {"a bare value", jsonrpc("42"), send_to("42"), ""},
        // The gateway's own bytes: numbers and escapes are not rewritten.
        {"numbers and escapes", jsonrpc("{\"id\": 9007199254740993, \"v\": 1.0, \"s\": \"\\u00e9\"}"),
         send_to("{\"id\":9007199254740993,\"v\":1.0,\"s\":\"\\u00e9\"}"), ""},
        {"white space inside strings", jsonrpc("{ \"a b\" : \" x \\\" y \\\\\" , \"e\": -0.5E+3 }"),
         send_to("{\"a b\":\" x \\\" y \\\\\",\"e\":-0.5E+3}"), ""},
        {"UTF-8 in a string", jsonrpc("[\"caf\xc3\xa9 \xf0\x9f\x94\x92\"]"),
         send_to("[\"caf\xc3\xa9 \xf0\x9f\x94\x92\"]"), ""},
        {"not JSON", jsonrpc("{\"a\": "), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"text after the value", jsonrpc("{} {}"), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"zero byte inside", jsonrpc(std::string("{}\0\"x\"", 6)), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"invalid UTF-8 in a string", jsonrpc("[\"caf\xe9\"]"), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"a surrogate in UTF-8", jsonrpc("[\"\xed\xa0\x80\"]"), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"a line break inside a string", jsonrpc("[\"two\nlines\"]"), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"a control byte between values", jsonrpc("[1,\x01 2]"), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"a byte order mark", jsonrpc("\xef\xbb\xbf{}"), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"a leading zero", jsonrpc("[01]"), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"a point without digits", jsonrpc("[1.]"), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"a fraction without its zero", jsonrpc("[-.5]"), "",
         "[site1] Dropped JSON RPC message from the gateway: it is not valid JSON\n"},
        {"too short", control_message(VPN_SUBTYPE_JSONRPC, {0}), "",
         "[site1] Too short JSON RPC message 5\n"},
        {"compression 1", jsonrpc("{}", 1), "",
         "Unsupported compression type: 1\n[site1] Failed to decompress JSON RPC message\n"},
        {"not zlib", control_message(VPN_SUBTYPE_JSONRPC, {2, 1, 2, 3}), "",
         "[site1] Failed to decompress JSON RPC message\n"},
        {"inflates beyond the limit", bomb, "", "[site1] Failed to decompress JSON RPC message\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = log_mark();
        // The oversized text is still larger than one record after compression, so it has to be
        // cut into several here.
        receive_message(c.message);
        EXPECT_EQ(client_messages(), c.client);
        EXPECT_EQ(warnings_since(mark), c.warnings);
    }
}

// ---- FRAGMENT ----

bytes fragment(uint8_t carried, uint8_t compression, uint32_t remaining, const bytes& data)
{
    // Six bytes stand before the data: the carried subtype, the compression and the number of data
    // bytes still to come after this fragment. A remaining count of 0 marks the last one.
    return control_message(VPN_SUBTYPE_FRAGMENT, concat({{carried, compression}, be32(remaining), data}));
}

TEST_F(Control, FragmentsAreRebuiltIntoOneMessage)
{
    std::string text = "\"" + std::string(70000 - 2, 'f') + "\"";
    bytes data = text_bytes(text);
    // The length field has two bytes, so a payload ends at 65535; less the 6 bytes in front of the
    // data, 65529 fit into one fragment. Of the 70000 bytes that leaves 4471, the count the first
    // fragment announces.
    bytes first(data.begin(), data.begin() + 65529), second(data.begin() + 65529, data.end());
    ASSERT_EQ(second.size(), 4471u);
    size_t mark = log_mark();
    receive_message(fragment(VPN_SUBTYPE_JSONRPC, 0, 4471, first));
    // Nothing may reach the client until the last fragment is in.
    EXPECT_EQ(client_messages(), "");
    receive_message(fragment(VPN_SUBTYPE_JSONRPC, 0, 0, second));
    EXPECT_EQ(client_messages(), send_to(text));
    std::string lines = log_since(mark);
    EXPECT_NE(lines.find("Debug : [site1] Received FRAGMENT from server\n"), std::string::npos);
    EXPECT_NE(lines.find("Debug : [site1] Received JSONRPC from server\n"), std::string::npos);
    // A finished sequence leaves no bytes behind, so the next one starts from an empty buffer.
    EXPECT_EQ(conn->fragment_fill, 0u);
    EXPECT_TRUE(conn->fragment_buffer.empty());

    // Compressed data is inflated once the sequence is complete.
    bytes packed = zlib_bytes(text_bytes("{\"k\": [true, null]}"));
    // The cut falls inside the zlib stream, so the first five bytes cannot be inflated to the
    // whole text on their own.
    bytes head(packed.begin(), packed.begin() + 5), tail(packed.begin() + 5, packed.end());
    receive(fragment(VPN_SUBTYPE_JSONRPC, 2, uint32_t(tail.size()), head));
    receive(fragment(VPN_SUBTYPE_JSONRPC, 2, 0, tail));
    EXPECT_EQ(client_messages(), send_to("{\"k\":[true,null]}"));
}

TEST_F(Control, FragmentSequencesThatDoNotAddUpAreDiscarded)
{
    bytes d(10, '1');
    // Carried subtype 7 is JSONRPC, 6 is IP_STATES and 8 is FRAGMENT itself. The first fragment
    // usually brings 10 bytes and announces 10 more, so a second one with 10 bytes has to say 0
    // remaining, and 5 does not add up. In the size case 10 bytes plus the announced 33554423 make
    // 33554433, one over the limit, and the first fragment is refused at once. An empty warning
    // text means the sequence is dropped without a warning.
    struct {
        const char* name;
        std::vector<bytes> messages;
        std::string warnings;
    } cases[] = {
        {"carried subtype changes", {fragment(7, 0, 10, d), fragment(6, 0, 0, d)}, ""},
        {"compression changes", {fragment(7, 0, 10, d), fragment(7, 2, 0, d)}, ""},
        {"remaining count disagrees", {fragment(7, 0, 10, d), fragment(7, 0, 5, d)}, ""},
        {"too short fragment in the middle",
         {fragment(7, 0, 10, d), fragment(7, 0, 0, bytes(4, '1'))},
         "[site1] Too short fragment message\n"},
        {"announces more than any message may be",
         {fragment(7, 0, 33554432 - 9, d)},
         "[site1] Fragmented message of 33554433 bytes is larger than 33554432, discarded\n"},
        {"fragments that carry fragments",
         {fragment(8, 0, 0, fragment(7, 0, 0, d))},
         "[site1] Fragment that carries fragments, discarded\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t mark = log_mark();
        for (const bytes& m : c.messages)
            receive(m);
        EXPECT_EQ(warnings_since(mark), c.warnings);
        EXPECT_EQ(conn->fragment_fill, 0u);
        EXPECT_TRUE(conn->fragment_buffer.empty());
        EXPECT_EQ(client_messages(), "");
        // A fresh sequence afterwards is whole again.
        receive(fragment(7, 0, 5, text_bytes("[1,  ")));
        // Both halves are padded with blanks to 5 bytes, because a fragment with 4 bytes of data
        // was too short above. The blanks are gone from the compact text the client gets.
        receive(fragment(7, 0, 0, text_bytes("2]   ")));
        EXPECT_EQ(client_messages(), send_to("[1,2]")) << c.name;
    }
}

// ---- APPHEALTH, STATISTICS ----

TEST_F(Control, ReportsWithTheWrongSizeAreRefused)
{
    // An APPHEALTH payload is exactly 9 bytes, one byte and two 32-bit numbers, so 10 and 5 bytes
    // are both refused; a STATISTICS payload is exactly 982. The refusals are logged at debug
    // level, which is why the loop searches the whole log rather than the warnings.
    struct {
        bytes message;
        const char* line; // null: accepted without a line
    } cases[] = {
        {control_message(VPN_SUBTYPE_APPHEALTH, concat({{0}, be32(10), be32(3)})), nullptr},
        {control_message(VPN_SUBTYPE_APPHEALTH, concat({{0}, be32(10), be32(3), {0}})),
         "Debug : [site1] Bad apphealth message\n"},
        {control_message(VPN_SUBTYPE_APPHEALTH, concat({{0}, be32(10)})),
         "Debug : [site1] Bad apphealth message\n"},
        {control_message(VPN_SUBTYPE_STATISTICS, bytes(982, 0)), nullptr},
        {control_message(VPN_SUBTYPE_STATISTICS, bytes(981, 0)), "Debug : [site1] Bad statistics message\n"},
    };
    for (const auto& c : cases) {
        size_t mark = log_mark();
        receive(c.message);
        std::string lines = log_since(mark);
        if (c.line)
            EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        else
            EXPECT_EQ(lines.find("Bad "), std::string::npos) << lines;
    }
}

} // namespace
