// SPA from a deployed site as the gateway sees it: the test gateway listens on the real
// DNS and DTLS ports of its own namespace, verifies every SPA message with the site's key
// and logs each one. Root only; namespaces and processes are removed when the test ends.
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
#include <openssl/rand.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const GATEWAY_IP = "10.233.1.1";

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class SpaE2E : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string reason = e2e_skip_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        ASSERT_TRUE(client.ok() && gw.ok());
        ASSERT_FALSE(veth_link(client, "10.233.1.2/24", gw, "10.233.1.1/24").a.empty());
        const test_pki& pki = test_pki::shared();
        test_identity id = make_test_leaf(pki.ca, "gateway", "", GATEWAY_IP, true);
        write_file(dir.file("gw.pem"), cert_pem(id.cert.get()));
        write_file(dir.file("gw.key"), key_pem(id.key.get()));
        write_file(dir.file("ca.pem"), cert_pem(pki.ca.cert.get()));
        write_file(dir.file("spa.key"), key_hex + "\n");
    }

    void TearDown() override
    {
        control.close();
        service.reset();
        gateway.reset();
    }

    // `spa_flag` is how the gateway insists on SPA ("--spa-required" or "--spa-knock-required").
    void start_gateway(const std::string& spa_flag)
    {
        std::string out = gateway_output();
        std::string d = dir.path();
        gateway_run run;
        run.output = out;
        run.args = {"--cert",
                    d + "/gw.pem",
                    "--key",
                    d + "/gw.key",
                    "--ca",
                    d + "/ca.pem",
                    "--listen",
                    GATEWAY_IP,
                    "--tls-port",
                    "4433",
                    "--dtls-port",
                    "4433",
                    "--spa-key-file",
                    d + "/spa.key",
                    "--spa-dns-port",
                    "53",
                    "--spa-dtls-port",
                    "443",
                    spa_flag};
        ASSERT_TRUE(start_gateway_in(gateway, gw, run)) << read_file(out);
    }

    void start_service()
    {
        std::string out = service_output();
        std::string sock = dir.file("control.sock");
        // Two -v: the sender's per-datagram lines are at the second debug level.
        service = start_service_in(client, out, {"-d", "-v", "-v", "-n", "-p", sock});
        ASSERT_TRUE(service->ready());
        ASSERT_TRUE(connect_when_listening(control, sock)) << read_file(out);
    }

    std::string deploy_text(const char* mode, const char* protocol)
    {
        cJSON* params = make_deploy_params();
        cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0);
        cJSON* gateway_item = cJSON_GetArrayItem(cJSON_GetObjectItem(site, "gateways"), 0);
        cJSON_ReplaceItemInObject(gateway_item, "address", cJSON_CreateString("10.233.1.1:4433"));
        cJSON_ReplaceItemInObject(gateway_item, "protocol", cJSON_CreateString(protocol));
        cJSON* spa = cJSON_CreateObject();
        cJSON_AddStringToObject(spa, "mode", mode);
        cJSON_AddStringToObject(spa, "name", "psk1");
        cJSON_AddStringToObject(spa, "key", key_hex.c_str());
        cJSON_AddItemToObject(site, "spa", spa);
        std::string text = deploy_request_text(params);
        cJSON_Delete(params);
        return text;
    }

    bool wait_up()
    {
        auto up = [](const std::string& line) {
            return line.find("\"status\": \"up\"") != std::string::npos;
        };
        return control.wait_line(up, 30000).has_value();
    }

    // Bounded wait until the service's log holds `part` at least `count` times.
    bool wait_service_log(const std::string& part, size_t count = 1)
    {
        return wait_until([&] { return count_of(read_file(service_output()), part) >= count; }, 5000);
    }

    bool wait_gateway_log(const std::string& part, size_t count)
    {
        return wait_until([&] { return count_of(read_file(gateway_output()), part) >= count; }, 5000);
    }

    std::string gateway_output() const { return dir.file("testgw.txt"); }
    std::string service_output() const { return dir.file("service.txt"); }

    temp_dir dir;
    netns client;
    netns gw;
    std::string key_hex = random_key_hex();
    std::unique_ptr<ns_background> gateway;
    std::unique_ptr<ns_background> service;
    control_client control;
};

