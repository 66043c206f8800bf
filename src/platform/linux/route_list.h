// Reading the host's routing table and interface addresses.
#pragma once

#include "platform/device_ops.h"

#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

enum class route_line_result { ok, skip, bad };

// One line of `ip -4 route list` / `ip -6 route list`. `skip`: a route that is not a
// forwarding route of ours to consider ("unreachable ..."), silently left out.
route_line_result parse_route_line(int family, std::string_view line, os_route& route);

// The lines of the listing as they are read, in pieces of at most 255 characters, without
// their newlines.
std::vector<std::string> route_output_lines(const std::string& output);

std::vector<os_route> linux_list_routes(int family);

// Whether an interface address counts as one of the host's own usable addresses: the
// interface is up and neither loopback nor point-to-point, and the address is neither
// unspecified, loopback, broadcast, multicast nor link-local.
bool local_address_usable(unsigned flags, const sockaddr* address);

std::vector<std::string> linux_list_local_addresses(const char* exclude_ifname);
