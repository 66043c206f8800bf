// JSON-RPC requests from the client: checking, logging with secrets masked, and dispatch
// to the method handlers.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <string>
#include <string_view>

struct control_conn;

// Handles one complete JSON value received on `conn`; `text` is the exact text it was
// parsed from (used, masked, for the log). The caller keeps ownership of both.
void control_handle_message(control_conn* conn, const cJSON* message, std::string_view text);

// The copy of a request text that may be logged: for "deploy" every "clientp12" and
// "cacert" value and every "key" value after the first "spa" key; for "send-to" every
// "entitlementToken", "claimsToken" and "untrustedClaimsToken" value; each replaced by "*".
std::string mask_request(std::string_view text, const char* method);

// The copy of an outgoing message that may be logged: every secret key of any request
// masked as above, whatever the message is.
std::string mask_secrets(std::string_view text);

// Sends the error reply `message` with `code`, echoing `id_text` (null when none), and
// logs the failure.
void reply_error(control_conn* conn, int code, const std::string& message, const char* id_text);