struct spa_case {
    const char* mode;
    const char* protocol;
    bool extension;  // a valid extension 67 in the ClientHello
    bool dns;        // SPA in DNS queries to port 53
    bool dtls_hello; // SPA in DTLS ClientHellos to port 443
};

TEST_F(SpaE2E, EachModeCarriesSpaTheWayItShouldAndTheSenderStopsOnceConnected)
{
    const spa_case cases[] = {
        {"udp-tcp", "tls", true, true, true},
        {"tcp", "tls", true, false, false},
        {"udp-tcp", "dtls", false, true, false},
    };
    for (const spa_case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " over " + c.protocol);
        // A TLS gateway that requires the extension proves it came with the handshake; a
        // DTLS gateway that answers only after a knock proves the knock came first (and
        // keeps a fast handshake from stopping the sender before its first round).
        start_gateway(std::string(c.protocol) == "tls" ? "--spa-required" : "--spa-knock-required");
        start_service();
        ASSERT_TRUE(control.send(deploy_text(c.mode, c.protocol)));
        ASSERT_TRUE(wait_up()) << read_file(service_output()) << read_file(gateway_output());

        const std::string peer = " from 10.233.1.2:";
        std::string service_log = read_file(service_output());
        if (c.dns) {
            ASSERT_TRUE(wait_service_log("[site1] Stopped sending SPA-DNS/DTLS packets")) << service_log;
            service_log = read_file(service_output());
            // Everything the sender wrote has arrived and verified with the site's key.
            size_t queries = count_of(service_log, "[site1] spa_udp_thread(): pipe_write() returned 213");
            size_t hellos = count_of(service_log, "[site1] spa_udp_thread(): pipe_write() returned 278");
            EXPECT_GE(queries, 1u);
            EXPECT_TRUE(wait_gateway_log("SPA valid dns" + peer, queries))
                << read_file(gateway_output()) << service_log;
            EXPECT_TRUE(wait_gateway_log("SPA valid dtls-hello" + peer, hellos));
            EXPECT_EQ(hellos > 0, c.dtls_hello) << service_log;
        } else {
            EXPECT_EQ(service_log.find("Sending SPA-DNS/DTLS packets"), std::string::npos) << service_log;
        }

        std::vector<std::string> lines = lines_of(read_file(gateway_output()));
        auto first = [&lines](const std::string& part) {
            for (size_t i = 0; i < lines.size(); i++) {
                if (lines[i].find(part) != std::string::npos)
                    return i;
            }
            return lines.size();
        };
        auto last = [&lines](const std::string& part) {
            size_t found = lines.size();
            for (size_t i = 0; i < lines.size(); i++) {
                if (lines[i].find(part) != std::string::npos)
                    found = i;
            }
            return found;
        };
        std::string all = read_file(gateway_output());
        size_t connection = first("connection 1 from");
        size_t established = first("connection 1 established");
        ASSERT_LT(established, lines.size()) << all;
        EXPECT_EQ(count_of(all, "SPA valid tls-extension"), c.extension ? 1u : 0u) << all;
        EXPECT_EQ(count_of(all, "SPA invalid"), 0u) << all;
        EXPECT_EQ(count_of(all, "SPA valid dns") > 0, c.dns) << all;
        EXPECT_EQ(count_of(all, "SPA valid dtls-hello") > 0, c.dtls_hello) << all;
        // The knocks come first (a TCP connect waits for them), and none after the tunnel is
        // there.
        for (const char* kind : {"SPA valid dns", "SPA valid dtls-hello"}) {
            if (count_of(all, kind) == 0)
                continue;
            if (std::string(c.protocol) == "tls") {
                EXPECT_LT(first(kind), connection) << all;
            }
            EXPECT_LT(last(kind), established) << all;
        }

        control.close();
        service.reset();
        gateway.reset();
    }
}

} // namespace
