/*
 * Turns the JSON of a deploy request into a deployment with its firewall rules, credentials, DNS
 * settings, controllers and sites, or into one deploy_error. deploy_parse drives the work: it
 * checks the shape of the request first, then lets the helpers fill a deployment it still owns, so
 * a failure at any step drops everything built so far. The helpers lean on those earlier checks
 * and read some JSON strings without testing them again, so the order of the calls matters. The
 * sole state kept between requests is the IPv6 probe and the OpenSSL providers, which are loaded
 * once.
 */
#include "deployment/deploy.h"

#include "common/ip_address.h"
#include "common/ossl.h"
#include "common/secret.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "spa/spa.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Used by pkcs12_passphrase when CORVANE_PKCS12_PASSPHRASE is not in the environment.
constexpr const char* DEFAULT_PKCS12_PASSPHRASE = "Mirbel Portal Keyring";
// An array and not a pointer, because dns_server_domain takes its length with sizeof.
const char DNS_SERVER_PREFIX[] = "dns.server.";

// Asked by parse_dns and site_parse to decide whether IPv6 settings are kept or skipped. It is
// never null: deploy_set_ipv6_probe puts host_has_ipv6 back when given a null pointer.
bool (*ipv6_probe)() = host_has_ipv6;

// Lets deploy_parse return early at any check: the half-built deployment goes to deployment_free,
// together with the sites already added to it.
struct deployment_deleter {
    void operator()(deployment* dep) const { deployment_free(dep); }
};
using deployment_ptr = std::unique_ptr<deployment, deployment_deleter>;

// Does the same for a site that fails in site_parse before a deployment holds it.
struct site_deleter {
    void operator()(site* s) const { site_free(s); }
};
using site_ptr = std::unique_ptr<site, site_deleter>;

// Records the first failure; every check returns its result so callers can stop.
bool fail(deploy_error& error, const std::string& message, int code = 1)
{
    error.code = code;
    error.message = message;
    return false;
}

