#include "routing/dns_fw.h"

#include "deployment/deployment.h"

// DNS settings and the firewall rule set are not applied yet; the site layer already calls
// these at the points where they belong.

void deployment_apply_dns(deployment*)
{
}

void deployment_apply_fw(deployment*)
{
}

std::vector<fw_rule> fw_rule_set(const deployment* dep, uint32_t& flags)
{
    flags = 0;
    return dep->fw_rules;
}
