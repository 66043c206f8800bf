// Sites end to end on the site bed: routes following the sites, several sites sharing
// routes, updates while traffic flows, and many routes at once.
#include "site_bed.h"

#include "support/deploy_request.h"
#include "support/test_pki.h"
#include "support/wait_until.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const SECOND_GATEWAY_IP = "10.231.1.3";

// The site bed with a second gateway beside the first.
class SitesE2E : public site_bed {
  protected:
    void TearDown() override
    {
        site_bed::TearDown();
        second_gateway.reset();
    }

    // A second gateway on its own address, certificate and TUN device; its clients' tunnel
    // addresses are in 10.231.8.0/24.
    void start_second_gateway()
    {
        ASSERT_EQ(ns_exec(gw, {"ip", "addr", "add", "10.231.1.3/24", "dev", gw_veth}).status, 0);
        const test_pki& pki = test_pki::shared();
        test_identity gw_id = make_test_leaf(pki.ca, "gateway2", "", SECOND_GATEWAY_IP, true);
        write_file(dir.file("gw2.pem"), cert_pem(gw_id.cert.get()));
        write_file(dir.file("gw2.key"), key_pem(gw_id.key.get()));
        ASSERT_EQ(ns_exec(prot, {"ip", "route", "add", "10.231.8.0/24", "via", "10.231.2.1"}).status, 0);
        start_tun_gateway(second_gateway,
                          {SECOND_GATEWAY_IP, "gw2", "tgw1", "10.231.8.0/24", "gw2-testgw.txt"});
    }

    using site_bed::deploy_text;

    // One site behind the first gateway; with `two_sites` a second site behind the second
    // gateway, routing `second_route`.
    std::string deploy_text(bool two_sites, bool verify_routes, const char* second_route = "10.231.2.0/24")
    {
        cJSON* params = make_deploy_params();
        cJSON* sites = cJSON_GetObjectItem(params, "sites");
        cJSON* site = cJSON_GetArrayItem(sites, 0);
        if (two_sites)
            cJSON_AddItemToArray(sites, cJSON_Duplicate(site, true));
        set_site(site, "site1", BED_TUNNEL_IP, "10.231.1.1:4433", BED_PROTECTED_NET);
        if (two_sites)
            set_site(cJSON_GetArrayItem(sites, 1), "site2", "10.231.8.2", "10.231.1.3:4433", second_route);
        if (verify_routes)
            cJSON_AddTrueToObject(params, "verify-routes");
        std::string text = deploy_request_text(params);
        cJSON_Delete(params);
        return text;
    }

    // One site whose routes are the protected network and `count` - 1 (at most 40,000) other /24
    // networks.
    std::string many_routes_deploy_text(int count)
    {
        cJSON* params = make_deploy_params();
        cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0);
        set_site(site, "site1", BED_TUNNEL_IP, "10.231.1.1:4433", "10.231.2.0/24");
        cJSON* routes = cJSON_GetObjectItem(site, "routes");
        for (int i = 0; i + 1 < count; i++) {
            std::string route = "10." + std::to_string(64 + i / 65536) + "." + std::to_string(i / 256 % 256) +
                                "." + std::to_string(i % 256) + "/32";
            cJSON_AddItemToArray(routes, cJSON_CreateString(route.c_str()));
        }
        std::string text = deploy_request_text(params);
        cJSON_Delete(params);
        return text;
    }

    static void set_site(cJSON* site, const char* id, const char* ip4, const char* gateway_address,
                         const char* route)
    {
        cJSON_ReplaceItemInObject(site, "id", cJSON_CreateString(id));
        cJSON_ReplaceItemInObject(site, "ip4", cJSON_CreateString(ip4));
        cJSON* gateway_item = cJSON_GetArrayItem(cJSON_GetObjectItem(site, "gateways"), 0);
        cJSON_ReplaceItemInObject(gateway_item, "address", cJSON_CreateString(gateway_address));
        cJSON* routes = cJSON_CreateArray();
        cJSON_AddItemToArray(routes, cJSON_CreateString(route));
        cJSON_ReplaceItemInObject(site, "routes", routes);
    }

    // A "status" line where site1 and site2 are in the given states.
    std::optional<std::string> wait_sites(const std::string& site1, const std::string& site2,
                                          int timeout_ms = 30000)
    {
        return wait_line_if(
            [&](const std::string& line) {
                return line.find("\"method\": \"status\"") != std::string::npos &&
                       site_state(line, "site1") == site1 && site_state(line, "site2") == site2;
            },
            timeout_ms);
    }

    std::unique_ptr<ns_background> second_gateway;
};