// A missing name and a null or non-object parent both give null, so lookups can be chained without
// checks. A member that is present as JSON null is still returned as an item, so callers that test
// the pointer see it as present.
const cJSON* member(const cJSON* object, const char* name)
{
    return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

// The text belongs to the JSON tree and lives as long as it does, so callers copy what they keep.
// Null covers both a missing member and one of another type; a caller that must tell them apart
// has to use member().
const char* string_member(const cJSON* object, const char* name)
{
    const cJSON* item = member(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool non_empty(const char* text)
{
    return text && *text;
}

// The text of an array element for a message: the string itself, or the element as JSON.
std::string element_text(const cJSON* item)
{
    if (cJSON_IsString(item))
        return item->valuestring;
    // The printed text is allocated by cJSON, so it is copied and freed here. A failed print gives
    // null, which becomes an empty text in the message.
    char* printed = cJSON_PrintUnformatted(item);
    std::string text = printed ? printed : "";
    cJSON_free(printed);
    return text;
}

// Ten digits at most leaves room for leading zeros ("0000000443") while keeping the number short.
// Empty text is refused, which is how "80-" and "host:" fail as ports.
bool all_digits(const std::string& text)
{
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Deploy requests have always taken a prefix length of up to ten digits ("/0000000024").
constexpr size_t PREFIX_LENGTH_DIGITS_MAX = 10;

// "address/length" with a valid address, a length within the family's bounds, no special
// address and no bits set beyond the prefix.
bool parse_prefix(const std::string& text, ip_prefix& out)
{
    return parse_address_prefix(text, out, PREFIX_LENGTH_DIGITS_MAX) &&
           !address_is_special(out.family, out.bytes) && !host_bits_set(out.family, out.bytes, out.length);
}

// Accepts min to 65535 and writes value only on success, so a caller's default survives a failure.
// Firewall rules pass a min of 0 and decide about zero themselves; gateways and controllers pass
// 1.
bool parse_port_number(const std::string& text, uint16_t& value, unsigned min)
{
    if (!all_digits(text))
        return false;
    // Should ten digits exceed a 32-bit unsigned long, strtoul returns its maximum, which the
    // range check below refuses as well.
    unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (n < min || n > 65535)
        return false;
    value = static_cast<uint16_t>(n);
    return true;
}

bool parse_rule_host(const cJSON* item, fw_rule& rule, deploy_error& error)
{
    std::string text = element_text(item);
    auto illegal = [&] { return fail(error, "Illegal host value in FW rule: '" + text + "'"); };
    if (!cJSON_IsString(item))
        return illegal();
    // A hostname is refused like other bad text; this branch exists to log the reason. The empty
    // check is needed because hostname_valid accepts empty text.
    if (!text.empty() && hostname_valid(text, false)) {
        log_write(LOG_LEVEL_WARN, "Hostnames in FW rules are currently not supported.");
        return illegal();
    }
    if (text.find('/') == std::string::npos) {
        if (is_ipv4_address(text)) {
            rule.hosts.push_back({32, text});
            return true;
        }
        if (text.find(':') != std::string::npos && is_ipv6_address(text)) {
            rule.hosts.push_back({128, text});
            return true;
        }
        return illegal();
    }
    ip_prefix p;
    if (!parse_prefix(text, p))
        return illegal();
    // The address keeps the spelling of the request, unlike site routes, which are stored through
    // prefix_text.
    rule.hosts.push_back({static_cast<uint8_t>(p.length), text.substr(0, text.find('/'))});
    return true;
}

// Accepts "443" as the range 443-443 and "1000-2000" as written. The limits depend on
// rule.protocol and rule.icmp, so parse_rule must have read the protocol before it comes here.
bool parse_rule_port(const cJSON* item, fw_rule& rule, deploy_error& error)
{
    std::string text = element_text(item);
    fw_port_range range;
    bool ok = cJSON_IsString(item);
    size_t dash = text.find('-');
    if (ok && dash == std::string::npos) {
        ok = parse_port_number(text, range.from, 0);
        range.to = range.from;
    } else if (ok) {
        // The split is at the first dash, so "1-2-3" leaves "2-3" as the upper bound, which is not
        // all digits and fails. "-5" fails on its empty lower bound.
        ok = parse_port_number(text.substr(0, dash), range.from, 0) &&
             parse_port_number(text.substr(dash + 1), range.to, 0) && range.to >= range.from;
    }
    // Testing from is enough to keep port 0 out of TCP and UDP rules, because to is never below
    // it.
    if (ok && (rule.protocol == FW_PROTOCOL_TCP || rule.protocol == FW_PROTOCOL_UDP))
        ok = range.from != 0;
    // For the two ICMP protocols the numbers go from 0 to 255. Testing to covers both ends of the
    // range.
    if (ok && rule.icmp)
        ok = range.to < 256;
    if (!ok)
        return fail(error, "Illegal port value in FW rule: '" + text + "'");
    rule.ports.push_back(range);
    return true;
}

// Builds the rule in a local and appends it only once every field has passed, so rules never holds
// a partly read one. The rule may still list several hosts; expand_and_sort splits it later.
bool parse_rule(const cJSON* object, std::vector<fw_rule>& rules, deploy_error& error)
{
    fw_rule rule;
    const char* action = string_member(object, "action");
    if (!action)
        return fail(error, "Missing action field in FW rule");
    if (std::strcmp(action, "allow") == 0)
        rule.action = FW_ACTION_ALLOW;
    else if (std::strcmp(action, "block") == 0)
        rule.action = FW_ACTION_BLOCK;
    else
        return fail(error, std::string("Unknown action in FW rule: '") + action + "'");

    static const struct {
        const char* name;
        uint8_t protocol;
    } PROTOCOLS[] = {{"any", FW_PROTOCOL_ANY},
                     {"tcp", FW_PROTOCOL_TCP},
                     {"udp", FW_PROTOCOL_UDP},
                     {"icmp", FW_PROTOCOL_ICMP},
                     {"icmpv6", FW_PROTOCOL_ICMPV6}};
    // The protocol is optional: without a string here the rule keeps the defaults that fw_rule
    // itself sets.
    if (const char* protocol = string_member(object, "protocol")) {
        auto it = std::find_if(std::begin(PROTOCOLS), std::end(PROTOCOLS),
                               [&](const auto& p) { return std::strcmp(p.name, protocol) == 0; });
        if (it == std::end(PROTOCOLS))
            return fail(error, std::string("Unknown protocol in FW rule: '") + protocol + "'");
        rule.protocol = it->protocol;
        rule.icmp = rule.protocol == FW_PROTOCOL_ICMP || rule.protocol == FW_PROTOCOL_ICMPV6;
    }

    const char* direction = string_member(object, "direction");
    if (!direction)
        return fail(error, "Missing direction field in FW rule");
    if (std::strcmp(direction, "out") == 0)
        rule.direction = FW_DIRECTION_OUT;
    else if (std::strcmp(direction, "in") == 0)
        rule.direction = FW_DIRECTION_IN;
    else
        return fail(error, std::string("Unknown direction in FW rule: '") + direction + "'");

    const cJSON* hosts = member(object, "hosts");
    if (!cJSON_IsArray(hosts) || cJSON_GetArraySize(hosts) == 0)
        return fail(error, "Missing/empty hosts field in FW rule");
    const cJSON* item;
    cJSON_ArrayForEach(item, hosts)
    {
        if (!parse_rule_host(item, rule, error))
            return false;
    }

    const cJSON* ports = member(object, "ports");
    // Missing, empty or non-array ports leave the rule's port list empty, which is accepted. Only
    // a filled list clashes with the 'any' protocol.
    if (cJSON_IsArray(ports) && cJSON_GetArraySize(ports) > 0) {
        if (rule.protocol == FW_PROTOCOL_ANY)
            return fail(error, "Ports can not be used together with 'any' protocol");
        cJSON_ArrayForEach(item, ports)
        {
            if (!parse_rule_port(item, rule, error))
                return false;
        }
    }
    rules.push_back(std::move(rule));
    return true;
}

} // namespace

std::vector<fw_rule> expand_and_sort(std::vector<fw_rule> rules)
{
    std::vector<fw_rule> expanded;
    for (fw_rule& rule : rules) {
        for (fw_host& host : rule.hosts) {
            fw_rule one;
            one.action = rule.action;
            one.protocol = rule.protocol;
            one.direction = rule.direction;
            one.icmp = rule.icmp;
            // The ports are copied because each host of the rule needs its own list; the host is
            // used once and can be moved.
            one.ports = rule.ports;
            one.hosts.push_back(std::move(host));
            expanded.push_back(std::move(one));
        }
    }
    // Each entry has exactly one host by now, so hosts[0] exists. At equal prefix length block
    // comes before allow, and the stable sort keeps request order for the rest. Lengths are
    // compared across families, so an IPv6 /64 sorts ahead of an IPv4 /32.
    std::stable_sort(expanded.begin(), expanded.end(), [](const fw_rule& a, const fw_rule& b) {
        if (a.hosts[0].prefix_len != b.hosts[0].prefix_len)
            return a.hosts[0].prefix_len > b.hosts[0].prefix_len;
        return a.action == FW_ACTION_BLOCK && b.action == FW_ACTION_ALLOW;
    });
    return expanded;
}

namespace {

// Checks the length and the alphabet before anything is decoded, so deploy_parse can name the bad
// field. Line breaks are not in the accepted set. Empty text passes, which is why deploy_parse
// tests for that first.
bool valid_base64(const char* text)
{
    size_t n = std::strlen(text);
    if (n % 4 != 0)
        return false;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '=';
        if (!ok)
            return false;
    }
    return true;
}

// The decoded bytes (a bundle, a CA certificate); empty on failure.
secret base64_decode(const char* text)
{
    size_t n = std::strlen(text);
    secret out(std::string(n / 4 * 3, '\0'));
    // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero
    // bytes, so the buffer of n / 4 * 3 fits exactly and the padding must be cut afterwards.
    // "QUI=" decodes to 3 bytes, has one "=" and ends as the 2 bytes "AB".
    int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text), static_cast<int>(n));
    if (decoded < 0)
        return {};
    size_t padding = 0;
    while (padding < 2 && padding < n && text[n - 1 - padding] == '=')
        ++padding;
    out.bytes().resize(static_cast<size_t>(decoded) - std::min(padding, static_cast<size_t>(decoded)));
    return out;
}

// Bundles made with RC2 and 3DES need the legacy provider; loading one provider by name
// stops the default one from loading implicitly, so both are loaded.
void load_pkcs12_providers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The pointers are static so that the exit handler, which must be a plain function without
        // captures, can reach them.
        static OSSL_PROVIDER* default_provider = OSSL_PROVIDER_load(nullptr, "default");
        static OSSL_PROVIDER* legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
        // A provider that fails to load is tolerated: its pointer stays null, which the exit
        // handler checks, and the queued error is dropped so that no later OpenSSL call appears to
        // have failed.
        ossl_clear_errors();
        // Unloaded before the library's own clean-up at exit, which would leave them half freed.
        std::atexit([] {
            if (legacy_provider)
                OSSL_PROVIDER_unload(legacy_provider);
            if (default_provider)
                OSSL_PROVIDER_unload(default_provider);
        });
    });
}

