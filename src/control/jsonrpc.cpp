/*
 * Checks each parsed client message, logs it with its secrets masked and passes it to the handler
 * that METHODS lists for its method name. A handler gets the params and the request id as text,
 * null if there was none, and answers through control_send or reply_error. Its result only decides
 * whether a "Command failed" line is logged; the client learns nothing from it. The crypto library
 * is set up once, by the first command that needs it, so enable-fips has an effect only before
 * that. The masking functions also serve the log lines of control_send.
 */
#include "control/jsonrpc.h"

#include "common/clock.h"
#include "common/json_escape.h"
#include "control/control_conn.h"
#include "deployment/deploy.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "service/service_flags.h"
#include "service/startup.h"
#include "service/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <strings.h>

namespace {

// False until the first command that needs the TLS library has initialised it.
bool first_command_seen = false;

using method_handler = bool (*)(control_conn* conn, const cJSON* params, const char* id_text);

// String values under these names are masked in deploy requests; mask_spa_keys deals with the
// "key" entries that follow "spa".
const char* const DEPLOY_SECRET_KEYS[] = {"clientp12", "cacert"};
const char* const SEND_TO_SECRET_KEYS[] = {"entitlementToken", "claimsToken", "untrustedClaimsToken"};

// Replaces the string value of every occurrence of `key` at or after `from` by "*". The
// value is the first double quote after the ":" that follows the key, with no ","
// between; an empty value, or one that is not a string, stays as it is.
void mask_key(std::string& text, const char* key, size_t from)
{
    // The quotes are part of the search text, so "cacert" does not match inside a longer name.
    std::string quoted;
    quoted.append(1, '"').append(key).append(1, '"');
    size_t pos = from;
    while ((pos = text.find(quoted, pos)) != std::string::npos) {
        pos += quoted.size();
        size_t colon = text.find(':', pos);
        if (colon == std::string::npos)
            return;
        size_t open = text.find('"', colon + 1);
        if (open == std::string::npos)
            return;
        // A comma before the next quote means that the value is not a string. In
        // "cacert":5,"id":"a" the quote found belongs to "id", so nothing is masked.
        size_t comma = text.find(',', colon + 1);
        if (comma != std::string::npos && comma < open)
            continue;
        // The closing quote is the first one not escaped by a backslash: a value holding
        // \" must not leave its tail in the clear.
        size_t close = open + 1;
        while (close < text.size() && text[close] != '"')
            close += text[close] == '\\' ? 2 : 1;
        // A backslash as the last character makes the loop step past the end; the clamp keeps the
        // erased range inside the text.
        if (close >= text.size())
            close = text.size();
        if (close == open + 1) {
            pos = close;
            continue;
        }
        // "cacert":"abc" becomes "cacert":"*", so the log does not give away the length either.
        // The search goes on at the closing quote.
        text.erase(open + 1, close - open - 1);
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(open + 1), '*');
        pos = open + 2;
    }
}

// Masks each "key" from the first "spa" to the end of the text, including those outside that
// object. That can hide more than needed in the log, but the message itself is not affected.
void mask_spa_keys(std::string& text)
{
    size_t spa = text.find("\"spa\"");
    if (spa != std::string::npos)
        mask_key(text, "key", spa + 5);
}

// Gives null for a null object and for anything that is not an object, so handlers can pass params
// on unchecked.
const cJSON* member(const cJSON* object, const char* name)
{
    return cJSON_IsObject(object) ? cJSON_GetObjectItemCaseSensitive(object, name) : nullptr;
}

// The string value of `name`, or null when it is missing or not a string.
const char* string_member(const cJSON* object, const char* name)
{
    const cJSON* item = member(object, name);
    // The text belongs to the parsed message, which parse_messages deletes after handling. A
    // handler that needs it for longer must copy it.
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool missing_or_empty(const char* text)
{
    return !text || !*text;
}

const char* id_or_null(const char* id_text)
{
    return id_text ? id_text : "null";
}

// An id that matches no deployment is passed over and still counts as success; no reply is sent
// from here in either case.
bool method_undeploy(control_conn* conn, const cJSON* params, const char*)
{
    if (deployment* dep = find_deployment(conn, string_member(params, "id")))
        deployment_close(dep);
    return true;
}

// Takes no request id, so its errors go out with a null id. A site that is unknown or has no
// tunnel is passed over without an error.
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

bool is_ip_address(const std::string& text)
{
    // 16 bytes hold an address of either family.
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Lets a client write an IPv6 address as "[::1]"; brackets are dropped wherever they stand.
std::string strip_brackets(const char* text)
{
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p != '[' && *p != ']')
            out += *p;
    }
    return out;
}

