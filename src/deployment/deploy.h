// Parsing and checking a "deploy" request into a deployment, and the texts and rules its
// checks share with routing and the tools. Acting on a request (adding, updating or
// replacing the connection's deployment) is deploy_request's, in the site layer.
#pragma once

#include "common/fw_rule.h"
#include "common/secret.h"

#include <cjson/cJSON.h>
#include <cstdint>
#include <string>
#include <vector>

struct deployment;
struct site;

// Why a request was refused: the reply's code (1, 7 or 8) and message.
struct deploy_error {
    int code = 1;
    std::string message;
};

// Runs every check of a deploy request in order and builds the deployment (not yet
// linked to a connection or loop). Null with `error` filled on the first failure; nothing
// of the new deployment survives then.
deployment* deploy_parse(const cJSON* params, deploy_error& error);

// Builds one site from its object (whose basic checks passed), or null with `error`.
site* site_parse(const cJSON* object, deploy_error& error);

// Accepts "address", "host:port", "[v6]" and "[v6]:port"; rewrites `text` to the bare
// address or host and sets `port` (443 when none is given).
bool gateway_address_parse(std::string& text, uint16_t& port);

// One rule per host, then the most specific hosts first; at equal length a block rule
// wins over an allow rule by coming first. The order in which ringfence rules are installed
// (the first match wins), whether of one deployment or of several together.
std::vector<fw_rule> expand_and_sort(std::vector<fw_rule> rules);

// "address/length" in canonical form ("2001:0db8:0:0::/32" -> "2001:db8::/32"); any text
// that is not a valid route comes back unchanged.
std::string route_normalise(const std::string& text);

// Host name syntax: labels of letters, digits and "-" (not first or last), one trailing
// "." allowed. The first label needs a letter; with `letters_everywhere` every label does.
// The empty text passes.
bool hostname_valid(const std::string& text, bool letters_everywhere);

// A search domain "dns.server.<server>.<domain>" names a DNS server for its domain. True
// for such a text, with the server and the domain (empty when the text ends after the
// server).
bool dns_server_domain(const std::string& text, std::string& server, std::string& domain);

// The PKCS#12 pass phrase shared with the client interface: CORVANE_PKCS12_PASSPHRASE when
// set, else the product's default.
secret pkcs12_passphrase();

// Tests replace the host's IPv6 check (can an IPv6 UDP socket be created?). Null restores.
void deploy_set_ipv6_probe(bool (*probe)());