// The client certificate must be one the deployment's CA issued. It is checked as the
// certificate verification checks a chain, with that CA as the only trusted certificate
// (it may be an intermediate one), so a failure has the verification's own reason
// ("unable to get local issuer certificate" for another CA). The validity dates are the
// gateway's to judge: it reports an expired certificate with its own alert and code.
int verify_client_certificate(X509* cert, X509* ca)
{
    x509_store_ptr store(X509_STORE_new());
    x509_store_ctx_ptr ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_add_cert(store.get(), ca) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1)
        return X509_V_ERR_UNSPECIFIED;
    // The partial-chain flag lets an intermediate CA end the chain; without it OpenSSL would go on
    // looking for a self-signed root. The other flag leaves the validity dates out of the result.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    if (X509_verify_cert(ctx.get()) == 1)
        return X509_V_OK;
    int result = X509_STORE_CTX_get_error(ctx.get());
    // A failed verification must not come back as X509_V_OK, since the caller judges by this value
    // alone.
    return result == X509_V_OK ? X509_V_ERR_UNSPECIFIED : result;
}

// Fills in the CA certificate, the client key and the client certificate, in an order where each
// step needs the one before. Both base64 fields must already have been checked by deploy_parse, as
// they are decoded without a null test. Failures carry code 8 for the CA certificate and 7 for the
// client bundle, in place of the general code 1.
bool parse_credentials(deployment& dep, const cJSON* params, deploy_error& error)
{
    secret ca_der = base64_decode(string_member(params, "cacert"));
    // d2i_X509 moves the pointer it is given, so it gets a separate one and the buffer can still
    // be wiped from its start.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ca_der.data());
    dep.ca_cert.reset(ca_der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(ca_der.size())));
    ca_der.wipe();
    if (!dep.ca_cert) {
        ossl_clear_errors();
        return fail(error, "Failed to decode CA certificate", 8);
    }

    load_pkcs12_providers();
    secret p12_der = base64_decode(string_member(params, "clientp12"));
    p = reinterpret_cast<const unsigned char*>(p12_der.data());
    pkcs12_ptr p12(p12_der.empty() ? nullptr : d2i_PKCS12(nullptr, &p, static_cast<long>(p12_der.size())));
    p12_der.wipe();
    if (!p12) {
        ossl_clear_errors();
        return fail(error, "Failed to decode PKCS12", 7);
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    secret passphrase = pkcs12_passphrase();
    int parsed = PKCS12_parse(p12.get(), passphrase.c_str(), &key, &cert, nullptr);
    passphrase.wipe();
    // Ownership is taken before the result is looked at, so whatever PKCS12_parse handed out is
    // released with the deployment on every path.
    dep.client_key.reset(key);
    dep.client_cert.reset(cert);
    if (!parsed) {
        ossl_clear_errors();
        return fail(error, "Failed to decrypt PKCS12", 7);
    }
    // A bundle can decrypt well and still lack a key or a certificate, so success of PKCS12_parse
    // does not replace these two checks.
    if (!dep.client_key)
        return fail(error, "No client key found in PKCS12", 7);
    if (!dep.client_cert)
        return fail(error, "No client certificate found in PKCS12", 7);
    int result = verify_client_certificate(dep.client_cert.get(), dep.ca_cert.get());
    // The verification's result says it all; nothing it queued may reach later calls.
    ossl_clear_errors();
    if (result != X509_V_OK) {
        std::string reason = X509_verify_cert_error_string(result);
        log_write(LOG_LEVEL_WARN, "Certificate validation failure - %s (%lx)", reason.c_str(),
                  static_cast<unsigned long>(result));
        return fail(error, "Certificate validation failure - " + reason, 7);
    }
    return true;
}

