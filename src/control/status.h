// The "status" notification: the state of every site of a deployment.
#pragma once

#include <string>

struct deployment;

// The tunnel address of `family` (AF_INET or AF_INET6) the client of `dep` was given: the
// device's, or in multi-user mode the client's own; empty while there is none.
std::string status_tunnel_address(const deployment* dep, int family);

// Sends the state of every site of `dep` to its control connection. `error` (may be null)
// is reported as the deployment's error; `final` gives the short form without tunnel
// addresses and with no sites, used when the deployment goes away. Reporting a site as
// connected or up clears its error text and close code.
void send_status(deployment* dep, const char* error = nullptr, bool final = false);
