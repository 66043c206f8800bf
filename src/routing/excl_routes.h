// Explicit routes that keep chosen destinations outside the tunnel: the gateways, the
// controllers, the host's own DNS servers and the sites' excluded networks.
//
// Loop thread only.
#pragma once

#include <string>
#include <sys/socket.h>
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

// True when an explicit route with the same family, prefix length and address as
// `route_text` is installed; such a site route is neither added nor verified.
bool excl_route_installed(const excl_routes* manager, const std::string& route_text);

// Removes the deployment's explicit routes and forgets its excluded-routes manager.
void excl_routes_destroy(deployment* dep);

// Removes the explicit routes recorded in the saved routes file and deletes the file.
void excl_routes_restore_saved(tun_loop* loop);
