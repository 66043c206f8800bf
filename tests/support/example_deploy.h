// The deploy examples in examples/, made usable in a test: their placeholder certificate,
// bundle and SPA key fields filled with material made at test time, and every gateway and
// controller pointed at 127.0.0.1 so that nothing a test starts leaves this host.
#pragma once

#include <cjson/cJSON.h>
#include <string>

// The folder that holds the examples in the source tree.
std::string examples_dir();

// The parsed example (e.g. "deploy-minimal.json") exactly as committed, or null when it
// cannot be read or parsed. The caller owns the result.
cJSON* load_example(const std::string& name);

// Fills the placeholders of `params` in place and points gateways at 127.0.0.1:`port` and
// controllers at https://127.0.0.1:`port`/. Returns the number of placeholders replaced.
int fill_example(cJSON* params, int port);

// True when some string value anywhere in `json` still starts with "REPLACE-WITH-".
bool has_placeholder(const cJSON* json);
