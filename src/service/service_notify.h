// Tells the service manager how the service is doing, through the datagram socket systemd
// names in NOTIFY_SOCKET (a path, or an abstract name written with a leading '@'). Without
// NOTIFY_SOCKET nothing is sent, so a service started by hand or by another supervisor
// behaves as before.
#pragma once

// Sends `state` ("READY=1", "STOPPING=1", ...) as one datagram. True when it was sent;
// false without NOTIFY_SOCKET or when sending failed (the service goes on either way).
// Loop thread only.
bool service_notify(const char* state);
