// Deploy parsing: one row per check in the order the checks run, and the normalisations.
#include "deployment/deploy.h"
#include "deployment/deployment.h"
#include "support/deploy_request.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

// The item returned still belongs to the request, so it must not be deleted, and it is gone once a
// row replaces "sites" or the request itself is deleted.
cJSON* site0(cJSON* p)
{
    return cJSON_GetArrayItem(cJSON_GetObjectItem(p, "sites"), 0);
}
cJSON* gw0(cJSON* p)
{
    return cJSON_GetArrayItem(cJSON_GetObjectItem(site0(p), "gateways"), 0);
}
// Swaps the member in place when it exists. Adding a second member of the same name would leave
// the old one first in the object, and a lookup would keep finding that one. The object takes over
// `value`, so callers pass freshly created items and never delete them.
void set(cJSON* object, const char* key, cJSON* value)
{
    if (cJSON_GetObjectItem(object, key))
        cJSON_ReplaceItemInObject(object, key, value);
    else
        cJSON_AddItemToObject(object, key, value);
}
// The caller owns the parsed tree and hands it to set(). Malformed text gives NULL without failing
// the test, so the texts in the rows have to be valid JSON.
cJSON* json(const char* text)
{
    return cJSON_Parse(text);
}
// The brackets are added here, so `text` is one rule object or several joined by commas. A row
// therefore can't use this helper for a "ringfence-rules" value that is not an array.
void rule(cJSON* p, const char* text)
{
    set(p, "ringfence-rules", cJSON_Parse((std::string("[") + text + "]").c_str()));
}

// A deployment is released through deployment_free(), not through delete. unique_ptr skips the
// deleter for a null pointer, so the result of a refused parse can be wrapped in the same way.
struct parse_deleter {
    void operator()(deployment* d) const { deployment_free(d); }
};
using deployment_ptr = std::unique_ptr<deployment, parse_deleter>;

struct error_case {
    // A plain function pointer, so the lambdas in the table can't capture anything. Rows that need
    // certificates fetch them through test_pki::shared() instead.
    void (*change)(cJSON* params);
    const char* message;
    // The rows expect 1 for faults in the request's fields, 7 for the client's PKCS12 bundle and
    // its certificate, and 8 for the CA certificate.
    int code;
};