TEST_F(SitesE2E, TunnelComesUpOnARealDeviceAndSigtermRemovesIt)
{
    start_gateway();
    start_service();
    ASSERT_TRUE(control.send(deploy_text()));
    auto connected = wait_line({"\"status\": \"connected\"", "\"tun-ip4\": \"10.231.9.2\""});
    ASSERT_TRUE(connected) << seen << service_log();
    EXPECT_NE(connected->find("\"gw-id\": \"gw1\", \"host\": \"10.231.1.1\", \"ip\": \"10.231.1.1\""),
              std::string::npos)
        << *connected;
    std::string addresses = ns_exec(client, {"ip", "-4", "-o", "addr", "show"}).out;
    EXPECT_NE(addresses.find("inet 10.231.9.2"), std::string::npos) << addresses;
    EXPECT_FALSE(client_tun_links().empty());

    // SIGTERM: the tunnels close, the device goes, the service ends. (Reaped here, the
    // service is never signalled again: its pid may belong to another process by then.)
    int status = service->signal_and_wait(SIGTERM, 5000);
    EXPECT_TRUE(status != -1 && WIFEXITED(status)) << service_log();
    EXPECT_TRUE(client_tun_links().empty());
}

// Ping and TCP through the tunnel, routes on the device, the gateway going away and coming
// back, and undeploy.
TEST_F(SitesE2E, TrafficFlowsThroughTheTunnelAndRoutesFollowTheSite)
{
    start_gateway();
    start_service();
    ASSERT_TRUE(control.send(deploy_text()));
    ASSERT_TRUE(wait_line({"\"status\": \"connected\"", "\"tun-ip4\": \"10.231.9.2\""})) << seen;
    // READY applies the routes ("applied-routes") and then reports the site up.
    ASSERT_TRUE(wait_line({"\"method\": \"applied-routes\""})) << seen;
    ASSERT_TRUE(wait_line({"\"status\": \"up\""})) << seen;
    std::string routes = ns_exec(client, {"ip", "-4", "route", "show", "10.231.2.0/24"}).out;
    EXPECT_NE(routes.find("dev tun"), std::string::npos) << routes;

    EXPECT_EQ(ns_exec(client, {"ping", "-c", "3", "-W", "2", BED_PROTECTED_HOST}).status, 0);

    // TCP: a listener behind the gateway sends 64 KiB to a client that connects through
    // the tunnel.
    EXPECT_EQ(fetch_through_tunnel(65536), "65536 intact");

    // The gateway goes away: the site goes down with its reason and code, and comes back
    // by itself once the gateway is there again.
    gateway.reset();
    ASSERT_TRUE(wait_line({"\"status\": \"down\"", "\"error\"", "\"code\""})) << seen;
    EXPECT_EQ(ns_exec(client, {"ip", "-4", "route", "show", "10.231.2.0/24"}).out, "");
    start_gateway();
    ASSERT_TRUE(wait_line({"\"status\": \"up\""}, 60000)) << seen;

    ASSERT_TRUE(control.send(R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":"dep1"}})"));
    ASSERT_TRUE(wait_line({"\"error\": \"Undeployed\""})) << seen;
    EXPECT_EQ(ns_exec(client, {"ip", "-4", "route", "show", "10.231.2.0/24"}).out, "");
}

// Two sites routing the same network share one kernel route: it stays while either site is
// up and leaves with the last one.
TEST_F(SitesE2E, SharedRouteIsInstalledOnceAndLeavesWithTheLastSite)
{
    start_gateway();
    start_second_gateway();
    start_service();
    ASSERT_TRUE(control.send(deploy_text(true, false)));
    ASSERT_TRUE(wait_sites("up", "up")) << seen << service_log();
    std::vector<std::string> routes = protected_routes();
    ASSERT_EQ(routes.size(), 1u) << seen;
    EXPECT_NE(routes[0].find("dev tun"), std::string::npos) << routes[0];
    EXPECT_EQ(ns_exec(client, {"ping", "-c", "2", "-W", "2", BED_PROTECTED_HOST}).status, 0);

    gateway.reset();
    ASSERT_TRUE(wait_sites("down", "up")) << seen;
    EXPECT_EQ(protected_routes(), routes);

    second_gateway.reset();
    ASSERT_TRUE(wait_sites("down", "down")) << seen;
    EXPECT_TRUE(protected_routes().empty()) << ns_exec(client, {"ip", "-4", "route"}).out;
}

