// The host is left as it was found. A client namespace set up like a laptop (a LAN
// interface with its kernel route and a default route through it, an IPv6 prefix and
// default route, a second network on a device of its own and a container bridge, a
// resolv.conf with its own server and search domain, an nft table of its own) runs the
// service through one configuration of a table, then one way of ending it. The whole host
// state is taken before the service starts and must be identical after the ending; while
// the tunnel is up, every excluded address and the gateway must leave outside the TUN
// device, and the laptop's own networks keep their own devices. Each failure prints what
// differs, before against after.
//
//   client (service, tunX) --lan-- router (LAN DNS, 10.234.0.0/16) --wan-- gateway (testgw)
//                                                                          --veth-- protected
//
// Root only; every namespace, device and process is removed when the test ends.
#include "gateway_in_netns.h"
#include "netns_bed.h"
#include "service_in_netns.h"
#include "site_bed.h"
#include "unit_restrictions.h"

#include "support/deploy_request.h"
#include "support/laptop.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/wait_until.h"

#include <algorithm>
#include <chrono>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const LAN_CLIENT = "192.168.77.2/24";
const char* const LAN_CLIENT6 = "fd00:77::2/64";
const char* const GATEWAY_IP = "10.233.1.1";
const char* const PROTECTED_NET = "10.233.2.0/24";
const char* const PROTECTED_HOST = "10.233.2.2";
const char* const CLIENT_RESOLV_CONF = "# the laptop's own\nnameserver 192.168.77.1\nsearch home.example\n";
const char* const LAPTOP_RULESET = "table inet laptop {\n"
                                   "  chain input {\n"
                                   "    type filter hook input priority 10; policy accept;\n"
                                   "    tcp dport 22 counter accept\n"
                                   "  }\n"
                                   "}\n";
// The laptop's second network (a device of its own, IPv4 and IPv6) and its container bridge,
// and an address in each that must keep using that device while any row is up.
const char* const SECOND_NET_DEV = "eth1";
const char* const SECOND_NET = "192.168.50.2/24";
const char* const SECOND_NET6 = "fd00:50::2/64";
const char* const BRIDGE_DEV = "docker0";
const char* const BRIDGE_NET = "172.17.0.1/16";
const std::pair<const char*, const char*> OWN_DEVICE_ADDRESSES[] = {
    {"192.168.50.7", SECOND_NET_DEV}, {"fd00:50::7", SECOND_NET_DEV}, {"172.17.5.5", BRIDGE_DEV}};
// Lines that must never appear in the service's log while a row runs.
const char* const FORBIDDEN_LOG_LINES[] = {"Failed to apply DNS settings", "Integrity check failed"};

// One deployment of a row, sent by control client `client`.
struct deployment_plan {
    int client = 0;
    std::string id;
    std::string site;
    std::string tunnel_ip;
    std::string tunnel_ip6; // none when empty
    std::vector<std::string> routes;
    std::vector<std::string> excluded;
    std::vector<std::string> dns_servers;
    std::vector<std::string> search_domains;
    // Ringfence rules as action, hosts.
    std::vector<std::pair<std::string, std::string>> rules;
    bool verify_firewall = false;
    bool entitlement_routing = false;
};

struct host_config {
    const char* name = "";
    std::vector<deployment_plan> deployments;
    bool multi_user = false;
    // The service runs under the shipped unit's restrictions (see run_restricted).
    bool unit_restrictions = false;
    // Seconds the deployment must stay up with no check failing, once per row (with the
    // first ending only, which keeps the table's running time down).
    int hold_s = 0;
    // Routes the gateway pushes once the site is up.
    std::vector<std::string> pushed;
    // Addresses whose route must not use the TUN device while up (besides the gateway).
    std::vector<std::string> outside;
    // Addresses whose route must use it.
    std::vector<std::string> inside;
    // Texts the nft ruleset and resolv.conf must hold while up.
    std::vector<std::string> ruleset_has;
    std::vector<std::string> resolv_has;
};

deployment_plan plan(const std::string& id, const std::string& site, const std::string& tunnel_ip,
                     std::vector<std::string> routes, std::vector<std::string> excluded = {})
{
    deployment_plan p;
    p.id = id;
    p.site = site;
    p.tunnel_ip = tunnel_ip;
    p.routes = std::move(routes);
    p.excluded = std::move(excluded);
    return p;
}

host_config row(const char* name, std::vector<deployment_plan> deployments, bool multi_user = false)
{
    host_config c;
    c.name = name;
    c.deployments = std::move(deployments);
    c.multi_user = multi_user;
    return c;
}

