// Site state machine: periodic work of a deployment's sites, and what the tunnel layer
// tells a site about its connection.
#pragma once

struct deployment;
struct site;

// Connects and reconnects the deployment's sites; runs once a second.
void deployment_tick(deployment* dep);

// The site's tunnel completed its handshake and the gateway was accepted.
void site_tunnel_up(site* s);

// The site's tunnel closed with `reason`. `mark_dead` penalises the gateway, `notify`
// sends the deployment's status notification.
void site_mark_down(site* s, const char* reason, bool mark_dead, bool notify);
