#include "routing/multi_user_ops.h"

#include "common/route_entry.h"
#include "control/control_conn.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "tun/tun_loop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using user_list = std::vector<control_conn*>;

struct multi_user_state {
    const device_ops* base = nullptr;
    device_ops table{};
    user_list device_users;
    std::unordered_map<std::string, user_list> route_users;
    bool dns_once = false;
};

multi_user_state state;

uint32_t client_ipv4(const control_conn* conn)
{
    uint32_t value = 0;
    if (conn)
        std::memcpy(&value, conn->client_ipv4, 4);
    return value;
}

bool contains(const user_list& users, const control_conn* conn)
{
    return std::find(users.begin(), users.end(), conn) != users.end();
}

void remove_user(user_list& users, const control_conn* conn)
{
    users.erase(std::remove(users.begin(), users.end(), conn), users.end());
}

// The sharing rule of routes. True when the call is settled without the OS:
// the client already uses the route, or other clients keep it.
bool shared_without_os(std::unordered_map<std::string, user_list>& table, const std::string& key,
                       control_conn* conn, bool add)
{
    // With clients A and B on one key: A's add returns false and goes to the OS, B's add returns
    // true, A's removal returns true because B remains, and B's removal erases the entry and
    // returns false.
    auto it = table.find(key);
    if (add) {
        if (it == table.end()) {
            table.emplace(key, user_list{conn});
            return false;
        }
        if (contains(it->second, conn))
            return true;
        it->second.push_back(conn);
        return it->second.size() > 1;
    }
    // An unknown key must still reach the OS: multi_device_down may already have dropped the last
    // user's entry before the route removal arrives.
    if (it == table.end())
        return false;
    remove_user(it->second, conn);
    if (!it->second.empty())
        return true;
    table.erase(it);
    return false;
}

void forget_route_user(std::unordered_map<std::string, user_list>& table, const control_conn* conn)
{
    for (auto it = table.begin(); it != table.end();) {
        remove_user(it->second, conn);
        // erase returns the next valid iterator, so the loop must not advance again after it.
        it = it->second.empty() ? table.erase(it) : std::next(it);
    }
}

bool multi_fw_apply(const char*, const std::vector<const fw_rule*>&, uint32_t)
{
    // Reports success without calling the base table, so no client's rules are installed through
    // this table.
    return true;
}

void multi_fw_reset()
{
}

bool multi_modify_route(control_conn* conn, const char* ifname, const route_entry& route, bool add)
{
    if (shared_without_os(state.route_users, route.route_text, conn, add))
        return true;
    return state.base->modify_route(conn, ifname, route, add);
}

// The first client's DNS settings stay in force until the shared device goes down.
bool multi_dns_apply(const char* ifname, const char* const* servers, uint16_t server_count,
                     const char* const* domains, uint16_t domain_count)
{
    if (state.dns_once)
        return true;
    // A failed attempt leaves the flag false, so the next call tries again.
    state.dns_once = state.base->dns_apply(ifname, servers, server_count, domains, domain_count);
    return state.dns_once;
}

bool multi_dns_reset(const char*)
{
    return true;
}

} // namespace

bool multi_device_up(control_conn* conn, uint32_t ipv4, const uint8_t*)
{
    log_write(LOG_LEVEL_INFO, "multi_device_up: %x", ipv4);
    bool result = true;
    // The clients' own addresses stay off the device; their packets are told apart by
    // source address instead.
    if (state.device_users.empty())
        result = state.base->device_up(conn, inet_addr(MULTI_DEVICE_ADDRESS), nullptr);
    if (!contains(state.device_users, conn))
        state.device_users.push_back(conn);
    return result;
}

bool multi_device_down(control_conn* conn)
{
    log_write(LOG_LEVEL_INFO, "multi_device_down: %x", client_ipv4(conn));
    bool result = true;
    remove_user(state.device_users, conn);
    if (state.device_users.empty() && conn && conn->loop && conn->loop->device_name[0] != '\0') {
        state.dns_once = false;
        result = state.base->device_down(conn);
    }
    // The OS routes stay: the client's deployment removes them, and only the last user's
    // removal reaches the OS.
    forget_route_user(state.route_users, conn);
    return result;
}

const device_ops* multi_user_ops_build(const device_ops* base)
{
    state.route_users.clear();
    state.base = base;
    state.table = *base;
    state.table.device_up = multi_device_up;
    state.table.device_down = multi_device_down;
    state.table.fw_apply = multi_fw_apply;
    state.table.fw_reset = multi_fw_reset;
    state.table.modify_route = multi_modify_route;
    // Via-routes (the explicit routes that keep destinations outside the tunnel) go to the
    // host as they are: the excluded-routes managers of the clients' deployments share
    // them already, so that the OS gets each one once and loses it with its last holder.
    state.table.dns_apply = multi_dns_apply;
    state.table.dns_reset = multi_dns_reset;
    return &state.table;
}

void multi_user_ops_free()
{
    state.route_users.clear();
}

bool multi_user_ops_is(const device_ops* ops)
{
    // Comparing addresses is enough, because every build refills and returns the same static
    // table.
    return ops == &state.table;
}
