// One route of a deployment, reference-counted across the sites that carry it.
#pragma once

#include <cstdint>
#include <string>

struct route_entry {
    int32_t family = 0; // AF_INET or AF_INET6
    // IPv4 uses the first layout, IPv6 the second; both share the storage.
    union {
        struct {
            uint8_t address[4];
            uint8_t netmask[4];
        } v4;
        struct {
            uint8_t address[16];
            uint8_t netmask[16];
        } v6;
    } addr{};
    uint8_t prefix_len = 0;
    uint8_t applied = 0;
    uint32_t ref_count = 0;
    // Id of the site that created the entry, or "*DNS*" for a DNS host route.
    char owner[128] = {};
    // Normalised form: numeric address, "/", decimal prefix length. Tables are keyed by it.
    std::string route_text;
};
