// What a tunnel tells its parent, seen by a parent that records every call: one call for
// each event, nothing once the tunnel is closing, and the close code of the first close.
#include "support/fake_tunnel_parent.h"
#include "tunnel_fixture.h"

namespace {

// The recorder is a member of the fixture, and gtest builds a new fixture for each test, so it
// starts empty and outlives the calls made in the test body.
class TunnelParent : public tunnel_fixture {
  protected:
    void SetUp() override
    {
        // The base class goes first because the next line already writes through conn.
        tunnel_fixture::SetUp();
        conn->parent = &parent;
    }

    fake_tunnel_parent parent;
};

TEST_F(TunnelParent, EachMessageFromTheGatewayReachesTheParentOnce)
{
    struct {
        const char* name;
        bytes record;
        bool takes_routes;
        int readies;
        std::vector<fake_tunnel_parent::apphealth_call> apphealth;
        std::vector<std::vector<std::string>> routes;
        std::vector<std::string> client;
    } cases[] = {
        {"READY", control_message(VPN_SUBTYPE_READY, {}), true, 1, {}, {}, {}},
        {"APPHEALTH",
         control_message(VPN_SUBTYPE_APPHEALTH, {0, 0, 0, 0, 10, 0, 0, 0, 3}),
         true,
         0,
         {{10, 3}},
         {},
         {}},
        {"ROUTES",
         control_message(VPN_SUBTYPE_ROUTES, {0, 4, 24, 10, 1, 2, 0}),
         true,
         0,
         {},
         {{"10.1.2.0/24"}},
         {}},
        {"ROUTES refused",
         control_message(VPN_SUBTYPE_ROUTES, {0, 4, 24, 10, 1, 2, 0}),
         false,
         0,
         {},
         {},
         {}},
        {"JSONRPC",
         control_message(VPN_SUBTYPE_JSONRPC, concat({{0}, text_bytes(R"({"a": 1})")})),
         true,
         0,
         {},
         {},
         {R"("method": "send-to", "params": { "id": "dep1", "site-id": "site1", "message": {"a":1} })"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a new value keeps the object at its address, so conn->parent still points to
        // it while the calls of the row before are gone.
        parent = {};
        parent.takes_routes = c.takes_routes;
        receive(c.record);
        EXPECT_EQ(parent.readies, c.readies);
        // The loop below indexes both lists by the same i, so a difference in length has to end
        // the test here.
        ASSERT_EQ(parent.apphealth_reports.size(), c.apphealth.size());
        for (size_t i = 0; i < c.apphealth.size(); ++i) {
            EXPECT_EQ(parent.apphealth_reports[i].total, c.apphealth[i].total);
            EXPECT_EQ(parent.apphealth_reports[i].unhealthy, c.apphealth[i].unhealthy);
        }
        EXPECT_EQ(parent.pushed_routes, c.routes);
        EXPECT_EQ(parent.client_messages, c.client);
        EXPECT_TRUE(parent.downs.empty());
    }
}

TEST_F(TunnelParent, OnlyTheFirstCloseIsToldWithItsCode)
{
    open_tunnel();
    vpn_close_with_code(conn, "Timeout - server didn't send READY", CLOSE_CODE_TIMEOUT, false);
    // This close comes with another reason; the checks below expect one report with the values of
    // the first.
    vpn_close(conn, "Closed by client", true, false, false, 13);
    ASSERT_EQ(parent.downs.size(), 1u);
    EXPECT_EQ(parent.downs[0].reason, "Timeout - server didn't send READY");
    EXPECT_EQ(parent.downs[0].code, CLOSE_CODE_TIMEOUT);
    EXPECT_TRUE(parent.downs[0].mark_dead);
    EXPECT_TRUE(parent.downs[0].notify);

    // The parent may be gone by now: what still arrives is not passed on.
    receive(control_message(VPN_SUBTYPE_READY, {}));
    receive(control_message(VPN_SUBTYPE_APPHEALTH, {0, 0, 0, 0, 10, 0, 0, 0, 3}));
    EXPECT_EQ(parent.readies, 0);
    EXPECT_TRUE(parent.apphealth_reports.empty());
    EXPECT_EQ(parent.downs.size(), 1u);
}

TEST_F(TunnelParent, ACloseWithoutACodeLeavesTheParentsCode)
{
    // No code is passed here, and the parent has to be able to tell that from a real code, hence
    // nullopt.
    vpn_close(conn, "Closed by client", true, true, true);
    ASSERT_EQ(parent.downs.size(), 1u);
    EXPECT_EQ(parent.downs[0].code, std::nullopt);
}

TEST_F(TunnelParent, KeepAliveOfAReadyTunnelIsReported)
{
    open_tunnel();
    // Both steps count from here: one second before heartbeat_interval nothing is reported, and at
    // exactly the interval one keepalive carries the current time.
    conn->last_receive = now_s();
    clock_advance_s(conn->heartbeat_interval - 1);
    vpn_heartbeat(conn);
    EXPECT_TRUE(parent.keepalives.empty()) << "not due yet";
    clock_advance_s(1);
    vpn_heartbeat(conn);
    EXPECT_EQ(parent.keepalives, std::vector<int64_t>{now_s()});
}

} // namespace
