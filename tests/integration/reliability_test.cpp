// The service over a whole tunnel life against the test gateway on 127.0.0.1 (no device):
// deploy, traffic both ways, the gateway dropping the tunnel and the site returning,
// undeploy and SIGTERM; and a gateway that sends what no gateway should. The first case
// is also what the valgrind run (ctest -L valgrind) watches for leaks and bad accesses.
#include "support/deploy_request.h"
#include "support/service_process.h"
#include "support/test_gateway.h"
#include "support/test_pki.h"
#include "testgw.h"

#include <algorithm>
#include <chrono>
#include <cjson/cJSON.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <zlib.h>

namespace {

// Everything waits longer when a wrapper such as valgrind runs the service.
int scaled(int ms)
{
    return test_wrapper_args().empty() ? ms : ms * 10;
}

class Reliability : public ::testing::Test {
  protected:
    void SetUp() override
    {
        testgw::config cfg = test_gateway_config();
        cfg.mode = testgw::data_mode::echo;
        gw = start_test_gateway(cfg);
        ASSERT_TRUE(gw);
        ASSERT_TRUE(service.start({"-d", "-v", "-p", service.socket_path(), "-n"}));
        ASSERT_TRUE(client.connect_unix(service.socket_path(), scaled(3000)));
    }

    // With `pushed_routes` the site takes the routes its gateway sends.
    std::string deploy_text(bool pushed_routes) const
    {
        cJSON* params = make_deploy_params();
        cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0);
        if (pushed_routes)
            cJSON_AddTrueToObject(site, "entitlement-based-routing");
        cJSON* gateway_item = cJSON_GetArrayItem(cJSON_GetObjectItem(site, "gateways"), 0);
        std::string address = "127.0.0.1:" + std::to_string(gw->tls_port());
        cJSON_ReplaceItemInObject(gateway_item, "address", cJSON_CreateString(address.c_str()));
        std::string text = deploy_request_text(params);
        cJSON_Delete(params);
        return text;
    }

    // The first line that contains `part`, passing over the others.
    std::optional<std::string> wait_line(const std::string& part, int timeout_ms = 15000)
    {
        auto has_part = [&part](const std::string& line) { return line.find(part) != std::string::npos; };
        return client.wait_line(has_part, scaled(timeout_ms), &seen);
    }

    // The service still answers on its control channel.
    void expect_answers()
    {
        ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"version","id":77})"));
        EXPECT_TRUE(wait_line("\"id\": 77}")) << seen << service.output();
    }

    void deploy_and_wait_up(bool pushed_routes = false)
    {
        ASSERT_TRUE(client.send(deploy_text(pushed_routes)));
        ASSERT_TRUE(wait_line("\"status\": \"up\"")) << seen << service.output();
    }

    std::unique_ptr<testgw::gateway> gw;
    service_process service;
    control_client client;
    std::string seen;
};

std::string send_to(const std::string& message)
{
    return R"({"jsonrpc":"2.0","method":"send-to","params":{"id":"dep1","site-id":"site1","message":)" +
           message + "}}";
}

TEST_F(Reliability, DeployTrafficReconnectUndeployStop)
{
    deploy_and_wait_up();

    // Echo through the tunnel, JSON both ways, one of them compressed and fragmented.
    ASSERT_TRUE(client.send(
        R"({"jsonrpc":"2.0","method":"ping","params":{"id":"dep1","site-id":"site1","ip":"10.1.2.3","length":64},"id":5})"));
    auto pinged = wait_line("\"id\": 5 }");
    ASSERT_TRUE(pinged) << seen;
    EXPECT_EQ(pinged->find("\"time\": -1"), std::string::npos) << *pinged;
    std::string big = "{\"data\":\"" + std::string(150000, 'q') + "\"}";
    ASSERT_TRUE(client.send(send_to(big)));
    EXPECT_TRUE(gw->wait_event([](const testgw::event& e) { return e.kind == testgw::event_kind::jsonrpc; },
                               scaled(10000)));
    ASSERT_TRUE(gw->send_jsonrpc_fragments(0, "[\"" + std::string(70000, 'f') + "\"]", true, 20000));
    EXPECT_TRUE(wait_line("\"method\": \"send-to\"")) << seen;

    // The gateway drops the tunnel; the site reports it and comes back by itself.
    ASSERT_TRUE(gw->drop());
    auto down = wait_line("\"status\": \"down\"");
    ASSERT_TRUE(down) << seen << service.output();
    EXPECT_NE(down->find("\"code\": "), std::string::npos) << *down;
    ASSERT_TRUE(wait_line("\"status\": \"up\"", 30000)) << seen << service.output();

    ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":"dep1"}})"));
    EXPECT_TRUE(wait_line("\"error\": \"Undeployed\"")) << seen;
    EXPECT_EQ(service.stop(SIGTERM, scaled(5000)), 0) << service.output();
}

