// The real service against the test gateway: a deployment sent again keeps or reconnects
// its tunnels, a silent gateway loses its tunnel, and the gateway's statistics reach the
// client.
#include "support/service_process.h"
#include "support/test_gateway.h"
#include "support/test_pki.h"
#include "testgw.h"

#include <chrono>
#include <cjson/cJSON.h>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Frees the parsed tree on every way out of a test, including the early return of a failed ASSERT.
// cJSON_Delete accepts null, so a failed parse needs no special case. Items looked up in the tree
// are borrowed from it and must not be used after this object is gone.
struct json_owner {
    cJSON* json;
    ~json_owner() { cJSON_Delete(json); }
};

// Each test gets its own service process and one control client. The JSON helpers build the site
// list, deploy() sends it, and the wait helpers then follow the outcome from three sides: the
// client's lines, the service's output and the gateway's connection records.
class UpdateKeepAlive : public ::testing::Test {
  protected:
    // The client connects to the socket path handed to the service, so the service has to be
    // started first. A failed ASSERT here makes GoogleTest skip the test body.
    void SetUp() override
    {
        ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
        ASSERT_TRUE(client.connect_unix(service.socket_path()));
    }

    std::unique_ptr<testgw::gateway> start_gateway() { return start_test_gateway(test_gateway_config()); }

    static std::string gateway_json(const char* id, const testgw::gateway& gw, int weight)
    {
        return std::string(R"({"id":")") + id + R"(","address":"127.0.0.1:)" + std::to_string(gw.tls_port()) +
               R"(","protocol":"tls","weight":)" + std::to_string(weight) + "}";
    }

    // `gateways` is finished JSON: one gateway_json() object, or several joined with commas by the
    // caller.
    static std::string site_json(const char* id, const std::string& gateways, const char* route)
    {
        return std::string(R"({"id":")") + id + R"(","ip4":"100.64.0.2","gateways":[)" + gateways +
               R"(],"routes":[")" + route + R"("]})";
    }

    // The deployment id is "dep1" on each call, which makes a second call an update of the running
    // deployment. The result tells whether the request was sent; tests wait for the service's
    // output to learn that it was applied.
    bool deploy(const std::string& sites)
    {
        static const std::string ca = test_pki::shared().cacert_base64();
        static const std::string p12 = test_pki::shared().clientp12_base64();
        return client.send(R"({"jsonrpc":"2.0","method":"deploy","id":1,"params":{"id":"dep1","cacert":")" +
                           ca + R"(","clientp12":")" + p12 + R"(","sites":[)" + sites + "]}}");
    }

    // The first line from the service that contains every one of `parts`, within 20 s.
    std::optional<std::string> wait_line(const std::vector<std::string>& parts, int timeout_ms = 20000)
    {
        return client.wait_line([&parts](const std::string& line) { return contains_all(line, parts); },
                                timeout_ms);
    }

    // The pieces copy the spacing of the service's own output, so a change in its formatting makes
    // this wait run into its time-out.
    std::optional<std::string> wait_up(const char* site_id)
    {
        return wait_line(
            {"\"method\": \"status\"", std::string("\"") + site_id + "\": {\"gw-id\"", "\"status\": \"up\""});
    }

    static size_t established(const testgw::gateway& gw)
    {
        size_t n = 0;
        for (const auto& c : gw.connections())
            n += c.established && !c.closed;
        return n;
    }

    // Declared before the client, so it is destroyed after it: the client lets go of its
    // connection while the service object still exists.
    service_process service;
    control_client client;
};

// An update with identical content must leave the tunnel alone.
TEST_F(UpdateKeepAlive, SameDeploymentTwiceKeepsTheTunnel)
{
    auto gw = start_gateway();
    ASSERT_TRUE(gw);
    std::string sites = site_json("site1", gateway_json("gw1", *gw, 3), "10.1.0.0/16");
    ASSERT_TRUE(deploy(sites));
    ASSERT_TRUE(wait_up("site1")) << service.output();
    auto first = gw->wait_established();
    ASSERT_TRUE(first);

    ASSERT_TRUE(deploy(sites));
    // The update has to be finished before the checks that nothing happened, or they would pass
    // simply by being early.
    ASSERT_TRUE(service.wait_for_output("Info : Deployment update successful"));
    EXPECT_TRUE(wait_up("site1"));
    EXPECT_FALSE(gw->wait_closed(first->id, 1000));
    // Catches a second tunnel that was opened without closing the first.
    EXPECT_EQ(gw->connections().size(), 1u);
    EXPECT_EQ(service.output().find("Closing"), std::string::npos) << service.output();
}

// gw1 stays in the list but drops from weight 3 to 0, while gw2 joins with weight 1, so the site
// has to leave a working tunnel and come up on gw2.
TEST_F(UpdateKeepAlive, ConnectedGatewayWeightZeroReconnectsElsewhere)
{
    auto gw1 = start_gateway();
    auto gw2 = start_gateway();
    ASSERT_TRUE(gw1 && gw2);
    ASSERT_TRUE(deploy(site_json("site1", gateway_json("gw1", *gw1, 3), "10.1.0.0/16")));
    auto first = gw1->wait_established();
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_up("site1"));

    ASSERT_TRUE(deploy(site_json("site1", gateway_json("gw1", *gw1, 0) + "," + gateway_json("gw2", *gw2, 1),
                                 "10.1.0.0/16")));
    EXPECT_TRUE(service.wait_for_output("[site1] [] Closing (Site needs reconnect due to update)"))
        << service.output();
    EXPECT_TRUE(service.wait_for_output("Info : Deployment update successful"));
    EXPECT_TRUE(gw1->wait_closed(first->id));
    EXPECT_TRUE(gw2->wait_established());
    // Matched by gateway id, because wait_up("site1") would accept a status line for either
    // gateway.
    auto up = wait_line({"\"gw-id\": \"gw2\"", "\"status\": \"up\""});
    EXPECT_TRUE(up) << service.output();
}

