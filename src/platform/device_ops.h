// The table of host operations. Every change the service makes to the host's network
// state goes through the table the tun_loop holds; nothing else opens netlink, runs `ip`
// or starts a helper script. Slots are in a fixed order so a wrapper can copy a table and
// replace slots by position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct tun_loop;
struct control_conn;
struct fw_rule;
struct route_entry;

// One kernel route as listed.
struct os_route {
    int32_t family = 0;           // AF_INET or AF_INET6
    uint8_t destination[16] = {}; // the first 4 bytes for IPv4; all zero for "default"
    uint8_t prefix_len = 0;
    uint8_t gateway[16] = {}; // all zero when the route has no gateway
    uint32_t metric = 0;
    char device[16] = {};
};

struct device_ops {
    bool (*device_open)(tun_loop* loop);
    bool (*device_is_up)(const char* ifname);
    // ipv4: network byte order, 0 for none; ipv6: 16 bytes or nullptr.
    bool (*device_up)(control_conn* conn, uint32_t ipv4, const uint8_t* ipv6);
    bool (*device_down)(control_conn* conn);
    void (*device_released)();
    bool (*fw_apply)(const char* ifname, const std::vector<const fw_rule*>& rules, uint32_t flags);
    void (*fw_reset)();
    bool (*modify_route)(control_conn* conn, const char* ifname, const route_entry& route, bool add);
    bool (*modify_route_via)(control_conn* conn, const char* destination, uint8_t prefix_len,
                             const char* gateway, const char* ifname, bool add);
    bool (*dns_apply)(const char* ifname, const char* const* servers, uint16_t server_count,
                      const char* const* domains, uint16_t domain_count);
    bool (*dns_reset)(const char* ifname);
    std::vector<std::string> (*dns_get)(const char* ifname);
    std::vector<std::string> (*list_local_addresses)(const char* exclude_ifname);
    std::vector<os_route> (*list_routes)(int family);
    // Sets the interface's MTU; returns the MTU it had before, 0 on failure.
    uint32_t (*device_set_mtu)(const char* ifname, uint32_t mtu);
    // Applies the DNS settings in force again when another program (a network manager)
    // rewrote the host's resolver file since; true when it did.
    bool (*dns_refresh)();
};

extern const device_ops null_device_ops;
extern const device_ops linux_device_ops;

// Linux layer start-up and tear-down.
void platform_init(uint32_t service_flags);
void platform_shutdown();

// The directory that holds the running executable; helper scripts live in its "linux/".
const std::string& exe_dir();
