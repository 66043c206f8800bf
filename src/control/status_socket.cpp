/*
 * Serves a local socket on which a client sends one JSON request, gets one JSON reply and is
 * disconnected. status_socket_open sets up the listener; on_connection creates a status_client,
 * whose bytes gather through on_alloc and on_read until a newline, the end of input or a full
 * buffer leads to answer. status_reply parses the request, and status_show_result writes the
 * report without changing the deployments. A client ends through client_close and is deleted only
 * after both its handles have closed. Shutdown is status_socket_close, then a run of the loop for
 * the close callbacks, then status_socket_free.
 */
#include "control/status_socket.h"

#include "common/clock.h"
#include "common/json_escape.h"
#include "common/uv_error.h"
#include "control/control_conn.h"
#include "control/local_socket.h"
#include "control/status.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <algorithm>
#include <cjson/cJSON.h>
#include <cstring>
#include <list>
#include <memory>
#include <sys/un.h>
#include <unistd.h>

struct status_client;

// libuv refers to the embedded listener until its close has finished, and clients point back here,
// so this must outlive both.
struct status_socket {
    tun_loop* loop = nullptr;
    uv_pipe_t listener{};
    // Keeps a second status_socket_close from closing the listener handle again.
    bool listener_open = false;
    std::string path;
    std::list<status_client*> clients;
};

// One connection, freed by client_handle_closed. The handles, the write request and the reply live
// inside it because libuv goes on using them after the calls that start them have returned.
struct status_client {
    status_socket* owner = nullptr;
    uv_pipe_t pipe{};
    uv_timer_t deadline{};
    uv_write_t write_request{};
    // Close callbacks still to come, for the pipe and the timer; the one that brings it to 0 frees
    // the client.
    int handles_open = 0;
    bool closing = false;
    bool answered = false;
    // Bytes of `request` filled so far. The buffer has no terminating null, so it is passed on
    // with a length.
    size_t length = 0;
    char request[STATUS_REQUEST_LIMIT];
    std::string reply;
};

