// The per-deployment cache of routing decisions: destination address -> the tunnel that
// carries it. Emptied whenever routes, sites or tunnels change, never aged.
#pragma once

#include <cstdint>
#include <cstring>
#include <unordered_map>

struct vpn_conn;

// Byte 0: address family (2 or 10); bytes 1-4 an IPv4 destination with 5-16 zero, or
// bytes 1-16 an IPv6 destination.
struct route_cache_key {
    uint8_t bytes[17] = {};

    bool operator==(const route_cache_key& other) const { return std::memcmp(bytes, other.bytes, 17) == 0; }
};

struct route_cache_hash {
    size_t operator()(const route_cache_key& key) const
    {
        uint32_t h = 0;
        for (size_t offset = 0; offset < 16; offset += 4) {
            uint32_t word;
            std::memcpy(&word, key.bytes + offset, 4);
            h ^= word;
        }
        return h ^ key.bytes[16];
    }
};

// The table owns its keys, not the tunnels.
using route_cache_table = std::unordered_map<route_cache_key, vpn_conn*, route_cache_hash>;

// The key for a packet's destination; `family` is AF_INET or AF_INET6.
route_cache_key route_cache_key_for(int family, const uint8_t* destination);