// A route the device already carries when a site comes up is taken as installed. The
// second site keeps the device while the first one is down.
TEST_F(SitesE2E, RouteAlreadyOnTheDeviceIsNotAddedAgain)
{
    start_gateway();
    start_second_gateway();
    start_service();
    ASSERT_TRUE(control.send(deploy_text(true, false, "10.231.3.0/24")));
    ASSERT_TRUE(wait_sites("up", "up")) << seen << service_log();
    gateway.reset();
    ASSERT_TRUE(wait_sites("down", "up")) << seen;
    ASSERT_TRUE(protected_routes().empty());
    std::string device = device_name();
    ASSERT_FALSE(device.empty()) << ns_exec(client, {"ip", "-o", "link"}).out;
    ASSERT_EQ(ns_exec(client, {"ip", "route", "add", "10.231.2.0/24", "dev", device}).status, 0);

    start_gateway();
    ASSERT_TRUE(wait_sites("up", "up", 60000)) << seen;
    std::string log = service_log();
    EXPECT_NE(log.find("[site1] Route 10.231.2.0/24 found in OS list."), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to apply route"), std::string::npos) << log;
    // Added once, by the first bring-up only.
    size_t first_add = log.find("route-add[10.231.2.0/24");
    ASSERT_NE(first_add, std::string::npos) << log;
    EXPECT_EQ(log.find("route-add[10.231.2.0/24", first_add + 1), std::string::npos) << log;
    EXPECT_EQ(protected_routes().size(), 1u);
    EXPECT_EQ(ns_exec(client, {"ping", "-c", "2", "-W", "2", BED_PROTECTED_HOST}).status, 0);
}

// With route verification on, a site route removed behind the service's back closes every
// tunnel with the route named, and the sites come back with their routes.
TEST_F(SitesE2E, VerifiedRouteRemovedByHandClosesTunnelsAndSitesReturn)
{
    start_gateway();
    start_second_gateway();
    start_service();
    ASSERT_TRUE(control.send(deploy_text(true, true)));
    ASSERT_TRUE(wait_sites("up", "up")) << seen << service_log();
    ASSERT_EQ(ns_exec(client, {"ip", "route", "del", "10.231.2.0/24"}).status, 0);

    // Checks start a while after the routes last changed, then run every few seconds.
    ASSERT_TRUE(wait_line_if(
        [](const std::string& line) {
            return site_state(line, "site1") == "down" && site_state(line, "site2") == "down" &&
                   line.find("Integrity check failed - could not find route 10.231.2.0/24") !=
                       std::string::npos;
        },
        40000))
        << seen << service_log();
    ASSERT_TRUE(wait_sites("up", "up", 60000)) << seen;
    EXPECT_EQ(protected_routes().size(), 1u);
}

// A deployment sent again with one site no longer routing the shared network: the kernel
// route stays for the other site, and the new route of that site is added.
TEST_F(SitesE2E, UpdateDroppingOneSitesSharedRouteKeepsTheKernelRoute)
{
    start_gateway();
    start_second_gateway();
    start_service();
    ASSERT_TRUE(control.send(deploy_text(true, false)));
    ASSERT_TRUE(wait_sites("up", "up")) << seen << service_log();
    std::vector<std::string> routes = protected_routes();
    ASSERT_EQ(routes.size(), 1u) << seen;

    ASSERT_TRUE(control.send(deploy_text(true, false, "10.231.3.0/24")));
    ASSERT_TRUE(wait_log("Deployment update successful", 10000)) << service_log();
    std::string log = service_log();
    EXPECT_EQ(log.find("Closing"), std::string::npos) << log;
    EXPECT_EQ(protected_routes(), routes);
    std::string added = ns_exec(client, {"ip", "-4", "route", "show", "10.231.3.0/24"}).out;
    EXPECT_NE(added.find("dev tun"), std::string::npos) << added;
    EXPECT_EQ(ns_exec(client, {"ping", "-c", "2", "-W", "2", BED_PROTECTED_HOST}).status, 0);
}

// An update that only adds a route: exactly that kernel route appears, and packets keep
// flowing through the tunnel while the update is merged.
TEST_F(SitesE2E, UpdateAddingARouteAddsExactlyThatRouteWhileTrafficFlows)
{
    start_gateway();
    start_service();
    ASSERT_TRUE(control.send(deploy_text()));
    ASSERT_TRUE(wait_line({"\"status\": \"up\""})) << seen << service_log();
    std::string before = ns_exec(client, {"ip", "-4", "route", "show"}).out;

    std::string ping_out = dir.file("ping.txt");
    auto pinger = std::make_unique<ns_background>(client, [ping_out](const std::function<void()>& ready) {
        ready();
        freopen(ping_out.c_str(), "w", stdout);
        execlp("ping", "ping", "-c", "30", "-i", "0.1", "-W", "2", BED_PROTECTED_HOST,
               static_cast<char*>(nullptr));
        _exit(127);
    });
    ASSERT_TRUE(pinger->ready());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));

    cJSON* params = make_deploy_params();
    cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0);
    set_site(site, "site1", BED_TUNNEL_IP, "10.231.1.1:4433", "10.231.2.0/24");
    cJSON_AddItemToArray(cJSON_GetObjectItem(site, "routes"), cJSON_CreateString("10.231.4.0/24"));
    std::string text = deploy_request_text(params);
    cJSON_Delete(params);
    ASSERT_TRUE(control.send(text));
    ASSERT_TRUE(wait_log("Deployment update successful", 10000)) << service_log();

    wait_until([&] { return read_file(ping_out).find("packet loss") != std::string::npos; }, 10000, 100);
    EXPECT_NE(read_file(ping_out).find(" 0% packet loss"), std::string::npos) << read_file(ping_out);
    pinger.reset();

    std::string after = ns_exec(client, {"ip", "-4", "route", "show"}).out;
    std::string added = after;
    for (size_t start = 0, end; start < before.size(); start = end + 1) {
        end = before.find('\n', start);
        std::string line = before.substr(start, end - start + 1);
        size_t at = added.find(line);
        if (!line.empty() && at != std::string::npos)
            added.erase(at, line.size());
    }
    EXPECT_EQ(added.substr(0, added.find(' ')), "10.231.4.0/24") << before << "---\n" << after;
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_EQ(service_log().find("Closing"), std::string::npos);
}