std::vector<host_config> host_configs()
{
    std::vector<host_config> rows;
    {
        // The most common exclusion there is: the laptop's own LAN, IPv4 and IPv6, equal to
        // the kernel's own prefix routes.
        host_config c =
            row("LanExclusion", {plan("dep1", "site1", "10.233.9.2", {PROTECTED_NET, "fd00:233:2::/64"},
                                      {LAPTOP_LAN, LAPTOP_LAN6})});
        c.deployments[0].tunnel_ip6 = "fd00:233:9::2";
        c.outside = {"192.168.77.20", "fd00:77::20"};
        c.inside = {PROTECTED_HOST, "fd00:233:2::2"};
        rows.push_back(c);
    }
    {
        // Everything into the tunnel but a network behind the LAN router; the tunnel's DNS
        // server is the gateway itself.
        host_config c =
            row("FullTunnel", {plan("dep1", "site1", "10.233.9.2", {"0.0.0.0/0"}, {"10.234.0.0/16"})});
        c.deployments[0].dns_servers = {GATEWAY_IP};
        c.outside = {"10.234.5.7", LAPTOP_ROUTER};
        c.inside = {PROTECTED_HOST, "10.99.0.1"};
        c.resolv_has = {"nameserver 10.233.1.1"};
        rows.push_back(c);
    }
    {
        host_config c =
            row("SplitTunnel", {plan("dep1", "site1", "10.233.9.2", {PROTECTED_NET, "10.233.3.0/24"})});
        c.outside = {"10.99.0.1", LAPTOP_ROUTER};
        c.inside = {PROTECTED_HOST, "10.233.3.3"};
        rows.push_back(c);
    }
    {
        // Search domains with a server of their own, in the IPv4 and the IPv6 form.
        host_config c = row("DnsSearchDomains", {plan("dep1", "site1", "10.233.9.2", {PROTECTED_NET})});
        c.deployments[0].dns_servers = {"10.233.2.53"};
        c.deployments[0].search_domains = {"corp.example", "dns.server.10.233.6.54.v4.example",
                                           "dns.server.fd00:99::53.v6.example"};
        c.inside = {"10.233.2.53", "10.233.6.54"};
        c.resolv_has = {"nameserver 10.233.2.53", "corp.example"};
        rows.push_back(c);
    }
    {
        // Under the unit's own restrictions, checked for a full minute.
        host_config c = row("RingfenceVerified",
                            {plan("dep1", "site1", "10.233.9.2", {PROTECTED_NET}, {"10.234.0.0/16"})});
        c.deployments[0].rules = {{"block", "10.233.0.0/16"}, {"allow", "10.234.8.0/24"}};
        c.deployments[0].verify_firewall = true;
        c.unit_restrictions = true;
        c.hold_s = 60;
        c.outside = {"10.234.5.7"};
        c.ruleset_has = {"table inet corvane", "10.233.0.0/16", "10.234.8.0/24"};
        rows.push_back(c);
    }
    {
        // Two deployments on one connection, each with its own rules: both sets hold.
        host_config c =
            row("TwoDeploymentsWithRules", {plan("dep1", "site1", "10.233.9.2", {PROTECTED_NET}),
                                            plan("dep2", "site2", "10.233.9.3", {"10.233.3.0/24"})});
        c.deployments[0].rules = {{"allow", "10.234.6.0/24"}};
        c.deployments[1].rules = {{"allow", "10.234.7.0/24"}};
        c.deployments[0].verify_firewall = c.deployments[1].verify_firewall = true;
        c.inside = {PROTECTED_HOST, "10.233.3.3"};
        c.ruleset_has = {"10.234.6.0/24", "10.234.7.0/24"};
        rows.push_back(c);
    }
    {
        // Two control clients share the device; each one's DNS server answers through it.
        host_config c = row("MultiUserTwoClients",
                            {plan("depA", "siteA", "10.233.9.2", {PROTECTED_NET}),
                             plan("depB", "siteB", "10.233.8.2", {PROTECTED_NET, "10.233.3.0/24"})},
                            true);
        c.deployments[1].client = 1;
        c.deployments[0].dns_servers = {"10.233.4.53"};
        c.deployments[1].dns_servers = {"10.233.5.53"};
        c.inside = {PROTECTED_HOST, "10.233.4.53", "10.233.5.53"};
        rows.push_back(c);
    }
    {
        // Two control clients exclude the same network, one of them under a tunnel route
        // around it: they share its explicit route, which goes with the last of them.
        host_config c = row("MultiUserSharedExclusion",
                            {plan("depA", "siteA", "10.233.9.2", {PROTECTED_NET}, {"10.234.0.0/16"}),
                             plan("depB", "siteB", "10.233.8.2", {"10.234.0.0/15"}, {"10.234.0.0/16"})},
                            true);
        c.deployments[1].client = 1;
        c.outside = {"10.234.5.7"};
        c.inside = {PROTECTED_HOST, "10.235.0.1"};
        rows.push_back(c);
    }
    {
        // The gateway pushes routes that cover an excluded network more precisely and,
        // as halves, the whole address space.
        host_config c = row("PushedRoutesOverlapExclusions",
                            {plan("dep1", "site1", "10.233.9.2", {}, {"10.234.5.0/24"})});
        c.deployments[0].entitlement_routing = true;
        c.pushed = {"10.234.5.0/25", "10.234.5.128/25", "0.0.0.0/1", "128.0.0.0/1"};
        c.outside = {"10.234.5.7", "10.234.5.200", LAPTOP_ROUTER};
        c.inside = {"10.99.0.1"};
        rows.push_back(c);
    }
    {
        // "Keep the private ranges local": exclusions around the laptop's own networks (its
        // LAN, the second network, the container bridge) while everything else goes into the
        // tunnel, with a configured and a pushed route inside them. The laptop's more
        // specific routes keep their devices (OWN_DEVICE_ADDRESSES).
        host_config c =
            row("PrivateRangesStayLocal", {plan("dep1", "site1", "10.233.9.2", {"0.0.0.0/0", "172.17.5.0/24"},
                                                {"192.168.0.0/16", "172.16.0.0/12", "fc00::/7"})});
        c.deployments[0].entitlement_routing = true;
        c.pushed = {"192.168.50.0/25", "10.233.3.0/24"};
        c.outside = {"192.168.50.7", "172.17.5.5", "192.168.77.20", "fd00:77::20", LAPTOP_ROUTER};
        c.inside = {PROTECTED_HOST, "10.233.3.3", "10.99.0.1"};
        rows.push_back(c);
    }
    return rows;
}