// The checks run in a fixed order and only the first failure is reported. If the ping is sent,
// nothing is answered here; vpn_ping receives the request id.
bool method_ping(control_conn* conn, const cJSON* params, const char* id_text)
{
    const char* id = string_member(params, "id");
    const char* site_id = string_member(params, "site-id");
    const char* ip = string_member(params, "ip");
    const cJSON* length = member(params, "length");
    // Built before `ip` is checked, hence the empty string for a missing one; the check below
    // tests the pointer first.
    std::string address = ip ? strip_brackets(ip) : std::string();
    const char* failure = nullptr;
    if (missing_or_empty(id))
        failure = "Missing 'id' in request";
    else if (!id_text)
        failure = "Missing json 'id' in request";
    else if (missing_or_empty(site_id))
        failure = "Missing 'site-id' in request";
    else if (!ip || !is_ip_address(address))
        failure = "Illegal IP address in request";
    else if (!cJSON_IsNumber(length) || length->valuedouble < 0 || length->valuedouble > 65535)
        failure = "Illegal 'length' in request";
    if (failure) {
        reply_error(conn, 1, failure, id_text);
        return false;
    }
    site* s = find_site(conn, id, site_id);
    if (!s || !s->vpn) {
        reply_error(conn, 2, "No such VPN name found", id_text);
        // The client gets an error, but the request was well formed, so it is not logged as a
        // failed command.
        return true;
    }
    // The length was checked to lie in 0..65535, so the cast cannot overflow; a fraction is cut
    // off, 12.7 becoming 12.
    if (!vpn_ping(s->vpn, id_text, address, static_cast<uint16_t>(length->valuedouble)))
        reply_error(conn, 1, "Failed to send ping", id_text);
    return true;
}

struct level_name {
    const char* name;
    uint8_t level;
};

// Two families of names for one scale, matched without regard to case. Names may share a level:
// "Trace" and "DBG2" both give 5, and "Error", "Fatal" and "ERR" all give 0.
const level_name LEVEL_NAMES[] = {
    {"Dump", 6}, {"Trace", 5}, {"Debug", 3}, {"Info", 2}, {"Warn", 1}, {"Error", 0}, {"Fatal", 0},
    {"DBG3", 6}, {"DBG2", 5},  {"DBG1", 4},  {"DBG0", 3}, {"INF", 2},  {"WAR", 1},   {"ERR", 0},
};