// Collects servers and search domains in request order, dropping repeats. Elements are read as
// strings without a test because deploy_parse has already refused lists holding anything but
// non-empty strings. A missing list simply gives no iterations.
bool parse_dns(deployment& dep, const cJSON* params, deploy_error& error)
{
    const cJSON* item;
    cJSON_ArrayForEach(item, member(params, "dns-servers"))
    {
        std::string server = strip_address_brackets(item->valuestring);
        bool v6 = is_ipv6_address(server);
        if (!is_ipv4_address(server) && !v6)
            return fail(error, "Illegal IP address '" + server + "' in DNS servers");
        // An IPv6 server is first checked as an address and only then skipped, so a malformed one
        // is an error even on a host without IPv6.
        if (v6 && !ipv6_probe()) {
            log_write(LOG_LEVEL_INFO, "Skipping DNS server %s (OS has IPv6 disabled)", server.c_str());
            continue;
        }
        if (std::find(dep.dns_servers.begin(), dep.dns_servers.end(), server) == dep.dns_servers.end())
            dep.dns_servers.push_back(server);
    }
    cJSON_ArrayForEach(item, member(params, "dns-search-domains"))
    {
        std::string domain = item->valuestring;
        std::string server, named;
        // Entries of the form "dns.server.<address>.<domain>" tie a domain to one server. They are
        // taken apart here only to be checked; the list below stores the whole text. An entry
        // without a domain part passes, since hostname_valid accepts empty text.
        if (dns_server_domain(domain, server, named)) {
            if (domain.find(".default") != std::string::npos) {
                log_write(LOG_LEVEL_INFO, "Skipping special DNS search domain '%s'", domain.c_str());
                continue;
            }
            // The resolver takes the server and the domain apart again: each must be what it
            // says, or part of the settings would be lost on the way.
            if ((!is_ipv4_address(server) && !is_ipv6_address(server)) || !hostname_valid(named, false))
                return fail(error, "Illegal DNS search domain");
        } else if (domain.empty() || !hostname_valid(domain, false)) {
            return fail(error, "Illegal DNS search domain");
        }
        if (std::find(dep.dns_search_domains.begin(), dep.dns_search_domains.end(), domain) ==
            dep.dns_search_domains.end())
            dep.dns_search_domains.push_back(domain);
    }
    return true;
}

