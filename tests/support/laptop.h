// The laptop the route and host-state tests stand on: its LAN and the LAN's router, IPv4
// and IPv6. The excluded-route unit tests and the host-state bed share it, so that a case
// of one reads like the same case of the other.
#pragma once

inline constexpr const char* LAPTOP_LAN = "192.168.77.0/24";
inline constexpr const char* LAPTOP_LAN6 = "fd00:77::/64";
inline constexpr const char* LAPTOP_ROUTER = "192.168.77.1";
inline constexpr const char* LAPTOP_ROUTER6 = "fd00:77::1";