enum class ending { undeploy, sigterm, kill_and_restart, gateway_gone, client_gone };
const ending ENDINGS[] = {ending::undeploy, ending::sigterm, ending::kill_and_restart, ending::gateway_gone,
                          ending::client_gone};

const char* ending_name(ending e);
void PrintTo(ending e, std::ostream* os)
{
    *os << ending_name(e);
}

const char* ending_name(ending e)
{
    switch (e) {
    case ending::undeploy: return "Undeploy";
    case ending::sigterm: return "Sigterm";
    case ending::kill_and_restart: return "KillAndRestart";
    case ending::gateway_gone: return "GatewayGone";
    case ending::client_gone: return "ClientGone";
    }
    return "";
}

// Test names say which row failed; the parameters print as that name too.
void PrintTo(const host_config& c, std::ostream* os)
{
    *os << c.name;
}

std::string deploy_text(const deployment_plan& p)
{
    cJSON* params = make_deploy_params();
    cJSON_ReplaceItemInObject(params, "id", cJSON_CreateString(p.id.c_str()));
    cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0);
    cJSON_ReplaceItemInObject(site, "id", cJSON_CreateString(p.site.c_str()));
    cJSON_ReplaceItemInObject(site, "ip4", cJSON_CreateString(p.tunnel_ip.c_str()));
    if (!p.tunnel_ip6.empty())
        cJSON_AddStringToObject(site, "ip6", p.tunnel_ip6.c_str());
    cJSON* gateway_item = cJSON_GetArrayItem(cJSON_GetObjectItem(site, "gateways"), 0);
    cJSON_ReplaceItemInObject(gateway_item, "address",
                              cJSON_CreateString((std::string(GATEWAY_IP) + ":4433").c_str()));
    auto strings = [](cJSON* parent, const char* key, const std::vector<std::string>& values) {
        cJSON* array = cJSON_CreateArray();
        for (const std::string& v : values)
            cJSON_AddItemToArray(array, cJSON_CreateString(v.c_str()));
        if (cJSON_GetObjectItem(parent, key))
            cJSON_ReplaceItemInObject(parent, key, array);
        else
            cJSON_AddItemToObject(parent, key, array);
    };
    strings(site, "routes", p.routes);
    if (!p.excluded.empty())
        strings(site, "excluded-routes", p.excluded);
    if (p.entitlement_routing)
        cJSON_AddTrueToObject(site, "entitlement-based-routing");
    if (!p.dns_servers.empty())
        strings(params, "dns-servers", p.dns_servers);
    if (!p.search_domains.empty())
        strings(params, "dns-search-domains", p.search_domains);
    if (!p.rules.empty()) {
        cJSON* rules = cJSON_AddArrayToObject(params, "ringfence-rules");
        for (const auto& [action, hosts] : p.rules) {
            cJSON* rule = cJSON_CreateObject();
            cJSON_AddStringToObject(rule, "action", action.c_str());
            cJSON_AddStringToObject(rule, "protocol", "any");
            cJSON_AddStringToObject(rule, "direction", "out");
            cJSON_AddItemToArray(cJSON_AddArrayToObject(rule, "hosts"), cJSON_CreateString(hosts.c_str()));
            cJSON_AddItemToArray(rules, rule);
        }
    }
    if (p.verify_firewall)
        cJSON_AddTrueToObject(params, "verify-firewall");
    std::string text = deploy_request_text(params);
    cJSON_Delete(params);
    return text;
}

// The host state of a namespace, section by section.
using host_state = std::map<std::string, std::string>;

// Lines of `a` that `b` lacks, each prefixed with `mark`.
std::string missing_lines(const std::string& a, const std::string& b, const char* mark)
{
    std::vector<std::string> in_a = lines_of(a), in_b = lines_of(b);
    std::string out;
    for (const std::string& line : in_a)
        if (std::find(in_b.begin(), in_b.end(), line) == in_b.end())
            out += std::string(mark) + line + "\n";
    return out;
}

// What differs, section by section: "-" lines only before, "+" lines only after.
std::string state_diff(const host_state& before, const host_state& after)
{
    std::string out;
    for (const auto& [section, text] : before) {
        auto it = after.find(section);
        const std::string& now = it == after.end() ? std::string() : it->second;
        if (now == text)
            continue;
        out += "--- " + section + "\n" + missing_lines(text, now, "- ") + missing_lines(now, text, "+ ");
        if (missing_lines(text, now, "").empty() && missing_lines(now, text, "").empty())
            out += "  (same lines, other order or count)\n";
    }
    return out;
}

