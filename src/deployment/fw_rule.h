// One firewall ("ringfence") rule of a deployment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum : uint8_t {
    FW_ACTION_BLOCK = 0,
    FW_ACTION_ALLOW = 1,
};

enum : uint8_t {
    FW_PROTO_ANY = 0,
    FW_PROTO_TCP = 1,
    FW_PROTO_UDP = 2,
    FW_PROTO_ICMP = 3,
    FW_PROTO_ICMPV6 = 4,
};

enum : uint8_t {
    FW_DIRECTION_IN = 0,
    FW_DIRECTION_OUT = 1,
};

struct fw_host {
    uint8_t prefix_len = 0; // 32 or 128 for a single address
    std::string address;    // without the "/length" part
};

// For icmp and icmpv6 rules the values are ICMP types.
struct fw_port_range {
    uint16_t from = 0;
    uint16_t to = 0;
};

struct fw_rule {
    uint8_t action = FW_ACTION_BLOCK;
    uint8_t protocol = FW_PROTO_ANY;
    uint8_t direction = FW_DIRECTION_OUT;
    // Set for icmp and icmpv6 rules, and for the allow rules that keep local DNS and SPA
    // traffic flowing.
    uint8_t icmp_flag = 0;
    std::vector<fw_host> hosts;
    std::vector<fw_port_range> ports;
};
