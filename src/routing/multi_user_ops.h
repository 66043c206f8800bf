// The multi-user device: several control clients, each with its own deployment, share one
// TUN device. A wrapper around the base device operations turns the per-client calls into
// shared ones: the device gets one fixed address and goes down with its last user, a route
// reaches the OS with its first user and leaves with its last, DNS is applied once and the
// firewall is left alone.
//
// The wrapper's state is process-wide and touched only on the loop thread.
#pragma once

#include <cstdint>

struct device_ops;
struct control_conn;

// The one address the shared device carries, whoever its users are.
inline constexpr const char* MULTI_DEVICE_ADDRESS = "100.127.255.254";

// Wraps `base` and returns the wrapper's table. Route and via-route users start empty;
// the device users and the DNS mark carry over from an earlier wrapper.
const device_ops* multi_user_ops_build(const device_ops* base);
// Forgets the route and via-route users; the base table is put back by the caller.
void multi_user_ops_free();
// True when `ops` is the wrapper's table.
bool multi_user_ops_is(const device_ops* ops);

bool multi_device_up(control_conn* conn, uint32_t ipv4, const uint8_t* ipv6);
bool multi_device_down(control_conn* conn);
