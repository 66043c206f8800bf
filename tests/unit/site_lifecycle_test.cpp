// The site state machine on a private loop: tunnel addresses at the first handshake, what
// READY starts, gateway lookups and their pacing, and what a close leaves behind.
#include "control/control_conn.h"
#include "routing/routes.h"
#include "site/gateway_choice.h"
#include "site/site_lifecycle.h"
#include "site_fixture.h"
#include "support/test_pki.h"

namespace {

class SiteLifecycle : public site_fixture {
  protected:
    // A tunnel of `s` as site_connect leaves it, not started.
    vpn_conn* tunnel_of(site* s)
    {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(443);
        inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        vpn_conn* conn = vpn_conn_new(loop, s->id.c_str(), "", reinterpret_cast<sockaddr*>(&peer), true,
                                      nullptr, nullptr, nullptr, nullptr, 10, 10, 10);
        loop->vpn_conns.push_front(conn);
        conn->parent = s;
        s->vpn = conn;
        s->site_state = SITE_CONNECTING;
        return conn;
    }
    fake_host& host = fake_host::get();
};

TEST_F(SiteLifecycle, TunnelAddressesComeFromTheFirstSite)
{
    site* a = add_site("a", {}, "100.64.0.2");
    site* b = add_site("b", {}, "100.64.0.3");
    b->ip6 = "fd00::3";
    site_tunnel_up(a);
    site_tunnel_up(b);
    EXPECT_EQ(host.device_up_calls, (std::vector<std::string>{"100.64.0.2 -"}));
    EXPECT_TRUE(loop->has_ipv4);
    EXPECT_FALSE(loop->has_ipv6);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, loop->tunnel_ipv4, text, sizeof text), "100.64.0.2");
}

TEST_F(SiteLifecycle, MultiUserAssignsForEverySite)
{
    loop->flags |= FLAG_MULTI_USER;
    site* a = add_site("a", {}, "100.64.0.2");
    site* b = add_site("b", {}, "100.64.0.3");
    b->ip6 = "fd00::3";
    site_tunnel_up(a);
    site_tunnel_up(b);
    EXPECT_EQ(host.device_up_calls, (std::vector<std::string>{"100.64.0.2 -", "100.64.0.3 fd00::3"}));
}

TEST_F(SiteLifecycle, FailedAddressAssignmentGivesUpTheTunnelOnly)
{
    site* a = add_site("a", {}, "100.64.0.2");
    gateway* gw = add_gateway(a, "gw1", "127.0.0.1");
    a->current_gateway = gw;
    vpn_conn* conn = tunnel_of(a);
    host.device_up_result = false;
    site_tunnel_up(a);
    EXPECT_EQ(a->site_state, SITE_DOWN);
    EXPECT_EQ(a->site_error, "Failed to assign IP to tun device");
    EXPECT_EQ(a->close_code, 13);
    EXPECT_EQ(a->vpn, nullptr);
    EXPECT_EQ(gw->penalty_time, 0); // not the gateway's fault
    EXPECT_TRUE(conn->flags & VPN_CLOSING);
    EXPECT_NE(log_text().find("Warn : device_up failed\n"), std::string::npos);
}

TEST_F(SiteLifecycle, ReadyAppliesRoutesAndConnectsTheOtherSites)
{
    site* a = add_site("a", {"10.1.0.0/16"}, "100.64.0.2");
    site* idle = add_site("idle", {"10.2.0.0/16"});
    gateway* gw = add_gateway(idle, "gw2", "127.0.0.1");
    gw->apphealth_time = 5;
    gateway* a_gw = add_gateway(a, "gw1", "127.0.0.1");
    a_gw->unhealthy_apps = 3;
    a->current_gateway = a_gw;
    tunnel_of(a);
    site_tunnel_up(a);
    site_ready(a);
    EXPECT_EQ(a->site_state, SITE_UP);
    EXPECT_EQ(a_gw->unhealthy_apps, 0u);
    EXPECT_EQ(host.changes(), (std::vector<std::string>{"+10.1.0.0/16"}));
    // The idle site did not wait for a tick: its gateway was chosen and is being looked up.
    EXPECT_EQ(idle->current_gateway, gw);
    EXPECT_TRUE(gw->lookup_pending);
    EXPECT_EQ(gw->penalty_time, START_S);
    // Freed while the lookup runs: the completion frees the gateway (checked by the
    // sanitizer build).
    loop->deployments.remove(dep);
    deployment_free(dep);
    dep = nullptr;
}