// A control message as the gateway frames it.
testgw::bytes message(uint8_t subtype, const testgw::bytes& payload)
{
    return testgw::control_message(subtype, payload);
}

// `size` zero bytes, deflated: a few kilobytes that inflate far past any limit.
testgw::bytes zlib_bomb(size_t size)
{
    std::vector<uint8_t> zeros(size, 0);
    uLongf out_size = compressBound(static_cast<uLong>(size));
    testgw::bytes out(out_size);
    compress2(out.data(), &out_size, zeros.data(), static_cast<uLong>(size), 9);
    out.resize(out_size);
    return out;
}

// What one message may cost is bounded by the inflate limits (32 MiB of JSON at most,
// twice while the buffer grows). The address sanitizer keeps freed blocks in quarantine; the
// thread sanitizer's shadow memory adds up to four times what the service touches.
#if defined(__SANITIZE_ADDRESS__)
constexpr long PEAK_GROWTH_LIMIT_KIB = 512 * 1024;
#elif defined(__SANITIZE_THREAD__)
constexpr long PEAK_GROWTH_LIMIT_KIB = 5 * 160 * 1024;
#else
constexpr long PEAK_GROWTH_LIMIT_KIB = 160 * 1024;
#endif

// A figure of /proc/PID/status in KiB: "VmHWM:" (peak resident) or "VmRSS:" (resident now).
long status_kib(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + field.size());
    return -1;
}

long peak_rss_kib(pid_t pid)
{
    return status_kib(pid, "VmHWM:");
}

