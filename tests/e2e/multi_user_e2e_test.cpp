// Two control clients of the real service in multi-user mode share one TUN device, each
// with its own deployment, tunnel address and gateway. Their traffic is told apart by
// source address; a route both deploy is on the device once and stays while either uses
// it. Root only; every namespace, device and process is removed when the test ends.
#include "gateway_in_netns.h"
#include "netns_bed.h"
#include "service_in_netns.h"

#include "support/deploy_request.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait_until.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// One client per gateway: its tunnel address, the gateway, its own protected network and
// the network both clients deploy.
struct client_plan {
    const char* deployment;
    const char* site;
    const char* tunnel_ip;
    const char* tunnel_net;
    const char* gateway_ip;
    const char* own_net;
    const char* own_host;
};
// The position in this array ties a plan to everything else with the same index: PLANS[1] belongs
// to gateways[1], controls[1] and the device tgw1. The two tunnel networks must not overlap,
// because the gateway namespace picks the tunnel for a reply by its destination alone.
const client_plan PLANS[2] = {
    {"depA", "siteA", "10.232.9.2", "10.232.9.0/24", "10.232.1.1", "10.232.2.0/24", "10.232.2.2"},
    {"depB", "siteB", "10.232.8.2", "10.232.8.0/24", "10.232.1.3", "10.232.3.0/24", "10.232.3.2"},
};
const char* const SHARED_NET = "10.232.4.0/24";
const char* const SHARED_HOST = "10.232.4.2";

// client --veth-- gateway (two testgw, tgw0 and tgw1) --veth-- protected (three networks)
class MultiUserE2E : public ::testing::Test {
  protected:
    // Builds the addresses and routes first and the gateways last, since each testgw listens on an
    // address that must already exist. The service is not started here; a test calls
    // start_service() itself.
    void SetUp() override
    {
        // The namespaces are members, so they were already attempted before this runs. Asking for
        // the skip reason before checking ok() makes a machine without root skip the test, not
        // fail it.
        std::string reason = e2e_skip_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        ASSERT_TRUE(client.ok() && gw.ok() && prot.ok());
        std::string gw_veth = veth_link(client, "10.232.1.2/24", gw, "10.232.1.1/24").b;
        ASSERT_FALSE(gw_veth.empty());
        // A second address on the same interface lets both gateways use port 4433, each on its own
        // address.
        ASSERT_EQ(ns_exec(gw, {"ip", "addr", "add", "10.232.1.3/24", "dev", gw_veth}).status, 0);
        veth_pair behind = veth_link(gw, "10.232.2.1/24", prot, "10.232.2.2/24");
        ASSERT_FALSE(behind.a.empty());
        for (const char* net : {"3", "4"}) {
            std::string g = std::string("10.232.") + net + ".1/24";
            std::string p = std::string("10.232.") + net + ".2/24";
            ASSERT_EQ(ns_exec(gw, {"ip", "addr", "add", g, "dev", behind.a}).status, 0);
            ASSERT_EQ(ns_exec(prot, {"ip", "addr", "add", p, "dev", behind.b}).status, 0);
        }
        // Pings arrive on a tunnel device and leave on the veth behind it, so the gateway
        // namespace has to forward them. The setting belongs to that network namespace and leaves
        // the host's alone.
        ASSERT_EQ(ns_exec(gw, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).status, 0);

        const test_pki& pki = test_pki::shared();
        write_file(dir.file("ca.pem"), cert_pem(pki.ca.cert.get()));
        for (int i = 0; i < 2; i++) {
            const client_plan& plan = PLANS[i];
            ASSERT_EQ(ns_exec(prot, {"ip", "route", "add", plan.tunnel_net, "via", "10.232.2.1"}).status, 0);
            // The tunnel addresses are the clients' own; packets leave with them as source.
            ASSERT_EQ(ns_exec(client, {"ip", "addr", "add", std::string(plan.tunnel_ip) + "/32", "dev", "lo"})
                          .status,
                      0);
            start_gateway(i);
        }
    }

    // The clients leave first, while the service still runs, and the gateways go last. The null
    // pointers of a skipped or half-finished setup are harmless to reset.
    void TearDown() override
    {
        for (auto& c : controls)
            c.close();
        service.reset();
        for (auto& g : gateways)
            g.reset();
    }

