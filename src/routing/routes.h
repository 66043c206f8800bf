// The routes that send the sites' traffic into the TUN device: one reference-counted
// entry per distinct route of a deployment, the routes each site holds, their
// application to the OS in slices that keep the loop responsive, and host routes for DNS
// servers.
//
// Loop thread only.
#pragma once

#include "common/route_entry.h"
#include "platform/device_ops.h"

#include <set>
#include <string>
#include <vector>

struct control_conn;
struct deployment;
struct site;
struct tun_loop;

// Fills family, address, netmask and prefix length, owner and route text.
void route_entry_set(route_entry& entry, int family, const uint8_t* address, uint8_t prefix_len,
                     const char* owner, const std::string& text);

// The first entry of `family` in `list` (longest prefix first) that covers `destination`
// (4 or 16 bytes), or null.
const route_entry* route_list_match(const std::vector<route_entry>& list, int family,
                                    const uint8_t* destination);

// Keeps the routes whose destination can carry traffic (drops loopback, multicast,
// link-local, broadcast and 0.x.x.x destinations; a default route stays).
std::vector<os_route> os_routes_usable(std::vector<os_route> routes);

// The process-wide index of OS routes by "address/length", filled for one step and
// emptied right after. The first form lists the OS routes now, on the loop thread.
void os_route_index_fill(const device_ops* ops);
void os_route_index_fill(std::vector<os_route> usable_routes);
void os_route_index_clear();
// True when the index holds `route_text` on the device `ifname`.
bool os_route_index_has(const std::string& route_text, const char* ifname);

// Takes a reference on each route of `routes` for the site.
void site_mark_up(site* s, const std::set<std::string>& routes);

// The site became up, or its pushed routes changed: references its configured and pushed
// routes and applies them (or leaves them pending until the excluded routes are ready).
void site_routes_up(site* s);

// The site went down or goes away: drops its references; routes no site holds any more
// leave the OS.
void site_routes_down(site* s);

// The site gives up `route_text`: the reference it holds goes (the last one takes the route
// out of the OS) and the route leaves its applied routes. Its configured and pushed route
// tables are the caller's.
void site_route_remove(site* s, const std::string& route_text);

// Routes pushed by the gateway (normalised texts) replace the site's previous pushed routes.
void site_set_dynamic_routes(site* s, const std::vector<std::string>& routes);

// Adds the deployment's unapplied routes to the OS in slices of bounded size and time: the
// first one at once (on the OS routes in the index), each further one after a worker has
// read the OS routes for it; the loop runs freely in between.
void routes_apply(deployment* dep);

// Ends the slices of an application that finished or is given up.
void routes_apply_stop(deployment* dep);

// The loop's exclusions changed: routes of every deployment that one now covers leave the
// OS, and those that none covers any more are applied again (at the next tick).
void routes_exclusions_changed(tun_loop* loop);

// A host route into the tunnel for a DNS server; not recorded (it goes with the device).
void apply_host_route(tun_loop* loop, control_conn* conn, const char* address);
