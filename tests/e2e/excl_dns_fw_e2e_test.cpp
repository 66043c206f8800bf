// Excluded routes, DNS settings and the ringfence firewall end to end. The client reaches
// everything through a LAN router that also hosts the local DNS server, the controller
// and an excluded network; the gateway sits behind the router and the protected network
// behind the gateway. The site routes everything (0.0.0.0/0) into the tunnel.
// Root only; every namespace, device, route, table and process is removed at the end.
#include "gateway_in_netns.h"
#include "netns_bed.h"
#include "service_in_netns.h"

#include "support/deploy_request.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait_until.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Builds a small network out of four namespaces and checks what the service does to the client's
// routes, resolv.conf and nftables rules. SetUp wires the namespaces and starts the gateway; a
// test then starts the service, sends it the request from deploy_text over the control socket and
// waits for status lines. The checks look at the host state itself through ip, nft, ping and small
// socket probes run inside a namespace. Status lines and host state do not change at the same
// instant, so many checks poll through eventually. The tests end with a restored client or with
// traffic flowing again after a disturbance.
const char* const GATEWAY_IP = "10.232.1.1";
const char* const LAN_ROUTER = "10.232.5.1";
const char* const LAN_DNS = "10.232.5.53";
const char* const CONTROLLER = "10.232.5.80";
// Lives on the LAN router's loopback device, so an answer from it shows that the packet reached
// the router outside the tunnel.
const char* const EXCLUDED_HOST = "10.1.0.1";
const char* const PROTECTED_HOST = "10.232.2.2";
// The client namespace starts with this text and the clean-up checks compare against it byte for
// byte. The comment and the options line would expose a file that was rebuilt instead of restored.
const char* const CLIENT_RESOLV_CONF = "# the client's own\nnameserver 10.232.5.53\nsearch home.example\n"
                                       "options ndots:2\n";