    void start_gateway(int i)
    {
        const client_plan& plan = PLANS[i];
        std::string name = "gw" + std::to_string(i);
        std::string tun = "tgw" + std::to_string(i);
        const test_pki& pki = test_pki::shared();
        test_identity id = make_test_leaf(pki.ca, name, "", plan.gateway_ip, true);
        std::string cert = dir.file(name + ".pem");
        std::string key = dir.file(name + ".key");
        write_file(cert, cert_pem(id.cert.get()));
        write_file(key, key_pem(id.key.get()));
        std::string out = dir.file(name + "-testgw.txt");
        std::string ca = dir.file("ca.pem");
        std::string listen = plan.gateway_ip;
        gateway_run run;
        run.output = out;
        run.args = {"--cert",     cert,   "--key",       key,    "--ca",   ca,    "--listen", listen,
                    "--tls-port", "4433", "--dtls-port", "4433", "--mode", "tun", "--tun",    tun};
        ASSERT_TRUE(start_gateway_in(gateways[i], gw, run)) << read_file(out);
        ASSERT_EQ(ns_exec(gw, {"ip", "route", "add", plan.tunnel_net, "dev", tun}).status, 0);
    }

    void start_service()
    {
        std::string out = dir.file("service.txt");
        std::string sock = dir.file("control.sock");
        service = start_service_in(client, out, {"-d", "-v", "-t", "-T", "-p", sock});
        ASSERT_TRUE(service->ready());
    }

    bool connect(control_client& c) { return connect_when_listening(c, dir.file("control.sock")); }

    // The service in multi-user mode, switched on by the first of the two clients.
    void start_multi_user_clients()
    {
        start_service();
        ASSERT_TRUE(connect(controls[0])) << service_log();
        ASSERT_TRUE(controls[0].send(R"({"jsonrpc":"2.0","method":"test-mode","params":{"multi":"on"}})"
                                     R"({"jsonrpc":"2.0","method":"version","id":99})"));
        ASSERT_TRUE(wait_line(0, {"\"id\": 99"})) << seen;
        ASSERT_TRUE(connect(controls[1])) << service_log();
    }

    // With `dns_server`, the deployment's DNS server (reached through its tunnel).
    std::string deploy_text(const client_plan& plan, const char* dns_server = nullptr)
    {
        cJSON* params = make_deploy_params();
        cJSON_ReplaceItemInObject(params, "id", cJSON_CreateString(plan.deployment));
        cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0);
        cJSON_ReplaceItemInObject(site, "id", cJSON_CreateString(plan.site));
        cJSON_ReplaceItemInObject(site, "ip4", cJSON_CreateString(plan.tunnel_ip));
        cJSON* gateway_item = cJSON_GetArrayItem(cJSON_GetObjectItem(site, "gateways"), 0);
        cJSON_ReplaceItemInObject(gateway_item, "address",
                                  cJSON_CreateString((std::string(plan.gateway_ip) + ":4433").c_str()));
        cJSON* routes = cJSON_CreateArray();
        cJSON_AddItemToArray(routes, cJSON_CreateString(plan.own_net));
        cJSON_AddItemToArray(routes, cJSON_CreateString(SHARED_NET));
        cJSON_ReplaceItemInObject(site, "routes", routes);
        if (dns_server)
            cJSON_AddItemToArray(cJSON_AddArrayToObject(params, "dns-servers"),
                                 cJSON_CreateString(dns_server));
        std::string text = deploy_request_text(params);
        cJSON_Delete(params);
        return text;
    }

    // The first line from client `i` that contains every one of `parts`, within the time.
    std::optional<std::string> wait_line(int i, const std::vector<std::string>& parts, int timeout_ms = 30000)
    {
        // Every line offered to the matcher is kept, matching or not, so a failed wait can print
        // the conversation so far with each line tagged by client, such as "[0]".
        auto match = [&](const std::string& line) {
            seen += "[" + std::to_string(i) + "] " + line + "\n";
            return contains_all(line, parts);
        };
        return controls[i].wait_line(match, timeout_ms);
    }

    // Prints one line for each route to exactly this network and nothing when there is none, so
    // callers can count lines or test for empty.
    std::string routes_of(const char* net) { return ns_exec(client, {"ip", "-4", "route", "show", net}).out; }

    size_t line_count(const std::string& text)
    {
        size_t n = 0;
        for (char c : text)
            n += c == '\n';
        return n;
    }

    // The source address decides which client the traffic belongs to, so -I names the tunnel
    // address that SetUp() put on the loopback. ping exits with 0 when at least one of the two
    // requests is answered.
    bool ping_from(const client_plan& plan, const char* host)
    {
        return ns_exec(client, {"ping", "-c", "2", "-W", "2", "-I", plan.tunnel_ip, host}).status == 0;
    }

    std::string service_log() { return read_file(dir.file("service.txt")); }

    // Looks in the client namespace only, so the gateways' tgw0 and tgw1 are not counted.
    std::string tun_links() { return ns_exec(client, {"ip", "-o", "link", "show", "type", "tun"}).out; }

    // Members are destroyed in reverse order: the processes end before their namespaces are
    // removed, and the directory with their files goes last.
    temp_dir dir;
    netns client;
    netns gw;
    netns prot;
    std::unique_ptr<ns_background> gateways[2];
    std::unique_ptr<ns_background> service;
    control_client controls[2];
    std::string seen;
};

