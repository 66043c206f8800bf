// Site state machine: which gateway a site uses, its connection attempts, and what happens
// when its tunnel comes up, becomes ready or goes down; the periodic work of deployments.
//
// Loop thread only. The tunnel layer reports through the site's tunnel_parent methods
// (site_tunnel.cpp), which lead here; it does not reach into the site otherwise.
#pragma once

struct addrinfo;
struct deployment;
struct gateway;
struct site;

// Connects and reconnects the deployment's sites and finishes what waits for the excluded
// routes; runs once a second and right after a deploy.
void deployment_tick(deployment* dep);

// Starts a connection when the site needs one (idle or down); otherwise does nothing.
// Safe to call at any time, also with null.
void site_connect(site* s);

// Completion of a gateway's name lookup.
void gateway_lookup_done(gateway* gw, int status, addrinfo* result);

// The site's tunnel completed its handshake and the gateway was accepted: the device gets
// its tunnel addresses and reading starts.
void site_tunnel_up(site* s);

// The site's tunnel closed with `reason`. `mark_dead` gives up the address just tried and
// penalises the gateway; `notify` sends the deployment's status notification.
void site_mark_down(site* s, const char* reason, bool mark_dead, bool notify);

// The gateway sent READY: DNS, routes and the deployment's other sites follow.
void site_ready(site* s);

// Frees a gateway, or leaves it to its running lookup's completion.
void gateway_free(gateway* gw);