TEST_F(SiteLifecycle, LookupsArePacedByThreeSeconds)
{
    // The connection is set up for real (and refused by the closed port 443 of loopback).
    const test_pki& pki = test_pki::shared();
    dep->ca_cert.reset(X509_dup(pki.ca.cert.get()));
    dep->client_cert.reset(X509_dup(pki.client.cert.get()));
    EVP_PKEY_up_ref(pki.client.key.get());
    dep->client_key.reset(pki.client.key.get());
    site* a = add_site("a", {});
    gateway* gw = add_gateway(a, "gw1", "127.0.0.1");
    gw->last_lookup = START_S - 2;
    site_connect(a);
    EXPECT_EQ(a->current_gateway, gw);
    EXPECT_FALSE(gw->lookup_pending);
    site_connect(a); // chosen again, still too early
    EXPECT_FALSE(gw->lookup_pending);
    clock_advance_s(1);
    site_connect(a);
    EXPECT_TRUE(gw->lookup_pending);
    EXPECT_EQ(gw->last_lookup, START_S + 1);
    // The completion starts the connection with the one candidate (10 s), which the closed
    // port refuses: the address is given up and the gateway penalised.
    EXPECT_TRUE(run_until([&] { return a->site_state == SITE_DOWN; }));
    std::string log = log_text();
    EXPECT_NE(log.find("Info : [a] Connecting to TLS://127.0.0.1:443 ...\n"), std::string::npos) << log;
    ASSERT_EQ(loop->vpn_conns.size(), 1u);
    EXPECT_EQ(loop->vpn_conns.front()->connect_timeout, 10);
    EXPECT_EQ(a->site_error, "Failed to initiate TCP connection: connection refused");
    ASSERT_EQ(gw->candidates.size(), 1u);
    EXPECT_EQ(gw->candidates[0].timeout, 0);
    EXPECT_EQ(gw->penalty_time, START_S + 1);
    // Nothing left to try: the gateway is chosen anew, but looked up no sooner than 3 s
    // after the last lookup.
    site_connect(a);
    EXPECT_TRUE(gw->candidates.empty());
    EXPECT_EQ(a->current_gateway, gw);
    EXPECT_FALSE(gw->lookup_pending);
    EXPECT_EQ(loop->vpn_conns.size(), 1u);
}

// A gateway name that does not resolve is why the site stays down: the client is told with
// the site's status, once, and again only when the reason changes.
TEST_F(SiteLifecycle, UnresolvedGatewayNameIsReportedOnceForEachReason)
{
    control_conn* client = control_conn_new(loop);
    dep->conn = client;
    auto notifications = [&] {
        std::string text(client->send_buffer, client->send_length);
        client->send_length = 0;
        return text;
    };
    site* a = add_site("a", {"10.1.0.0/16"});
    gateway* gw = add_gateway(a, "gw1", "gw.unresolved.example");
    a->current_gateway = gw; // chosen, its lookup running
    gw->lookup_pending = true;
    const std::string down = R"( "a": {"gw-id": "gw1", "status": "down", "error": "DNS lookup of )"
                             R"('gw.unresolved.example' failed: )";
    struct {
        int status;
        std::string notification; // empty: none
    } lookups[] = {
        {UV_EAI_NONAME, down + R"(unknown node or service", "code": 12}} }})"},
        {UV_EAI_NONAME, ""},
        {UV_EAI_AGAIN, down + R"(temporary failure", "code": 12}} }})"},
        {UV_EAI_AGAIN, ""},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.status);
        gw->lookup_pending = true;
        gateway_lookup_done(gw, l.status, nullptr);
        std::string text = notifications();
        if (l.notification.empty()) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_TRUE(
                text.starts_with(R"({ "jsonrpc": "2.0", "method": "status", "params": { "id": "dep1")"))
                << text;
            EXPECT_TRUE(text.ends_with(l.notification + "\n")) << text;
        }
        EXPECT_EQ(a->close_code, 12);
    }
    EXPECT_NE(log_text().find("Warn : DNS lookup of 'gw.unresolved.example' failed: unknown node or service"),
              std::string::npos);
    dep->conn = nullptr;
    control_conn_free(client);
}

