// The "status" notification: exact bodies for each site state, escaping of inserted
// texts, and the clearing of a site's error once it is reported connected.
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "control/status.h"
#include "deployment/deployment.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <cjson/cJSON.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Checks the status text that send_status queues for a control connection. The fixture wires a
// loop, deployment, gateway and tunnel together as plain members, with conn writing into a buffer
// the test owns. Tests set fields directly, call send_status, then take the text with sent, which
// empties the buffer for the next message. Sites are the exception to plain members: they come
// from new, and the destructor deletes those still listed in the deployment.
struct status_fixture : ::testing::Test {
    std::unique_ptr<tun_loop> loop = std::make_unique<tun_loop>();
    std::vector<char> send_buffer = std::vector<char>(65536);
    control_conn conn{};
    deployment dep;
    gateway gw;
    vpn_conn vpn;

    status_fixture()
    {
        conn.loop = loop.get();
        conn.send_buffer = send_buffer.data();
        dep.id = "dep";
        dep.conn = &conn;
        gw.id = "g1";
        gw.address = "gw.example";
        std::strcpy(vpn.peer_address_text, "192.0.2.7");
    }
    ~status_fixture() override
    {
        for (site* s : dep.sites)
            delete s;
    }

    site* add_site(const char* id)
    {
        auto* s = new site;
        s->id = id;
        s->owner = &dep;
        dep.sites.push_back(s);
        return s;
    }

    // The one message queued since the last call, without envelope and newline.
    std::string sent()
    {
        std::string line(send_buffer.data(), conn.send_length);
        // Rewinds the buffer, so the next call sees only what is queued after this one.
        conn.send_length = 0;
        const std::string prefix = "{ \"jsonrpc\": \"2.0\", ";
        EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0);
        cJSON* parsed = cJSON_Parse(line.c_str());
        EXPECT_TRUE(parsed) << line;
        cJSON_Delete(parsed);
        // Besides the prefix, drops the last two characters: the envelope's closing brace and the
        // newline.
        return line.substr(prefix.size(), line.size() - prefix.size() - 2);
    }
};

TEST_F(status_fixture, SiteStatesInOrder)
{
    // Three cases in one message: no gateway, so no "gw-id"; a gateway without a tunnel; and a
    // tunnel that is connected but not yet ready.
    site* down = add_site("a");
    down->site_error = "Connection timed out";
    down->close_code = 12;
    site* no_tunnel = add_site("b");
    no_tunnel->current_gateway = &gw;
    site* connected = add_site("c");
    connected->current_gateway = &gw;
    connected->vpn = &vpn;
    connected->site_error = "old failure";
    connected->close_code = 9;
    vpn.flags = VPN_CONNECTED;

    send_status(&dep);
    EXPECT_EQ(sent(),
              R"("method": "status", "params": { "id": "dep", "sites": {)"
              R"( "a": { "status": "down", "error": "Connection timed out", "code": 12},)"
              R"( "b": {"gw-id": "g1", "status": "down"},)"
              R"( "c": {"gw-id": "g1", "host": "gw.example", "ip": "192.0.2.7", "status": "connected"}} })");
    // The old failure was left out of the entry for "c" and is now gone from the site too, while
    // the down site "a" reported its error and code.
    EXPECT_FALSE(connected->site_error);
    EXPECT_EQ(connected->close_code, 0);

    // With VPN_READY added the status turns from "connected" to "up", and the protocol version
    // appears.
    vpn.flags = VPN_CONNECTED | VPN_READY;
    vpn.server_version.protocol = 2;
    loop->has_ipv4 = true;
    const uint8_t v4[4] = {100, 64, 0, 9};
    std::memcpy(loop->tunnel_ipv4, v4, 4);
    // The list is replaced before the two sites are deleted, so neither send_status nor the
    // destructor meets a freed pointer.
    dep.sites = {connected};
    delete down;
    delete no_tunnel;
    send_status(&dep, "note");
    EXPECT_EQ(sent(),
              R"("method": "status", "params": { "id": "dep", "tun-ip4": "100.64.0.9", "error": "note", )"
              R"("sites": { "c": {"gw-id": "g1", "host": "gw.example", "ip": "192.0.2.7", )"
              R"("protocol-version": 2, "status": "up"}} })");

    // VPN_CLOSING outweighs the other two flags: the site reads as down, and host, address and
    // version disappear.
    vpn.flags = VPN_CONNECTED | VPN_READY | VPN_CLOSING;
    send_status(&dep);
    EXPECT_NE(sent().find(R"("c": {"gw-id": "g1", "status": "down"})"), std::string::npos);
}

TEST_F(status_fixture, FinalFormHasNoAddressesAndNoSites)
{
    add_site("a");
    // Both address flags are set and a site exists, so their absence below is due to the final
    // form alone.
    loop->has_ipv4 = loop->has_ipv6 = true;
    send_status(&dep, "Undeployed", true);
    EXPECT_EQ(sent(), R"("method": "status", "params": { "id": "dep", "error": "Undeployed", "sites": {} })");
}

TEST_F(status_fixture, MultiUserReportsTheClientsOwnAddresses)
{
    loop->flags |= FLAG_MULTI_USER;
    loop->has_ipv6 = true;
    // Only the first and last bytes are set, which prints as fd00::5. The loop's own tunnel
    // address is left unset, so the expected text can only come from the connection.
    conn.client_ipv6[0] = 0xfd;
    conn.client_ipv6[15] = 0x05;
    send_status(&dep);
    EXPECT_EQ(sent(), R"("method": "status", "params": { "id": "dep", "tun-ip6": "fd00::5", "sites": {} })");
}

TEST_F(status_fixture, InsertedTextsAreEscaped)
{
    dep.id = "d\"ep\\";
    site* s = add_site("s\"1");
    s->current_gateway = &gw;
    gw.id = "g\\";
    // The real newline must come out as a backslash and an n, which is what the raw string below
    // spells. The untouched close code is reported as 0 because an error is present.
    s->site_error = "bad \"thing\"\n";
    send_status(&dep, "x\"y");
    std::string body = sent();
    EXPECT_EQ(body,
              R"("method": "status", "params": { "id": "d\"ep\\", "error": "x\"y", "sites": {)"
              R"( "s\"1": {"gw-id": "g\\", "status": "down", "error": "bad \"thing\"\n", "code": 0}} })");
}

} // namespace
