// A valid "deploy" params object built with cJSON, for tests to change one value at a time.
#pragma once

#include <cjson/cJSON.h>
#include <string>

// {"id":"dep1","cacert":<test CA>,"clientp12":<test bundle>,"sites":[{"id":"site1",
//  "ip4":"100.64.0.2","gateways":[{"id":"gw1","address":"127.0.0.1","protocol":"tls",
//  "weight":1}],"routes":["10.1.0.0/16"]}]}. The caller owns the result.
cJSON* make_deploy_params();

// The params as one compact request line (without newline) with the given id.
std::string deploy_request_text(const cJSON* params, int id = 1);
