// The deployment's DNS settings and its firewall ("ringfence") rule set.
//
// Loop thread only; fw_rule_set builds copies that a worker may use.
#pragma once

#include "deployment/fw_rule.h"

#include <cstdint>
#include <vector>

struct deployment;

// Points the host's resolver at the deployment's DNS servers and sets dns_in_place.
void deployment_apply_dns(deployment* dep);

// Installs the rule set and records the result in fw_in_place.
void deployment_apply_fw(deployment* dep);

// The rules fw_apply is given: the generated allow rules, then copies of the ringfence
// rules; `flags` receives the fw_apply flags.
std::vector<fw_rule> fw_rule_set(const deployment* dep, uint32_t& flags);
