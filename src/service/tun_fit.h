// Fitting what the service puts into DTLS tunnels to the paths towards their gateways:
// each tunnel's fitted size from the kernel's path MTU, and the TUN device's MTU lowered
// to the smallest of them (so that packets other than TCP are cut into IP fragments before
// the tunnel, not after it) and given back when no DTLS tunnel needs it any more.
#pragma once

#include <cstdint>

struct tun_loop;

// Measures every established DTLS tunnel's path again and refits the device.
void tun_fit_update(tun_loop* loop);

// The device's MTU for `fit`, the smallest fitted size (0: no DTLS tunnel, the device's
// own MTU back).
void tun_fit_device(tun_loop* loop, uint32_t fit);

// A DTLS tunnel was established or began closing since the last fit; no system call.
bool tun_fit_stale(const tun_loop* loop);
