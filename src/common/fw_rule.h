// One firewall ("ringfence") rule of a deployment, after parsing: exactly one host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint8_t {
    FW_ACTION_BLOCK = 0,
    FW_ACTION_ALLOW = 1,
};

enum : uint8_t {
    FW_PROTOCOL_ANY = 0,
    FW_PROTOCOL_TCP = 1,
    FW_PROTOCOL_UDP = 2,
    FW_PROTOCOL_ICMP = 3,
    FW_PROTOCOL_ICMPV6 = 4,
};

enum : uint8_t {
    FW_DIRECTION_IN = 0,
    FW_DIRECTION_OUT = 1,
};

struct fw_host {
    uint8_t prefix_len = 0; // 32 or 128 for a single address
    std::string address;    // numeric address text, without "/length"
    bool operator==(const fw_host&) const = default;
};

// A single value has from == to. For ICMP rules the values are ICMP types.
struct fw_port_range {
    uint16_t from = 0;
    uint16_t to = 0;
    bool operator==(const fw_port_range&) const = default;
};

struct fw_rule {
    uint8_t action = FW_ACTION_BLOCK;
    uint8_t protocol = FW_PROTOCOL_ANY;
    uint8_t direction = FW_DIRECTION_IN;
    uint8_t icmp = 0; // 1 for "icmp" and "icmpv6" rules
    std::vector<fw_host> hosts;
    std::vector<fw_port_range> ports;
    bool operator==(const fw_rule&) const = default;
};
