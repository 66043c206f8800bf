// Excluded routes, DNS settings and the generated firewall allow rules: controller URLs,
// the "dns.server." search domains, the route chosen for an excluded destination, what is
// installed and saved, what a restart removes, and the allow rules in their order.
#include "deployment/deploy.h"
#include "routing/dns_fw.h"
#include "routing/excl_routes.h"
#include "routing/routes.h"
#include "site_fixture.h"
#include "support/laptop.h"

#include <algorithm>
#include <netdb.h>
#include <unistd.h>

namespace {

using lines = std::vector<std::string>;

// Port 443 is expected when the URL names none, and the scheme may be missing. A port is decimal
// digits from 1 to 65535 with nothing after it. IPv6 needs brackets to carry a port: "fd00::1"
// without them is host text as a whole, not host "fd00:" with port 1.
TEST(ControllerHostPort, UrlForms)
{
    const struct {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"https://ctl.example.com/api/v1", true, "ctl.example.com", 443},
        {"https://ctl.example.com", true, "ctl.example.com", 443},
        {"ctl.example.com:8443", true, "ctl.example.com", 8443},
        {"https://[fd00::1]:8443/x", true, "fd00::1", 8443},
        {"[fd00::1]", true, "fd00::1", 443},
        {"fd00::1", true, "fd00::1", 443},
        {"https://10.0.0.5:65535", true, "10.0.0.5", 65535},
        {"ctl.example.com:0", false, nullptr, 0},
        {"ctl.example.com:65536", false, nullptr, 0},
        {"ctl.example.com:44x", false, nullptr, 0},
        {"ctl.example.com:", false, nullptr, 0},
        {"https://[fd00::1]x", false, nullptr, 0},
        {"https://[fd00::1", false, nullptr, 0},
        {"https:///path", false, nullptr, 0},
        {"", false, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string host;
        uint16_t port = 0;
        // The assertion ends the test on a mismatch. The outputs are compared only for accepted
        // URLs, because the rejected rows hold a null host that must not be compared with a
        // std::string.
        ASSERT_EQ(controller_host_port(c.url, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

// The split cannot be made at the first dot, since an IPv4 server contains dots itself:
// "10.1.2.3.corp.example" gives up four labels to the server, while "fd00::53.corp.example" ends
// the server at its first dot. The domain is empty when nothing follows the server, and the prefix
// counts only at the very start of the text.
TEST(DnsServerDomain, SplitsServerAndDomain)
{
    const struct {
        const char* text;
        bool named;
        const char* server;
        const char* domain;
    } cases[] = {
        {"dns.server.10.1.2.3.corp.example", true, "10.1.2.3", "corp.example"},
        {"dns.server.fd00::53.corp.example", true, "fd00::53", "corp.example"},
        {"dns.server.10.1.2.3", true, "10.1.2.3", ""},
        {"dns.server.fd00::53", true, "fd00::53", ""},
        {"corp.example", false, "", ""},
        {"xdns.server.10.1.2.3.corp", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string server, domain;
        ASSERT_EQ(dns_server_domain(c.text, server, domain), c.named);
        if (c.named) {
            EXPECT_EQ(server, c.server);
            EXPECT_EQ(domain, c.domain);
        }
    }
}

os_route route(const char* text, const char* gateway, const char* device, uint32_t metric = 0)
{
    std::string t = text;
    size_t slash = t.find('/');
    os_route r;
    r.family = t.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    inet_pton(r.family, t.substr(0, slash).c_str(), r.destination);
    r.prefix_len = static_cast<uint8_t>(std::stoi(t.substr(slash + 1)));
    if (gateway)
        inet_pton(r.family, gateway, r.gateway);
    r.metric = metric;
    // snprintf cuts a long name to the size of the array and still terminates it, so the device
    // field is a valid C string.
    std::snprintf(r.device, sizeof r.device, "%s", device);
    return r;
}

TEST(BestOsRoute, LongestPrefixLowerMetricOutsideTheTunnel)
{
    const std::vector<os_route> snapshot = {
        route("0.0.0.0/0", "192.168.1.1", "eth0", 100), route("0.0.0.0/0", "10.8.0.1", "wlan0", 600),
        route("10.0.0.0/8", "192.168.1.1", "eth0", 50), route("10.0.0.0/8", "192.168.1.2", "eth1", 10),
        route("10.1.0.0/16", nullptr, "tun7"),          route("10.1.2.0/24", "192.168.1.3", "eth2"),
        route("fd00::/8", "fe80::1", "eth0", 1024),
    };
    const struct {
        const char* address;
        uint8_t prefix;
        const char* expect; // device of the chosen route, or null
    } cases[] = {
        {"10.1.9.9", 32, "eth1"},   // the TUN device's /16 is never chosen; lower metric wins
        {"10.1.2.3", 32, "eth2"},   // longest prefix
        {"10.1.0.0", 16, "eth1"},   // a /24 does not carry a whole /16
        {"172.16.0.1", 32, "eth0"}, // default routes: the lower metric
        {"fd00::5", 128, "eth0"},   // IPv6
        {"2001:db8::1", 128, nullptr}, {"127.0.0.1", 32, nullptr}, {"224.0.0.5", 32, nullptr},
        {"169.254.1.1", 32, nullptr},  {"fe80::1", 128, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        int family = std::strchr(c.address, ':') ? AF_INET6 : AF_INET;
        uint8_t bytes[16] = {};
        inet_pton(family, c.address, bytes);
        const os_route* best = best_os_route(snapshot, family, bytes, c.prefix, "tun7");
        if (!c.expect) {
            EXPECT_EQ(best, nullptr);
        } else {
            ASSERT_NE(best, nullptr) << c.expect;
            EXPECT_STREQ(best->device, c.expect);
        }
    }
    // Of two routes with the same prefix and metric the earlier one stays.
    const std::vector<os_route> tie = {route("10.0.0.0/8", "192.168.1.1", "eth0", 5),
                                       route("10.0.0.0/8", "192.168.1.2", "eth1", 5)};
    uint8_t bytes[16] = {10, 1, 1, 1};
    EXPECT_STREQ(best_os_route(tie, AF_INET, bytes, 32, "tun7")->device, "eth0");
}

// Ambiguity is judged within one address family and without the TUN device. In the fourth row both
// defaults have metric 0, so only the exclusion of tun7 makes it unambiguous. The last row shows
// that two gateways on the same device are enough to count as ambiguous.
TEST(DefaultRoutesAmbiguous, OnlyDefaultRoutesAtTheLowestMetricCount)
{
    const struct {
        std::vector<os_route> snapshot;
        bool ambiguous;
    } cases[] = {
        {{route("0.0.0.0/0", "192.168.1.1", "eth0", 100)}, false},
        {{route("0.0.0.0/0", "192.168.1.1", "eth0", 100), route("0.0.0.0/0", "10.8.0.1", "wlan0", 600)},
         false},
        {{route("0.0.0.0/0", "192.168.1.1", "eth0", 100), route("0.0.0.0/0", "10.8.0.1", "wlan0", 100)},
         true},
        {{route("0.0.0.0/0", "192.168.1.1", "eth0"), route("0.0.0.0/0", nullptr, "tun7")}, false},
        {{route("0.0.0.0/0", "192.168.1.1", "eth0"), route("::/0", "fe80::1", "eth0")}, false},
        {{route("::/0", "fe80::1", "eth0", 1024), route("::/0", "fe80::2", "eth0", 1024)}, true},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        // The rows have no text of their own, so the index identifies the failing one.
        SCOPED_TRACE(i);
        EXPECT_EQ(default_routes_ambiguous(cases[i].snapshot, "tun7"), cases[i].ambiguous);
    }
}

// What the host is asked for beyond the fixture's routes: via-routes, DNS and firewall.
struct host_calls {
    std::vector<std::string> via; // "+10.1.0.0/16 via 192.168.1.1 dev eth0"
    bool via_result = true;
    std::vector<std::string> dns_servers; // what dns_get reports
    std::vector<std::string> dns_applied; // "tun7 a,b search c,d", or "reset tun7"
    std::vector<std::vector<fw_rule>> fw; // every fw_apply's rules
    // The three lookup vectors run in parallel: index i is one request, its callback and its name.
    // Entries are never erased within a test. A completed lookup has its callback set to null
    // instead, so lookup_names keeps the full history.
    std::vector<uv_getaddrinfo_t*> lookups;
    std::vector<uv_getaddrinfo_cb> lookup_done;
    std::vector<std::string> lookup_names;

    static host_calls& get()
    {
        static host_calls calls;
        return calls;
    }
    static bool modify_route_via(control_conn*, const char* destination, uint8_t prefix_len,
                                 const char* gateway, const char* ifname, bool add)
    {
        get().via.push_back(std::string(add ? "+" : "-") + destination + "/" + std::to_string(prefix_len) +
                            " via " + (gateway ? gateway : "-") + " dev " + (ifname ? ifname : "-"));
        return get().via_result;
    }
    static std::vector<std::string> dns_get(const char*) { return get().dns_servers; }
    static bool dns_apply(const char* ifname, const char* const* servers, uint16_t server_count,
                          const char* const* domains, uint16_t domain_count)
    {
        std::string text = std::string(ifname) + " ";
        for (uint16_t i = 0; i < server_count; i++)
            text += (i ? "," : "") + std::string(servers[i]);
        text += " search ";
        for (uint16_t i = 0; i < domain_count; i++)
            text += (i ? "," : "") + std::string(domains[i]);
        get().dns_applied.push_back(text);
        return true;
    }
    static bool dns_reset(const char* ifname)
    {
        get().dns_applied.push_back(std::string("reset ") + (ifname ? ifname : "-"));
        return true;
    }
    static bool fw_apply(const char*, const std::vector<const fw_rule*>& rules, uint32_t)
    {
        std::vector<fw_rule> copy;
        for (const fw_rule* r : rules)
            copy.push_back(*r);
        get().fw.push_back(copy);
        return true;
    }
    // Lookups stay pending until the test completes them.
    static int resolve(uv_loop_t*, uv_getaddrinfo_t* request, uv_getaddrinfo_cb done, const char* node,
                       const char*, const addrinfo*)
    {
        get().lookups.push_back(request);
        get().lookup_done.push_back(done);
        get().lookup_names.push_back(node);
        return 0;
    }
};

// A resolver result with the given numeric addresses, freed by the code under test.
addrinfo* addresses(const std::vector<const char*>& texts)
{
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const char* text : texts) {
        addrinfo hints{};
        // Numeric parsing only: the test never sends a DNS query, and a text that is not an
        // address fails at once.
        hints.ai_flags = AI_NUMERICHOST;
        // Without a socket type getaddrinfo may return one entry per type, and the same address
        // would then appear several times in the list.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* one = nullptr;
        EXPECT_EQ(getaddrinfo(text, nullptr, &hints, &one), 0) << text;
        *tail = one;
        // Moves tail to the last null link, where the next result is attached. If a parse failed,
        // nothing was attached, tail stays put and the rest of the list is still built.
        while (*tail)
            tail = &(*tail)->ai_next;
    }
    return head;
}

// Gives a rule as one line: action, protocol, hosts with prefix, ports, then "flag" when the icmp
// byte is set. Ports 53 to 53 print as "53", a real range as "from-to", and a rule without ports
// ends after its hosts.
std::string rule_text(const fw_rule& r)
{
    // r.protocol is used directly as the index, so the order here must match the numeric values of
    // the protocol constants, and a new protocol needs its entry.
    static const char* const protocols[] = {"any", "tcp", "udp", "icmp", "icmpv6"};
    std::string text = std::string(r.action == FW_ACTION_ALLOW ? "allow " : "block ") + protocols[r.protocol];
    for (const fw_host& h : r.hosts)
        text += " " + h.address + "/" + std::to_string(h.prefix_len);
    for (const fw_port_range& p : r.ports)
        text += " " + std::to_string(p.from) + (p.to != p.from ? "-" + std::to_string(p.to) : "");
    return text + (r.icmp ? " flag" : "");
}

lines rule_texts(const std::vector<fw_rule>& rules)
{
    lines out;
    for (const fw_rule& r : rules)
        out.push_back(rule_text(r));
    return out;
}

// A laptop: its LAN 192.168.77.0/24 and fd00:77::/64 with the kernel's own routes, and
// the default routes through the LAN router.
std::vector<os_route> laptop_routes(int family)
{
    std::vector<os_route> out;
    for (const os_route& r :
         {route("0.0.0.0/0", LAPTOP_ROUTER, "lan0", 100), route(LAPTOP_LAN, nullptr, "lan0"),
          route("::/0", "fe80::1", "lan0", 1024), route(LAPTOP_LAN6, nullptr, "lan0", 256)}) {
        if (r.family == family)
            out.push_back(r);
    }
    return out;
}

class ExclRoutes : public site_fixture {
  protected:
    void SetUp() override
    {
        site_fixture::SetUp();
        calls = host_calls();
        host_ops = make_fake_host_ops();
        host_ops.modify_route_via = host_calls::modify_route_via;
        host_ops.dns_get = host_calls::dns_get;
        host_ops.dns_apply = host_calls::dns_apply;
        host_ops.dns_reset = host_calls::dns_reset;
        host_ops.fw_apply = host_calls::fw_apply;
        loop->ops = &host_ops;
        // The host is the fake one above, which may be touched ("-n" is off).
        loop->flags &= ~FLAG_NO_DEVICE;
        excl_routes_saved_file_set(saved);
        excl_routes_resolver_set(host_calls::resolve);
    }

    void TearDown() override
    {
        // The base goes first so that the deployment is already gone when the cancelled callbacks
        // run, which exercises a lookup ending after its owner.
        site_fixture::TearDown();
        // Lookups still pending end as a resolver ends a cancelled one; their hosts were
        // left to them when the deployment went.
        for (size_t i = 0; i < calls.lookups.size(); i++) {
            // Lookups that a test completed have a null callback and are skipped, as a request
            // must not be finished twice.
            if (calls.lookup_done[i])
                calls.lookup_done[i](calls.lookups[i], UV_EAI_CANCELED, nullptr);
        }
        // The path and the resolver are set through free functions and would outlast the fixture,
        // so both are reset, and only after the last callback has run.
        excl_routes_saved_file_set("/var/run/.corvane-excl-routes");
        excl_routes_resolver_set(nullptr);
    }

    // A site that does not try to connect when a finished lookup runs the deployment's tick.
    site* quiet_site(const char* id)
    {
        site* s = add_site(id, {"10.0.0.0/8"});
        s->site_state = SITE_CONNECTING;
        return s;
    }

    // On the laptop of laptop_routes, a site routing everything through a gateway on the LAN
    // excludes `excluded`, and the explicit routes are applied.
    void apply_on_laptop(const std::set<std::string>& excluded)
    {
        host_ops.list_routes = laptop_routes;
        site* a = add_site("a", {"0.0.0.0/1", "128.0.0.0/1"});
        add_gateway(a, "g1", "192.168.77.7");
        a->excluded_routes = excluded;
        deployment_excluded_hosts(dep);
        ASSERT_TRUE(excl_routes_ready(dep->excluded));
        excl_routes_apply(dep->excluded);
    }

    // A second deployment of the loop: one site with a gateway at the laptop's 192.168.77.7
    // that excludes `excluded`; its excluded-routes manager is created.
    deployment* another_deployment_excluding(const std::set<std::string>& excluded)
    {
        auto* other = new deployment;
        other->id = "dep2";
        other->loop = loop;
        loop->deployments.push_back(other);
        auto* b = new site;
        b->id = "b";
        b->owner = other;
        b->site_state = SITE_CONNECTING;
        b->excluded_routes = excluded;
        other->sites.push_back(b);
        auto* gw = new gateway;
        gw->id = "g3";
        gw->address = "192.168.77.7";
        gw->owner = b;
        b->gateways.push_back(gw);
        deployment_excluded_hosts(other);
        return other;
    }

    // Completes the pending lookup of `name`.
    void resolve(const std::string& name, int status, const std::vector<const char*>& result)
    {
        // Takes the oldest lookup of that name still pending. A name can occur more than once
        // after a retry, and the cleared callback marks the earlier ones as done.
        for (size_t i = 0; i < calls.lookups.size(); i++) {
            if (calls.lookup_names[i] == name && calls.lookup_done[i]) {
                // The callback is copied out and its slot cleared before the call, because it may
                // start another lookup. That appends to these vectors and can move their storage,
                // and TearDown() must not find this one pending.
                auto done = calls.lookup_done[i];
                calls.lookup_done[i] = nullptr;
                done(calls.lookups[i], status, status == 0 ? addresses(result) : nullptr);
                return;
            }
        }
        ADD_FAILURE() << "no pending lookup of " << name;
    }

    host_calls& calls = host_calls::get();
    device_ops host_ops{};
    std::string saved = dir.file("excl-routes");
};

// Covers the full rule list for two sites, first without and then with an SPA site. Loopback
// addresses, a bad controller port and an impossible prefix length are mixed in to show that they
// yield no rules.
TEST_F(ExclRoutes, AllowRulesComeInOrderWithoutDuplicates)
{
    calls.dns_servers = {"192.168.1.1", "127.0.0.53"};
    dep->controllers = {"https://10.9.0.5:8443/api", "https://localhost/", "ctl.example:0"};
    site* a = quiet_site("a");
    add_gateway(a, "g1", "gw.example", GATEWAY_TLS | GATEWAY_DTLS);
    add_gateway(a, "g2", "127.0.0.1");
    // /40 is longer than an IPv4 address allows. The route is logged as bad and skipped while the
    // valid one beside it is kept.
    a->excluded_routes = {"10.1.0.0/16", "10.2.0.0/40"};
    site* b = quiet_site("b");
    add_gateway(b, "g3", "10.9.0.5"); // the controller's address again: its TCP rule only once
    b->excluded_routes = {"10.1.0.0/16"};

    deployment_excluded_hosts(dep);
    ASSERT_EQ(calls.lookup_names, lines{"gw.example"});
    EXPECT_FALSE(excl_routes_ready(dep->excluded));
    resolve("gw.example", 0, {"10.7.0.1", "fd00::7"});

    // Starts at a value that is not expected, so the check for 0 proves that fw_allow_rules writes
    // the output.
    uint32_t flags = 99;
    std::vector<fw_rule> rules = fw_allow_rules(dep, flags);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(rule_texts(rules), (lines{
                                     "allow udp 192.168.1.1/32 53 flag",
                                     "allow tcp 192.168.1.1/32 53 flag",
                                     "allow tcp 10.9.0.5/32 8443",
                                     "allow tcp 10.7.0.1/32 443",
                                     "allow udp 10.7.0.1/32 443",
                                     "allow tcp fd00::7/128 443",
                                     "allow udp fd00::7/128 443",
                                     "allow tcp 10.9.0.5/32 443",
                                     "allow any 10.1.0.0/16",
                                 }));
    std::string log = log_text();
    EXPECT_NE(log.find("Failed to parse controller URL 'ctl.example:0'"), std::string::npos);
    EXPECT_NE(log.find("Error : [a]: found bad excluded route: 10.2.0.0/40"), std::string::npos) << log;

    // With an "udp-tcp" SPA site every controller and gateway address first gets the two
    // SPA rules; an address that had them already does not get them again.
    b->spa_mode = "udp-tcp";
    rules = fw_allow_rules(dep, flags);
    EXPECT_EQ(rule_texts(rules), (lines{
                                     "allow udp 192.168.1.1/32 53 flag",
                                     "allow tcp 192.168.1.1/32 53 flag",
                                     "allow udp 10.9.0.5/32 53 flag",
                                     "allow udp 10.9.0.5/32 443 flag",
                                     "allow tcp 10.9.0.5/32 8443",
                                     "allow udp 10.7.0.1/32 53 flag",
                                     "allow udp 10.7.0.1/32 443 flag",
                                     "allow tcp 10.7.0.1/32 443",
                                     "allow udp 10.7.0.1/32 443",
                                     "allow udp fd00::7/128 53 flag",
                                     "allow udp fd00::7/128 443 flag",
                                     "allow tcp fd00::7/128 443",
                                     "allow udp fd00::7/128 443",
                                     "allow tcp 10.9.0.5/32 443",
                                     "allow any 10.1.0.0/16",
                                 }));
    // An SPA rule and a gateway's own UDP rule differ in the flag byte, so both stay.

    // The rule set: the allow rules, then the ringfence rules.
    fw_rule block;
    block.action = FW_ACTION_BLOCK;
    block.direction = FW_DIRECTION_OUT;
    block.hosts.push_back({0, "0.0.0.0"});
    dep->fw_rules.push_back(block);
    deployment_apply_fw(dep);
    ASSERT_EQ(calls.fw.size(), 1u);
    EXPECT_EQ(rule_text(calls.fw[0].back()), "block any 0.0.0.0/0");
    // The 15 allow rules plus the one block rule make 16. The block rule covers all of IPv4, so
    // its place at the end matters wherever the first match decides.
    EXPECT_EQ(calls.fw[0].size(), rules.size() + 1);
    EXPECT_TRUE(dep->fw_in_place);
}

// Two deployments with ringfence rules share the one table: each installation serves both,
// with the allow rules of each first and the ringfences merged most specific first, and a
// deployment that goes takes only its own part with it.
TEST_F(ExclRoutes, FirewallRuleSetServesEveryDeployment)
{
    auto rule = [](uint8_t action, const char* address, uint8_t prefix_len) {
        fw_rule r;
        r.action = action;
        r.direction = FW_DIRECTION_OUT;
        r.hosts.push_back({prefix_len, address});
        return r;
    };
    add_gateway(quiet_site("a"), "g1", "10.7.0.1");
    dep->fw_rules = {rule(FW_ACTION_ALLOW, "10.50.0.0", 16), rule(FW_ACTION_BLOCK, "0.0.0.0", 0)};
    auto* second = new deployment;
    second->id = "dep2";
    second->loop = loop;
    loop->deployments.push_back(second);
    auto* b = new site;
    b->id = "b";
    b->owner = second;
    b->site_state = SITE_CONNECTING;
    second->sites.push_back(b);
    add_gateway(b, "g2", "10.8.0.1");
    second->fw_rules = {rule(FW_ACTION_ALLOW, "10.60.0.0", 24), rule(FW_ACTION_BLOCK, "0.0.0.0", 0)};
    deployment_excluded_hosts(dep);
    deployment_excluded_hosts(second);

    deployment_apply_fw(dep);
    deployment_apply_fw(second);
    ASSERT_EQ(calls.fw.size(), 2u);
    EXPECT_EQ(rule_texts(calls.fw[1]), (lines{
                                           "allow tcp 10.7.0.1/32 443",
                                           "allow tcp 10.8.0.1/32 443",
                                           "allow any 10.60.0.0/24",
                                           "allow any 10.50.0.0/16",
                                           "block any 0.0.0.0/0",
                                       }));
    EXPECT_TRUE(dep->fw_in_place);
    EXPECT_TRUE(second->fw_in_place);
    EXPECT_EQ(rule_texts(loop->fw_rules_in_force), rule_texts(calls.fw[1])) << "what verification compares";
    const uint64_t generation = loop->fw_generation;

    // A deployment without rules of its own still needs its gateway allowed through the others'.
    auto* third = new deployment;
    third->id = "dep3";
    third->loop = loop;
    loop->deployments.push_back(third);
    EXPECT_TRUE(deployment_fw_due(third));
    delete third;
    loop->deployments.pop_back();

    loop->deployments.remove(second);
    deployment_free(second);
    ASSERT_EQ(calls.fw.size(), 3u);
    EXPECT_EQ(rule_texts(calls.fw[2]), (lines{
                                           "allow tcp 10.7.0.1/32 443",
                                           "allow any 10.50.0.0/16",
                                           "block any 0.0.0.0/0",
                                       }));
    EXPECT_TRUE(dep->fw_in_place);
    EXPECT_GT(loop->fw_generation, generation) << "checks begun before must not count";
}

TEST_F(ExclRoutes, DnsServersTheHostDoesNotUseGetHostRoutes)
{
    calls.dns_servers = {"192.168.1.1"};
    dep->dns_search_domains = {"dns.server.10.1.2.3.corp.example", "dns.server.192.168.1.1.lan.example",
                               "dns.server.10.4.4.4", "plain.example"};
    // Without servers nothing is applied, search domains or not.
    deployment_apply_dns(dep);
    EXPECT_TRUE(calls.dns_applied.empty());
    EXPECT_FALSE(loop->dns_in_place);

    dep->dns_servers = {"10.0.0.53", "192.168.1.1"};
    deployment_apply_dns(dep);
    EXPECT_EQ(fake_host::get().changes(), (lines{"+10.0.0.53/32", "+10.1.2.3/32"}));
    EXPECT_EQ(calls.dns_applied,
              lines{"tun7 10.0.0.53,192.168.1.1 search dns.server.10.1.2.3.corp.example,"
                    "dns.server.192.168.1.1.lan.example,dns.server.10.4.4.4,plain.example"});
    EXPECT_TRUE(loop->dns_in_place);
    std::string log = log_text();
    EXPECT_NE(log.find("DNS search domain: corp.example --> 10.1.2.3\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DNS search domain:  --> 10.4.4.4\n"), std::string::npos) << log;
    EXPECT_NE(log.find("DNS search domain: plain.example\n"), std::string::npos) << log;

    // An update with the same settings changes nothing; other servers are applied anew.
    deployment fresh;
    fresh.dns_servers = dep->dns_servers;
    fresh.dns_search_domains = dep->dns_search_domains;
    EXPECT_FALSE(deployment_update_dns(dep, &fresh));
    fresh.dns_servers = {"10.0.0.54"};
    site* a = add_site("a", {"10.0.0.0/8"});
    a->site_state = SITE_UP;
    EXPECT_TRUE(deployment_update_dns(dep, &fresh));
    ASSERT_EQ(calls.dns_applied.size(), 3u);
    EXPECT_EQ(calls.dns_applied[1], "reset tun7");
    EXPECT_EQ(calls.dns_applied[2].substr(0, 20), "tun7 10.0.0.54 searc");
}

// One device has one resolver configuration: the deployment that set it keeps it, and a
// second deployment's DNS update neither resets nor replaces it.
TEST_F(ExclRoutes, ASecondDeploymentsDnsUpdateLeavesTheFirstOnesSettings)
{
    dep->dns_servers = {"10.0.0.53"};
    add_site("a", {"10.0.0.0/8"})->site_state = SITE_UP;
    deployment_apply_dns(dep);
    auto* second = new deployment;
    second->id = "dep2";
    second->loop = loop;
    second->dns_servers = {"10.9.0.53"};
    loop->deployments.push_back(second);
    auto* b = new site;
    b->id = "b";
    b->owner = second;
    b->site_state = SITE_UP;
    second->sites.push_back(b);

    deployment fresh;
    fresh.dns_servers = {"10.9.0.54"};
    EXPECT_TRUE(deployment_update_dns(second, &fresh));
    EXPECT_EQ(calls.dns_applied, lines{"tun7 10.0.0.53 search "});
    EXPECT_EQ(second->dns_servers, lines{"10.9.0.54"}) << "kept for when it is its turn";
    EXPECT_TRUE(loop->dns_in_place);

    // The first deployment's own update still takes effect.
    fresh.dns_servers = {"10.0.0.54"};
    EXPECT_TRUE(deployment_update_dns(dep, &fresh));
    EXPECT_EQ(calls.dns_applied, (lines{"tun7 10.0.0.53 search ", "reset tun7", "tun7 10.0.0.54 search "}));

    loop->deployments.remove(second);
    deployment_free(second);
}

TEST_F(ExclRoutes, ExplicitRoutesAreInstalledSavedAndRemoved)
{
    host_ops.list_routes = [](int family) {
        std::vector<os_route> out;
        for (const os_route& r :
             {route("0.0.0.0/0", "192.168.1.1", "eth0", 100), route("10.0.0.0/8", "192.168.1.1", "eth0"),
              route("192.168.1.0/24", nullptr, "eth0"), route("192.168.1.9/32", nullptr, "eth0"),
              route("10.0.0.0/8", nullptr, "tun7")}) {
            if (r.family == family)
                out.push_back(r);
        }
        return out;
    };
    calls.dns_servers = {"192.168.1.9"};
    site* a = add_site("a", {"10.0.0.0/8"});
    add_gateway(a, "g1", "192.168.1.7");
    a->excluded_routes = {"10.1.0.0/16"};

    deployment_excluded_hosts(dep);
    EXPECT_TRUE(calls.lookup_names.empty()); // literal addresses are not looked up
    ASSERT_TRUE(excl_routes_ready(dep->excluded));
    excl_routes_apply(dep->excluded);
    EXPECT_EQ(calls.via,
              (lines{"+192.168.1.7/32 via 0.0.0.0 dev eth0", "+10.1.0.0/16 via 192.168.1.1 dev eth0"}));
    EXPECT_EQ(read_file(saved), "192.168.1.7|eth0\n10.1.0.0/16|eth0\n");
    std::string log = log_text();
    EXPECT_NE(log.find("Excluded host: 192.168.1.9 (Local DNS)"), std::string::npos) << log;
    EXPECT_NE(log.find("No explicit route needed for: 192.168.1.9/192.168.1.9"), std::string::npos);
    EXPECT_NE(log.find("Excluding route for: 10.1.0.0/16 --> 192.168.1.1 (eth0)"), std::string::npos);

    // Applied once: a second call does nothing.
    excl_routes_apply(dep->excluded);
    EXPECT_EQ(calls.via.size(), 2u);

    // A site route equal to an explicit route is left alone.
    site* b = add_site("b", {"10.1.0.0/16"});
    site_routes_up(b);
    EXPECT_EQ(fake_host::get().changes(), lines{});
    EXPECT_NE(log_text().find("[b] Route '10.1.0.0/16' found in both excluded routes and site routes"),
              std::string::npos);

    // A new excluded route takes every explicit route out and puts them back.
    b->excluded_routes = {"10.2.0.0/16"};
    deployment_excluded_hosts(dep);
    excl_routes_apply(dep->excluded);
    EXPECT_EQ(calls.via,
              (lines{"+192.168.1.7/32 via 0.0.0.0 dev eth0", "+10.1.0.0/16 via 192.168.1.1 dev eth0",
                     "-192.168.1.7/32 via - dev eth0", "-10.1.0.0/16 via - dev eth0",
                     "+192.168.1.7/32 via 0.0.0.0 dev eth0", "+10.1.0.0/16 via 192.168.1.1 dev eth0",
                     "+10.2.0.0/16 via 192.168.1.1 dev eth0"}));

    // Destroying the manager removes its routes and the saved file.
    calls.via.clear();
    excl_routes_destroy(dep);
    EXPECT_EQ(calls.via, (lines{"-192.168.1.7/32 via - dev eth0", "-10.1.0.0/16 via - dev eth0",
                                "-10.2.0.0/16 via - dev eth0"}));
    EXPECT_NE(access(saved.c_str(), F_OK), 0);
}

TEST_F(ExclRoutes, ExcludingTheLanNeverTouchesTheHostsOwnRoutes)
{
    apply_on_laptop({LAPTOP_LAN, LAPTOP_LAN6});
    // The kernel's LAN routes carry the LANs as they are: they are neither added again (an
    // IPv6 copy would sit beside the kernel's at another metric) nor recorded, so nothing
    // removes them; only the gateway's host route is the service's own.
    EXPECT_EQ(read_file(saved), "192.168.77.7|lan0\n");
    excl_routes_destroy(dep);
    EXPECT_EQ(calls.via, (lines{"+192.168.77.7/32 via 0.0.0.0 dev lan0", "-192.168.77.7/32 via - dev lan0"}));
    std::string log = log_text();
    EXPECT_NE(log.find("No excluded route needed for: 192.168.77.0/24"), std::string::npos) << log;
    EXPECT_NE(log.find("No excluded route needed for: fd00:77::/64"), std::string::npos) << log;
    EXPECT_NE(access(saved.c_str(), F_OK), 0);
}

// A laptop excludes the private range 192.168.0.0/16, which holds its LAN and (say) a
// second network of its own on another device. The explicit route goes into the main
// table, where the host's more specific routes keep winning over it; the tunnel's routes
// inside the exclusion (or equal to it, or to the gateway's address) never reach the OS,
// while those around it lose to it by their shorter prefix. Without the exclusion they go
// in; with it back they leave again.
TEST_F(ExclRoutes, TunnelRoutesInsideAnExclusionStayOutOfTheOs)
{
    // The laptop's routes and the fake host's tunnel routes.
    host_ops.list_routes = [](int family) {
        std::vector<os_route> out = laptop_routes(family);
        std::vector<os_route> tunnel = fake_host::list_routes(family);
        out.insert(out.end(), tunnel.begin(), tunnel.end());
        return out;
    };
    site* a = add_site("a", {"0.0.0.0/1", "128.0.0.0/1", "192.168.50.0/25", "192.168.0.0/16", "10.7.0.1/32"});
    add_gateway(a, "g1", "10.7.0.1");
    a->excluded_routes = {"192.168.0.0/16"};
    auto sorted = [](lines l) {
        std::sort(l.begin(), l.end());
        return l;
    };
    site_routes_up(a);
    EXPECT_EQ(calls.via,
              (lines{"+10.7.0.1/32 via 192.168.77.1 dev lan0", "+192.168.0.0/16 via 192.168.77.1 dev lan0"}));
    EXPECT_EQ(sorted(fake_host::get().changes()), (lines{"+0.0.0.0/1", "+128.0.0.0/1"}));
    std::string log = log_text();
    EXPECT_NE(log.find("[a] Route '192.168.50.0/25' lies inside an excluded route"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[a] Route '192.168.0.0/16' found in both excluded routes and site routes"),
              std::string::npos);
    EXPECT_NE(log.find("[a] Route '10.7.0.1/32' found in both excluded routes and site routes"),
              std::string::npos);
    EXPECT_TRUE(excl_destination(loop, "192.168.50.7"));
    EXPECT_FALSE(excl_destination(loop, "10.7.0.2"));

    // A deployment update without the exclusion: the routes it kept out go in.
    a->excluded_routes = {};
    site_routes_up(a);
    EXPECT_EQ(sorted(fake_host::get().changes()),
              (lines{"+0.0.0.0/1", "+128.0.0.0/1", "+192.168.0.0/16", "+192.168.50.0/25"}));
    EXPECT_EQ(calls.via.back(), "+10.7.0.1/32 via 192.168.77.1 dev lan0");

    // With the exclusion back they leave the OS before its explicit route goes in.
    a->excluded_routes = {"192.168.0.0/16"};
    site_routes_up(a);
    EXPECT_EQ(sorted(fake_host::get().changes()),
              (lines{"+0.0.0.0/1", "+128.0.0.0/1", "+192.168.0.0/16", "+192.168.50.0/25", "-192.168.0.0/16",
                     "-192.168.50.0/25"}));
    EXPECT_EQ(calls.via.back(), "+192.168.0.0/16 via 192.168.77.1 dev lan0");

    // Going down removes only what went in.
    site_routes_down(a);
    EXPECT_EQ(sorted(fake_host::get().changes()),
              (lines{"+0.0.0.0/1", "+128.0.0.0/1", "+192.168.0.0/16", "+192.168.50.0/25", "-0.0.0.0/1",
                     "-128.0.0.0/1", "-192.168.0.0/16", "-192.168.50.0/25"}));
}

TEST_F(ExclRoutes, ARouteTheOsRefusedIsNeitherRecordedNorRemoved)
{
    calls.via_result = false;
    apply_on_laptop({"10.1.0.0/16"});
    EXPECT_NE(access(saved.c_str(), F_OK), 0);
    calls.via.clear();
    excl_routes_destroy(dep);
    EXPECT_EQ(calls.via, lines{});
}

TEST_F(ExclRoutes, EachExplicitRouteIsInstalledOnceAndRemovedOnce)
{
    host_ops.list_routes = laptop_routes;
    site* a = quiet_site("a");
    add_gateway(a, "g1", "192.168.77.7");
    add_gateway(a, "g2", "gw.example");
    a->excluded_routes = {"10.1.0.0/16"};
    deployment_excluded_hosts(dep);
    clock_set_wall_us((START_S + 3) * 1000000); // gw.example's lookup no longer holds it back
    ASSERT_TRUE(excl_routes_ready(dep->excluded));
    excl_routes_apply(dep->excluded);
    // The gateway's own lookup ends after the manager is ready: only its address is new.
    sockaddr_storage gw_address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&gw_address);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, "10.7.0.2", &v4->sin_addr);
    excl_host_update(dep->excluded, "gw.example", {gw_address});
    excl_routes_apply(dep->excluded);
    EXPECT_EQ(calls.via,
              (lines{"+192.168.77.7/32 via 0.0.0.0 dev lan0", "+10.1.0.0/16 via 192.168.77.1 dev lan0",
                     "+10.7.0.2/32 via 192.168.77.1 dev lan0"}));
    EXPECT_EQ(read_file(saved), "192.168.77.7|lan0\n10.1.0.0/16|lan0\n10.7.0.2|lan0\n");

    // A second deployment that excludes the same network shares the one OS route: it stays
    // while either deployment needs it and goes with the last.
    deployment* other = another_deployment_excluding({"10.1.0.0/16"});
    ASSERT_TRUE(excl_routes_ready(other->excluded));
    excl_routes_apply(other->excluded);
    EXPECT_EQ(calls.via.size(), 3u);
    EXPECT_EQ(read_file(saved), "192.168.77.7|lan0\n10.1.0.0/16|lan0\n10.7.0.2|lan0\n");

    calls.via.clear();
    excl_routes_destroy(dep);
    EXPECT_EQ(calls.via, lines{"-10.7.0.2/32 via - dev lan0"});
    EXPECT_EQ(read_file(saved), "192.168.77.7|lan0\n10.1.0.0/16|lan0\n");
    excl_routes_destroy(other);
    EXPECT_EQ(calls.via, (lines{"-10.7.0.2/32 via - dev lan0", "-192.168.77.7/32 via - dev lan0",
                                "-10.1.0.0/16 via - dev lan0"}));
    EXPECT_NE(access(saved.c_str(), F_OK), 0);
    loop->deployments.remove(other);
    deployment_free(other);
}

// Two deployments (two clients' in multi-user mode) excluding the same destinations share
// one explicit route each; a stop removes each once, and the saved file goes.
TEST_F(ExclRoutes, AStopWithTwoDeploymentsRemovesTheSharedRouteOnce)
{
    apply_on_laptop({"10.1.0.0/16"});
    deployment* other = another_deployment_excluding({"10.1.0.0/16"});
    ASSERT_TRUE(excl_routes_ready(other->excluded));
    excl_routes_apply(other->excluded);
    ASSERT_EQ(calls.via.size(), 2u);
    loop->device_open = false; // the fixture's pretend device has nothing to release
    loop->stopping = true;
    loop_tick(loop);
    dep = nullptr; // freed by the stop
    EXPECT_TRUE(loop->deployments.empty());
    EXPECT_EQ(calls.via,
              (lines{"+192.168.77.7/32 via 0.0.0.0 dev lan0", "+10.1.0.0/16 via 192.168.77.1 dev lan0",
                     "-192.168.77.7/32 via - dev lan0", "-10.1.0.0/16 via - dev lan0"}));
    EXPECT_NE(access(saved.c_str(), F_OK), 0);
}

TEST_F(ExclRoutes, ADnsServerAtAnExcludedAddressGetsNoRouteIntoTheTunnel)
{
    host_ops.list_routes = laptop_routes;
    site* a = add_site("a", {"0.0.0.0/1", "128.0.0.0/1"});
    add_gateway(a, "g1", "10.7.0.1");
    a->excluded_routes = {"10.1.0.0/16"};
    deployment_excluded_hosts(dep);
    // The gateway's own address, an address in an excluded network, and one behind the
    // tunnel, also as "dns.server." search domains.
    dep->dns_servers = {"10.7.0.1", "10.1.2.3", "10.0.0.53"};
    dep->dns_search_domains = {"dns.server.10.7.0.1.corp.example", "dns.server.10.0.0.54.corp.example"};
    deployment_apply_dns(dep);
    EXPECT_EQ(fake_host::get().changes(), (lines{"+10.0.0.53/32", "+10.0.0.54/32"}));
}

TEST_F(ExclRoutes, WithoutTheDeviceTheSavedFileIsNeitherReadNorRemoved)
{
    loop->flags |= FLAG_NO_DEVICE;
    const std::string earlier = "10.9.0.1|eth0\n10.1.0.0/16|eth0\n";
    write_file(saved, earlier);
    excl_routes_restore_saved(loop);
    apply_on_laptop({"10.1.0.0/16"});
    excl_routes_destroy(dep);
    EXPECT_EQ(read_file(saved), earlier);
    EXPECT_EQ(std::count(calls.via.begin(), calls.via.end(), "-10.9.0.1/32 via - dev eth0"), 0);
    EXPECT_EQ(log_text().find("Removing saved excluded routes"), std::string::npos);
}

// Both defaults share metric 100, so there is no telling which way traffic leaves. The gateway is
// a literal address and the manager is ready, so the ambiguity alone stops the install.
TEST_F(ExclRoutes, DuplicateDefaultRoutesInstallNothing)
{
    host_ops.list_routes = [](int family) {
        std::vector<os_route> out;
        if (family == AF_INET)
            out = {route("0.0.0.0/0", "192.168.1.1", "eth0", 100),
                   route("0.0.0.0/0", "10.8.0.1", "wlan0", 100)};
        return out;
    };
    site* a = add_site("a", {"10.0.0.0/8"});
    add_gateway(a, "g1", "192.168.1.7");
    deployment_excluded_hosts(dep);
    ASSERT_TRUE(excl_routes_ready(dep->excluded));
    excl_routes_apply(dep->excluded);
    EXPECT_TRUE(calls.via.empty());
    EXPECT_NE(log_text().find("Duplicate default routes found, will not set up any explicit routes."),
              std::string::npos);
}

// Readiness needs every host settled, and each of the three settles differently: ctl.example by a
// failed lookup, gw.example by addresses delivered from outside, ctl2.example by running out of
// time.
TEST_F(ExclRoutes, HostsSettleByAddressFailureOrTime)
{
    dep->controllers = {"https://ctl.example/api", "https://ctl2.example"};
    site* a = quiet_site("a");
    add_gateway(a, "g1", "gw.example");
    deployment_excluded_hosts(dep);
    ASSERT_EQ(calls.lookup_names, (lines{"ctl.example", "ctl2.example", "gw.example"}));
    EXPECT_FALSE(excl_routes_ready(dep->excluded));

    resolve("ctl.example", UV_EAI_NONAME, {});
    EXPECT_NE(log_text().find("Failed to resolve excluded host: ctl.example ("), std::string::npos);
    // The gateway's own lookup brings its addresses first.
    sockaddr_storage gw_address{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&gw_address);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, "10.7.0.1", &v4->sin_addr);
    excl_host_update(dep->excluded, "gw.example", {gw_address});
    EXPECT_EQ(host_addresses(dep->excluded, "gw.example"), lines{"10.7.0.1"});
    EXPECT_FALSE(excl_routes_ready(dep->excluded)); // ctl2.example is still being looked up

    // A lookup that takes longer than two seconds no longer holds the others back.
    clock_set_wall_us((START_S + 3) * 1000000);
    EXPECT_TRUE(excl_routes_ready(dep->excluded));
    // Its late answer still counts.
    resolve("ctl2.example", 0, {"10.9.9.9"});
    EXPECT_EQ(host_addresses(dep->excluded, "ctl2.example"), lines{"10.9.9.9"});
    // The manager's own lookup of the gateway ends after the gateway's: ignored.
    resolve("gw.example", 0, {"10.7.0.2"});
    EXPECT_EQ(host_addresses(dep->excluded, "gw.example"), lines{"10.7.0.1"});
}

// excl_routes_ready is more than a query: calling it also starts the lookups that are due again. A
// failed lookup is not repeated at once but waits for the ten seconds.
TEST_F(ExclRoutes, UnresolvedHostsAreLookedUpAgainEveryTenSeconds)
{
    site* a = quiet_site("a");
    add_gateway(a, "g1", "gw.example");
    add_gateway(a, "g2", "gw2.example");
    deployment_excluded_hosts(dep);
    ASSERT_EQ(calls.lookup_names.size(), 2u);
    // Lookups that hang: nothing settles within two seconds, and none starts again early.
    clock_set_wall_us((START_S + 1) * 1000000);
    EXPECT_FALSE(excl_routes_ready(dep->excluded));
    resolve("gw.example", UV_EAI_AGAIN, {});
    // The failure settles gw.example, but gw2.example has been running for only one second and
    // still holds readiness back.
    EXPECT_FALSE(excl_routes_ready(dep->excluded));
    EXPECT_EQ(calls.lookup_names.size(), 2u);
    // Ten seconds on, every host without addresses and without a running lookup is looked
    // up again, which unsettles it for a while.
    clock_set_wall_us((START_S + 10) * 1000000);
    // gw2.example is past its two seconds and no longer counts, but it is still running and so is
    // not started twice. gw.example failed earlier, is looked up anew by this call, and its fresh
    // lookup is what makes the answer false.
    EXPECT_FALSE(excl_routes_ready(dep->excluded));
    EXPECT_EQ(calls.lookup_names, (lines{"gw.example", "gw2.example", "gw.example"}));
}

TEST_F(ExclRoutes, SavedRoutesAreRemovedAtStartAndTheFileDeleted)
{
    // "address|device" is a host route, "address/prefix|device" a network route. A line
    // that names no address ("pin|..." of a development build among them) is left alone.
    write_file(saved, "10.9.0.1|eth0\n10.1.0.0/16|eth1\npin|10.3.0.0/16|eth0\nfd00::5|eth0\n"
                      "pin|fd00:7::9|eth1\nfd00:1::/48|eth2\nx\n\npin|\npin|bad|eth0\n10.2.0.0|eth3");
    excl_routes_restore_saved(loop);
    EXPECT_EQ(calls.via, (lines{"-10.9.0.1/32 via - dev eth0", "-10.1.0.0/16 via - dev eth1",
                                "-fd00::5/128 via - dev eth0", "-fd00:1::/48 via - dev eth2",
                                "-10.2.0.0/32 via - dev eth3"}));
    EXPECT_NE(access(saved.c_str(), F_OK), 0);
    EXPECT_NE(log_text().find("Removing saved excluded routes"), std::string::npos);
    // No file: nothing to do.
    calls.via.clear();
    excl_routes_restore_saved(loop);
    EXPECT_TRUE(calls.via.empty());
}

} // namespace