// site1 is sent again as the same text with site2 appended, so its tunnel must survive the update.
TEST_F(UpdateKeepAlive, AddedSiteIsTheOnlyOneToConnect)
{
    auto gw1 = start_gateway();
    auto gw2 = start_gateway();
    ASSERT_TRUE(gw1 && gw2);
    std::string site1 = site_json("site1", gateway_json("gw1", *gw1, 1), "10.1.0.0/16");
    ASSERT_TRUE(deploy(site1));
    auto first = gw1->wait_established();
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_up("site1"));

    ASSERT_TRUE(deploy(site1 + "," + site_json("site2", gateway_json("gw2", *gw2, 1), "10.2.0.0/16")));
    EXPECT_TRUE(service.wait_for_output("Info : Deployment update successful"));
    EXPECT_TRUE(gw2->wait_established());
    EXPECT_TRUE(wait_up("site2"));
    // Checked after site2 is up, when the service has already acted on the update.
    EXPECT_FALSE(gw1->wait_closed(first->id, 500));
    EXPECT_EQ(gw1->connections().size(), 1u);
    EXPECT_EQ(gw2->connections().size(), 1u);
}

TEST_F(UpdateKeepAlive, SilentGatewayIsDeadAndTheSiteReconnects)
{
    auto gw = start_gateway();
    ASSERT_TRUE(gw);
    ASSERT_TRUE(deploy(site_json("site1", gateway_json("gw1", *gw, 1), "10.1.0.0/16")));
    auto first = gw->wait_established();
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_up("site1"));
    // The gateway answers PINGs at first, then falls silent.
    ASSERT_TRUE(gw->wait_control(first->id, 2, 10000));
    ASSERT_TRUE(gw->set_silent(first->id, true));

    auto down = wait_line({"\"error\": \"Dead connection detected\""});
    EXPECT_TRUE(down) << service.output();
    EXPECT_TRUE(service.wait_for_output("[site1] [gw1] Closing (Dead connection detected)"));
    EXPECT_TRUE(gw->wait_closed(first->id));
    // The deployment has a single gateway, so the replacement tunnel arrives at the same one.
    EXPECT_TRUE(gw->wait_established(2, 20000));
    EXPECT_TRUE(wait_up("site1"));
}

TEST_F(UpdateKeepAlive, StatisticsReachTheClient)
{
    auto gw = start_gateway();
    ASSERT_TRUE(gw);
    ASSERT_TRUE(deploy(site_json("site1", gateway_json("gw1", *gw, 1), "10.1.0.0/16")));
    ASSERT_TRUE(gw->wait_established());
    ASSERT_TRUE(wait_up("site1"));

    testgw::server_stats stats;
    stats.max_rtt = 2500000;
    stats.avg_rtt = 123456;
    // Covers the three forms of a byte count: 1536 / 1024 gives "1.5 KiB", zero is printed without
    // a unit, and 1023 is the last value still shown in bytes.
    stats.ssl_bytes_read = {1536, 0, 1023};
    stats.tun_packets_written = {7, 8};
    stats.approx_mem_usage = 4096;
    stats.tables[0] = 12;
    stats.entitlements[0] = {"app-one", 5, 2};
    // Slots 1 and 2 keep their defaults. The text expected below has app-four directly after
    // app-one, so unused slots must be left out.
    stats.entitlements[3] = {"app-four", 9, 1};
    ASSERT_TRUE(gw->send_statistics(0, stats));

    auto line = wait_line({"\"method\": \"server-stats\""});
    ASSERT_TRUE(line) << service.output();
    json_owner message{cJSON_Parse(line->c_str())};
    ASSERT_TRUE(message.json) << *line;
    const cJSON* params = cJSON_GetObjectItem(message.json, "params");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(params, "site-id")), "site1");
    const cJSON* s = cJSON_GetObjectItem(params, "stats");
    EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(s, "max_rtt")), 2.5);
    EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(s, "avg_rtt")), 0.012);
    const cJSON* read = cJSON_GetObjectItem(s, "ssl-bytes-read");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(read, 0)), "1.5 KiB");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(read, 1)), "0");
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetArrayItem(read, 2)), "1023 B");
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetArrayItem(cJSON_GetObjectItem(s, "tun-packets-written"), 1)), 8);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(s, "approx-mem-usage")), 4096);
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(s, "acl-rules")), 12);
    // Compared as text because this object repeats the keys "name", "total_hits" and "new_hits"; a
    // cJSON lookup by key returns the first match and could not reach app-four. The closing braces
    // also pin the object to the end of the message.
    EXPECT_NE(line->find(R"("most-used-entitlements": { "name": "app-one","total_hits": 5,"new_hits": 2,)"
                         R"("name": "app-four","total_hits": 9,"new_hits": 1 }}})"),
              std::string::npos)
        << *line;
}

} // namespace