TEST_F(SiteLifecycle, CloseWithMarkDeadGivesUpTheAddressAndTakesRoutesDown)
{
    site* a = add_site("a", {"10.1.0.0/16"});
    gateway* gw = add_gateway(a, "gw1", "gw.example");
    sockaddr_storage x{}, y{};
    x.ss_family = y.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in*>(&x)->sin_addr.s_addr = htonl(0xC0000201);
    reinterpret_cast<sockaddr_in*>(&y)->sin_addr.s_addr = htonl(0xC0000202);
    gw->candidates = build_candidates({x, y}, GATEWAY_TLS);
    a->current_gateway = gw;
    tunnel_of(a);
    site_routes_up(a);
    // The gateway's name is still being looked up, which holds the routes back: applied
    // here, so that there is a route to take down.
    routes_apply(a->owner);
    ASSERT_EQ(host.changes(), std::vector<std::string>{"+10.1.0.0/16"});
    site_mark_down(a, "TCP connect timeout", true, false);
    EXPECT_EQ(a->site_state, SITE_DOWN);
    EXPECT_EQ(a->site_error, "TCP connect timeout");
    EXPECT_EQ(gw->penalty_time, START_S);
    EXPECT_EQ(host.changes().back(), "-10.1.0.0/16");
    EXPECT_TRUE(a->route_list.empty());
    int dead = 0;
    for (const connect_candidate& c : gw->candidates)
        dead += c.timeout == 0;
    EXPECT_EQ(dead, 4);
    EXPECT_NE(log_text().find("Debug : [a] gw gw1 marked dead\n"), std::string::npos);
}

// Closing every tunnel (service stop, address change, resume) gives each site its code, the
// site of a tunnel that was closing already too: the status sent next reports that code.
TEST_F(SiteLifecycle, ClosingAllTunnelsGivesEverySiteTheCode)
{
    site* a = add_site("a", {});
    site* b = add_site("b", {});
    vpn_conn* open = tunnel_of(a);
    vpn_conn* closing = tunnel_of(b);
    vpn_close(closing, "Unhealthy gateway detected", true, false, false);
    ASSERT_EQ(b->vpn, nullptr);
    ASSERT_EQ(closing->parent, b);
    loop->device_open = false; // nothing to release
    close_vpns(loop, "IP address change", false, false, 9);
    EXPECT_TRUE(open->flags & VPN_CLOSING);
    EXPECT_EQ(a->close_code, 9);
    EXPECT_EQ(b->close_code, 9);
}

// The service stopping frees the deployments while their tunnels are still closing.
TEST_F(SiteLifecycle, FreedSiteIsNoLongerTheOwnerOfItsClosingTunnel)
{
    site* a = add_site("a", {"10.1.0.0/16"});
    vpn_conn* conn = tunnel_of(a);
    vpn_close(conn, "Service stopped", false, false, false);
    ASSERT_EQ(a->vpn, nullptr);
    loop->deployments.remove(dep);
    deployment_free(dep);
    dep = nullptr;
    EXPECT_EQ(conn->parent, nullptr);
}

} // namespace