// [scheme://]host[:port][/path], with an IPv6 host in brackets.
bool controller_valid(std::string text)
{
    size_t colon = text.find(':');
    size_t scheme = colon == std::string::npos ? std::string::npos : text.find("://", colon);
    if (scheme != std::string::npos)
        text.erase(0, scheme + 3);
    // The path starts at the first "/" after the host: a path of several segments must not
    // end up in the port.
    size_t slash = text.find('/');
    if (slash != std::string::npos)
        text.resize(slash);
    std::string host;
    std::string port;
    bool has_port = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            has_port = true;
            port = rest.substr(1);
        }
    } else if (text.find("::") == std::string::npos && text.find(':') != std::string::npos) {
        host = text.substr(0, text.find(':'));
        port = text.substr(text.find(':') + 1);
        has_port = true;
    } else {
        host = text;
    }
    uint16_t value;
    // The host only has to be non-empty here. A colon with nothing after it counts as a port and
    // fails, as does port 0.
    return !host.empty() && (!has_port || parse_port_number(port, value, 1));
}

// Stores each controller exactly as it was sent, scheme and path included; controller_valid works
// on its own copy. Like parse_dns, it relies on the list having been checked for non-string
// elements.
bool parse_controllers(deployment& dep, const cJSON* params, deploy_error& error)
{
    const cJSON* item;
    cJSON_ArrayForEach(item, member(params, "controllers"))
    {
        if (!controller_valid(item->valuestring))
            return fail(error, std::string("Illegal host+port '") + item->valuestring + "'");
        dep.controllers.emplace_back(item->valuestring);
    }
    return true;
}