// client --veth-- lan (router, DNS, controller, 10.1.0.0/16) --veth-- gateway --veth-- protected
class ExclDnsFwE2E : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string reason = e2e_skip_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        ASSERT_TRUE(client.ok() && lan.ok() && gw.ok() && prot.ok());
        veth_pair client_lan = veth_link(client, "10.232.5.2/24", lan, "10.232.5.1/24");
        client_veth = client_lan.a;
        lan_veth = client_lan.b;
        ASSERT_FALSE(client_veth.empty());
        for (const char* extra : {"10.232.5.53/24", "10.232.5.80/24"})
            ASSERT_EQ(ns_exec(lan, {"ip", "addr", "add", extra, "dev", lan_veth}).status, 0);
        ASSERT_EQ(ns_exec(lan, {"ip", "addr", "add", "10.1.0.1/16", "dev", "lo"}).status, 0);
        ASSERT_FALSE(veth_link(lan, "10.232.1.2/24", gw, "10.232.1.1/24").a.empty());
        ASSERT_FALSE(veth_link(gw, "10.232.2.1/24", prot, "10.232.2.2/24").a.empty());
        ASSERT_EQ(ns_exec(client, {"ip", "route", "add", "default", "via", LAN_ROUTER}).status, 0);
        ASSERT_EQ(ns_exec(gw, {"ip", "route", "add", "10.232.5.0/24", "via", "10.232.1.2"}).status, 0);
        ASSERT_EQ(ns_exec(prot, {"ip", "route", "add", "10.232.9.0/24", "via", "10.232.2.1"}).status, 0);
        for (const netns* router : {&lan, &gw})
            ASSERT_EQ(ns_exec(*router, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).status, 0);

        const test_pki& pki = test_pki::shared();
        test_identity gw_id = make_test_leaf(pki.ca, "gateway", "", GATEWAY_IP, true);
        write_file(dir.file("gw.pem"), cert_pem(gw_id.cert.get()));
        write_file(dir.file("gw.key"), key_pem(gw_id.key.get()));
        write_file(dir.file("ca.pem"), cert_pem(pki.ca.cert.get()));
        start_gateway();
    }

    void TearDown() override
    {
        control.close();
        service.reset();
        gateway.reset();
        close_gateway_input();
    }

    void close_gateway_input()
    {
        if (gateway_input >= 0)
            close(gateway_input);
        gateway_input = -1;
    }

    // A command on the gateway's standard input ("routes 10.1.0.0/16 ...").
    bool gateway_command(const std::string& line)
    {
        std::string text = line + "\n";
        return write(gateway_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void start_gateway()
    {
        std::string out = dir.file("testgw.txt");
        std::string cert = dir.file("gw.pem"), key = dir.file("gw.key"), ca = dir.file("ca.pem");
        close_gateway_input();
        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        gateway_input = input[1];
        int command_end = input[0];
        gateway_run run;
        run.output = out;
        run.input = command_end;
        run.args = {"--cert",     cert,   "--key",       key,    "--ca",   ca,    "--listen", GATEWAY_IP,
                    "--tls-port", "4433", "--dtls-port", "4433", "--mode", "tun", "--tun",    "tgw0"};
        bool started = start_gateway_in(gateway, gw, run);
        close(command_end);
        ASSERT_TRUE(started) << read_file(out);
        ASSERT_EQ(ns_exec(gw, {"ip", "route", "add", "10.232.9.0/24", "dev", "tgw0"}).status, 0);
    }

    // The service in the client namespace; `log` names its output file.
    void start_service(const std::string& log = "service.txt")
    {
        // Kept in a member so that later checks and failure messages read the current run. A
        // second start with another name gets its own file, and a search there cannot match lines
        // of the first run.
        log_file = dir.file(log);
        std::string sock = dir.file("control.sock");
        service = start_service_in(client, log_file, {"-d", "-v", "-t", "-p", sock});
        ASSERT_TRUE(service->ready());
        ASSERT_TRUE(connect_when_listening(control, sock)) << read_file(log_file);
    }

    // Ends the service with `signal` and waits for it.
    void stop_service(int signal)
    {
        // Reaped here, the service is never signalled again (its pid may be reused).
        EXPECT_NE(service->signal_and_wait(signal, 10000), -1);
        // Closed only after the wait, so the service ends because of the signal and not because
        // its control client went away.
        control.close();
        service.reset();
    }

    // One site routing everything, with the excluded network, the deployment's DNS settings
    // and a controller; optionally a ringfence rule blocking 10.232.0.0/16.
    std::string deploy_text(bool ringfence, bool verify_firewall)
    {
        cJSON* params = deploy_params(ringfence, verify_firewall);
        std::string text = deploy_request_text(params);
        cJSON_Delete(params);
        return text;
    }

    cJSON* deploy_params(bool ringfence, bool verify_firewall)
    {
        cJSON* params = make_deploy_params();
        cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0);
        cJSON_ReplaceItemInObject(site, "ip4", cJSON_CreateString("10.232.9.2"));
        cJSON* gateway_item = cJSON_GetArrayItem(cJSON_GetObjectItem(site, "gateways"), 0);
        cJSON_ReplaceItemInObject(gateway_item, "address", cJSON_CreateString("10.232.1.1:4433"));
        cJSON* routes = cJSON_CreateArray();
        cJSON_AddItemToArray(routes, cJSON_CreateString("0.0.0.0/0"));
        cJSON_ReplaceItemInObject(site, "routes", routes);
        cJSON* excluded = cJSON_AddArrayToObject(site, "excluded-routes");
        cJSON_AddItemToArray(excluded, cJSON_CreateString("10.1.0.0/16"));
        cJSON_AddItemToArray(cJSON_AddArrayToObject(params, "dns-servers"),
                             cJSON_CreateString("10.232.2.53"));
        cJSON_AddItemToArray(cJSON_AddArrayToObject(params, "dns-search-domains"),
                             cJSON_CreateString("corp.example"));
        cJSON_AddItemToArray(cJSON_AddArrayToObject(params, "controllers"),
                             cJSON_CreateString("https://10.232.5.80:8443/api"));
        if (ringfence)
            add_ringfence(params, verify_firewall);
        return params;
    }

    // A ringfence rule blocking 10.232.0.0/16, and its verification if asked for.
    static void add_ringfence(cJSON* params, bool verify_firewall)
    {
        cJSON* rule = cJSON_CreateObject();
        cJSON_AddStringToObject(rule, "action", "block");
        cJSON_AddStringToObject(rule, "protocol", "any");
        cJSON_AddStringToObject(rule, "direction", "out");
        cJSON_AddItemToArray(cJSON_AddArrayToObject(rule, "hosts"), cJSON_CreateString("10.232.0.0/16"));
        cJSON_AddItemToArray(cJSON_AddArrayToObject(params, "ringfence-rules"), rule);
        if (verify_firewall)
            cJSON_AddTrueToObject(params, "verify-firewall");
    }

    // The service with the deployment and its verified ringfence up, the rules installed.
    void start_with_verified_ringfence()
    {
        start_service();
        ASSERT_TRUE(control.send(deploy_text(true, true)));
        ASSERT_TRUE(wait_status("up")) << seen << read_file(log_file);
        ASSERT_TRUE(wait_until([&] { return !firewall().empty(); })) << read_file(log_file);
    }

    std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                         int timeout_ms = 30000)
    {
        // What is gathered in seen is printed when an assertion fails, to show which lines arrived
        // instead of the expected one.
        return control.wait_line(match, timeout_ms, &seen);
    }

    std::optional<std::string> wait_status(const std::string& state, int timeout_ms = 30000)
    {
        return wait_line(
            [&](const std::string& line) {
                // Compares raw text, including the space after the colon. The closing quote
                // belongs to the pattern, so waiting for "up" does not match a longer state that
                // begins with it.
                return line.find("\"method\": \"status\"") != std::string::npos &&
                       line.find("\"status\": \"" + state + "\"") != std::string::npos;
            },
            timeout_ms);
    }

    std::string client_route(const char* destination)
    {
        return ns_exec(client, {"ip", "-4", "route", "show", "table", "all", destination}).out;
    }
    std::string firewall() { return ns_exec(client, {"nft", "list", "table", "inet", "corvane"}).out; }
    std::string saved_routes() { return read_file(client.run_path() + "/.corvane-excl-routes"); }
    bool saved_routes_exist()
    {
        return access((client.run_path() + "/.corvane-excl-routes").c_str(), F_OK) == 0;
    }
    bool reachable(const char* host)
    {
        return ns_exec(client, {"ping", "-c", "1", "-W", "2", host}).status == 0;
    }

    // Nothing of the deployment is left on the client: explicit routes, saved file,
    // resolv.conf, firewall table.
    void expect_clean_client()
    {
        EXPECT_EQ(client_route("10.1.0.0/16"), "");
        EXPECT_EQ(client_route(GATEWAY_IP), "");
        EXPECT_EQ(client_route(LAN_DNS), "");
        EXPECT_FALSE(saved_routes_exist());
        EXPECT_EQ(read_file(client.resolv_conf_path()), CLIENT_RESOLV_CONF);
        EXPECT_EQ(firewall(), "");
    }

    temp_dir dir;
    netns client{CLIENT_RESOLV_CONF};
    netns lan;
    netns gw;
    netns prot;
    std::string client_veth;
    std::string lan_veth;
    std::string log_file;
    std::unique_ptr<ns_background> gateway;
    int gateway_input = -1;
    std::unique_ptr<ns_background> service;
    control_client control;
    std::string seen;
};

