// One route as the routing layer keeps it: family, address and netmask, prefix length,
// reference count and the route's normalised text ("address/length").
#pragma once

#include <cstdint>
#include <string>

struct route_entry {
    uint32_t family = 0; // AF_INET or AF_INET6
    // IPv4: address in bytes 0-3, netmask in bytes 4-7; IPv6: address 0-15, netmask 16-31.
    uint8_t address_and_mask[32] = {};
    uint8_t prefix_len = 0;
    uint8_t applied = 0;
    // 1 from the moment the OS was asked to add the route (or had it on the device) until it
    // is asked to remove it; only then does a removal go to the OS. An applied route at 0 is
    // one that an exclusion keeps out of the OS.
    uint8_t in_os = 0;
    uint32_t ref_count = 0;
    char owner[128] = {}; // site id, or "*DNS*" for a DNS host route
    std::string route_text;
};