// Checks the shape of one site so that site_parse can read it; it changes nothing and must run
// first. A site needs an id, at least one address and at least one gateway, plus routes unless
// routing is based on entitlements.
bool check_site(const cJSON* object, deploy_error& error)
{
    if (!non_empty(string_member(object, "id")))
        return fail(error, "Missing 'id' in site");
    const cJSON* ip4 = member(object, "ip4");
    const cJSON* ip6 = member(object, "ip6");
    // An address that is present must be valid, so "ip4": null is an illegal address and not a
    // missing one.
    if (ip4 && !(cJSON_IsString(ip4) && is_ipv4_address(strip_address_brackets(ip4->valuestring))))
        return fail(error, "Illegal IPv4 address in site");
    if (!ip4 && !ip6)
        return fail(error, "No IP address for site");
    if (ip6 && !(cJSON_IsString(ip6) && is_ipv6_address(strip_address_brackets(ip6->valuestring))))
        return fail(error, "Illegal IPv6 address in site");
    const cJSON* gateways = member(object, "gateways");
    if (!cJSON_IsArray(gateways) || cJSON_GetArraySize(gateways) == 0)
        return fail(error, "Missing gateways in site");
    const cJSON* routes = member(object, "routes");
    bool routes_empty = !cJSON_IsArray(routes) || cJSON_GetArraySize(routes) == 0;
    if (routes_empty && !cJSON_IsTrue(member(object, "entitlement-based-routing")))
        return fail(error, "Missing routes in site");
    if (const cJSON* spa = member(object, "spa")) {
        const char* mode = string_member(spa, "mode");
        if (!mode)
            return fail(error, "Missing mode in spa");
        if (std::strcmp(mode, "none") != 0) {
            if (!member(spa, "name"))
                return fail(error, "Missing name in spa");
            if (!member(spa, "key"))
                return fail(error, "Missing key in spa");
        }
    }
    return true;
}

// Adds one gateway to the site. An unset port in the address means 443, and the protocol must be
// exactly "tls", "dtls" or "tls+dtls"; a missing one is refused too.
bool parse_gateway(const cJSON* object, site& s, deploy_error& error)
{
    const char* id = string_member(object, "id");
    if (!non_empty(id))
        return fail(error, "Missing 'id' in gateway");
    const char* address = string_member(object, "address");
    std::string host = address ? address : "";
    uint16_t port = 443;
    if (!address || !gateway_address_parse(host, port))
        return fail(error, "Invalid address in gateway");
    const char* protocol = string_member(object, "protocol");
    uint8_t protocols = 0;
    if (protocol && std::strcmp(protocol, "tls") == 0)
        protocols = GATEWAY_TLS;
    else if (protocol && std::strcmp(protocol, "dtls") == 0)
        protocols = GATEWAY_DTLS;
    else if (protocol && std::strcmp(protocol, "tls+dtls") == 0)
        protocols = GATEWAY_TLS | GATEWAY_DTLS;
    else
        return fail(error, "Illegal protocol in gateway");
    const cJSON* weight = member(object, "weight");
    if (!cJSON_IsNumber(weight) || weight->valuedouble < 0)
        return fail(error, "Illegal weight in gateway");
    // Allocated only after the last check, so no failure path has to release it. The site holds it
    // from push_back on, and owner points back to that site.
    auto* gw = new gateway;
    gw->id = id;
    gw->address = host;
    gw->port = port;
    gw->protocols = protocols;
    gw->weight = weight->valueint;
    gw->owner = &s;
    s.gateways.push_back(gw);
    return true;
}

// Handles both route lists of a site, chosen by excluded. The site's id and ip6 must be set
// beforehand: the id goes into messages and ip6 decides whether IPv6 routes are kept.
bool parse_routes(const cJSON* list, site& s, bool excluded, deploy_error& error)
{
    const char* kind = excluded ? "Illegal excluded route in site '" : "Illegal route in site '";
    const cJSON* item;
    cJSON_ArrayForEach(item, list)
    {
        std::string text = cJSON_IsString(item) ? item->valuestring : "";
        ip_prefix p;
        if (!parse_prefix(text, p))
            return fail(error, kind + s.id + "': " + text);
        // ip6 is empty when the request had none, but also when site_parse dropped it because the
        // host lacks IPv6. Either way the route is skipped and the deployment goes on.
        if (p.family == AF_INET6 && s.ip6.empty()) {
            log_write(LOG_LEVEL_INFO,
                      excluded ? "Skipping excluded route %s (site has no IPv6 address)"
                               : "Skipping route %s (site has no IPv6 address)",
                      text.c_str());
            continue;
        }
        auto& table = excluded ? s.excluded_routes : s.routes;
        if (p.length == 0) {
            if (excluded) {
                log_write(LOG_LEVEL_WARN, "Cannot exclude default route: %s", text.c_str());
                continue;
            }
            // The default route goes in as its two halves, more specific than any default
            // route already on the host.
            bool v4 = p.family == AF_INET;
            table.insert(route_normalise(v4 ? "0.0.0.0/1" : "0::/1"));
            table.insert(route_normalise(v4 ? "128.0.0.0/1" : "8000::/1"));
            continue;
        }
        table.insert(prefix_text(p));
    }
    return true;
}

} // namespace

