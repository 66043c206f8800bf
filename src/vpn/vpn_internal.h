// Shared between the files of the tunnel; nothing outside src/vpn uses these.
#pragma once

#include "vpn/vpn_conn.h"

#include <string>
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

// The writer every message and packet goes through: SSL_write unless a test replaced it
// (null restores SSL_write).
using vpn_writer = int (*)(vpn_conn* conn, const void* data, int length);
void vpn_set_writer(vpn_writer writer);
int vpn_write(vpn_conn* conn, const void* data, size_t length);

// False, and the output queue counts as full, when `length` more bytes would take a TCP
// tunnel's queued ciphertext past its bound; then no control message at all is produced
// for the gateway until its queue has drained to the TUN pause mark. Datagram tunnels
// queue nothing and always have room.
bool vpn_output_has_room(vpn_conn* conn, size_t length);

// Writes one whole message with one write, unless the output queue has no room for it. A failed write logs at
// Trace "SSL_write: %d" and is classified; the message is lost. True when every byte was taken.
bool vpn_write_message(vpn_conn* conn, const uint8_t* data, size_t length);

// The reading loop's work on one decrypted record of `length` bytes (at most
// VPN_MAX_MESSAGE): cuts it into IP packets and control messages, gathers control messages
// that span records, hands packets to the TUN device and messages to the dispatcher.
void vpn_receive_record(vpn_conn* conn, const uint8_t* record, size_t length);

// Frees what receiving holds: the pending packet buffer, reassembly and fragments.
void vpn_framing_release(vpn_conn* conn);

// The parent of the connection, or null once it is detached or closing.
tunnel_parent* vpn_parent(const vpn_conn* conn);

// Byte counts for people: "0", "1023 B", "1 KiB", "1.5 KiB"; at most 19 characters.
std::string format_size(uint64_t value);

// A STATISTICS message as received (header included).
void vpn_statistics_received(vpn_conn* conn, const uint8_t* message, size_t length);

// Called once a socket write has started: takes packets from the TUN device again when
// this connection paused it and its queue has drained, and ends a full spell of the queue
// once it is back under the pause mark.
void vpn_resume_tun_if_drained(vpn_conn* conn);
