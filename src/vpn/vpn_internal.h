// Shared between the files of the tunnel; nothing outside src/vpn uses these.
#pragma once

#include "vpn/vpn_conn.h"

#include <sys/types.h>

// The id of the gateway the connection's site is using, or "" when there is none.
const char* vpn_gateway_name(const vpn_conn* conn);

// Stops the SPA sender when it runs.
void vpn_stop_spa(vpn_conn* conn);

// Clears both close-after-flush flags and closes the socket when it is open.
void vpn_close_socket(vpn_conn* conn);

// The close callback of every handle of the connection.
void vpn_handle_closed(uv_handle_t* handle);

// The gateway closed the socket: `nread` is the negative read count.
void vpn_peer_closed(vpn_conn* conn, ssize_t nread);

// Debug tracing of option -x, written to standard output.
void vpn_trace_state(const SSL* ssl, int where, int ret);
void vpn_trace_message(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl,
                       void* arg);
