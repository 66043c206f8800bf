// The local control channel: the listener, one record per client connection, the framing
// of incoming JSON texts and the envelope of outgoing messages.
//
// Everything here runs on the loop thread; work on other threads reports back to the loop
// before it notifies a client.
#pragma once

#include "control/json_text_scan.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <uv.h>

struct tun_loop;

constexpr uint32_t CONTROL_BUFFER_SIZE = 33554432; // 32 MiB

struct ip_state_table;

struct control_conn {
    uint8_t client_ipv4[4];
    uint8_t client_ipv6[16];
    tun_loop* loop;
    union {
        uv_handle_t handle;
        uv_stream_t stream;
        uv_pipe_t pipe;
        uv_tcp_t tcp;
    } stream;
    bool hello_enabled;
    int64_t last_seen;
    bool hello_outstanding;
    ip_state_table* ip_states;
    bool closing;
    // Who connected, as the kernel saw it at connect time (unix sockets only); shown by the
    // status socket so an administrator can tell clients apart.
    bool peer_known;
    pid_t peer_pid;
    uid_t peer_uid;

    uint32_t receive_start;      // where the bytes not handled yet begin in the receive area
    uint32_t receive_length;     // bytes not handled yet
    uint32_t receive_high_water; // how far the receive area was ever used, for the wipe
    json_text_scan receive_scan; // how far the unfinished text at receive_start was scanned
    bool discarding_line;        // after a malformed text: bytes are dropped up to a newline
    uint32_t send_length;
    uint32_t send_high_water; // how far the send and write areas were ever used, for the wipe
    bool send_overflow;       // the client did not keep up: the connection is closed at the next flush
    bool writing;
    uv_write_t write_request;
    char* read_scratch;
    size_t read_scratch_size;

    // The three areas live at the end of the same zeroed allocation; their pages are only
    // touched as far as they are used.
    char* receive_buffer;
    char* send_buffer;
    char* write_buffer;
};

// Starts the listener on a TCP port of 127.0.0.1 (address starting with a digit) or on a
// unix socket path.
bool control_listen(tun_loop* loop, const std::string& address);

// Queues one message `{ "jsonrpc": "2.0", <body>}\n`. Every text the caller inserts into
// the body must already be valid JSON (see json_escape).
void control_send(control_conn* conn, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same with the body already formatted.
void control_send_body(control_conn* conn, const std::string& body);

// Keep-alive check and the one write of this loop iteration.
void control_flush(control_conn* conn);
// Starts writing what is queued for the client; never closes the connection.
void control_write_queued(control_conn* conn);

// Ends the connection: its tunnels are closed and its deployments freed.
void control_conn_close(control_conn* conn);

// A connection record that is not attached to a stream yet (accept attaches one), and its
// release. Tools that drive the framing without a socket (fuzzing) use the pair directly.
control_conn* control_conn_new(tun_loop* loop);
void control_conn_free(control_conn* conn);

// Feeds received bytes through the framing, as a read from the stream would. Returns false
// when the connection had to be closed (overflow).
bool control_receive(control_conn* conn, const char* data, size_t length);
