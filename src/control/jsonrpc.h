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

// The copy of a request or of an outgoing message that may be logged: the string value of
// every "clientp12", "cacert", "entitlementToken", "claimsToken" and "untrustedClaimsToken"
// key, and of every "key" key after a "spa" key, replaced by "*" (an empty value stays).
// Keys are compared as the parser decodes them, so escapes in a key name do not hide it.
std::string mask_secrets(std::string_view text);

// Sends the error reply `message` with `code`, echoing `id_text` (null when none), and
// logs the failure.
void reply_error(control_conn* conn, int code, const std::string& message, const char* id_text);
