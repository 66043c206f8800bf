// Route destinations as `ip route` prints them and as deployments give them.
#pragma once

#include <cstdint>
#include <string_view>

// Parses "default" (all-zero address, prefix 0) or an address of `family` with an optional
// "/length". A short IPv4 text ("10", "10.1", "10.1.2") is completed with zero parts and,
// without an explicit length, gets 8 bits per part given; an IPv6 text loses its "%zone"
// and defaults to 128. A zero prefix outside "default" fails. `address` receives 16
// bytes (the first 4 used for IPv4).
bool parse_route_text(int family, std::string_view text, uint8_t address[16], uint8_t& prefix_len);
