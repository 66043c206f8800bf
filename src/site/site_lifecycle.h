// Site state machine: periodic work of a deployment's sites, and what the tunnel layer
// tells a site about its connection.
#pragma once

#include <string>
#include <vector>

struct deployment;
struct site;

// Connects and reconnects the deployment's sites; runs once a second.
void deployment_tick(deployment* dep);

// The site's tunnel completed its handshake and the gateway was accepted.
void site_tunnel_up(site* s);

// The site's tunnel closed with `reason`. `mark_dead` penalises the gateway, `notify`
// sends the deployment's status notification.
void site_mark_down(site* s, const char* reason, bool mark_dead, bool notify);

// The gateway sent READY: routes, DNS and the deployment's other sites follow.
void site_ready(site* s);

// Routes pushed by the gateway (normalised texts) replace the site's previous pushed routes.
void site_set_dynamic_routes(site* s, const std::vector<std::string>& routes);