TEST_F(MultiUserE2E, TwoClientsShareTheDeviceAndTheSharedRouteLeavesWithTheLastOne)
{
    ASSERT_NO_FATAL_FAILURE(start_multi_user_clients());

    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(controls[i].send(deploy_text(PLANS[i])));
        // Each client is told its own tunnel address, not the device's.
        ASSERT_TRUE(wait_line(i, {"\"status\": \"up\"", std::string("\"tun-ip4\": \"") + PLANS[i].tunnel_ip}))
            << seen << service_log();
    }

    std::string addresses = ns_exec(client, {"ip", "-4", "-o", "addr", "show"}).out;
    EXPECT_NE(addresses.find("inet 100.127.255.254"), std::string::npos) << addresses;
    EXPECT_EQ(line_count(tun_links()), 1u) << tun_links();
    EXPECT_EQ(line_count(routes_of(SHARED_NET)), 1u) << routes_of(SHARED_NET);
    std::string log = service_log();
    size_t first_add = log.find(std::string("route-add[") + SHARED_NET);
    ASSERT_NE(first_add, std::string::npos) << log;
    EXPECT_EQ(log.find(std::string("route-add[") + SHARED_NET, first_add + 1), std::string::npos) << log;

    // Each client reaches its own network and the shared one through its own tunnel; the
    // other client's network stays out of reach although its route is on the device.
    for (const client_plan& plan : PLANS) {
        EXPECT_TRUE(ping_from(plan, plan.own_host)) << plan.site;
        EXPECT_TRUE(ping_from(plan, SHARED_HOST)) << plan.site;
    }
    EXPECT_FALSE(
        ns_exec(client, {"ping", "-c", "1", "-W", "1", "-I", PLANS[1].tunnel_ip, PLANS[0].own_host}).status ==
        0);

    // The first client goes: its own route leaves, the shared one and the device stay.
    controls[0].close();
    ASSERT_TRUE(wait_until([&] { return routes_of(PLANS[0].own_net).empty(); }, 10000, 100))
        << routes_of(PLANS[0].own_net);
    EXPECT_EQ(line_count(routes_of(SHARED_NET)), 1u);
    EXPECT_EQ(line_count(tun_links()), 1u);
    EXPECT_TRUE(ping_from(PLANS[1], SHARED_HOST));

    // The last client goes: the shared route and the device go with it.
    controls[1].close();
    EXPECT_TRUE(wait_until([&] { return routes_of(SHARED_NET).empty() && tun_links().empty(); }, 10000, 100))
        << routes_of(SHARED_NET) << tun_links() << service_log();
    EXPECT_TRUE(routes_of(PLANS[1].own_net).empty());
}

// Each client's DNS server is reached through the shared device: both host routes are on
// it, although only the first client's DNS settings are applied.
TEST_F(MultiUserE2E, EveryClientsDnsServerGetsItsHostRoute)
{
    const char* const servers[2] = {"10.232.2.53", "10.232.3.53"};
    ASSERT_NO_FATAL_FAILURE(start_multi_user_clients());
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(controls[i].send(deploy_text(PLANS[i], servers[i])));
        ASSERT_TRUE(wait_line(i, {"\"status\": \"up\""})) << seen << service_log();
    }
    for (const char* server : servers) {
        std::string route;
        EXPECT_TRUE(wait_until(
            [&] { return (route = routes_of(server)).find("dev tun") != std::string::npos; }, 10000, 100))
            << server << "\n"
            << ns_exec(client, {"ip", "-4", "route"}).out << service_log();
    }
    for (auto& c : controls)
        c.close();
    EXPECT_TRUE(wait_until([&] { return tun_links().empty(); }, 10000, 100)) << tun_links();
    for (const char* server : servers)
        EXPECT_EQ(routes_of(server), "") << server;
}

} // namespace