namespace {

// Root only by default: the status names gateways, addresses and errors of every user's
// deployments.
const local_socket_access STATUS_SOCKET_ACCESS = {"CORVANE_STATUS_GROUP", 0600, "status socket",
                                                  "Status socket"};

// A live tunnel decides first, by its furthest flag; the site's own state counts only when there
// is no tunnel or it is closing. A tunnel not yet connected shows as "connecting" here, where the
// status notification says "down".
const char* site_state_text(const site* s)
{
    const vpn_conn* vpn = s->vpn;
    if (vpn && !(vpn->flags & VPN_CLOSING)) {
        if (vpn->flags & VPN_READY)
            return "up";
        return (vpn->flags & VPN_CONNECTED) ? "connected" : "connecting";
    }
    return s->site_state == SITE_CONNECTING ? "connecting" : "down";
}

// The leading comma means this can only follow another member. The value is escaped, the name is
// written as it is.
std::string text_member(const char* name, const std::string& value)
{
    return std::string(", \"") + name + "\": \"" + json_escape(value) + "\"";
}

std::string number_member(const char* name, uint64_t value)
{
    return std::string(", \"") + name + "\": " + std::to_string(value);
}

// What show says of one site. Nothing is changed: the last error stays with the site until
// a status notification to its own client reports it cleared.
std::string site_object(const site* s)
{
    std::string out = "{\"id\": \"" + json_escape(s->id) + "\"";
    out += text_member("state", site_state_text(s));
    if (const gateway* gw = s->current_gateway) {
        out += text_member("gateway", gw->id) + text_member("host", gw->address);
        out += number_member("port", gw->port);
    }
    const vpn_conn* vpn = s->vpn;
    if (vpn && !(vpn->flags & VPN_CLOSING)) {
        out += text_member("transport", vpn->is_tcp ? "tls" : "dtls");
        if (vpn->peer_address_text[0])
            out += text_member("ip", vpn->peer_address_text);
        if (vpn->server_version.protocol != 0)
            out += number_member("protocol-version", vpn->server_version.protocol);
        if (vpn->flags & VPN_READY) {
            // The times are in milliseconds and the subtraction is made only when `now` is later,
            // so it cannot go below zero; a difference of 90500 gives 90 seconds.
            uint64_t now = mono_ms();
            out += number_member("up-seconds",
                                 now > vpn->handshake_time ? (now - vpn->handshake_time) / 1000 : 0);
        }
        const vpn_counters& c = vpn->counters;
        out += number_member("rx-bytes", c.rx_bytes) + number_member("rx-packets", c.rx_packets);
        out += number_member("tx-bytes", c.tx_bytes) + number_member("tx-packets", c.tx_packets);
        if (c.last_rtt_us != 0)
            out += number_member("rtt-us", c.last_rtt_us);
    }
    if (s->site_error)
        out += text_member("error", *s->site_error) + number_member("code", s->close_code);
    return out + "}";
}

// Leaves the object and its "sites" array open: the caller adds the sites and then "]}".
std::string deployment_head(const deployment* dep)
{
    std::string out = "{\"id\": \"" + json_escape(dep->id) + "\"";
    if (const control_conn* conn = dep->conn; conn && conn->peer_known)
        out += ", \"client\": {\"pid\": " + std::to_string(conn->peer_pid) +
               ", \"uid\": " + std::to_string(conn->peer_uid) + "}";
    std::string ip4 = status_tunnel_address(dep, AF_INET);
    std::string ip6 = status_tunnel_address(dep, AF_INET6);
    if (!ip4.empty())
        out += text_member("tun-ip4", ip4);
    if (!ip6.empty())
        out += text_member("tun-ip6", ip6);
    return out + ", \"sites\": [";
}

// `id` goes in unescaped, so it must already be JSON text, such as 7, "a" or null; `message` is
// escaped here.
std::string error_reply(int code, const char* message, const std::string& id)
{
    return "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": " + std::to_string(code) + ", \"message\": \"" +
           json_escape(message) + "\"}, \"id\": " + id + "}\n";
}

// The request's id as it came (a number, a string or null), written out again by the
// parser, so whatever the client sent the reply stays valid JSON.
std::string id_text(const cJSON* request)
{
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(request, "id");
    if (!id || !(cJSON_IsNumber(id) || cJSON_IsString(id)))
        return "null";
    char* printed = cJSON_PrintUnformatted(id);
    // cJSON returns null when it cannot allocate the text; the reply then carries a null id.
    std::string out = printed ? printed : "null";
    cJSON_free(printed);
    return out;
}

void client_handle_closed(uv_handle_t* handle)
{
    auto* client = static_cast<status_client*>(handle->data);
    // Runs once for each handle. Freeing on the first call would leave libuv with a handle inside
    // freed memory.
    if (--client->handles_open > 0)
        return;
    client->owner->clients.remove(client);
    delete client;
}

// The deadline, a finished write, a read error and shutdown can all lead here for the same client.
// libuv does not allow closing a handle twice, so only the first call acts.
void client_close(status_client* client)
{
    if (client->closing)
        return;
    client->closing = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&client->deadline), client_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&client->pipe), client_handle_closed);
}

void on_deadline(uv_timer_t* timer)
{
    auto* client = static_cast<status_client*>(timer->data);
    log_write(LOG_LEVEL_DEBUG, "Status connection closed: no request and reply within %u ms",
              static_cast<unsigned>(STATUS_CLIENT_DEADLINE_MS));
    client_close(client);
}

// The status is ignored because success and failure both end the connection. Closing the pipe with
// the write pending also lands here, cancelled, and client_close then returns at once.
void on_written(uv_write_t* request, int)
{
    client_close(static_cast<status_client*>(request->data));
}

// A null `text` stands for a request that did not fit and selects the error reply. `answered`
// makes on_read ignore later input; a second answer would replace `reply` while libuv may still be
// sending it.
void answer(status_client* client, const char* text, size_t length)
{
    client->answered = true;
    uv_read_stop(reinterpret_cast<uv_stream_t*>(&client->pipe));
    client->reply =
        text ? status_reply(client->owner->loop, text, length) : error_reply(3, "Request too large", "null");
    uv_buf_t buf = uv_buf_init(client->reply.data(), static_cast<unsigned>(client->reply.size()));
    client->write_request.data = client;
    // The reply waits in the socket and in libuv's queue, never in the loop: a client that
    // reads slowly only holds its own memory, until its deadline.
    if (uv_write(&client->write_request, reinterpret_cast<uv_stream_t*>(&client->pipe), &buf, 1,
                 on_written) != 0)
        client_close(client);
}