bool method_setloglevel(control_conn* conn, const cJSON* params, const char* id_text)
{
    // The client is told success although nothing changes. A request without an id does not take
    // this branch and fails the parameter check below.
    if (id_text && conn->loop->control_conns.size() > 1) {
        // Several clients share the service: none of them may change its verbosity.
        control_send(conn, "\"result\": 0, \"id\": %s", id_text);
        return true;
    }
    // Params must be a list of exactly one entry, such as ["Debug"]; any other shape leaves name
    // null, which the string check below rejects.
    const cJSON* name =
        cJSON_IsArray(params) && cJSON_GetArraySize(params) == 1 ? cJSON_GetArrayItem(params, 0) : nullptr;
    if (!cJSON_IsString(name) || !id_text) {
        log_write(LOG_LEVEL_WARN, "Error when handling request: %s (%d)", "Illegal parameter", 1);
        control_send(conn, "\"error\": { \"code\": %d, \"message\": \"Illegal parameter\" }, \"id\": %s", 1,
                     id_or_null(id_text));
        return false;
    }
    for (const level_name& entry : LEVEL_NAMES) {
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
    // Params must be absent, so even an empty list is refused. A refused request is logged as
    // failed but gets no reply.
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
    bool sent = false;
    if (s && s->vpn) {
        char* compact = cJSON_PrintUnformatted(message);
        if (compact) {
            std::string text(compact);
            // The message may carry the client's tokens.
            OPENSSL_cleanse(compact, text.size());
            cJSON_free(compact);
            sent = vpn_send_json(s->vpn, text);
            OPENSSL_cleanse(text.data(), text.size());
        }
    }
    // One notice covers an unknown site, a site without a tunnel, a message that could not be
    // printed and a failed send. It names the site instead of a request id.
    if (!sent)
        control_send(conn,
                     "\"method\": \"send-to-error\", \"params\": { \"id\": \"%s\", \"site-id\": \"%s\" }",
                     json_escape(id).c_str(), json_escape(site_id).c_str());
    return true;
}

bool method_test_mode(control_conn* conn, const cJSON* params, const char*)
{
    tun_loop* loop = conn->loop;
    if (!(loop->flags & FLAG_TEST_MODE)) {
        log_write(LOG_LEVEL_WARN, "Not running in test mode");
        return true;
    }
    const char* multi = string_member(params, "multi");
    if (!multi)
        return true;
    if (std::strcmp(multi, "on") == 0) {
        log_write(LOG_LEVEL_INFO, "Multi-user mode enabled");
        // control_accept looks at this flag for each new connection. Clients that are already
        // connected stay when the mode is switched off.
        loop->flags |= FLAG_MULTI_USER;
    } else if (std::strcmp(multi, "off") == 0) {
        log_write(LOG_LEVEL_INFO, "Multi-user mode disabled");
        loop->flags &= ~static_cast<uint32_t>(FLAG_MULTI_USER);
    }
    tun_loop_select_device_ops(loop);
    return true;
}

// Switches on the keep-alive check in control_flush for this connection. A client that never sends
// hello is not closed for being silent.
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

// Names are matched exactly, including case. enable-fips is not listed because
// control_handle_message deals with it before the lookup.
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

// Searches only for the names that the given method carries. With a null method or any other one
// the text comes back unchanged.
std::string mask_request(std::string_view text, const char* method)
{
    std::string masked(text);
    if (!method)
        return masked;
    if (std::strcmp(method, "deploy") == 0) {
        for (const char* key : DEPLOY_SECRET_KEYS)
            mask_key(masked, key, 0);
        mask_spa_keys(masked);
    } else if (std::strcmp(method, "send-to") == 0) {
        for (const char* key : SEND_TO_SECRET_KEYS)
            mask_key(masked, key, 0);
    }
    return masked;
}

// For texts whose method is not known, such as the messages in control_send: the names of both
// methods are masked.
std::string mask_secrets(std::string_view text)
{
    std::string masked(text);
    for (const char* key : DEPLOY_SECRET_KEYS)
        mask_key(masked, key, 0);
    mask_spa_keys(masked);
    for (const char* key : SEND_TO_SECRET_KEYS)
        mask_key(masked, key, 0);
    return masked;
}

// Without a request id the reply carries a null id. The message is escaped here, so callers pass
// plain text.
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

    // A message that is not an object, such as a list, gives null for all four and is turned down
    // as invalid below.
    const cJSON* jsonrpc = member(message, "jsonrpc");
    const cJSON* method = member(message, "method");
    const cJSON* params = member(message, "params");
    const cJSON* id = member(message, "id");
    const char* method_name = cJSON_IsString(method) ? method->valuestring : nullptr;

    // Made before the validity check, since invalid requests are logged too. Later log lines use
    // this copy and not `text`.
    std::string masked = mask_request(text, method_name);
    log_write(LOG_LEVEL_DEBUG, "Got request from client <%s>", masked.c_str());
    // A hello comes again and again as the keep-alive answer, so it is logged at debug level only.
    if (!method_name || std::strcmp(method_name, "hello") != 0)
        log_write(LOG_LEVEL_INFO, "Got request from client <%s>", masked.c_str());

    // The id may be missing, but if present it must be a number; a string id makes the request
    // invalid.
    bool valid = cJSON_IsString(jsonrpc) && std::strcmp(jsonrpc->valuestring, "2.0") == 0 && method_name &&
                 (!id || cJSON_IsNumber(id));
    if (!valid) {
        log_write(LOG_LEVEL_WARN, "Invalid request <%s>", masked.c_str());
        reply_error(conn, 3, "Invalid request", nullptr);
        return;
    }

    // Has to be tested before the default setup below, which would otherwise settle the mode as
    // non-FIPS. Neither outcome sends a reply.
    if (std::strcmp(method_name, "enable-fips") == 0) {
        if (!first_command_seen) {
            crypto_init(true);
            first_command_seen = true;
        } else {
            log_write(LOG_LEVEL_WARN, "enable-fips must be first command sent");
        }
        return;
    }
    // These three methods may come before enable-fips. Any other name settles the mode, even an
    // unknown one, because the lookup follows later.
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

    // Room for any int: the longest, -2147483648, has 11 characters. An id with a fraction is
    // answered with its integer part, 7.9 as 7.
    char id_text[32];
    if (id)
        std::snprintf(id_text, sizeof id_text, "%d", id->valueint);
    uint64_t start = mono_ms();
    bool ok = entry->handler(conn, params, id ? id_text : nullptr);
    log_write(LOG_LEVEL_DEBUG, "Command took %ums", static_cast<unsigned>(mono_ms() - start));
    if (!ok)
        log_write(LOG_LEVEL_WARN, "Command failed <%s>", masked.c_str());
}
