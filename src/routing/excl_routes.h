// Explicit routes that keep chosen destinations outside the tunnel: the gateways, the
// controllers, the host's own DNS servers and the sites' excluded networks.
//
// Each deployment has one manager, created by the first deployment_excluded_hosts. It
// resolves its hosts on the worker pool, pins every destination to the OS route that
// carries it outside the TUN device (an explicit route in the main table), and records what
// it installed in a file, so that a service that was killed removes those routes at its
// next start. No tunnel route inside an exclusion reaches the OS (excl_route_cover), so
// the host's own routes inside an exclusion keep carrying their traffic.
//
// Loop thread only.
#pragma once

#include "common/ip_address.h"
#include "platform/device_ops.h"

#include <string>
#include <sys/socket.h>
#include <uv.h>
#include <vector>

struct deployment;
struct excl_routes;
struct tun_loop;

// Keeps the deployment's manager in line with its gateways, controllers and excluded
// networks; may replace the manager.
void deployment_excluded_hosts(deployment* dep);

// True once every excluded host has settled (none counts as ready); may start due lookups.
bool excl_routes_ready(excl_routes* manager);

// Installs the explicit routes that are new since the last call.
void excl_routes_apply(excl_routes* manager);

// Fresh addresses of a gateway's host name, in resolver order.
void excl_host_update(excl_routes* manager, const std::string& host,
                      const std::vector<sockaddr_storage>& addresses);

// Whether a tunnel route to `address`/`prefix_len` (4 or 16 bytes of `family`) would take an
// excluded destination of one of the loop's deployments into the tunnel: it lies inside, or
// equals, an excluded network, or it is the host route of an excluded host's address (a
// gateway, a controller, a DNS server of the host's own). Gives the prefix length of the
// exclusion that covers it (the longest), or -1. Such a route is kept out of the OS; a
// tunnel route that contains an exclusion loses to the exclusion's explicit route by its
// shorter prefix.
int excl_route_cover(const tun_loop* loop, int family, const uint8_t* address, uint8_t prefix_len);

// The numeric addresses of the host's DNS servers that the manager keeps outside the
// tunnel, and those it knows for one host (a gateway address or controller host).
std::vector<std::string> local_dns_addresses(const excl_routes* manager);
std::vector<std::string> host_addresses(const excl_routes* manager, const std::string& host);

// True when traffic to `address` (a numeric address) must leave outside the tunnel: it is
// the address of an excluded host (a gateway, a controller, a DNS server of the host's
// own) of one of the loop's deployments, or lies in one of their excluded networks. Such
// an address gets no route into the tunnel.
bool excl_destination(const tun_loop* loop, const std::string& address);

// Removes the manager's explicit routes from the OS; they are installed again by the next
// excl_routes_apply that has something new to do.
void excl_routes_restore(excl_routes* manager);

// Removes the deployment's explicit routes and forgets its excluded-routes manager.
void excl_routes_destroy(deployment* dep);

// Moves the manager of `from` to `to` (whose own manager, if any, is destroyed first), so
// that a deployment merged into a running one keeps the routes that are installed.
void excl_routes_take_over(deployment* to, deployment* from);

// Removes the explicit routes recorded in the saved routes file and deletes the file; with
// "-n" neither reads nor removes it.
void excl_routes_restore_saved(tun_loop* loop);

// Where the installed explicit routes are recorded; tests point it elsewhere.
void excl_routes_saved_file_set(const std::string& path);

// How excluded host names are looked up (uv_getaddrinfo); tests put a resolver of their
// own in its place.
using excl_resolver_fn = int (*)(uv_loop_t* loop, uv_getaddrinfo_t* request, uv_getaddrinfo_cb done,
                                 const char* node, const char* service, const addrinfo* hints);
void excl_routes_resolver_set(excl_resolver_fn resolver);

// The route of `snapshot` that carries `address` (4 or 16 bytes of `family`) outside the
// TUN device `avoid_device`: among routes whose prefix does not exceed `prefix_len`, the
// longest prefix, and at equal prefix a strictly lower metric. Null for addresses no route
// may carry (loopback, multicast, link-local, broadcast, unspecified).
const os_route* best_os_route(const std::vector<os_route>& snapshot, int family, const uint8_t* address,
                              uint8_t prefix_len, const char* avoid_device);

// True when one address family of `snapshot` has more than one default route the kernel
// would choose from; explicit routes are then not set up at all.
bool default_routes_ambiguous(const std::vector<os_route>& snapshot, const char* tun_device);