class HostStateE2E : public ::testing::TestWithParam<std::tuple<host_config, ending>> {
  protected:
    void SetUp() override
    {
        std::string reason = e2e_skip_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        config = std::get<0>(GetParam());
        end = std::get<1>(GetParam());
        ASSERT_TRUE(client.ok() && router.ok() && gw.ok() && prot.ok());
        veth_pair lan = veth_link(client, LAN_CLIENT, router, std::string(LAPTOP_ROUTER) + "/24");
        ASSERT_FALSE(lan.a.empty());
        lan_dev = lan.a;
        for (const auto& [ns, dev, address] :
             {std::tuple{&client, lan.a, std::string(LAN_CLIENT6)},
              std::tuple{&router, lan.b, std::string(LAPTOP_ROUTER6) + "/64"}})
            ASSERT_EQ(ns_exec(*ns, {"ip", "-6", "addr", "add", address, "dev", dev, "nodad"}).status, 0);
        ASSERT_EQ(ns_exec(client, {"ip", "route", "add", "default", "via", LAPTOP_ROUTER}).status, 0);
        ASSERT_EQ(ns_exec(client, {"ip", "-6", "route", "add", "default", "via", LAPTOP_ROUTER6}).status, 0);
        // The second network: a veth pair whose other end stays in the namespace, up.
        ASSERT_EQ(
            ns_exec(client, {"ip", "link", "add", SECOND_NET_DEV, "type", "veth", "peer", "name", "eth1p"})
                .status,
            0);
        for (const command_args& cmd : std::vector<command_args>{
                 {"ip", "addr", "add", SECOND_NET, "dev", SECOND_NET_DEV},
                 {"ip", "-6", "addr", "add", SECOND_NET6, "dev", SECOND_NET_DEV, "nodad"},
                 {"ip", "link", "set", "eth1p", "up"},
                 {"ip", "link", "set", SECOND_NET_DEV, "up"},
                 {"ip", "link", "add", BRIDGE_DEV, "type", "bridge"},
                 {"ip", "addr", "add", BRIDGE_NET, "dev", BRIDGE_DEV},
                 {"ip", "link", "set", BRIDGE_DEV, "up"}})
            ASSERT_EQ(ns_exec(client, cmd).status, 0) << cmd[0] << " " << cmd[1] << " " << cmd[2];
        ASSERT_EQ(ns_exec(router, {"ip", "addr", "add", "10.234.0.1/16", "dev", "lo"}).status, 0);
        ASSERT_FALSE(veth_link(router, "10.233.1.2/24", gw, "10.233.1.1/24").a.empty());
        ASSERT_FALSE(veth_link(gw, "10.233.2.1/24", prot, "10.233.2.2/24").a.empty());
        ASSERT_EQ(ns_exec(gw, {"ip", "route", "add", LAPTOP_LAN, "via", "10.233.1.2"}).status, 0);
        ASSERT_EQ(ns_exec(prot, {"ip", "route", "add", "10.233.0.0/16", "via", "10.233.2.1"}).status, 0);
        for (const netns* r : {&router, &gw})
            ASSERT_EQ(ns_exec(*r, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).status, 0);
        write_file(dir.file("laptop.nft"), LAPTOP_RULESET);
        ASSERT_EQ(ns_exec(client, {"nft", "-f", dir.file("laptop.nft")}).status, 0);

        const test_pki& pki = test_pki::shared();
        test_identity gw_id = make_test_leaf(pki.ca, "gateway", "", GATEWAY_IP, true);
        write_file(dir.file("gw.pem"), cert_pem(gw_id.cert.get()));
        write_file(dir.file("gw.key"), key_pem(gw_id.key.get()));
        write_file(dir.file("ca.pem"), cert_pem(pki.ca.cert.get()));
        start_gateway();
    }

    void TearDown() override
    {
        if (HasFailure())
            std::printf("--- the service's log\n%s--- the control channel\n%s", service_log().c_str(),
                        seen.c_str());
        for (auto& c : controls)
            c.close();
        service.reset();
        if (gateway_input >= 0)
            close(gateway_input);
        gateway.reset();
    }

    // testgw in TUN mode, scripted through a pipe on its standard input.
    void start_gateway()
    {
        std::string out = dir.file("testgw.txt");
        std::string cert = dir.file("gw.pem"), key = dir.file("gw.key"), ca = dir.file("ca.pem");
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        int input = fds[0];
        gateway_run run;
        run.output = out;
        run.append = true;
        run.input = input;
        run.lifetime_s = 600;
        run.args = {"--cert",     cert,   "--key",       key,    "--ca",   ca,    "--listen", GATEWAY_IP,
                    "--tls-port", "4433", "--dtls-port", "4433", "--mode", "tun", "--tun",    "tgw0"};
        bool started = start_gateway_in(gateway, gw, run);
        close(fds[0]);
        if (gateway_input >= 0)
            close(gateway_input);
        gateway_input = fds[1];
        ASSERT_TRUE(started) << read_file(out);
        ASSERT_EQ(ns_exec(gw, {"ip", "route", "add", "10.233.8.0/23", "dev", "tgw0"}).status, 0);
    }

