// Explicit routes that keep chosen destinations outside the tunnel.
#pragma once

struct deployment;
struct tun_loop;

// Removes the deployment's explicit routes and forgets its excluded-routes manager.
void excl_routes_destroy(deployment* dep);

// Removes the explicit routes recorded in the saved routes file and deletes the file.
void excl_routes_restore_saved(tun_loop* loop);
