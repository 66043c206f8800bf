// Background verification of a deployment's routes and firewall rules.
#pragma once

#include <optional>
#include <string>

struct deployment;

// Returns a failure text when the last verification found the host changed behind our back.
std::optional<std::string> deployment_verify(deployment* dep);
