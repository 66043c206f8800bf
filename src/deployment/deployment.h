// The configuration a client deployed: sites, gateways, rules and run-time state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct control_conn;
struct deployment;

struct site {
    std::string id;
    deployment* owner = nullptr;
    std::optional<std::string> site_error;
    uint8_t close_code = 0;
};

struct deployment {
    std::string id;
    control_conn* conn = nullptr;
    std::vector<site*> sites;
    bool routes_changed = false;
};

// Closes nothing; frees the deployment and everything it owns. Caller unlinks it first.
void deployment_free(deployment* dep);