// A row damages one thing in a request that is otherwise accepted, so the message names that
// check. The same text can serve two checks: "QUJDR" has five characters, not a multiple of four,
// and fails as base64, while "QUJD" is well-formed base64 and gets as far as the certificate and
// PKCS12 decoding, which then fail with 8 and 7.
const error_case ERROR_CASES[] = {
    {[](cJSON* p) { cJSON_DeleteItemFromObject(p, "id"); }, "Missing 'id' in request", 1},
    {[](cJSON* p) { set(p, "cacert", cJSON_CreateString("")); }, "Missing 'cacert' in request", 1},
    {[](cJSON* p) { set(p, "cacert", cJSON_CreateString("QUJDR")); }, "Illegal base64-encoding of 'cacert'",
     1},
    {[](cJSON* p) { set(p, "cacert", cJSON_CreateString("QU-D")); }, "Illegal base64-encoding of 'cacert'",
     1},
    {[](cJSON* p) { cJSON_DeleteItemFromObject(p, "clientp12"); }, "Missing 'clientp12' in request", 1},
    {[](cJSON* p) { set(p, "clientp12", cJSON_CreateString("QUJD\n")); },
     "Illegal base64-encoding of 'clientp12'", 1},
    {[](cJSON* p) { set(p, "sites", json("[]")); }, "Missing 'sites' in request", 1},
    {[](cJSON* p) { set(p, "dns-servers", json(R"(["1.1.1.1",""])")); }, "Illegal value for 'dns-servers'",
     1},
    {[](cJSON* p) { set(p, "dns-search-domains", json("[3]")); }, "Illegal value for 'dns-search-domains'",
     1},
    {[](cJSON* p) { set(p, "controllers", json(R"("c")")); }, "Illegal value for 'controllers'", 1},
    {[](cJSON* p) { rule(p, R"({"direction":"in","hosts":["1.2.3.4"]})"); },
     "Missing action field in FW rule", 1},
    {[](cJSON* p) { rule(p, R"({"action":"deny","direction":"in","hosts":["1.2.3.4"]})"); },
     "Unknown action in FW rule: 'deny'", 1},
    {[](cJSON* p) {
         // A protocol that is present must be a known one, but it may be left out: the ports row
         // without a protocol is refused because the rule then counts as 'any'.
         rule(p, R"({"action":"allow","protocol":"sctp","direction":"in","hosts":["1.2.3.4"]})");
     },
     "Unknown protocol in FW rule: 'sctp'", 1},
    {[](cJSON* p) { rule(p, R"({"action":"allow","hosts":["1.2.3.4"]})"); },
     "Missing direction field in FW rule", 1},
    {[](cJSON* p) { rule(p, R"({"action":"allow","direction":"both","hosts":["1.2.3.4"]})"); },
     "Unknown direction in FW rule: 'both'", 1},
    {[](cJSON* p) { rule(p, R"({"action":"allow","direction":"in","hosts":[]})"); },
     "Missing/empty hosts field in FW rule", 1},
    {[](cJSON* p) { rule(p, R"({"action":"allow","direction":"in","hosts":["intranet.example"]})"); },
     "Illegal host value in FW rule: 'intranet.example'", 1},
    {[](cJSON* p) { rule(p, R"({"action":"allow","direction":"in","hosts":["10.1.2.3/16"]})"); },
     "Illegal host value in FW rule: '10.1.2.3/16'", 1},
    {[](cJSON* p) { rule(p, R"({"action":"allow","direction":"in","hosts":["127.0.0.0/8"]})"); },
     "Illegal host value in FW rule: '127.0.0.0/8'", 1},
    {[](cJSON* p) { rule(p, R"({"action":"allow","direction":"in","hosts":["fe80::/10"]})"); },
     "Illegal host value in FW rule: 'fe80::/10'", 1},
    {[](cJSON* p) { rule(p, R"({"action":"allow","direction":"in","hosts":["10.0.0.0/33"]})"); },
     "Illegal host value in FW rule: '10.0.0.0/33'", 1},
    {[](cJSON* p) { rule(p, R"({"action":"allow","direction":"in","hosts":["1.2.3.4"],"ports":["80"]})"); },
     "Ports can not be used together with 'any' protocol", 1},
    {[](cJSON* p) {
         // Port 0 is refused for tcp, although 0 is a valid start for icmp: "0-255" is accepted in
         // RulesAreExpandedAndSorted.
         rule(p, R"({"action":"allow","protocol":"tcp","direction":"in","hosts":["1.2.3.4"],"ports":["0"]})");
     },
     "Illegal port value in FW rule: '0'", 1},
    {[](cJSON* p) {
         // Both ends are valid ports by themselves. The range is refused because it runs
         // backwards, from 8080 down to 80.
         rule(
             p,
             R"({"action":"allow","protocol":"udp","direction":"in","hosts":["1.2.3.4"],"ports":["8080-80"]})");
     },
     "Illegal port value in FW rule: '8080-80'", 1},
    {[](cJSON* p) {
         // For icmp the upper limit is 255, so 256 is the first value past it, although it would
         // be a fine tcp or udp port.
         rule(
             p,
             R"({"action":"allow","protocol":"icmp","direction":"in","hosts":["1.2.3.4"],"ports":["0-256"]})");
     },
     "Illegal port value in FW rule: '0-256'", 1},
    {[](cJSON* p) {
         // 65535 is the highest port. 65536 is one more and would wrap to 0 in 16 bits, so the
         // limit has to be tested on a wider number.
         rule(
             p,
             R"({"action":"allow","protocol":"tcp","direction":"in","hosts":["1.2.3.4"],"ports":["65536"]})");
     },
     "Illegal port value in FW rule: '65536'", 1},
    {[](cJSON* p) { set(p, "cacert", cJSON_CreateString("QUJD")); }, "Failed to decode CA certificate", 8},
    {[](cJSON* p) { set(p, "clientp12", cJSON_CreateString("QUJD")); }, "Failed to decode PKCS12", 7},
    {[](cJSON* p) {
         set(p, "clientp12",
             cJSON_CreateString(test_pki::shared().clientp12_base64(pkcs12_kind::aes, "other").c_str()));
     },
     "Failed to decrypt PKCS12", 7},
    {[](cJSON* p) {
         set(p, "clientp12",
             cJSON_CreateString(base64_encode(make_pkcs12(test_pki::shared().foreign_client,
                                                          TEST_PKCS12_PASSPHRASE, pkcs12_kind::aes))
                                    .c_str()));
     },
     "Certificate validation failure - unable to get local issuer certificate", 7},
    {[](cJSON* p) { set(p, "dns-servers", json(R"(["dns.example"])")); },
     "Illegal IP address 'dns.example' in DNS servers", 1},
    {[](cJSON* p) { set(p, "dns-servers", json(R"(["10.1.2.3]"])")); },
     "Illegal IP address '10.1.2.3]' in DNS servers", 1},
    {[](cJSON* p) { set(p, "dns-search-domains", json(R"(["-bad.example"])")); }, "Illegal DNS search domain",
     1},
    // A domain that names its own server: both parts must be what they say.
    {[](cJSON* p) { set(p, "dns-search-domains", json(R"(["dns.server.y"])")); }, "Illegal DNS search domain",
     1},
    {[](cJSON* p) {
         set(p, "dns-search-domains", json(R"(["dns.server.10.1.2.3.corp.example\nx","b.example"])"));
     },
     "Illegal DNS search domain", 1},
    {[](cJSON* p) { set(p, "dns-search-domains", json(R"(["dns.server.10.1.2.300.corp.example"])")); },
     "Illegal DNS search domain", 1},
    {[](cJSON* p) { set(p, "dns-search-domains", json(R"(["dns.server.fd00::53.-corp.example"])")); },
     "Illegal DNS search domain", 1},
    {[](cJSON* p) { set(p, "dns-search-domains", json(R"(["dns.server.fd00::5g.corp.example"])")); },
     "Illegal DNS search domain", 1},
    {[](cJSON* p) { set(p, "controllers", json(R"(["https://ctrl.example:0/api"])")); },
     "Illegal host+port 'https://ctrl.example:0/api'", 1},
    {[](cJSON* p) { set(p, "controllers", json(R"(["[2001:db8::1]x"])")); },
     "Illegal host+port '[2001:db8::1]x'", 1},
    {[](cJSON* p) { cJSON_DeleteItemFromObject(site0(p), "id"); }, "Missing 'id' in site", 1},
    {[](cJSON* p) { set(site0(p), "ip4", cJSON_CreateString("2001:db8::1")); },
     "Illegal IPv4 address in site", 1},
    // Only one pair of brackets around the whole address is taken off.
    {[](cJSON* p) { set(site0(p), "ip4", cJSON_CreateString("10.0.0.1]")); }, "Illegal IPv4 address in site",
     1},
    {[](cJSON* p) { set(site0(p), "ip6", cJSON_CreateString("[fd00::[2]")); }, "Illegal IPv6 address in site",
     1},
    {[](cJSON* p) { cJSON_DeleteItemFromObject(site0(p), "ip4"); }, "No IP address for site", 1},
    {[](cJSON* p) { set(site0(p), "ip6", cJSON_CreateString("10.0.0.1")); }, "Illegal IPv6 address in site",
     1},
    {[](cJSON* p) { set(site0(p), "gateways", json("[]")); }, "Missing gateways in site", 1},
    {[](cJSON* p) { set(site0(p), "routes", json("[]")); }, "Missing routes in site", 1},
    {[](cJSON* p) { set(site0(p), "spa", json(R"({"name":"n","key":"k"})")); }, "Missing mode in spa", 1},
    {[](cJSON* p) { set(site0(p), "spa", json(R"({"mode":"tcp","key":"k"})")); }, "Missing name in spa", 1},
    {[](cJSON* p) { set(site0(p), "spa", json(R"({"mode":"tcp","name":"n"})")); }, "Missing key in spa", 1},
    {[](cJSON* p) { cJSON_DeleteItemFromObject(gw0(p), "id"); }, "Missing 'id' in gateway", 1},
    {[](cJSON* p) { set(gw0(p), "address", cJSON_CreateString("gw.example:0")); },
     "Invalid address in gateway", 1},
    {[](cJSON* p) { set(gw0(p), "address", cJSON_CreateString("10.0.0.300")); }, "Invalid address in gateway",
     1},
    {[](cJSON* p) { set(gw0(p), "protocol", cJSON_CreateString("quic")); }, "Illegal protocol in gateway", 1},
    {[](cJSON* p) { set(gw0(p), "weight", cJSON_CreateNumber(-1)); }, "Illegal weight in gateway", 1},
    {[](cJSON* p) { set(site0(p), "routes", json(R"(["10.1.2.3/16"])")); },
     "Illegal route in site 'site1': 10.1.2.3/16", 1},
    {[](cJSON* p) { set(site0(p), "routes", json("[7]")); }, "Illegal route in site 'site1': ", 1},
    {[](cJSON* p) { set(site0(p), "excluded-routes", json(R"(["224.0.0.0/4"])")); },
     "Illegal excluded route in site 'site1': 224.0.0.0/4", 1},
    {[](cJSON* p) { set(site0(p), "spa", json(R"({"mode":"tcp","name":"n","key":"abc"})")); },
     "SPA setup failed", 1},
};

TEST(DeployParse, EveryCheckInOrder)
{
    for (size_t i = 0; i < std::size(ERROR_CASES); ++i) {
        // The change edits the request in place, so a row starts from a new one and damage from
        // earlier rows can't hide the check under test.
        cJSON* params = make_deploy_params();
        ERROR_CASES[i].change(params);
        deploy_error error;
        deployment_ptr dep(deploy_parse(params, error));
        // The request is deleted before the results are looked at, so the error text has to be a
        // copy and can't point into the JSON.
        cJSON_Delete(params);
        // These are EXPECTs, so one failing row does not stop the rest. The row number is what
        // leads back to the table entry, counted from 0.
        EXPECT_FALSE(dep) << "row " << i;
        EXPECT_EQ(error.message, ERROR_CASES[i].message) << "row " << i;
        EXPECT_EQ(error.code, ERROR_CASES[i].code) << "row " << i;
    }
}

// The client certificate is checked as the verification of a chain checks it, with the
// deployment's CA as the one trusted certificate; its dates are left to the gateway.
TEST(DeployParse, ClientCertificateIsVerifiedAgainstTheCa)
{
    const test_pki& pki = test_pki::shared();
    // The issuer name in the client certificate matches this CA, so the issuer is found and the
    // failure moves on to the signature. A CA with another name fails earlier, with no issuer
    // found.
    test_identity namesake = make_test_ca("Corvane Test CA"); // pki.ca's name, another key
    test_identity expired = make_test_leaf(pki.ca, "expired@test.example", "", "", false);
    // X509_gmtime_adj() sets the time to now plus the given seconds. With -172800 and -86400 the
    // certificate was valid from two days ago until one day ago, so it has expired whenever the
    // test runs.
    X509_gmtime_adj(X509_getm_notBefore(expired.cert.get()), -2 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(expired.cert.get()), -86400);
    // The dates are part of what the CA signed, so changing them breaks the signature. Without
    // signing again the case would fail on the signature and say nothing about dates.
    ASSERT_TRUE(X509_sign(expired.cert.get(), pki.ca.key.get(), EVP_sha256()));
    struct {
        const char* name;
        X509* ca;
        // A reference, not a copy: it points into the shared PKI or at the local `expired`, and
        // both outlive the table.
        const test_identity& client;
        std::string error; // empty: accepted
    } cases[] = {
        {"another CA", pki.ca.cert.get(), pki.foreign_client,
         "Certificate validation failure - unable to get local issuer certificate"},
        {"a CA of the same name", namesake.cert.get(), pki.client,
         "Certificate validation failure - certificate signature failure"},
        {"expired", pki.ca.cert.get(), expired, ""},
        {"the CA's own", pki.ca.cert.get(), pki.client, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cJSON* params = make_deploy_params();
        set(params, "cacert", cJSON_CreateString(base64_encode(cert_der(c.ca)).c_str()));
        set(params, "clientp12",
            cJSON_CreateString(
                base64_encode(make_pkcs12(c.client, TEST_PKCS12_PASSPHRASE, pkcs12_kind::aes)).c_str()));
        deploy_error error;
        deployment_ptr dep(deploy_parse(params, error));
        cJSON_Delete(params);
        // Holds both ways: no deployment when an error is expected, and a deployment when none is.
        // The next line then also requires the message to stay empty after a successful parse.
        EXPECT_EQ(dep == nullptr, !c.error.empty());
        EXPECT_EQ(error.message, c.error);
        if (!c.error.empty()) {
            EXPECT_EQ(error.code, 7);
        }
    }
}

// Takes over `params` and deletes it, so the caller's pointers into the request are dead
// afterwards. A failed parse is reported with the parser's own message but doesn't end the test,
// and null is returned.
deployment_ptr parse_ok(cJSON* params)
{
    deploy_error error;
    deployment_ptr dep(deploy_parse(params, error));
    cJSON_Delete(params);
    EXPECT_TRUE(dep) << error.message;
    return dep;
}

TEST(DeployParse, LegacyAndCurrentBundlesBothParse)
{
    for (pkcs12_kind kind : {pkcs12_kind::aes, pkcs12_kind::legacy}) {
        cJSON* params = make_deploy_params();
        set(params, "clientp12", cJSON_CreateString(test_pki::shared().clientp12_base64(kind).c_str()));
        deployment_ptr dep = parse_ok(params);
        ASSERT_TRUE(dep);
        // X509_cmp() gives 0 for equal certificates, so this shows that the client's own
        // certificate was taken from the bundle, for both kinds of encryption.
        EXPECT_EQ(X509_cmp(dep->client_cert.get(), test_pki::shared().client.cert.get()), 0);
        EXPECT_TRUE(dep->client_key);
    }
}

TEST(DeployParse, PassPhraseComesFromTheEnvironment)
{
    // Must be set before the parse. The bundle below is encrypted with the same phrase, so it
    // opens only if the parser takes the phrase from the environment.
    setenv("CORVANE_PKCS12_PASSPHRASE", "another phrase", 1);
    cJSON* params = make_deploy_params();
    set(params, "clientp12",
        cJSON_CreateString(test_pki::shared().clientp12_base64(pkcs12_kind::aes, "another phrase").c_str()));
    deployment_ptr dep = parse_ok(params);
    // The environment belongs to the whole process. Left set, the variable would make later tests
    // try this phrase on bundles made with the usual one.
    unsetenv("CORVANE_PKCS12_PASSPHRASE");
    EXPECT_TRUE(dep);
}

TEST(DeployParse, RulesAreExpandedAndSorted)
{
    cJSON* params = make_deploy_params();
    // Four rules are written and five come out, because the block rule with two hosts is split
    // into one rule per host. That lets its /32 and its /8 sort to different places.
    rule(
        params,
        R"({"action":"allow","protocol":"tcp","direction":"out","hosts":["10.1.0.0/16"],"ports":["80","8000-8080"]},)"
        R"({"action":"block","direction":"in","hosts":["10.0.0.0/8","10.1.2.3"]},)"
        R"({"action":"allow","protocol":"icmp","direction":"in","hosts":["11.0.0.0/8"],"ports":["0-255"]},)"
        R"({"action":"block","direction":"out","hosts":["10.2.0.0/16"]})");
    set(params, "verify-firewall", cJSON_CreateTrue());
    deployment_ptr dep = parse_ok(params);
    ASSERT_TRUE(dep);
    std::vector<std::string> order;
    for (const fw_rule& r : dep->fw_rules)
        order.push_back(r.hosts[0].address + "/" + std::to_string(r.hosts[0].prefix_len) +
                        (r.action == FW_ACTION_BLOCK ? " block" : " allow"));
    EXPECT_EQ(order, (std::vector<std::string>{"10.1.2.3/32 block", "10.2.0.0/16 block", "10.1.0.0/16 allow",
                                               "10.0.0.0/8 block", "11.0.0.0/8 allow"}));
    // Index 2 relies on the order just checked. A single port is stored as a range of one, so "80"
    // becomes 80 to 80, and "8000-8080" keeps its two ends.
    const fw_rule& tcp = dep->fw_rules[2];
    ASSERT_EQ(tcp.ports.size(), 2u);
    EXPECT_EQ(tcp.ports[0].from, 80);
    EXPECT_EQ(tcp.ports[0].to, 80);
    EXPECT_EQ(tcp.ports[1].from, 8000);
    EXPECT_EQ(tcp.ports[1].to, 8080);
    EXPECT_EQ(dep->fw_rules[4].icmp, 1);
    EXPECT_TRUE(dep->verify_firewall);

    // The request asks for both flags but sets no rules, and both come out false. With rules, as
    // above, verify-firewall is kept.
    cJSON* no_rules = make_deploy_params();
    set(no_rules, "verify-firewall", cJSON_CreateTrue());
    set(no_rules, "block-local-dns", cJSON_CreateTrue());
    deployment_ptr plain = parse_ok(no_rules);
    EXPECT_FALSE(plain->verify_firewall);
    EXPECT_FALSE(plain->block_local_dns);
}

// A probe that reports a host without IPv6, so that the test doesn't depend on the machine it runs
// on.
bool no_ipv6()
{
    return false;
}

TEST(DeployParse, RoutesDnsAndSites)
{
    cJSON* params = make_deploy_params();
    set(params, "dns-servers", json(R"(["10.0.0.53","[2001:db8::53]","10.0.0.53"])"));
    set(params, "dns-search-domains",
        json(R"(["corp.example","dns.server.x.default","dns.server.10.1.2.3.a.example",
                "dns.server.fd00::53.b.example","dns.server.fd00::54","corp.example"])"));
    set(params, "controllers",
        json(R"(["https://ctrl.example:8443/api/v2","[2001:db8::9]:443","ctrl2.example"])"));
    // Points into `params`, so the site has to be fully changed before parse_ok() deletes the
    // request.
    cJSON* s = site0(params);
    set(s, "ip6", cJSON_CreateString("[fd00::2]"));
    set(s, "routes", json(R"(["0.0.0.0/0","::/0","2001:0db8:0:0::/32","10.1.0.0/16"])"));
    set(s, "excluded-routes", json(R"(["0.0.0.0/0","192.168.7.0/24"])"));
    set(s, "spa",
        json(
            R"({"mode":"udp-tcp","name":"psk","key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"})"));
    set(gw0(params), "address", cJSON_CreateString("[2001:db8::1]:8443"));
    deployment_ptr dep = parse_ok(params);
    ASSERT_TRUE(dep);
    EXPECT_EQ(dep->dns_servers, (std::vector<std::string>{"10.0.0.53", "2001:db8::53"}));
    // Six domains give four: the repeated corp.example goes, and so does "dns.server.x.default",
    // silently. That differs from "dns.server.y", which makes the whole request fail.
    EXPECT_EQ(dep->dns_search_domains,
              (std::vector<std::string>{"corp.example", "dns.server.10.1.2.3.a.example",
                                        "dns.server.fd00::53.b.example", "dns.server.fd00::54"}));
    EXPECT_EQ(dep->controllers.size(), 3u);
    site* parsed = dep->sites.at(0);
    EXPECT_EQ(parsed->ip6, "fd00::2");
    EXPECT_EQ(parsed->routes, (std::set<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1",
                                                     "2001:db8::/32", "10.1.0.0/16"}));
    EXPECT_EQ(parsed->excluded_routes, (std::set<std::string>{"192.168.7.0/24"}));
    EXPECT_EQ(parsed->spa_mode, "udp-tcp");
    ASSERT_EQ(parsed->gateways.size(), 1u);
    EXPECT_EQ(parsed->gateways[0]->address, "2001:db8::1");
    EXPECT_EQ(parsed->gateways[0]->port, 8443);
    EXPECT_EQ(parsed->gateways[0]->protocols, GATEWAY_TLS);

    // Without IPv6 on the host: the site's IPv6 address and its IPv6 routes are dropped.
    deploy_set_ipv6_probe(no_ipv6);
    cJSON* v6only = make_deploy_params();
    cJSON_DeleteItemFromObject(site0(v6only), "ip4");
    set(site0(v6only), "ip6", cJSON_CreateString("fd00::2"));
    set(site0(v6only), "routes", json(R"(["fd00:1::/64","10.1.0.0/16"])"));
    set(v6only, "dns-servers", json(R"(["2001:db8::53"])"));
    deployment_ptr dropped = parse_ok(v6only);
    // Put back before the ASSERT, which would leave the test on failure and let later tests run
    // with IPv6 switched off.
    deploy_set_ipv6_probe(nullptr);
    ASSERT_TRUE(dropped);
    // The site had no IPv4 address, so it ends up with no address at all and is still accepted.
    // The "No IP address for site" check is about what the request says, not about what is left
    // after dropping.
    EXPECT_EQ(dropped->sites[0]->ip6, "");
    EXPECT_EQ(dropped->sites[0]->routes, (std::set<std::string>{"10.1.0.0/16"}));
    EXPECT_TRUE(dropped->dns_servers.empty());
}

TEST(DeployHelpers, GatewayAddresses)
{
    struct {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1", true, "10.0.0.1", 443},
        {"2001:db8::1", true, "2001:db8::1", 443},
        {"[2001:db8::1]:8443", true, "2001:db8::1", 8443},
        {"[2001:db8::1]", true, "2001:db8::1", 443},
        {"gw.example:444", true, "gw.example", 444},
        {"10.0.0.1:5", true, "10.0.0.1", 5},
        {"gw.example:0", false, "", 0},
        {"gw.example:65536", false, "", 0},
        {"10.0.0.300", false, "", 0},
        {"[10.0.0.1]:5", false, "", 0},
        {"[2001:db8::1]x", false, "", 0},
        {"gw.123", false, "", 0},
        {"", false, "", 0},
    };
    for (auto& c : cases) {
        // The parser writes the bare address back into its argument, so it needs a string of its
        // own: "[2001:db8::1]:8443" goes in and "2001:db8::1" comes out, with 8443 in `port`.
        std::string text = c.text;
        uint16_t port = 0;
        EXPECT_EQ(gateway_address_parse(text, port), c.ok) << c.text;
        // Nothing is promised about the text or the port after a refusal, so the table's values
        // for those rows are not compared.
        if (c.ok) {
            EXPECT_EQ(text, c.address);
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(DeployHelpers, HostNamesAndRouteTexts)
{
    EXPECT_TRUE(hostname_valid("corp.example.", false));
    EXPECT_TRUE(hostname_valid("a1.123", false));
    // The same name as on the line before. The second argument alone decides whether a last label
    // made of digits is refused, which keeps mistyped IPv4 addresses from passing as names.
    EXPECT_FALSE(hostname_valid("a1.123", true));
    EXPECT_FALSE(hostname_valid("123.a", false));
    EXPECT_FALSE(hostname_valid("a..b", false));
    EXPECT_FALSE(hostname_valid("a-.b", false));
    EXPECT_FALSE(hostname_valid("-a.b", false));
    EXPECT_FALSE(hostname_valid("a_b", false));
    EXPECT_EQ(route_normalise("2001:0db8:0:0::/32"), "2001:db8::/32");
    EXPECT_EQ(route_normalise("10.1.0.0/16"), "10.1.0.0/16");
    EXPECT_EQ(route_normalise("10.1.2.3/16"), "10.1.2.3/16");
    EXPECT_EQ(route_normalise("0::/1"), "::/1");
    // Text that is no route comes back unchanged, so a result from this function is no proof that
    // the route is valid.
    EXPECT_EQ(route_normalise("junk"), "junk");
}

} // namespace