TEST_F(Reliability, GatewayThatSendsGarbageIsSurvivedWithBoundedMemory)
{
    deploy_and_wait_up(true);
    seen.clear();
    long peak_before = peak_rss_kib(service.pid());

    struct {
        const char* name;
        testgw::bytes record;
        const char* warning; // in the service's log afterwards
    } cases[] = {
        {"unknown subtype", message(0x42, {1, 2, 3}), "Warn : "},
        {"compressed JSON bomb",
         [] {
             testgw::bytes body{2};
             testgw::bytes bomb = zlib_bomb(64u << 20);
             body.insert(body.end(), bomb.begin(), bomb.end());
             return message(testgw::SUBTYPE_JSONRPC, body);
         }(),
         "Failed to decompress JSON RPC message"},
        {"compressed routes bomb",
         [] {
             testgw::bytes body{2};
             testgw::bytes bomb = zlib_bomb(32u << 20);
             body.insert(body.end(), bomb.begin(), bomb.end());
             return message(testgw::SUBTYPE_ROUTES, body);
         }(),
         "Failed to decompress IP route data"},
        {"compressed IP-states bomb",
         [] {
             testgw::bytes body{2};
             testgw::bytes bomb = zlib_bomb(16u << 20);
             body.insert(body.end(), bomb.begin(), bomb.end());
             return message(testgw::SUBTYPE_IP_STATES, body);
         }(),
         "Failed to decompress IP states data"},
        // A first fragment that announces 4 GiB still to come.
        {"huge announced fragment",
         [] {
             testgw::bytes body{testgw::SUBTYPE_JSONRPC, 0, 0xFF, 0xFF, 0xFF, 0xF0};
             body.insert(body.end(), 32, 'x');
             return message(testgw::SUBTYPE_FRAGMENT, body);
         }(),
         "Fragmented message of "},
        // ROUTES of an address family that does not exist.
        {"bad routes", message(testgw::SUBTYPE_ROUTES, {0, 0x7F, 0x13, 0x37, 0x99}), ""},
        {"not a packet", testgw::bytes{0x13, 0x37, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(gw->send(0, c.record));
        if (*c.warning) {
            EXPECT_TRUE(service.wait_for_output(c.warning, scaled(10000))) << service.output();
        }
        expect_answers();
    }
    // A bomb cut into fragments: the reassembled message still fails to inflate.
    std::string bomb_text(40u << 20, ' ');
    bomb_text[0] = '[';
    bomb_text.back() = ']';
    ASSERT_TRUE(gw->send_jsonrpc_fragments(0, bomb_text, true, 30000));
    expect_answers();

    long peak_after = peak_rss_kib(service.pid());
    RecordProperty("peak_rss_kib", std::to_string(peak_before) + " -> " + std::to_string(peak_after));
    EXPECT_LT(peak_after - peak_before, PEAK_GROWTH_LIMIT_KIB) << peak_before << " -> " << peak_after;
    EXPECT_EQ(seen.find("\"status\": \"down\""), std::string::npos) << seen;
    EXPECT_EQ(service.stop(SIGTERM, scaled(5000)), 0) << service.output();
}

// A gateway that stops reading while it floods large PINGs: each PING wants a PONG of the
// same size, and before the bound every one of them waited in the service's memory for a
// socket that never drained (hundreds of MB), while the dead-connection check never fired
// because the gateway kept sending.
TEST_F(Reliability, GatewayThatStopsReadingGetsNothingMoreAndIsClosed)
{
    // What the service may grow by: its 2 MB queue and the buffers around it, far below the
    // 6.5 MB a second of PONGs the flood asks for; the address sanitizer adds its quarantine
    // of freed blocks (256 MB).
#if defined(__SANITIZE_ADDRESS__)
    constexpr long GROWTH_LIMIT_KIB = (32 + 256) * 1024;
#else
    constexpr long GROWTH_LIMIT_KIB = 32 * 1024;
#endif
    // What the allocator may keep after the close.
    constexpr long AFTER_CLOSE_SLACK_KIB = 8 * 1024;
    deploy_and_wait_up();
    auto info = gw->wait_established();
    ASSERT_TRUE(info);
    seen.clear();
    long start = status_kib(service.pid(), "VmRSS:");
    ASSERT_TRUE(gw->set_reading(info->id, false));

    const testgw::bytes payload(65000, 0x5A);
    const std::string closing = "Closing (Timeout - server stopped reading)";
    long peak = start;
    bool closed = false;
    bool json_sent = false;
    // 100 PINGs a second for at most 30 s; the service gives up after 10 s of no progress.
    for (int i = 0; i < 3000 && !closed; i++) {
        gw->send_ping(info->id, payload);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i % 10 == 0) {
            peak = std::max(peak, status_kib(service.pid(), "VmRSS:"));
            std::string output = service.output();
            closed = output.find(closing) != std::string::npos;
            // While the queue is full, JSON from the client is refused, not queued.
            if (!json_sent && !closed && output.find("Gateway is not reading") != std::string::npos)
                json_sent = client.send(send_to(R"({"jsonrpc":"2.0","method":"m","id":5})"));
        }
    }
    std::string figures =
        "RSS start " + std::to_string(start) + " KiB, peak " + std::to_string(peak) + " KiB";
    RecordProperty("rss", figures);
    EXPECT_TRUE(closed) << figures << "\n" << service.output();
    EXPECT_LT(peak - start, GROWTH_LIMIT_KIB) << figures;
    EXPECT_TRUE(service.wait_for_output("Gateway is not reading")) << service.output();
    EXPECT_TRUE(json_sent);
    EXPECT_TRUE(wait_line("\"method\": \"send-to-error\"")) << seen;
    auto down = wait_line("\"error\": \"Timeout - server stopped reading\", \"code\": 12");
    EXPECT_TRUE(down) << seen;
    expect_answers();

    // The tunnel's queue went with it. A wrapper such as valgrind, and the address
    // sanitizer, keep freed blocks for a while (and report leaks themselves).
    bool memory_returns = test_wrapper_args().empty();
#if defined(__SANITIZE_ADDRESS__)
    memory_returns = false;
#endif
    long after = -1;
    for (int i = 0; i < 50 && memory_returns; i++) {
        after = status_kib(service.pid(), "VmRSS:");
        if (after <= start + AFTER_CLOSE_SLACK_KIB)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (memory_returns) {
        EXPECT_LE(after, start + AFTER_CLOSE_SLACK_KIB) << figures << ", after " << after << " KiB";
    }
    EXPECT_EQ(service.stop(SIGTERM, scaled(5000)), 0) << service.output();
}

} // namespace
