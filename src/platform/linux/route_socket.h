// Kernel routes through rtnetlink: one process-wide routing socket, opened lazily and
// closed at the end of each loop iteration. Loop thread only: the socket, its sequence
// counter and its reply buffer are not locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct control_conn;
struct route_entry;

// Called at the end of every loop iteration; also says how many of the iteration's route
// changes were logged at Debug only.
void route_socket_close();

// One route change as it goes into an RTM_NEWROUTE / RTM_DELROUTE message.
struct route_request {
    bool add = true;
    int family = 0;
    uint8_t destination[16] = {};
    uint8_t prefix_len = 0;
    bool has_gateway = false;
    uint8_t gateway[16] = {};
    bool has_device = false;
    uint32_t ifindex = 0;
};

// Writes the message into `buf`; returns its length, or 0 when it does not fit.
size_t route_message_build(const route_request& request, uint32_t seq, uint8_t* buf, size_t capacity);

// Walks the netlink messages of one reply: 0 when the kernel acknowledged, the error number
// when it refused, -1 when the reply holds no acknowledgement (or is malformed).
int route_reply_outcome(const uint8_t* data, size_t length);

// Adds or removes one route and logs the outcome (at Info for the first 100 of a loop
// iteration); adding a route that exists is success.
// `gateway` and `ifname` may be null; `owner` names the route in the log ("*" when null).
bool send_route_message(const char* ifname, int family, const uint8_t* destination, uint8_t prefix_len,
                        const uint8_t* gateway, bool add, const char* owner);

bool linux_modify_route(control_conn* conn, const char* ifname, const route_entry& route, bool add);
bool linux_modify_route_via(control_conn* conn, const char* destination, uint8_t prefix_len,
                            const char* gateway, const char* ifname, bool add);
