// The deployment's DNS settings and its part of the firewall ("ringfence") rule set, which
// serves every deployment of the loop at once.
//
// Loop thread only; fw_rule_set builds copies that a worker may use.
#pragma once

#include "common/fw_rule.h"

#include <cstdint>
#include <string>
#include <vector>

struct deployment;
struct tun_loop;

// Points the host's resolver at the deployment's DNS servers and sets dns_in_place.
// Servers the host does not use already get a host route into the tunnel first.
void deployment_apply_dns(deployment* dep);

// For a deployment update: when `fresh` brings other DNS servers or search domains than
// `running` has, undoes the DNS settings, moves the new lists into `running` and applies
// them again when one of its sites is up. True when the settings changed.
bool deployment_update_dns(deployment* running, deployment* fresh);

// True when the deployment's part of the firewall is due: it has ringfence rules, or
// another deployment's ringfence is installed and its own traffic needs its allow rules
// there. The caller checks that its sites are up and its excluded routes ready.
bool deployment_fw_due(const deployment* dep);

// Installs the loop's rule set with this deployment's part in it and records the result
// in fw_in_place.
void deployment_apply_fw(deployment* dep);

// The deployment goes: the rule set is installed again without its part, or removed when
// no other deployment's ringfence is left.
void deployment_withdraw_fw(deployment* dep);

// The allow rules that keep the service's own traffic flowing (local DNS, controllers,
// gateways, excluded networks), in that order and without duplicates; `flags` receives
// the fw_apply flags.
std::vector<fw_rule> fw_allow_rules(const deployment* dep, uint32_t& flags);

// The one rule set that serves every deployment of the loop: first the allow rules of each
// (so that no deployment's ringfence cuts another one's tunnels), then the ringfence rules
// of those whose rules are in force and of `joining`, merged in install order; nothing of
// `leaving`. `flags` receives the fw_apply flags.
std::vector<fw_rule> fw_rule_set(const tun_loop* loop, const deployment* joining, const deployment* leaving,
                                 uint32_t& flags);

// Host and port of a controller URL ("https://ctl.example/api", "[fd00::1]:8443",
// "ctl.example:444"); port 443 when none is given. False when the text has no usable host
// or a bad port.
bool controller_host_port(const std::string& url, std::string& host, uint16_t& port);
