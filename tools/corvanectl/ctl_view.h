// What corvanectl knows about its connection's deployments, built from the service's
// "status" notifications, and the ways it prints them: a table, one line per change, or
// JSON for scripts.
//
// The service keeps a deployment only as long as the connection that deployed it, and it
// answers nothing about state except through these notifications, so this view is the
// whole truth for one corvanectl run.
#pragma once

#include <cjson/cJSON.h>
#include <string>
#include <vector>

struct site_view {
    std::string id;
    std::string status; // "down", "connected" or "up"
    std::string gateway;
    std::string host;  // the gateway address as configured
    std::string ip;    // the address it resolved to
    long protocol = 0; // 0: not reported
    std::string error;
    long code = 0;
    bool has_error = false;

    bool operator==(const site_view&) const = default;
};

struct deployment_view {
    std::string id;
    std::string tun_ip4;
    std::string tun_ip6;
    std::vector<site_view> sites;
};

// One change, ready to print.
struct view_event {
    std::string text; // a line for people, without newline
    std::string json; // the same as one compact JSON object
};

struct ctl_view {
    std::vector<deployment_view> deployments; // in the order they first appeared

    // Takes one notification ("method" and "params" of a line from the service) and returns
    // what changed. Notifications other than "status" are reported as they are.
    std::vector<view_event> apply(const std::string& method, const cJSON* params);

    const deployment_view* find(const std::string& id) const;
    std::string table() const;
    std::string json() const; // {"deployments":[...]} with one line, no newline
};
