// The do-nothing host: used with "-n", where nothing on the host may be touched.
#include "platform/device_ops.h"

namespace {

bool null_open(tun_loop*)
{
    return true;
}
bool null_is_up(const char*)
{
    return true;
}
bool null_up(control_conn*, uint32_t, const uint8_t*)
{
    return true;
}
bool null_down(control_conn*)
{
    return true;
}
void null_released()
{
}
// Success makes install_rule_set record the rules as in force, so the loop's firewall bookkeeping
// runs on as it would with a real table behind it.
bool null_fw_apply(const char*, const std::vector<const fw_rule*>&, uint32_t)
{
    return true;
}
void null_fw_reset()
{
}
bool null_modify_route(control_conn*, const char*, const route_entry&, bool)
{
    return true;
}
bool null_modify_route_via(control_conn*, const char*, uint8_t, const char*, const char*, bool)
{
    return true;
}
bool null_dns_apply(const char*, const char* const*, uint16_t, const char* const*, uint16_t)
{
    return true;
}
bool null_dns_reset(const char*)
{
    return true;
}
// With an empty list apply_dns finds no server in use by the host, so each one that is not
// excluded goes on to apply_host_route.
std::vector<std::string> null_dns_get(const char*)
{
    return {};
}
std::vector<std::string> null_list_local_addresses(const char*)
{
    return {};
}
std::vector<os_route> null_list_routes(int)
{
    return {};
}
uint32_t null_set_mtu(const char*, uint32_t mtu)
{
    return mtu;
}
bool null_dns_refresh()
{
    return false;
}

} // namespace

// Filled by position, so the entries must keep the order of the members of device_ops. Swapping
// two with the same signature, such as null_is_up and null_dns_reset, would still compile.
const device_ops null_device_ops = {
    null_open,
    null_is_up,
    null_up,
    null_down,
    null_released,
    null_fw_apply,
    null_fw_reset,
    null_modify_route,
    null_modify_route_via,
    null_dns_apply,
    null_dns_reset,
    null_dns_get,
    null_list_local_addresses,
    null_list_routes,
    null_set_mtu,
    null_dns_refresh,
};
