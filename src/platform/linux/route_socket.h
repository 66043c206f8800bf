// The netlink routing socket: opened lazily, closed at the end of each loop iteration.
#pragma once

void route_socket_close();
