#include "routing/excl_routes.h"

// Nothing is kept outside the tunnel yet: the manager is always ready and has installed
// nothing, so site routes are applied as soon as their site is up.

void deployment_excluded_hosts(deployment*)
{
}

bool excl_routes_ready(excl_routes*)
{
    return true;
}

void excl_routes_apply(excl_routes*)
{
}

void excl_host_update(excl_routes*, const std::string&, const std::vector<sockaddr_storage>&)
{
}

bool excl_route_installed(const excl_routes*, const std::string&)
{
    return false;
}

void excl_routes_destroy(deployment*)
{
}

void excl_routes_restore_saved(tun_loop*)
{
}
