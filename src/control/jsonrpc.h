// JSON-RPC requests from the client.
#pragma once

#include <cjson/cJSON.h>

struct control_conn;

// Handles one complete JSON value received on `conn`. The caller keeps ownership of it.
void control_handle_message(control_conn* conn, const cJSON* message);
