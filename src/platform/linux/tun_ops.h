// The TUN device and its addresses on Linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct tun_loop;
struct control_conn;

bool linux_device_open(tun_loop* loop);
bool linux_device_is_up(const char* ifname);
// The interface's index; 0 for a name without interface.
unsigned interface_index(const char* ifname);
// Opens the socket that interface questions go through, kept for the process's life; the
// first question opens it otherwise.
void interface_query_open();
bool linux_device_up(control_conn* conn, uint32_t ipv4, const uint8_t* ipv6);
bool linux_device_down(control_conn* conn);
void linux_device_released();
uint32_t linux_device_set_mtu(const char* ifname, uint32_t mtu);

// Opens a TUN device and closes it at once (the device goes with the descriptor): the name
// the kernel gives the next device. Nothing when TUN devices cannot be made.
std::optional<std::string> tun_probe_name();
