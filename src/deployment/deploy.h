// The "deploy" method: parsing and checking a deployment request, and adding, updating or
// replacing the connection's deployment with that id.
#pragma once

#include <cjson/cJSON.h>

struct control_conn;

// Handles the params of a "deploy" request. On success the client gets a "status"
// notification and no reply; on failure an error reply with "id": null. Returns success.
bool deploy_request(control_conn* conn, const cJSON* params);