// Returned as a secret, which parse_credentials wipes right after opening the bundle. The
// environment is read at each call, so nothing is cached.
secret pkcs12_passphrase()
{
    const char* configured = std::getenv("CORVANE_PKCS12_PASSPHRASE");
    return secret(configured ? configured : DEFAULT_PKCS12_PASSPHRASE);
}

void deploy_set_ipv6_probe(bool (*probe)())
{
    ipv6_probe = probe ? probe : host_has_ipv6;
}

bool hostname_valid(const std::string& text, bool letters_everywhere)
{
    if (text.empty())
        return true;
    // One trailing dot, as in a fully qualified name, is ignored. A lone "." leaves an empty label
    // and is refused.
    std::string body = text.back() == '.' ? text.substr(0, text.size() - 1) : text;
    size_t start = 0;
    bool first = true;
    for (;;) {
        size_t dot = body.find('.', start);
        std::string label = body.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (label.empty() || !std::isalnum(static_cast<unsigned char>(label.front())) || label.back() == '-')
            return false;
        bool letter = false;
        for (char c : label) {
            auto u = static_cast<unsigned char>(c);
            if (!std::isalnum(u) && c != '-')
                return false;
            letter = letter || std::isalpha(u);
        }
        if (!letter && (first || letters_everywhere))
            return false;
        first = false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

bool dns_server_domain(const std::string& text, std::string& server, std::string& domain)
{
    const size_t prefix = sizeof DNS_SERVER_PREFIX - 1;
    if (text.compare(0, prefix, DNS_SERVER_PREFIX) != 0)
        return false;
    std::string rest = text.substr(prefix);
    // An IPv6 server has no '.', an IPv4 server exactly three.
    size_t end = std::string::npos;
    if (rest.find(':') != std::string::npos) {
        end = rest.find('.');
    } else {
        size_t dots = 0;
        for (size_t i = 0; i < rest.size() && end == std::string::npos; i++) {
            // The fourth dot is the one after the IPv4 address. With fewer dots the whole rest is
            // the server and the domain is empty.
            if (rest[i] == '.' && ++dots == 4)
                end = i;
        }
    }
    if (end == std::string::npos) {
        server = rest;
        domain.clear();
    } else {
        server = rest.substr(0, end);
        domain = rest.substr(end + 1);
    }
    return true;
}

std::string route_normalise(const std::string& text)
{
    ip_prefix p;
    if (!parse_address_prefix(text, p, PREFIX_LENGTH_DIGITS_MAX) ||
        host_bits_set(p.family, p.bytes, p.length))
        return text;
    return prefix_text(p);
}

// Splits the text into a host, written back without brackets, and a port: "[fd00::1]:8443" gives
// "fd00::1" and 8443. On failure the text is left as it was, but port has already been set to 443.
bool gateway_address_parse(std::string& text, uint16_t& port)
{
    port = 443;
    // Plain addresses must be caught first, or the colons of an IPv6 address would be read as the
    // start of a port.
    if (is_ipv4_address(text) || is_ipv6_address(text))
        return true;
    std::string host;
    std::string port_text;
    bool has_port = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        if (!is_ipv6_address(host))
            return false;
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            has_port = true;
            port_text = rest.substr(1);
        }
    } else {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port_text = text.substr(colon + 1);
        }
        if (!is_ipv4_address(host) && (host.empty() || !hostname_valid(host, true)))
            return false;
    }
    if (has_port && !parse_port_number(port_text, port, 1))
        return false;
    text = host;
    return true;
}