// The log without its "route-add" lines and hex dumps, for failure messages.
std::string without_route_lines(const std::string& log)
{
    std::string out;
    for (size_t start = 0, end; start < log.size() && out.size() < 6000; start = end + 1) {
        end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(start, end - start);
        if (line.find("route-add[") == std::string::npos && line.rfind("    ", 0) != 0)
            out += line + "\n";
    }
    return out;
}

// The name of a TUN device of this process's namespace that is up, or "".
std::string up_tun_device()
{
    std::string found;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return found;
    if (struct if_nameindex* names = if_nameindex()) {
        for (struct if_nameindex* n = names; n->if_name && found.empty(); n++) {
            struct ifreq request {};
            std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", n->if_name);
            if (std::strncmp(n->if_name, "tun", 3) == 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                (request.ifr_flags & IFF_UP))
                found = n->if_name;
        }
        if_freenameindex(names);
    }
    close(fd);
    return found;
}

// Whether `text` holds a written application-data record ("17 03 03" and a length) big
// enough for one of the test's pings.
bool has_ping_record(const std::string& text)
{
    const std::string header = ">>> TLS 1.2, RecordHeader [length 0005]\n    17 03 03 ";
    for (size_t at = text.find(header); at != std::string::npos; at = text.find(header, at + 1)) {
        if (at + header.size() + 5 > text.size())
            break;
        unsigned length = std::stoul(
            text.substr(at + header.size(), 2) + text.substr(at + header.size() + 3, 2), nullptr, 16);
        if (length >= 1200)
            return true;
    }
    return false;
}

// A route application as the service log shows it: the text after each slice's "Added"
// line up to the next slice's first route (what the loop did between slices).
struct application_log {
    std::vector<std::string> between_slices;
    std::string slice_lines;
};