void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf)
{
    // Offers only the unused tail of the buffer, so a request arriving in pieces is joined up.
    // With no room left the size is 0, which libuv reports to on_read as UV_ENOBUFS.
    auto* client = static_cast<status_client*>(handle->data);
    *buf = uv_buf_init(client->request + client->length,
                       static_cast<unsigned>(sizeof client->request - client->length));
}

void on_read(uv_stream_t* stream, ssize_t count, const uv_buf_t*)
{
    auto* client = static_cast<status_client*>(stream->data);
    if (client->closing || client->answered)
        return;
    if (count == UV_ENOBUFS) {
        answer(client, nullptr, 0);
        return;
    }
    if (count < 0) {
        // The client's output ended: what came is the request, if anything came.
        if (count == UV_EOF && client->length > 0)
            answer(client, client->request, client->length);
        else
            client_close(client);
        return;
    }
    // A count of 0 means nothing to read for now and passes through the rest without effect.
    size_t start = client->length;
    client->length += static_cast<size_t>(count);
    // Only the new bytes are searched; earlier ones were searched when they came. The newline is
    // tested before the full buffer, so one in the very last byte still completes a request.
    // Whatever follows the newline is ignored.
    const void* newline = std::memchr(client->request + start, '\n', static_cast<size_t>(count));
    if (newline)
        answer(client, client->request,
               static_cast<size_t>(static_cast<const char*>(newline) - client->request));
    else if (client->length == sizeof client->request)
        answer(client, nullptr, 0);
}

// libuv stops watching a listener whose pending connection is not accepted, so refusing means
// accepting and closing at once. The pipe is on the heap because it must last until its close
// callback.
void drop_newcomer(uv_stream_t* listener)
{
    auto* pipe = new uv_pipe_t();
    uv_pipe_init(listener->loop, pipe, 0);
    uv_accept(listener, reinterpret_cast<uv_stream_t*>(pipe));
    uv_close(reinterpret_cast<uv_handle_t*>(pipe),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_pipe_t*>(h); });
}

void on_connection(uv_stream_t* listener, int status)
{
    auto* socket = static_cast<status_socket*>(listener->data);
    if (status < 0) {
        log_write(LOG_LEVEL_DEBUG, "Status connection error %s", uv_error_text(status).c_str());
        return;
    }
    // A client being closed still waits for its close callbacks (they run later in this loop
    // iteration) but no longer counts: one that just went must not turn the next one away.
    size_t open = static_cast<size_t>(std::count_if(socket->clients.begin(), socket->clients.end(),
                                                    [](const status_client* c) { return !c->closing; }));
    if (open >= STATUS_MAX_CLIENTS) {
        log_write(LOG_LEVEL_DEBUG, "Status connection refused: %zu connections open", open);
        drop_newcomer(listener);
        return;
    }
    auto* client = new status_client();
    client->owner = socket;
    uv_pipe_init(listener->loop, &client->pipe, 0);
    uv_timer_init(listener->loop, &client->deadline);
    client->pipe.data = client;
    client->deadline.data = client;
    // Count, list entry and `data` pointers are set before the first step that can fail, because
    // client_close and its callbacks rely on them.
    client->handles_open = 2;
    socket->clients.push_back(client);
    if (uv_accept(listener, reinterpret_cast<uv_stream_t*>(&client->pipe)) != 0 ||
        uv_read_start(reinterpret_cast<uv_stream_t*>(&client->pipe), on_alloc, on_read) != 0) {
        client_close(client);
        return;
    }
    // Fires once and is not restarted by reads, so one period covers the request and the reply
    // together.
    uv_timer_start(&client->deadline, on_deadline, STATUS_CLIENT_DEADLINE_MS, 0);
}

} // namespace

std::string status_socket_path(const std::string& control_path)
{
    return control_path + ".status";
}