// A TCP connection from the client namespace; true when it was accepted.
bool tcp_connects(const netns& ns, const char* host, uint16_t port)
{
    // The probe's answer comes back as output text, which is why it is turned into "yes" or "no"
    // and compared here.
    return ns_call(ns, [host, port] {
               int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
               timeval tv{3, 0};
               // On Linux the send timeout also limits connect. If the firewall drops the packets,
               // the probe gives up after three seconds instead of going through the kernel's long
               // series of retries.
               setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
               sockaddr_in a{};
               a.sin_family = AF_INET;
               a.sin_port = htons(port);
               inet_pton(AF_INET, host, &a.sin_addr);
               bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
               close(fd);
               return std::string(ok ? "yes" : "no");
           }).out == "yes";
}

// A UDP question to port 53 from the client namespace; true when an answer came back.
bool dns_answers(const netns& ns, const char* host)
{
    return ns_call(ns, [host] {
               int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
               timeval tv{3, 0};
               // A lost question or answer would otherwise leave recv waiting for good.
               setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
               sockaddr_in a{};
               a.sin_family = AF_INET;
               a.sin_port = htons(53);
               inet_pton(AF_INET, host, &a.sin_addr);
               // These eight bytes are not a DNS query. The listener in the LAN echoes whatever it
               // gets, so any data coming back proves that port 53 is open in both directions.
               char buf[64] = "question";
               sendto(fd, buf, 8, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
               ssize_t n = recv(fd, buf, sizeof buf, 0);
               close(fd);
               return std::string(n > 0 ? "yes" : "no");
           }).out == "yes";
}

// Listeners in the LAN: TCP on the controller's address (8443 and 9999) and a UDP echo on
// the DNS server's port 53.
std::unique_ptr<ns_background> lan_listeners(const netns& lan)
{
    return std::make_unique<ns_background>(lan, [](const std::function<void()>& ready) {
        auto bound = [](int type, const char* host, uint16_t port) {
            int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, host, &a.sin_addr);
            // Leaving before ready is called lets the test notice a failed bind, rather than
            // mistake a missing listener for a blocked port.
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                _exit(1);
            // Nothing calls accept: the kernel completes connections from the backlog by itself,
            // and that is all tcp_connects needs.
            if (type == SOCK_STREAM)
                listen(fd, 16);
            return fd;
        };
        bound(SOCK_STREAM, CONTROLLER, 8443);
        bound(SOCK_STREAM, CONTROLLER, 9999);
        int udp = bound(SOCK_DGRAM, LAN_DNS, 53);
        ready();
        // Answers up to 1000 datagrams and then ends, so the loop is bounded even if nobody stops
        // the process.
        for (int i = 0; i < 1000; i++) {
            char buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0)
                sendto(udp, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
        _exit(0);
    });
}

TEST_F(ExclDnsFwE2E, GatewayAndExcludedNetworkStayOutsideTheTunnelAndDnsComesBack)
{
    start_service();
    ASSERT_TRUE(control.send(deploy_text(false, false)));
    ASSERT_TRUE(wait_status("up")) << seen << read_file(log_file);

    // Everything goes into the tunnel except what the explicit routes keep outside: the
    // tunnel itself stays up, the protected network answers through it, and the excluded
    // network answers through the LAN router.
    EXPECT_NE(client_route(GATEWAY_IP).find("10.232.1.1 via 10.232.5.1 dev " + client_veth),
              std::string::npos)
        << ns_exec(client, {"ip", "route"}).out;
    EXPECT_NE(client_route("10.1.0.0/16").find("10.1.0.0/16 via 10.232.5.1 dev " + client_veth),
              std::string::npos)
        << ns_exec(client, {"ip", "route"}).out;
    EXPECT_TRUE(reachable(PROTECTED_HOST)) << read_file(log_file);
    EXPECT_TRUE(reachable(EXCLUDED_HOST));
    std::string saved = saved_routes();
    EXPECT_NE(saved.find("10.232.1.1|" + client_veth + "\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("10.1.0.0/16|" + client_veth + "\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("10.232.5.53|" + client_veth + "\n"), std::string::npos) << saved;

    // The deployment's DNS server is reached through the tunnel.
    std::string resolv = read_file(client.resolv_conf_path());
    EXPECT_NE(resolv.find("nameserver 10.232.2.53\n"), std::string::npos) << resolv;
    EXPECT_NE(resolv.find("search corp.example\n"), std::string::npos) << resolv;
    EXPECT_NE(client_route("10.232.2.53").find("dev tun"), std::string::npos);
    EXPECT_EQ(firewall(), ""); // no ringfence rules, no firewall

    ASSERT_TRUE(control.send(R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":"dep1"}})"));
    ASSERT_TRUE(wait_line([](const std::string& l) {
        return l.find("\"error\": \"Undeployed\"") != std::string::npos;
    })) << seen;
    EXPECT_TRUE(wait_until([&] { return read_file(client.resolv_conf_path()) == CLIENT_RESOLV_CONF; }))
        << read_file(log_file);
    expect_clean_client();
}

// The client's routing state as a whole: every table's routes and the rules, both families.
std::string routing_state(const netns& ns)
{
    std::string out;
    for (const char* family : {"-4", "-6"}) {
        out += ns_exec(ns, {"ip", family, "route", "show", "table", "all"}).out;
        out += ns_exec(ns, {"ip", family, "rule", "show"}).out;
    }
    return out;
}

// Excluding the client's own LAN (IPv4 and IPv6, each equal to the kernel's route of the
// LAN interface) while the site has routes inside the exclusions, configured and pushed by
// the gateway, and the deployment's DNS server is the gateway's own address: while up,
// nothing excluded and not the gateway goes into the tunnel; after each ending the client's
// routes and rules are exactly what they were.
TEST_F(ExclDnsFwE2E, ExcludedDestinationsNeverEnterTheTunnelAndEveryEndingRestoresTheHost)
{
    ASSERT_EQ(
        ns_exec(client, {"ip", "-6", "addr", "add", "fd00:77::2/64", "dev", client_veth, "nodad"}).status, 0);
    ASSERT_EQ(ns_exec(lan, {"ip", "-6", "addr", "add", "fd00:77::1/64", "dev", lan_veth, "nodad"}).status, 0);
    // The link-local address settles first: its local route is part of the state.
    ASSERT_TRUE(wait_until([&] {
        std::string addresses = ns_exec(client, {"ip", "-6", "addr", "show", "dev", client_veth}).out;
        return addresses.find("fe80::") != std::string::npos &&
               addresses.find("tentative") == std::string::npos;
    }));
    const std::string before = routing_state(client);
    ASSERT_NE(before.find("10.232.5.0/24 dev " + client_veth + " proto kernel"), std::string::npos) << before;
    ASSERT_NE(before.find("fd00:77::/64 dev " + client_veth + " proto kernel metric 256"), std::string::npos)
        << before;

    cJSON* params = deploy_params(false, false);
    cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0);
    cJSON_AddStringToObject(site, "ip6", "fd00:232:9::2");
    cJSON_AddTrueToObject(site, "entitlement-based-routing");
    cJSON* routes = cJSON_GetObjectItem(site, "routes");
    for (const char* inside : {"10.1.0.0/17", "fd00:77::/65", "10.232.1.1/32"})
        cJSON_AddItemToArray(routes, cJSON_CreateString(inside));
    cJSON* excluded = cJSON_GetObjectItem(site, "excluded-routes");
    for (const char* lan_route : {"10.232.5.0/24", "fd00:77::/64"})
        cJSON_AddItemToArray(excluded, cJSON_CreateString(lan_route));
    cJSON* dns = cJSON_CreateArray();
    cJSON_AddItemToArray(dns, cJSON_CreateString(GATEWAY_IP));
    cJSON_ReplaceItemInObject(params, "dns-servers", dns);
    const std::string request = deploy_request_text(params);
    cJSON_Delete(params);

    auto via_tunnel = [&](const char* destination) {
        std::string got = ns_exec(client, {"ip", "route", "get", destination}).out;
        return got.find("dev tun") != std::string::npos;
    };
    enum class ending { undeploy, sigterm, killed_then_restart };
    for (ending how : {ending::undeploy, ending::sigterm, ending::killed_then_restart}) {
        SCOPED_TRACE(static_cast<int>(how));
        seen.clear();
        start_service("service" + std::to_string(static_cast<int>(how)) + ".txt");
        ASSERT_TRUE(control.send(request));
        ASSERT_TRUE(wait_status("up")) << seen << read_file(log_file);
        ASSERT_TRUE(gateway_command("routes 10.232.5.0/25 10.232.5.128/25 10.1.0.0/24 fd00:77::/80"));
        // The pushed routes all lie inside exclusions: none reaches the OS.
        ASSERT_TRUE(wait_until([&] {
            return read_file(log_file).find("Route 'fd00:77::/80' lies inside an excluded route") !=
                   std::string::npos;
        })) << read_file(log_file);
        EXPECT_EQ(ns_exec(client, {"ip", "route", "show", "10.232.5.128/25"}).out, "");

        for (const char* outside : {"10.232.5.7", "10.232.5.200", "10.1.0.1", "10.1.200.1", GATEWAY_IP,
                                    LAN_DNS, "fd00:77::1", "fd00:77::8000:0:0:1"})
            EXPECT_FALSE(via_tunnel(outside))
                << outside << "\n"
                << ns_exec(client, {"ip", "route", "get", outside}).out << routing_state(client);
        EXPECT_TRUE(via_tunnel(PROTECTED_HOST));
        // The tunnel carries traffic (its own packets do not loop back into it) and the LAN
        // answers outside it.
        EXPECT_TRUE(reachable(PROTECTED_HOST)) << read_file(log_file);
        EXPECT_TRUE(reachable(LAN_ROUTER));
        EXPECT_TRUE(reachable(EXCLUDED_HOST));
        EXPECT_EQ(ns_exec(client, {"ping", "-6", "-c", "1", "-W", "2", "fd00:77::1"}).status, 0);

        switch (how) {
        case ending::undeploy:
            ASSERT_TRUE(control.send(R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":"dep1"}})"));
            ASSERT_TRUE(wait_line([](const std::string& l) {
                return l.find("\"error\": \"Undeployed\"") != std::string::npos;
            })) << seen;
            EXPECT_TRUE(wait_until([&] { return routing_state(client) == before; }, 15000, 100))
                << before << "--- now:\n"
                << routing_state(client) << read_file(log_file);
            stop_service(SIGTERM);
            break;
        case ending::sigterm: stop_service(SIGTERM); break;
        case ending::killed_then_restart:
            stop_service(SIGKILL);
            ASSERT_NE(routing_state(client), before);
            start_service("restarted.txt");
            ASSERT_TRUE(wait_until(
                [&] { return read_file(log_file).find("Starting event loop") != std::string::npos; }));
            stop_service(SIGTERM);
            break;
        }
        EXPECT_TRUE(wait_until([&] { return routing_state(client) == before; }, 15000, 100))
            << before << "--- now:\n"
            << routing_state(client) << read_file(log_file);
        EXPECT_FALSE(saved_routes_exist());
    }
}

TEST_F(ExclDnsFwE2E, RingfenceBlocksTheRestWhileAllowRulesKeepTheServiceWorking)
{
    auto listeners = lan_listeners(lan);
    ASSERT_TRUE(listeners->ready());
    start_service();
    ASSERT_TRUE(tcp_connects(client, CONTROLLER, 9999)); // before the firewall
    ASSERT_TRUE(control.send(deploy_text(true, false)));
    ASSERT_TRUE(wait_status("up")) << seen << read_file(log_file);
    ASSERT_TRUE(wait_until([&] { return !firewall().empty(); })) << read_file(log_file);

    EXPECT_FALSE(tcp_connects(client, CONTROLLER, 9999)) << firewall();
    EXPECT_FALSE(reachable(LAN_ROUTER));
    EXPECT_TRUE(tcp_connects(client, CONTROLLER, 8443)) << firewall();
    EXPECT_TRUE(dns_answers(client, LAN_DNS)) << firewall();
    EXPECT_TRUE(reachable(PROTECTED_HOST)); // through the tunnel
    EXPECT_TRUE(reachable(EXCLUDED_HOST));  // allowed as an excluded network
    // The gateway goes and comes back: the device is released on the way (which takes the
    // rule set away) and the rule set is in place again once the site is up.
    gateway.reset();
    ASSERT_TRUE(wait_status("down")) << seen;
    start_gateway();
    ASSERT_TRUE(wait_status("up", 60000)) << seen << read_file(log_file);
    EXPECT_TRUE(wait_until([&] { return !firewall().empty(); }));
    EXPECT_TRUE(reachable(PROTECTED_HOST));

    stop_service(SIGTERM);
    expect_clean_client();
}

TEST_F(ExclDnsFwE2E, KilledServiceLeavesNothingAfterARestart)
{
    start_service("first.txt");
    ASSERT_TRUE(control.send(deploy_text(true, false)));
    ASSERT_TRUE(wait_status("up")) << seen << read_file(log_file);
    ASSERT_TRUE(wait_until([&] { return !firewall().empty(); }));
    stop_service(SIGKILL);
    // What a killed service leaves behind.
    ASSERT_NE(client_route("10.1.0.0/16"), "");
    ASSERT_TRUE(saved_routes_exist());
    ASSERT_NE(read_file(client.resolv_conf_path()), CLIENT_RESOLV_CONF);
    ASSERT_NE(firewall(), "");

    start_service("second.txt");
    ASSERT_TRUE(
        wait_until([&] { return read_file(log_file).find("Starting event loop") != std::string::npos; }));
    std::string log = read_file(log_file);
    size_t removed = log.find("Removing saved excluded routes");
    ASSERT_NE(removed, std::string::npos) << log;
    EXPECT_LT(removed, log.find("Starting event loop"));
    EXPECT_NE(log.find("route-remove[10.1.0.0/16 dev " + client_veth + "]: OK"), std::string::npos) << log;
    EXPECT_NE(log.find("route-remove[10.232.1.1/32 dev " + client_veth + "]: OK"), std::string::npos) << log;
    expect_clean_client();
}

// What an earlier version that was killed leaves: its explicit routes in the main table and
// the saved file in its own form ("address|device"). A start of this version removes both,
// and nothing else.
TEST_F(ExclDnsFwE2E, AnEarlierVersionsSavedRoutesAreRemovedAtStart)
{
    for (const char* destination : {"10.1.0.0/16", GATEWAY_IP})
        ASSERT_EQ(ns_exec(client, {"ip", "route", "add", destination, "via", LAN_ROUTER, "dev", client_veth,
                                   "proto", "boot"})
                      .status,
                  0);
    write_file(client.run_path() + "/.corvane-excl-routes",
               "10.232.1.1|" + client_veth + "\n10.1.0.0/16|" + client_veth + "\n");
    start_service();
    ASSERT_TRUE(
        wait_until([&] { return read_file(log_file).find("Starting event loop") != std::string::npos; }));
    expect_clean_client();
    EXPECT_NE(client_route("10.232.5.0/24").find("proto kernel"), std::string::npos);
}

TEST_F(ExclDnsFwE2E, FirewallEditedByHandClosesTunnelsAndRulesComeBack)
{
    start_service();
    ASSERT_TRUE(control.send(deploy_text(true, true)));
    ASSERT_TRUE(wait_status("up")) << seen << read_file(log_file);
    ASSERT_TRUE(wait_until([&] { return !firewall().empty(); }));
    ASSERT_EQ(ns_exec(client, {"nft", "add", "rule", "inet", "corvane", "output", "ip", "daddr",
                               "10.99.0.0/16", "accept"})
                  .status,
              0);
    ASSERT_NE(firewall().find("10.99.0.0/16"), std::string::npos);

    ASSERT_TRUE(wait_line(
        [](const std::string& line) {
            return line.find("\"status\": \"down\"") != std::string::npos &&
                   line.find("Integrity check failed - FW rules have been modified") != std::string::npos;
        },
        40000))
        << seen << read_file(log_file);
    ASSERT_TRUE(wait_status("up", 60000)) << seen;
    EXPECT_TRUE(wait_until([&] {
        std::string rules = firewall();
        return !rules.empty() && rules.find("10.99.0.0/16") == std::string::npos;
    })) << firewall();
    EXPECT_TRUE(reachable(PROTECTED_HOST));
}

// Two deployments of one client, each with its ringfence and its own controller: the table
// installed serves both (each one's controller allowed, both checks pass), and when one goes
// the other's part stays in force.
TEST_F(ExclDnsFwE2E, TwoDeploymentsWithRulesShareTheFirewall)
{
    auto listeners = lan_listeners(lan);
    ASSERT_TRUE(listeners->ready());
    ASSERT_NO_FATAL_FAILURE(start_with_verified_ringfence());
    ASSERT_TRUE(tcp_connects(client, CONTROLLER, 8443)) << firewall();
    ASSERT_FALSE(tcp_connects(client, CONTROLLER, 9999)) << firewall();

    // The second: the protected network only, the controller on 9999, the same ringfence.
    cJSON* params = make_deploy_params();
    cJSON_ReplaceItemInObject(params, "id", cJSON_CreateString("dep2"));
    cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0);
    cJSON_ReplaceItemInObject(site, "id", cJSON_CreateString("site2"));
    cJSON_ReplaceItemInObject(site, "ip4", cJSON_CreateString("10.232.9.2"));
    cJSON* gateway_item = cJSON_GetArrayItem(cJSON_GetObjectItem(site, "gateways"), 0);
    cJSON_ReplaceItemInObject(gateway_item, "address", cJSON_CreateString("10.232.1.1:4433"));
    cJSON* routes = cJSON_CreateArray();
    cJSON_AddItemToArray(routes, cJSON_CreateString("10.232.2.0/24"));
    cJSON_ReplaceItemInObject(site, "routes", routes);
    cJSON_AddItemToArray(cJSON_AddArrayToObject(params, "controllers"),
                         cJSON_CreateString("https://10.232.5.80:9999/api"));
    add_ringfence(params, true);
    std::string second = deploy_request_text(params);
    cJSON_Delete(params);
    ASSERT_TRUE(control.send(second));
    ASSERT_TRUE(wait_line([](const std::string& line) {
        return line.find("\"status\": \"up\"") != std::string::npos && line.find("dep2") != std::string::npos;
    })) << seen
        << read_file(log_file);
    ASSERT_TRUE(wait_until([&] { return firewall().find("9999") != std::string::npos; })) << firewall();
    EXPECT_TRUE(tcp_connects(client, CONTROLLER, 8443)) << firewall();
    EXPECT_TRUE(tcp_connects(client, CONTROLLER, 9999)) << firewall();
    EXPECT_TRUE(reachable(PROTECTED_HOST));

    // Both deployments' checks run against the one table and pass.
    auto verifications = [&] {
        std::string log = read_file(log_file);
        size_t count = 0;
        for (size_t at = log.find("set_fw -verify"); at != std::string::npos;
             at = log.find("set_fw -verify", at + 1))
            count++;
        return count;
    };
    const size_t before = verifications();
    EXPECT_TRUE(wait_until([&] { return verifications() >= before + 4; }, 40000)) << read_file(log_file);
    EXPECT_EQ(read_file(log_file).find("Integrity check failed"), std::string::npos) << read_file(log_file);
    EXPECT_EQ(seen.find("Integrity check failed"), std::string::npos) << seen;

    ASSERT_TRUE(control.send(R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":"dep2"}})"));
    ASSERT_TRUE(wait_line([](const std::string& l) {
        return l.find("\"error\": \"Undeployed\"") != std::string::npos;
    })) << seen;
    EXPECT_TRUE(wait_until([&] { return firewall().find("9999") == std::string::npos; })) << firewall();
    EXPECT_NE(firewall().find("8443"), std::string::npos) << firewall();
    EXPECT_TRUE(tcp_connects(client, CONTROLLER, 8443)) << firewall();
    EXPECT_FALSE(tcp_connects(client, CONTROLLER, 9999)) << firewall();
    EXPECT_TRUE(reachable(PROTECTED_HOST));

    stop_service(SIGTERM);
    expect_clean_client();
}

// A client that goes while no device exists runs no device hook, and a clean stop leaves
// none of the rules files behind.
TEST_F(ExclDnsFwE2E, ClientsGoingAndACleanStopLeaveNoHookRunsOrFiles)
{
    ASSERT_NO_FATAL_FAILURE(start_with_verified_ringfence());
    // Client gone: its deployment and the device go.
    control.close();
    ASSERT_TRUE(wait_until([&] { return firewall().empty(); })) << read_file(log_file);
    // Another client comes and goes while there is no device.
    ASSERT_TRUE(connect_when_listening(control, dir.file("control.sock")));
    control.close();
    ASSERT_TRUE(connect_when_listening(control, dir.file("control.sock")));
    stop_service(SIGTERM);

    std::string log = read_file(log_file);
    EXPECT_EQ(log.find("set_tun  down"), std::string::npos) << log;
    EXPECT_EQ(log.find("bad device name"), std::string::npos) << log;
    EXPECT_NE(log.find("set_tun tun"), std::string::npos) << "the hook still runs with a device: " << log;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(client.run_path())) {
        if (entry.path().filename().string().rfind(".tun-service-rules", 0) == 0)
            left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
    expect_clean_client();
}

} // namespace