// Builds a site from JSON that check_site has accepted; the id is read without a null test on that
// ground. The caller owns the result and must set its owner. Null means that error has been filled
// in.
site* site_parse(const cJSON* object, deploy_error& error)
{
    site_ptr s(new site);
    s->id = string_member(object, "id");
    if (const char* ip4 = string_member(object, "ip4"))
        s->ip4 = strip_address_brackets(ip4);
    // Set before the routes are read, since parse_routes skips IPv6 routes when ip6 is empty. A
    // site whose only address is IPv6 is still created on a host without it, with no address.
    if (const char* ip6 = string_member(object, "ip6")) {
        if (!ipv6_probe())
            log_write(LOG_LEVEL_WARN, "Skipping IPv6 address for site '%s' - OS doesn't have IPv6 support",
                      s->id.c_str());
        else
            s->ip6 = strip_address_brackets(ip6);
    }
    s->entitlement_based_routing = cJSON_IsTrue(member(object, "entitlement-based-routing"));

    const cJSON* item;
    cJSON_ArrayForEach(item, member(object, "gateways"))
    {
        if (!parse_gateway(item, *s, error))
            return nullptr;
    }
    if (!parse_routes(member(object, "routes"), *s, false, error) ||
        !parse_routes(member(object, "excluded-routes"), *s, true, error))
        return nullptr;

    const cJSON* spa = member(object, "spa");
    const char* mode = string_member(spa, "mode");
    // Without a mode, or with "none", the SPA fields of the site stay as they were constructed.
    if (!mode || std::strcmp(mode, "none") == 0)
        return s.release();
    const char* name = string_member(spa, "name");
    const char* key = string_member(spa, "key");
    // Set up once only to check the settings; each connection makes its own context.
    spa_ctx* ctx = spa_setup_ctx(component_log, s->id.c_str(), SPA_SERVICE_VPND, mode, name, key);
    if (!ctx) {
        fail(error, "SPA setup failed");
        return nullptr;
    }
    spa_destroy_ctx(ctx);
    s->spa_mode = mode;
    s->spa_name = name;
    s->spa_key = secret(key);
    return s.release();
}

// Checks the required fields before any decoding, then builds the deployment. On success the
// caller owns it; on failure the result is null and error says why.
deployment* deploy_parse(const cJSON* params, deploy_error& error)
{
    const char* id = string_member(params, "id");
    if (!non_empty(id)) {
        fail(error, "Missing 'id' in request");
        return nullptr;
    }
    for (const char* key : {"cacert", "clientp12"}) {
        const char* value = string_member(params, key);
        if (!non_empty(value)) {
            fail(error, std::string("Missing '") + key + "' in request");
            return nullptr;
        }
        if (!valid_base64(value)) {
            fail(error, std::string("Illegal base64-encoding of '") + key + "'");
            return nullptr;
        }
    }
    const cJSON* sites = member(params, "sites");
    if (!cJSON_IsArray(sites) || cJSON_GetArraySize(sites) == 0) {
        fail(error, "Missing 'sites' in request");
        return nullptr;
    }
    for (const char* key : {"dns-servers", "dns-search-domains", "controllers"}) {
        const cJSON* list = member(params, key);
        if (!list)
            continue;
        bool ok = cJSON_IsArray(list);
        // cJSON_GetStringValue gives null for an element that is not a string, so one such
        // element, or an empty text, spoils the whole list. parse_dns and parse_controllers depend
        // on this. A missing or empty list is fine.
        for (const cJSON* item = ok ? list->child : nullptr; item; item = item->next)
            ok = ok && non_empty(cJSON_GetStringValue(item));
        if (!ok) {
            fail(error, std::string("Illegal value for '") + key + "'");
            return nullptr;
        }
    }

    deployment_ptr dep(new deployment);
    dep->id = id;
    dep->verify_firewall = cJSON_IsTrue(member(params, "verify-firewall"));
    dep->verify_routes = cJSON_IsTrue(member(params, "verify-routes"));
    dep->block_local_dns = cJSON_IsTrue(member(params, "block-local-dns"));

    std::vector<fw_rule> rules;
    const cJSON* item;
    cJSON_ArrayForEach(item, member(params, "ringfence-rules"))
    {
        if (!parse_rule(item, rules, error))
            return nullptr;
    }
    dep->fw_rules = expand_and_sort(std::move(rules));
    // With no rules there is nothing to verify, so the setting is turned off whatever the request
    // asked for.
    if (dep->fw_rules.empty())
        dep->verify_firewall = false;
    if (dep->block_local_dns) {
        log_write(LOG_LEVEL_INFO,
                  "Blocking of local DNS is not relevant for Linux/macOS, ignoring this setting");
        dep->block_local_dns = false;
    }

    if (!parse_credentials(*dep, params, error) || !parse_dns(*dep, params, error) ||
        !parse_controllers(*dep, params, error))
        return nullptr;

    cJSON_ArrayForEach(item, sites)
    {
        if (!check_site(item, error))
            return nullptr;
        // check_site has to pass first, because site_parse reads fields it has vouched for.
        site* s = site_parse(item, error);
        if (!s)
            return nullptr;
        // The address stays valid after release() below, which hands over the same object without
        // moving it.
        s->owner = dep.get();
        dep->sites.push_back(s);
    }
    return dep.release();
}
