// Background verification of a deployment's routes and firewall rules. The checks run on
// the worker pool; their results come back on the loop thread.
#pragma once

#include <optional>
#include <string>

struct deployment;

// Starts due checks and reports a failure found by an earlier one: the text upon which
// every tunnel is closed. Called once a second per deployment.
std::optional<std::string> deployment_verify(deployment* dep);

// Cancels both checks, forgets their failures and pushes the next check 10 seconds back:
// the host is expected to change after routes or tunnel addresses changed.
void route_checks_restart(deployment* dep);
