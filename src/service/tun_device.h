// The TUN device as the packet path sees it: allocation, reading and release.
#pragma once

struct tun_loop;

// Closes the TUN device if it is open, takes every client's addresses down and tells the
// host layer when nothing is left.
void device_release(tun_loop* loop);