    // The service as the unit starts it (in the foreground, default socket), or with the
    // test's own socket when it runs unrestricted.
    // `restarted`: started again after a crash, as the service manager does it, with the
    // unit's command line: no -T, which would skip the clean-up of what the crashed one left.
    void start_service(bool restarted = false)
    {
        std::vector<std::string> args{"-d", "-v", "-t"};
        if (config.multi_user && !restarted)
            args.push_back("-T");
        if (config.unit_restrictions) {
            service = run_restricted(args);
        } else {
            args.insert(args.end(), {"-p", socket_path()});
            service = start_service_in(client, log_file(), args, true, 600);
        }
        ASSERT_TRUE(service->ready());
    }

    std::string socket_path() const
    {
        return config.unit_restrictions ? client.run_path() + "/.corvane.tun.socket"
                                        : dir.file("control.sock");
    }
    std::string log_file() const { return dir.file("service.txt"); }
    std::string service_log() const { return read_file(log_file()); }

    // The service under what the shipped unit (packaging/corvanedriver.service) imposes and
    // a test bed without systemd can impose too:
    // - CapabilityBoundingSet and NoNewPrivileges, read from the unit: setpriv, so the
    //   service and every helper script it runs have CAP_NET_ADMIN and nothing else;
    // - RestrictNamespaces=yes: a seccomp filter that refuses namespaces as systemd's does;
    // - PrivateTmp=yes: a fresh /tmp (so the control socket is the default one in /run);
    // - ProtectSystem=yes: /usr and /boot read-only;
    // - ProtectHome=yes: /home, /root and /run/user empty and read-only;
    // - ProtectControlGroups=yes: /sys/fs/cgroup read-only;
    // - ProtectHostname=yes: a UTS namespace of its own.
    // Not imitated, as they need more of systemd's seccomp filters or its cgroup device
    // controller: RestrictAddressFamilies, RestrictRealtime, RestrictSUIDSGID,
    // LockPersonality, MemoryDenyWriteExecute, SystemCallArchitectures, DevicePolicy and
    // DeviceAllow, ProtectKernelLogs, ProtectClock (its capability part is in the bounding
    // set).
    std::unique_ptr<ns_background> run_restricted(const std::vector<std::string>& args)
    {
        command_args service_argv{CORVANEDRIVER_PATH};
        service_argv.insert(service_argv.end(), args.begin(), args.end());
        command_args argv_text = under_unit_capabilities(service_argv);
        std::string output = log_file();
        return std::make_unique<ns_background>(
            client,
            [output, argv_text](const std::function<void()>& ready) {
                freopen(output.c_str(), "a", stdout);
                freopen(output.c_str(), "a", stderr);
                auto read_only = [](const char* path) {
                    return access(path, F_OK) != 0 ||
                           (mount(path, path, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
                            mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0);
                };
                // An installed service's files stay visible under the unit (they are in
                // /usr); a build tree under a folder the unit hides (a clone in /tmp or
                // /root) is mounted back at its own path inside the fresh folder.
                int build_tree = open(TEST_BINARY_DIR, O_PATH | O_DIRECTORY | O_CLOEXEC);
                auto keep_build_tree = [build_tree](const char* hidden) {
                    std::string tree = TEST_BINARY_DIR;
                    std::string prefix = std::string(hidden) + "/";
                    if (tree.compare(0, prefix.size(), prefix) != 0)
                        return true;
                    std::error_code ec;
                    std::filesystem::create_directories(tree, ec);
                    std::string source = "/proc/self/fd/" + std::to_string(build_tree);
                    return build_tree >= 0 &&
                           mount(source.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
                };
                auto fresh = [&](const char* path, const char* options, bool writable) {
                    return access(path, F_OK) != 0 ||
                           (mount("tmpfs", path, "tmpfs", 0, options) == 0 && keep_build_tree(path) &&
                            (writable ||
                             mount("tmpfs", path, "tmpfs", MS_REMOUNT | MS_RDONLY, options) == 0));
                };
                bool ok = fresh("/tmp", "mode=1777", true) && read_only("/usr") && read_only("/boot") &&
                          fresh("/home", "mode=0755", false) && fresh("/root", "mode=0755", false) &&
                          fresh("/run/user", "mode=0755", false) && read_only("/sys/fs/cgroup") &&
                          unshare(CLONE_NEWUTS) == 0 && restrict_namespaces();
                if (!ok) {
                    std::printf("cannot impose the unit's restrictions: %s\n", std::strerror(errno));
                    std::fflush(stdout);
                    _exit(126);
                }
                ready();
                std::vector<char*> argv;
                for (const std::string& a : argv_text)
                    argv.push_back(const_cast<char*>(a.c_str()));
                argv.push_back(nullptr);
                execvp(argv[0], argv.data());
                _exit(127);
            },
            10000, 600);
    }

    bool connect(control_client& c) { return connect_when_listening(c, socket_path()); }

    host_state snapshot()
    {
        host_state s;
        for (const command_args& cmd : std::vector<command_args>{{"ip", "route"},
                                                                 {"ip", "-6", "route"},
                                                                 {"ip", "rule"},
                                                                 {"ip", "-6", "rule"},
                                                                 {"ip", "addr"},
                                                                 {"nft", "list", "ruleset"}}) {
            std::string name;
            for (const std::string& word : cmd)
                name += (name.empty() ? "" : " ") + word;
            s[name] = ns_exec(client, cmd).out;
        }
        s["resolv.conf"] = read_file(client.resolv_conf_path());
        // Files the service and its scripts keep in /run; the lock and the socket of a
        // service that still runs are its own.
        std::string files;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(client.run_path(), ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::string name = it->path().lexically_relative(client.run_path()).string();
            // A directory the scripts keep for their state may stay; what is in it may not.
            // The sockets and the lock are there while a service runs.
            if (!it->is_directory() && name != "corvanedriver.lock" && name != ".corvane.tun.socket" &&
                name != ".corvane.tun.socket.status")
                files += name + "\n";
        }
        s["files in /run"] = files;
        return s;
    }

    // The host as before, within 15 s; otherwise a failure that shows what differs.
    void expect_host_as_before(const char* when)
    {
        host_state after;
        wait_until([&] { return (after = snapshot()) == before; }, 15000, 100);
        std::string diff = state_diff(before, after);
        EXPECT_TRUE(diff.empty()) << "host state " << when << ", before (-) against after (+):\n" << diff;
    }

    std::string tun_device()
    {
        std::vector<std::string> links =
            lines_of(ns_exec(client, {"ip", "-o", "link", "show", "type", "tun"}).out);
        if (links.empty())
            return "";
        size_t start = links[0].find(": ") + 2;
        return links[0].substr(start, links[0].find(':', start) - start);
    }

    std::string route_get(const std::string& address)
    {
        bool v6 = address.find(':') != std::string::npos;
        return ns_exec(client, {"ip", v6 ? "-6" : "-4", "route", "get", address}).out;
    }

    std::optional<std::string> wait_line(int i, const std::function<bool(const std::string&)>& match,
                                         int timeout_ms = 30000)
    {
        return controls[i].wait_line(
            [&](const std::string& line) {
                seen += "[" + std::to_string(i) + "] " + line + "\n";
                return match(line);
            },
            timeout_ms);
    }

    bool wait_site(const deployment_plan& p, const std::string& state, int timeout_ms = 30000)
    {
        return wait_line(
                   p.client,
                   [&](const std::string& line) {
                       return line.find("\"method\": \"status\"") != std::string::npos &&
                              site_bed::site_state(line, p.site) == state;
                   },
                   timeout_ms)
            .has_value();
    }

    int client_count() const { return config.multi_user ? 2 : 1; }

    // Connects the control clients and brings every deployment of the row up.
    void deploy_all()
    {
        for (int i = 0; i < client_count(); i++) {
            ASSERT_TRUE(connect(controls[i])) << service_log();
            if (i == 0 && config.multi_user) {
                ASSERT_TRUE(
                    controls[0].send(R"({"jsonrpc":"2.0","method":"test-mode","params":{"multi":"on"}})"
                                     R"({"jsonrpc":"2.0","method":"version","id":99})"));
                ASSERT_TRUE(wait_line(0, [](const std::string& l) {
                    return l.find("\"id\": 99") != std::string::npos;
                })) << seen;
            }
        }
        for (const deployment_plan& p : config.deployments) {
            ASSERT_TRUE(controls[p.client].send(deploy_text(p)));
            ASSERT_TRUE(wait_site(p, "up")) << seen << service_log();
        }
        if (!config.pushed.empty()) {
            std::string command = "routes";
            for (const std::string& r : config.pushed)
                command += " " + r;
            command += "\n";
            ASSERT_EQ(write(gateway_input, command.data(), command.size()),
                      static_cast<ssize_t>(command.size()));
            EXPECT_TRUE(wait_line(
                0, [](const std::string& l) { return l.find("applied-routes") != std::string::npos; }))
                << seen << service_log();
        }
    }

    // While up: the row's routes, rules and resolver settings are in place, and what must
    // stay outside the tunnel does.
    void expect_up_state()
    {
        std::string tun = tun_device();
        ASSERT_NE(tun, "") << ns_exec(client, {"ip", "link"}).out;
        const std::string via_tun = "dev " + tun + " ";
        std::vector<std::string> outside = config.outside;
        outside.push_back(GATEWAY_IP);
        for (const std::string& address : outside)
            EXPECT_EQ(route_get(address).find(via_tun), std::string::npos)
                << address << " goes into the tunnel: " << route_get(address)
                << ns_exec(client, {"ip", "route"}).out;
        for (const std::string& address : config.inside)
            EXPECT_NE(route_get(address).find(via_tun), std::string::npos)
                << address << " does not go into the tunnel: " << route_get(address)
                << ns_exec(client, {"ip", "route"}).out;
        for (const auto& [address, device] : OWN_DEVICE_ADDRESSES)
            EXPECT_NE(route_get(address).find(std::string("dev ") + device + " "), std::string::npos)
                << address << " leaves the laptop's own " << device << ": " << route_get(address)
                << ns_exec(client, {"ip", "route"}).out << ns_exec(client, {"ip", "rule"}).out;
        std::string ruleset = ns_exec(client, {"nft", "list", "ruleset"}).out;
        for (const std::string& text : config.ruleset_has)
            EXPECT_NE(ruleset.find(text), std::string::npos) << text << " missing from\n" << ruleset;
        EXPECT_NE(ruleset.find("table inet laptop"), std::string::npos) << ruleset;
        std::string resolv = read_file(client.resolv_conf_path());
        for (const std::string& text : config.resolv_has)
            EXPECT_NE(resolv.find(text), std::string::npos) << text << " missing from\n" << resolv;
    }

    void expect_no_forbidden_log_lines()
    {
        std::string log = service_log();
        for (const char* text : FORBIDDEN_LOG_LINES)
            EXPECT_EQ(log.find(text), std::string::npos) << "the log has \"" << text << "\"";
    }

    void wait_device_gone()
    {
        EXPECT_TRUE(wait_until([&] { return tun_device().empty(); })) << "the TUN device stayed\n"
                                                                      << service_log();
    }

    void run_ending()
    {
        switch (end) {
        case ending::undeploy:
            for (const deployment_plan& p : config.deployments) {
                ASSERT_TRUE(controls[p.client].send(
                    R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":")" + p.id + R"("}})"));
                ASSERT_TRUE(wait_line(p.client, [](const std::string& l) {
                    return l.find("\"error\": \"Undeployed\"") != std::string::npos;
                })) << seen;
            }
            wait_device_gone();
            expect_host_as_before("after undeploy, the service still running");
            break;
        case ending::sigterm:
            EXPECT_NE(service->signal_and_wait(SIGTERM, 15000), -1) << service_log();
            expect_host_as_before("after SIGTERM");
            break;
        case ending::kill_and_restart: {
            int status = service->signal_and_wait(SIGKILL, 5000);
            EXPECT_TRUE(status != -1 && WIFSIGNALED(status)) << status;
            for (auto& c : controls)
                c.close();
            service.reset();
            start_service(true);
            EXPECT_TRUE(wait_until([&] {
                return service_log().find("Starting event loop", restart_mark) != std::string::npos;
            })) << service_log();
            expect_host_as_before("after SIGKILL and a new start");
            break;
        }
        case ending::gateway_gone:
            close(gateway_input);
            gateway_input = -1;
            gateway.reset();
            for (const deployment_plan& p : config.deployments)
                EXPECT_TRUE(wait_site(p, "down")) << seen;
            wait_device_gone();
            expect_host_as_before("after the gateway went, the sites reconnecting");
            break;
        case ending::client_gone:
            for (auto& c : controls)
                c.close();
            wait_device_gone();
            expect_host_as_before("after the control client went");
            break;
        }
    }

    temp_dir dir;
    netns client{CLIENT_RESOLV_CONF};
    netns router;
    netns gw;
    netns prot;
    std::string lan_dev;
    host_config config;
    ending end = ending::undeploy;
    host_state before;
    size_t restart_mark = 0;
    int gateway_input = -1;
    std::unique_ptr<ns_background> gateway;
    std::unique_ptr<ns_background> service;
    control_client controls[2];
    std::string seen;
};

TEST_P(HostStateE2E, LeavesTheHostAsItFoundIt)
{
    // Settled first: no address still in duplicate-address detection.
    ASSERT_TRUE(wait_until([&] {
        return ns_exec(client, {"ip", "addr"}).out.find("tentative") == std::string::npos;
    }));
    before = snapshot();
    ASSERT_NE(before["nft list ruleset"].find("table inet laptop"), std::string::npos);

    start_service();
    deploy_all();
    expect_up_state();
    if (config.hold_s > 0 && end == ENDINGS[0]) {
        // Checks (routes, firewall) run every few seconds; none may fail in this time.
        wait_until([&] { return service_log().find("Integrity check failed") != std::string::npos; },
                   config.hold_s * 1000, 1000);
        expect_up_state();
    }
    expect_no_forbidden_log_lines();
    restart_mark = service_log().size();
    run_ending();
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<host_config, ending>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + ending_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Table, HostStateE2E,
                         ::testing::Combine(::testing::ValuesIn(host_configs()),
                                            ::testing::ValuesIn(ENDINGS)),
                         row_name);

} // namespace

namespace {

// One site of a "show --json" answer as numbers and texts, -1 or "" where absent.
struct shown_site {
    std::string deployment, site, state, transport;
    double uid = -1, rx_packets = -1, tx_packets = -1, rx_bytes = -1, tx_bytes = -1, rtt_us = -1;
};

std::vector<shown_site> parse_show(const std::string& json)
{
    std::vector<shown_site> sites;
    cJSON* result = cJSON_Parse(json.c_str());
    auto text = [](const cJSON* o, const char* name) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, name);
        return cJSON_IsString(item) ? std::string(item->valuestring) : std::string();
    };
    auto number = [](const cJSON* o, const char* name) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(o, name);
        return cJSON_IsNumber(item) ? item->valuedouble : -1.0;
    };
    const cJSON* dep = nullptr;
    cJSON_ArrayForEach(dep, cJSON_GetObjectItemCaseSensitive(result, "deployments"))
    {
        const cJSON* site = nullptr;
        cJSON_ArrayForEach(site, cJSON_GetObjectItemCaseSensitive(dep, "sites"))
        {
            shown_site s;
            s.deployment = text(dep, "id");
            s.uid = number(cJSON_GetObjectItemCaseSensitive(dep, "client"), "uid");
            s.site = text(site, "id");
            s.state = text(site, "state");
            s.transport = text(site, "transport");
            s.rx_packets = number(site, "rx-packets");
            s.tx_packets = number(site, "tx-packets");
            s.rx_bytes = number(site, "rx-bytes");
            s.tx_bytes = number(site, "tx-bytes");
            s.rtt_us = number(site, "rtt-us");
            sites.push_back(s);
        }
    }
    cJSON_Delete(result);
    return sites;
}

