// corvanectl show: every deployment and site of the running service, whoever deployed
// them, read from the service's status socket (beside its control socket), which answers
// this one read-only request and nothing else. It needs no control connection, so it works
// while the desktop client holds the control channel.
#pragma once

#include <cjson/cJSON.h>
#include <string>

// Asks the status socket at `path` (status_socket_path of the control socket) and prints the answer: blocks
// like `wg show`, or with `json` the result object as one line. The exit status, as corvanectl's other
// commands have them (3 when the socket cannot be reached, 4 without an answer in `timeout_ms`).
int run_show(const std::string& path, int timeout_ms, bool json);

// The blocks people read, from the "show" result.
std::string show_text(const cJSON* result);
