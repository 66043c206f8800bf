/*
 * Takes one parsed JSON-RPC request, checks its envelope, initialises the TLS library when the
 * first command that needs it arrives, and runs the handler found by method name. Handlers queue
 * their own replies with control_send or reply_error, and some requests are not answered here at
 * all; the bool a handler returns only decides whether a failure line is logged. Request texts are
 * logged through a token walk that puts "*" in place of the string values of secret keys. The
 * first-command flag is shared by all connections without a lock, so requests must be handled on
 * the loop thread.
 */
#include "control/jsonrpc.h"

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/json_escape.h"
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "service/startup.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <strings.h>
#include <vector>

namespace {

// False until the first command that needs the TLS library has initialised it.
bool first_command_seen = false;

using method_handler = bool (*)(control_conn* conn, const cJSON* params, const char* id_text);

// Keys whose string values are secrets wherever they stand: the deployment's bundle and CA
// certificate, and the tokens a "send-to" message may carry. "key" is secret only after a
// "spa" key (the SPA key of a site); before it, a "key" is ordinary data.
const char* const SECRET_KEYS[] = {"clientp12", "cacert", "entitlementToken", "claimsToken",
                                   "untrustedClaimsToken"};
const char* const SPA_KEY = "spa";
const char* const SPA_SECRET_KEY = "key";

// Where the closing quote of the string starting at `open` (a double quote) stands, or
// the end of the text when it has none. A quote after a backslash does not close it.
size_t closing_quote(std::string_view text, size_t open)
{
    // Stepping over a backslash takes the next byte with it and can run past the end: for a text
    // of a quote, an "a" and a backslash, pos goes 1, 2, 4 and is cut back to 3, the size.
    size_t pos = open + 1;
    while (pos < text.size() && text[pos] != '"')
        pos += text[pos] == '\\' ? 2 : 1;
    return std::min(pos, text.size());
}

// The name a key stands for, as the parser sees it: escapes decoded, and cut at a decoded
// zero byte as every lookup by name is. Names are compared this way, so "client\u007012"
// is "clientp12".
std::string key_name(std::string_view token)
{
    std::string_view inner = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
    // Most keys have no escape and are compared as they stand; the parser is called only when
    // there is a backslash to decode.
    if (inner.find('\\') == std::string_view::npos)
        return std::string(inner.substr(0, inner.find('\0')));
    cJSON* decoded = cJSON_ParseWithLength(token.data(), token.size());
    // A token the parser refuses gives a null item, which is not a string, so the name becomes
    // empty and matches no secret key.
    std::string name = cJSON_IsString(decoded) ? decoded->valuestring : "";
    cJSON_Delete(decoded);
    return name;
}

bool is_secret_key(const std::string& name, bool after_spa)
{
    if (after_spa && name == SPA_SECRET_KEY)
        return true;
    for (const char* key : SECRET_KEYS) {
        if (name == key)
            return true;
    }
    return false;
}

// Walks the text token by token, telling keys from values by the brackets, ":" and ","
// around them. The text need not be valid: whatever it holds, a string that follows a
// secret key and its ":" is replaced.
std::string mask_text(std::string_view text)
{
    std::string masked;
    masked.reserve(text.size());
    std::vector<bool> in_object; // per open bracket: an object (keys) or an array
    bool expect_key = false;
    bool secret_value = false; // the last key was a secret one and its value has not come
    // Once set by a "spa" key this stays set to the end of the text, at any depth:
    // {"key":"a","spa":{"key":"b"}} keeps "a" and masks "b".
    bool after_spa = false;
    size_t pos = 0;
    while (pos < text.size()) {
        char c = text[pos];
        if (c != '"') {
            switch (c) {
            case '{':
            case '[':
                in_object.push_back(c == '{');
                expect_key = c == '{';
                secret_value = false;
                break;
            case '}':
            case ']':
                // The text may be invalid, so a closing bracket without an open one must not pop
                // an empty stack.
                if (!in_object.empty())
                    in_object.pop_back();
                expect_key = false;
                secret_value = false;
                break;
            case ',':
                // After a comma the next string is a key only inside an object; in an array, or
                // outside all brackets, it is a value. This is why the kind of each open bracket
                // is kept.
                expect_key = !in_object.empty() && in_object.back();
                secret_value = false;
                break;
            case ':': expect_key = false; break;
            default: break;
            }
            masked += c;
            ++pos;
            continue;
        }
        size_t close = closing_quote(text, pos);
        bool closed = close < text.size();
        // An unterminated string runs to the end of the text, and its token then has an opening
        // quote only.
        size_t end = closed ? close + 1 : close;
        std::string_view token = text.substr(pos, end - pos);
        if (expect_key) {
            std::string name = key_name(token);
            // The name is judged with the "spa" state left by earlier keys; only then may this key
            // change that state for the ones after it.
            secret_value = is_secret_key(name, after_spa);
            after_spa = after_spa || name == SPA_KEY;
            expect_key = false;
            masked += token;
        } else if (secret_value && token.size() > (closed ? 2u : 1u)) {
            // Only a value with content is replaced, that is, one longer than its quotes: "" is
            // copied as it is, "abc" becomes "*", and an unterminated value stays without its
            // closing quote.
            masked += closed ? "\"*\"" : "\"*";
            secret_value = false;
        } else {
            masked += token;
            secret_value = false;
        }
        pos = end;
    }
    return masked;
}

// Null and non-object input both give null, so handlers can look up names in params that are
// absent or an array without checking first. Names are matched with their case.
const cJSON* member(const cJSON* object, const char* name)
{
    return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

// The string value of `name`, or null when it is missing or not a string.
const char* string_member(const cJSON* object, const char* name)
{
    const cJSON* item = member(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool missing_or_empty(const char* text)
{
    return !text || !*text;
}

// JSON-RPC error replies carry an id even when the request had none; it is null then.
const char* id_or_null(const char* id_text)
{
    return id_text ? id_text : "null";
}

bool method_undeploy(control_conn* conn, const cJSON* params, const char*)
{
    // An id that matches no deployment is not an error: nothing is closed and the client is not
    // told.
    if (deployment* dep = find_deployment(conn, string_member(params, "id")))
        deployment_close(dep);
    return true;
}

bool method_disconnect(control_conn* conn, const cJSON* params, const char*)
{
    const char* id = string_member(params, "id");
    const char* site_id = string_member(params, "site-id");
    if (missing_or_empty(id)) {
        reply_error(conn, 1, "Missing 'id' in request", nullptr);
        return false;
    }
    if (missing_or_empty(site_id)) {
        reply_error(conn, 1, "Missing 'site-id' in request", nullptr);
        return false;
    }
    // A site that is unknown or has no VPN counts as disconnected already, so the request succeeds
    // without a reply.
    site* s = find_site(conn, id, site_id);
    if (s && s->vpn)
        vpn_close(s->vpn, "Closed by client", true, true, true);
    return true;
}

bool method_togglestats(control_conn*, const cJSON* params, const char*)
{
    if (!cJSON_IsArray(params) || cJSON_GetArraySize(params) < 2)
        return true;
    const cJSON* enable = cJSON_GetArrayItem(params, 0);
    const cJSON* seconds = cJSON_GetArrayItem(params, 1);
    if (!cJSON_IsNumber(enable) || !cJSON_IsNumber(seconds) || seconds->valuedouble <= 0)
        return true;
    if (enable->valuedouble == 0)
        log_write(LOG_LEVEL_INFO, "Disabling periodic stats");
    else if (enable->valuedouble == 1)
        log_write(LOG_LEVEL_INFO, "Enabling periodic stats every %ds", seconds->valueint);
    return true;
}

// A byte count: a whole number within 0..65535 (1.7 is not 1).
bool is_ping_length(const cJSON* length)
{
    if (!cJSON_IsNumber(length))
        return false;
    double value = length->valuedouble;
    // The range is tested before the cast, because converting a double outside the range of
    // uint32_t is undefined. The cast drops the fraction: 1.7 becomes 1, which differs from 1.7,
    // so it is refused. NaN fails the first comparison.
    return value >= 0 && value <= 65535 && value == static_cast<double>(static_cast<uint32_t>(value));
}

// A malformed request is answered with code 1 and reported as failed; a well-formed one for a site
// without a VPN gets code 2 and still counts as handled. When vpn_ping accepts the request nothing
// is sent from here: the id text goes along with it.
bool method_ping(control_conn* conn, const cJSON* params, const char* id_text)
{
    const char* id = string_member(params, "id");
    const char* site_id = string_member(params, "site-id");
    const char* ip = string_member(params, "ip");
    const cJSON* length = member(params, "length");
    std::string address = ip ? strip_address_brackets(ip) : std::string();
    // The checks form one chain, so the client hears of the first fault only. Those below rely on
    // it: past the chain, id_text is set and the length fits 16 bits.
    const char* failure = nullptr;
    if (missing_or_empty(id))
        failure = "Missing 'id' in request";
    else if (!id_text)
        failure = "Missing json 'id' in request";
    else if (missing_or_empty(site_id))
        failure = "Missing 'site-id' in request";
    else if (!ip || !is_ip_address(address))
        failure = "Illegal IP address in request";
    else if (!is_ping_length(length))
        failure = "Illegal 'length' in request";
    if (failure) {
        reply_error(conn, 1, failure, id_text);
        return false;
    }
    site* s = find_site(conn, id, site_id);
    if (!s || !s->vpn) {
        reply_error(conn, 2, "No such VPN name found", id_text);
        return true;
    }
    if (!vpn_ping(s->vpn, id_text, address, static_cast<uint16_t>(length->valuedouble)))
        reply_error(conn, 1, "Failed to send ping", id_text);
    return true;
}

struct level_name {
    const char* name;
    uint8_t level;
};

// Two sets of names for the same numbers, where a higher number logs more. Level 4 can be reached
// only as "DBG1", since the long names go from Debug at 3 to Trace at 5, and "Fatal" shares 0 with
// "Error".
const level_name LEVEL_NAMES[] = {
    {"Dump", 6}, {"Trace", 5}, {"Debug", 3}, {"Info", 2}, {"Warn", 1}, {"Error", 0}, {"Fatal", 0},
    {"DBG3", 6}, {"DBG2", 5},  {"DBG1", 4},  {"DBG0", 3}, {"INF", 2},  {"WAR", 1},   {"ERR", 0},
};

bool method_setloglevel(control_conn* conn, const cJSON* params, const char* id_text)
{
    // The reply is the same as for a real change, so the client cannot tell that its level was
    // ignored. A request without an id passes this test but is refused just below, so it changes
    // nothing either.
    if (id_text && conn->loop->control_conns.size() > 1) {
        // Several clients share the service: none of them may change its verbosity.
        control_send(conn, "\"result\": 0, \"id\": %s", id_text);
        return true;
    }
    const cJSON* name =
        cJSON_IsArray(params) && cJSON_GetArraySize(params) == 1 ? cJSON_GetArrayItem(params, 0) : nullptr;
    // The one accepted form is an array holding a single string, such as ["Debug"]; the array
    // checks come first so that no element is fetched from anything else.
    if (!cJSON_IsString(name) || !id_text) {
        log_write(LOG_LEVEL_WARN, "Error when handling request: %s (%d)", "Illegal parameter", 1);
        control_send(conn, "\"error\": { \"code\": %d, \"message\": \"Illegal parameter\" }, \"id\": %s", 1,
                     id_or_null(id_text));
        return false;
    }
    for (const level_name& entry : LEVEL_NAMES) {
        // Case is ignored, so "debug" and "DEBUG" both select level 3.
        if (strcasecmp(entry.name, name->valuestring) == 0) {
            log_set_level(entry.level);
            log_write(LOG_LEVEL_INFO, "Setting loglevel to %s", log_level_name(entry.level, false));
            control_send(conn, "\"result\": 0, \"id\": %s", id_text);
            return true;
        }
    }
    log_write(LOG_LEVEL_WARN, "Error when handling request: %s (%d)", "Illegal loglevel", 1);
    control_send(conn, "\"error\": { \"code\": %d, \"message\": \"Illegal loglevel\" }, \"id\": %s", 1,
                 id_text);
    return true;
}

bool method_version(control_conn* conn, const cJSON* params, const char* id_text)
{
    // Even an empty params array is refused. Neither refusal is answered; it only shows as a
    // failed command in the log.
    if (params || !id_text)
        return false;
    control_send(conn, "\"result\": [ 3, \"%s\" ], \"id\": %s", SERVICE_VERSION, id_text);
    return true;
}

bool method_send_to(control_conn* conn, const cJSON* params, const char*)
{
    const char* id = string_member(params, "id");
    const char* site_id = string_member(params, "site-id");
    const cJSON* message = member(params, "message");
    const char* failure = nullptr;
    if (missing_or_empty(id))
        failure = "Missing 'id' in request";
    else if (missing_or_empty(site_id))
        failure = "Missing 'site-id' in request";
    else if (!message)
        failure = "Missing 'message' in request";
    if (failure) {
        reply_error(conn, 1, failure, nullptr);
        return false;
    }
    site* s = find_site(conn, id, site_id);
    // Stays false for an unknown site, a site without a VPN, a message that could not be printed
    // and a failed send alike; the client gets the same send-to-error notification for each.
    bool sent = false;
    if (s && s->vpn) {
        char* compact = cJSON_PrintUnformatted(message);
        if (compact) {
            // The copy also supplies the length for wiping the printed buffer, which has to happen
            // before cJSON_free gives it back. The copy itself is wiped once vpn_send_json has
            // returned.
            std::string text(compact);
            // The message may carry the client's tokens.
            OPENSSL_cleanse(compact, text.size());
            cJSON_free(compact);
            sent = vpn_send_json(s->vpn, text);
            OPENSSL_cleanse(text.data(), text.size());
        }
    }
    // Both ids are decoded strings that may hold quotes or backslashes, so they are escaped again
    // before they go into the JSON body.
    if (!sent)
        control_send(conn,
                     "\"method\": \"send-to-error\", \"params\": { \"id\": \"%s\", \"site-id\": \"%s\" }",
                     json_escape(id).c_str(), json_escape(site_id).c_str());
    return true;
}

bool method_test_mode(control_conn* conn, const cJSON* params, const char*)
{
    tun_loop* loop = conn->loop;
    // Without the test mode flag the request changes nothing, yet it counts as handled.
    if (!(loop->flags & FLAG_TEST_MODE)) {
        log_write(LOG_LEVEL_WARN, "Not running in test mode");
        return true;
    }
    const char* multi = string_member(params, "multi");
    if (!multi)
        return true;
    if (std::strcmp(multi, "on") == 0) {
        log_write(LOG_LEVEL_INFO, "Multi-user mode enabled");
        loop->flags |= FLAG_MULTI_USER;
    } else if (std::strcmp(multi, "off") == 0) {
        log_write(LOG_LEVEL_INFO, "Multi-user mode disabled");
        loop->flags &= ~static_cast<uint32_t>(FLAG_MULTI_USER);
    }
    // The device operations are selected after the flag has its new value. A "multi" other than
    // "on" or "off" leaves the flag alone but still comes through here.
    tun_loop_select_device_ops(loop);
    return true;
}

// Turns on the keep-alive of this connection. From then on control_flush sends a hello after more
// than 10 seconds of silence, and closes the connection if as long again passes without a message
// from the client.
bool method_hello(control_conn* conn, const cJSON*, const char*)
{
    conn->hello_enabled = true;
    return true;
}

bool method_deploy(control_conn* conn, const cJSON* params, const char*)
{
    return deploy_request(conn, params);
}

struct method_entry {
    const char* name;
    method_handler handler;
};

// Names must match exactly, case included. "enable-fips" is absent because control_handle_message
// deals with it before the lookup.
const method_entry METHODS[] = {
    {"deploy", method_deploy},
    {"undeploy", method_undeploy},
    {"disconnect", method_disconnect},
    {"togglestats", method_togglestats},
    {"ping", method_ping},
    {"setloglevel", method_setloglevel},
    {"version", method_version},
    {"send-to", method_send_to},
    {"test-mode", method_test_mode},
    {"hello", method_hello},
};

} // namespace

std::string mask_secrets(std::string_view text)
{
    return mask_text(text);
}

// Logs the error and queues the reply; the bytes go out with a later flush. The codes used by the
// callers are 1 for bad parameters or a failed action, 2 for a missing VPN, 3 for an invalid
// request, 4 for an unknown method and -32700 for a text that does not parse.
void reply_error(control_conn* conn, int code, const std::string& message, const char* id_text)
{
    log_write(LOG_LEVEL_WARN, "Error when handling request: %s (%d)", message.c_str(), code);
    control_send(conn, "\"error\": { \"code\": %d, \"message\": \"%s\" }, \"id\": %s", code,
                 json_escape(message).c_str(), id_or_null(id_text));
}

void control_handle_message(control_conn* conn, const cJSON* message, std::string_view text)
{
    // Any message from the client is a sign of life for the keep-alive.
    conn->last_seen = now_s();
    conn->hello_outstanding = false;

    const cJSON* jsonrpc = member(message, "jsonrpc");
    const cJSON* method = member(message, "method");
    const cJSON* params = member(message, "params");
    const cJSON* id = member(message, "id");
    const char* method_name = cJSON_IsString(method) ? method->valuestring : nullptr;

    // Masked whatever the method: a misspelt one is logged too.
    std::string masked = mask_secrets(text);
    log_write(LOG_LEVEL_DEBUG, "Got request from client <%s>", masked.c_str());
    // Hellos recur as long as a connection is idle, so they are kept out of the info level.
    if (!method_name || std::strcmp(method_name, "hello") != 0)
        log_write(LOG_LEVEL_INFO, "Got request from client <%s>", masked.c_str());

    // An id may be missing, but one that is present must be a number, since it is echoed with %d
    // below. After this test method_name is known to be set, which the comparisons that follow
    // depend on.
    bool valid = cJSON_IsString(jsonrpc) && std::strcmp(jsonrpc->valuestring, "2.0") == 0 && method_name &&
                 (!id || cJSON_IsNumber(id));
    if (!valid) {
        log_write(LOG_LEVEL_WARN, "Invalid request <%s>", masked.c_str());
        reply_error(conn, 3, "Invalid request", nullptr);
        return;
    }

    // Has to be handled ahead of the default initialisation below, which would settle the mode
    // without FIPS. The client gets no reply in either case.
    if (std::strcmp(method_name, "enable-fips") == 0) {
        if (!first_command_seen) {
            crypto_init(true);
            first_command_seen = true;
        } else {
            log_write(LOG_LEVEL_WARN, "enable-fips must be first command sent");
        }
        return;
    }
    // These three methods leave the library alone, so they may come before enable-fips: version,
    // enable-fips, deploy ends with a single crypto_init(true). Any other name, even an unknown
    // one, initialises it without FIPS, as the lookup comes later.
    if (!first_command_seen && std::strcmp(method_name, "setloglevel") != 0 &&
        std::strcmp(method_name, "version") != 0 && std::strcmp(method_name, "hello") != 0) {
        crypto_init(false);
        first_command_seen = true;
    }

    const method_entry* entry = nullptr;
    for (const method_entry& m : METHODS) {
        if (std::strcmp(m.name, method_name) == 0) {
            entry = &m;
            break;
        }
    }
    if (!entry) {
        log_write(LOG_LEVEL_WARN, "No such method <%s>", method_name);
        reply_error(conn, 4, "No such method", nullptr);
        return;
    }

    // Large enough for any int: a 32-bit value takes at most 11 characters and the terminator. It
    // is filled only when there is an id, and handlers get null instead when there is none.
    char id_text[32];
    if (id)
        std::snprintf(id_text, sizeof id_text, "%d", id->valueint);
    uint64_t start = mono_ms();
    bool ok = entry->handler(conn, params, id ? id_text : nullptr);
    log_write(LOG_LEVEL_DEBUG, "Command took %ums", static_cast<unsigned>(mono_ms() - start));
    // The client is not told of the failure here; replying is up to the handler.
    if (!ok)
        log_write(LOG_LEVEL_WARN, "Command failed <%s>", masked.c_str());
}