// corvanectl show as an administrator runs it on a host where the service runs under its
// unit: every client's deployment, counters that follow the traffic, a socket for root
// alone that serves nothing else.
class ShowE2E : public HostStateE2E {
  protected:
    std::vector<shown_site> show()
    {
        std::string corvanectl = std::string(TEST_BINARY_DIR) + "/tools/corvanectl/corvanectl";
        ns_result r = ns_exec(client, {corvanectl, "show", "--json"});
        EXPECT_EQ(r.status, 0) << r.out;
        shown = r.out;
        return parse_show(r.out);
    }
    std::string shown;
};

TEST_P(ShowE2E, EveryClientsSitesWithCountersThatFollowTraffic)
{
    ASSERT_TRUE(wait_until([&] {
        return ns_exec(client, {"ip", "addr"}).out.find("tentative") == std::string::npos;
    }));
    before = snapshot();
    start_service();
    deploy_all();
    const std::string status_socket = socket_path() + ".status";
    struct stat st {};
    ASSERT_EQ(stat(status_socket.c_str(), &st), 0) << service_log();
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);

    std::vector<shown_site> first = show();
    ASSERT_EQ(first.size(), 2u) << shown;
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(first[k].deployment, config.deployments[k].id);
        EXPECT_EQ(first[k].site, config.deployments[k].site);
        EXPECT_EQ(first[k].state, "up");
        EXPECT_EQ(first[k].transport, "tls");
        EXPECT_EQ(first[k].uid, 0);
    }

    // Three echo requests from the first client's address (the shared device has one of its
    // own; the first client's address is lent to the loopback device meanwhile), answered by
    // the protected host.
    const int pings = 3;
    const std::string lent = config.deployments[0].tunnel_ip + "/32";
    ASSERT_EQ(ns_exec(client, {"ip", "addr", "add", lent, "dev", "lo"}).status, 0);
    ns_result ping = ns_exec(client, {"ping", "-c", std::to_string(pings), "-i", "0.2", "-W", "3", "-I",
                                      config.deployments[0].tunnel_ip, PROTECTED_HOST});
    ns_exec(client, {"ip", "addr", "del", lent, "dev", "lo"});
    ASSERT_EQ(ping.status, 0) << ping.out << ns_exec(client, {"ip", "addr"}).out;
    std::vector<shown_site> after = show();
    ASSERT_EQ(after.size(), 2u) << shown;
    EXPECT_GE(after[0].tx_packets, first[0].tx_packets + pings) << shown;
    EXPECT_GE(after[0].rx_packets, first[0].rx_packets + pings) << shown;
    EXPECT_GE(after[0].tx_bytes, first[0].tx_bytes + pings * 84) << shown;
    EXPECT_GE(after[0].rx_bytes, first[0].rx_bytes + pings * 84) << shown;
    EXPECT_LT(after[1].tx_packets, first[1].tx_packets + pings) << "the other client's tunnel carried them";

    // Nothing but show is served, and a refused request changes nothing.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, status_socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string undeploy = R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":"depA"},"id":1})"
                                 "\n";
    ASSERT_EQ(send(fd, undeploy.data(), undeploy.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(undeploy.size()));
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<size_t>(n));
    close(fd);
    EXPECT_NE(reply.find("\"error\": {\"code\": 4"), std::string::npos) << reply;
    std::vector<shown_site> still = show();
    ASSERT_EQ(still.size(), 2u) << shown;
    EXPECT_EQ(still[0].state, "up");

    run_ending();
    EXPECT_NE(access(status_socket.c_str(), F_OK), 0) << "the status socket stayed";
}

host_config show_row()
{
    host_config c = row("MultiUserUnderTheUnit",
                        {plan("depA", "siteA", "10.233.9.2", {PROTECTED_NET}),
                         plan("depB", "siteB", "10.233.8.2", {PROTECTED_NET, "10.233.3.0/24"})},
                        true);
    c.deployments[1].client = 1;
    c.unit_restrictions = true;
    return c;
}

INSTANTIATE_TEST_SUITE_P(Unit, ShowE2E, ::testing::Values(std::tuple{show_row(), ending::sigterm}), row_name);

} // namespace
