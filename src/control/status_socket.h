// The status socket: a second local socket, beside the control socket, that answers one
// read-only request, "show", with the state of every deployment and site of the service
// whoever deployed them, and the counters of their tunnels. It serves none of the control
// channel's methods, so access to it never lets anyone change the host.
//
// Root only (mode 0600) unless CORVANE_STATUS_GROUP names a group (mode 0660, root:group).
// Each connection carries one request of at most STATUS_REQUEST_LIMIT bytes ending in a
// newline (or at the end of the client's output), gets one reply and is closed; at most
// STATUS_MAX_CLIENTS are served at once and each gets STATUS_CLIENT_DEADLINE_MS from accept
// to the end of its reply. Everything here runs on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct tun_loop;

constexpr size_t STATUS_REQUEST_LIMIT = 4096;
constexpr size_t STATUS_MAX_CLIENTS = 8;
constexpr uint64_t STATUS_CLIENT_DEADLINE_MS = 5000;
// A reply stops listing sites at this size and says it was cut ("truncated": true).
constexpr size_t STATUS_REPLY_LIMIT = 4 * 1024 * 1024;

// Where the status socket of a control socket at `control_path` lives.
std::string status_socket_path(const std::string& control_path);

// Starts listening beside the control socket at `control_path`. A failure is logged and
// leaves the service without a status socket: the control channel works on.
void status_socket_open(tun_loop* loop, const std::string& control_path);

// Stops listening, ends every status connection and removes the socket file. The handles
// close in the loop's next run; status_socket_free then releases what is left.
void status_socket_close(tun_loop* loop);
void status_socket_free(tun_loop* loop);

// The "show" result: {"deployments": [...]} for every deployment of `loop`, cut after
// `limit` bytes of sites.
std::string status_show_result(const tun_loop* loop, size_t limit = STATUS_REPLY_LIMIT);

// The reply line (with its newline) to one request text of a status client.
std::string status_reply(const tun_loop* loop, const char* request, size_t length);