// Adds whole sites until the next would take the text past `limit`. With a limit of 1000, 900
// bytes written and a site of 150, 1050 is too much: that site and everything after it are left
// out, the open brackets are still closed and "truncated" is added, so the result stays valid
// JSON.
std::string status_show_result(const tun_loop* loop, size_t limit)
{
    std::string out = "{\"deployments\": [";
    bool truncated = false;
    bool first_deployment = true;
    for (const deployment* dep : loop->deployments) {
        if (truncated)
            break;
        out += (first_deployment ? "" : ", ") + deployment_head(dep);
        first_deployment = false;
        bool first_site = true;
        for (const site* s : dep->sites) {
            std::string item = site_object(s);
            if (out.size() + item.size() > limit) {
                truncated = true;
                break;
            }
            out += (first_site ? "" : ", ") + item;
            first_site = false;
        }
        out += "]}";
    }
    out += "]";
    if (truncated)
        out += ", \"truncated\": true";
    return out + "}";
}

std::string status_reply(const tun_loop* loop, const char* request, size_t length)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> message(nullptr, cJSON_Delete);
    const char* end = nullptr;
    // `end` receives the place just after the parsed value. A request such as {} x leaves it short
    // of the full length, which counts as a parse error below.
    message.reset(cJSON_ParseWithLengthOpts(request, length, &end, false));
    // Only white space may follow the request.
    while (message && end < request + length && (*end == ' ' || *end == '\t' || *end == '\r'))
        ++end;
    if (!message || end != request + length)
        return error_reply(-32700, "Parse error", "null");
    // Taken before the checks that follow so their error replies can echo it. In a value that is
    // not an object the lookup finds nothing and the id is null.
    std::string id = id_text(message.get());
    const cJSON* method = cJSON_GetObjectItemCaseSensitive(message.get(), "method");
    if (!cJSON_IsObject(message.get()) || !cJSON_IsString(method))
        return error_reply(3, "Invalid request", id);
    if (std::strcmp(method->valuestring, "show") != 0) {
        log_write(LOG_LEVEL_DEBUG, "Status request refused: %s", method->valuestring);
        return error_reply(4, "No such method: the status socket answers only \"show\"", id);
    }
    return "{\"jsonrpc\": \"2.0\", \"result\": " + status_show_result(loop) + ", \"id\": " + id + "}\n";
}

void status_socket_open(tun_loop* loop, const std::string& control_path)
{
    std::string path = status_socket_path(control_path);
    // The path needs room for its terminating null too. On Linux sun_path has 108 bytes, so with
    // the 7 characters of ".status" a control path of 100 fits and one of 101 is refused.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) {
        log_write(LOG_LEVEL_ERROR, "No status socket: the path %s is too long", path.c_str());
        return;
    }
    auto* socket = new status_socket();
    socket->loop = loop;
    socket->path = path;
    // Stored before the first step that can fail, because status_socket_close finds the socket
    // through the loop.
    loop->status = socket;
    uv_pipe_init(loop->loop, &socket->listener, 0);
    socket->listener.data = socket;
    socket->listener_open = true;
    // Failure returns without a status socket but keeps the struct until status_socket_free, since
    // the listener's close finishes later in the loop.
    if (!local_socket_bind(&socket->listener, path, STATUS_SOCKET_ACCESS)) {
        log_write(LOG_LEVEL_ERROR, "No status socket: 'corvanectl show' will not reach this service");
        status_socket_close(loop);
        return;
    }
    int rc = uv_listen(reinterpret_cast<uv_stream_t*>(&socket->listener), 16, on_connection);
    if (rc != 0) {
        log_write(LOG_LEVEL_ERROR, "No status socket: failed to listen on %s: %s", path.c_str(),
                  uv_error_text(rc).c_str());
        status_socket_close(loop);
        return;
    }
    log_write(LOG_LEVEL_INFO, "Starting status socket on %s", path.c_str());
}

void status_socket_close(tun_loop* loop)
{
    status_socket* socket = loop->status;
    if (!socket)
        return;
    // client_close leaves the list alone; entries are removed in the close callbacks, which run
    // later, so this iteration stays valid.
    for (status_client* client : socket->clients)
        client_close(client);
    if (socket->listener_open) {
        socket->listener_open = false;
        uv_close(reinterpret_cast<uv_handle_t*>(&socket->listener), nullptr);
        unlink(socket->path.c_str());
    }
}

// Call only after the loop has run the close callbacks: until then libuv still uses the listener,
// and closing clients reach the list through `owner`. With no socket, deleting null does nothing.
void status_socket_free(tun_loop* loop)
{
    delete loop->status;
    loop->status = nullptr;
}