application_log read_application(const std::string& log)
{
    application_log out;
    size_t first_route = log.find("route-add[");
    size_t all_applied = log.find("All routes applied.");
    if (first_route == std::string::npos || all_applied == std::string::npos || all_applied < first_route)
        return out;
    std::string during = log.substr(first_route, all_applied - first_route);
    const std::string added = "Info : Added ";
    for (size_t at = 0; at < during.size();) {
        size_t next_added = during.find(added, at);
        if (next_added == std::string::npos)
            break;
        size_t line_end = during.find('\n', next_added);
        out.slice_lines += during.substr(next_added, line_end - next_added) + "\n";
        size_t next_route = during.find("route-add[", line_end);
        out.between_slices.push_back(during.substr(line_end, next_route - line_end));
        at = line_end;
    }
    return out;
}

// Many routes take the service more than one slice of its loop to apply (about 60,000 fit
// in one slice on an idle machine here, so the test uses well over twice as many). Requests
// and pings go on all along; the service's log (with its -x record trace) shows what the
// loop did between two slices.
TEST_F(SitesE2E, ManyRoutesDoNotStallRequestsOrTunnelTraffic)
{
    const int route_count = 160000;
    start_gateway();
    start_service(120, {"-x"});

    // Traffic starts before the routes do, so some of it waits at every break between two
    // slices of the application. Bound to the device, pings go into the tunnel whether or
    // not the kernel has the protected network's route yet; their size sets their records
    // apart from the rest.
    std::string ping_out = dir.file("ping.txt");
    ns_background pinger(client, [ping_out](const std::function<void()>& ready) {
        ready();
        freopen(ping_out.c_str(), "w", stdout);
        std::string device;
        for (int i = 0; i < 60000 && device.empty(); i++) {
            device = up_tun_device();
            if (device.empty())
                usleep(1000);
        }
        execlp("ping", "ping", "-n", "-s", "1200", "-i", "0.01", "-W", "1", "-I", device.c_str(),
               BED_PROTECTED_HOST, static_cast<char*>(nullptr));
        _exit(127);
    });
    ASSERT_TRUE(pinger.ready());
    ASSERT_TRUE(control.send(many_routes_deploy_text(route_count)));

    // A request every 10 ms at least, so one waits whenever the loop is busy.
    bool applied = false;
    int sent = 0, replies = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!applied && std::chrono::steady_clock::now() < deadline) {
        std::string request =
            R"({"jsonrpc":"2.0","method":"version","id":)" + std::to_string(1000 + sent) + "}";
        ASSERT_TRUE(control.send(request));
        sent++;
        for (auto line = control.read_line(10); line; line = control.read_line(1)) {
            replies += line->find("\"result\": [ 3, ") != std::string::npos;
            applied = applied || line->find("\"method\": \"applied-routes\"") != std::string::npos;
        }
    }
    ASSERT_TRUE(applied) << service_log().substr(0, 4000);
    // The service logs "All routes applied." right after it sent "applied-routes".
    std::string log;
    wait_until([&] { return (log = service_log()).find("All routes applied.") != std::string::npos; }, 5000);
    application_log app = read_application(log);
    ASSERT_GE(app.between_slices.size(), 2u) << "applied in one slice:\n" << app.slice_lines;
    app.between_slices.pop_back(); // after the last slice: the application is over

    // Between the first two slices the loop reads what waited: a request, and pings.
    EXPECT_NE(app.between_slices[0].find(
                  "Info : Got request from client <{\"jsonrpc\":\"2.0\",\"method\":\"version\""),
              std::string::npos)
        << app.slice_lines << without_route_lines(app.between_slices[0]);
    bool ping_written = false;
    for (const std::string& text : app.between_slices)
        ping_written = ping_written || has_ping_record(text);
    EXPECT_TRUE(ping_written) << app.slice_lines << without_route_lines(app.between_slices[0]);

    // Every request was answered, and every route is on the device.
    for (auto line = control.read_line(3000); line && replies < sent; line = control.read_line(3000))
        replies += line->find("\"result\": [ 3, ") != std::string::npos;
    EXPECT_EQ(replies, sent);
    EXPECT_EQ(log.find("Failed to apply route"), std::string::npos);
    std::string device = device_name();
    std::string routes = ns_exec(client, {"ip", "-4", "route", "show", "dev", device}).out;
    size_t installed = 0;
    for (size_t at = routes.find("10."); at != std::string::npos; at = routes.find("\n10.", at + 1))
        installed++;
    EXPECT_GE(installed, static_cast<size_t>(route_count));
    EXPECT_NE(read_file(ping_out).find("bytes from 10.231.2.2"), std::string::npos) << read_file(ping_out);
}

} // namespace
