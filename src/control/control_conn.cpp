#include "control/control_conn.h"

#include "common/clock.h"
#include "common/decimal.h"
#include "common/service_flags.h"
#include "common/text_printf.h"
#include "common/uv_error.h"
#include "control/jsonrpc.h"
#include "control/local_socket.h"
#include "control/status_socket.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"
#include "vpn/ip_state_table.h"
#include "vpn/vpn_conn.h"

#include <algorithm>
#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t RECEIVE_LIMIT = CONTROL_BUFFER_SIZE - 1; // room for the zero byte
constexpr size_t MIN_READ_SIZE = 1048576;
constexpr int SOCKET_BUFFER_SIZE = 1048576;
// Used twice: the silence after which a hello is sent, and the time the client then has to answer
// it.
constexpr int64_t HELLO_INTERVAL_S = 10;

const char* listener_prefix(const tun_loop* loop)
{
    return loop->listener_is_tcp ? "127.0.0.1:" : "";
}

// Close callback of a connection. The handle is part of the record, so freeing the record any
// earlier would leave libuv with a dangling pointer.
void control_free(uv_handle_t* handle)
{
    control_conn_free(static_cast<control_conn*>(handle->data));
}

// Close callback for a refused client. new_client_handle allocated a uv_any_handle, so the pointer
// must go back to that type before delete.
void close_client_handle(uv_handle_t* handle)
{
    delete reinterpret_cast<uv_any_handle*>(handle);
}

// Between texts the parser's own rule applies: every byte up to the space counts as white
// space (the usual space, tab, newline, carriage return, vertical tab, form feed among them).
bool is_space_between_texts(char c)
{
    return c >= 1 && c <= ' ';
}

void consume_input(control_conn* conn, size_t count)
{
    conn->receive_start += static_cast<uint32_t>(count);
    conn->receive_length -= static_cast<uint32_t>(count);
    if (conn->receive_length == 0)
        conn->receive_start = 0;
}

// A text that cannot be parsed is answered, so the client learns of it, and dropped; the
// text after it is read again. The text itself is not logged: it may hold key material
// that no parse could mask.
void reject_text(control_conn* conn)
{
    conn->last_seen = now_s();
    conn->hello_outstanding = false;
    reply_error(conn, -32700, "Parse error", nullptr);
}

// Drops the bytes up to and including the next newline. Returns false while none has come.
bool skip_line(control_conn* conn)
{
    const char* text = conn->receive_buffer + conn->receive_start;
    const void* newline = std::memchr(text, '\n', conn->receive_length);
    if (!newline) {
        consume_input(conn, conn->receive_length);
        return false;
    }
    consume_input(conn, static_cast<size_t>(static_cast<const char*>(newline) - text) + 1);
    conn->discarding_line = false;
    return true;
}

// Hands one complete text on; one that does not parse as a whole is rejected.
void handle_text(control_conn* conn, const char* text, size_t length)
{
    const char* end = nullptr;
    cJSON* message = cJSON_ParseWithLengthOpts(text, length, &end, false);
    if (message && end == text + length)
        control_handle_message(conn, message, std::string_view(text, length));
    else
        reject_text(conn);
    cJSON_Delete(message);
}

// Cuts complete JSON texts off the front of the unhandled bytes and hands each on. Of an
// unfinished text only the scan position is kept, so every byte is scanned once. A text
// whose brackets cannot match is answered and dropped up to the end of its line, where the
// client's next text is expected to start.
void parse_messages(control_conn* conn)
{
    while (!conn->closing && !conn->send_overflow) {
        if (conn->discarding_line && !skip_line(conn))
            return;
        const char* text = conn->receive_buffer + conn->receive_start;
        size_t skip = 0;
        if (conn->receive_scan.scanned == 0) {
            while (skip < conn->receive_length && is_space_between_texts(text[skip]))
                skip++;
            consume_input(conn, skip);
            text += skip;
        }
        if (conn->receive_length == 0)
            return;
        size_t end = 0;
        json_scan_result result = json_scan_text(conn->receive_scan, text, conn->receive_length, end);
        if (result == json_scan_result::incomplete)
            return;
        json_scan_reset(conn->receive_scan);
        if (result == json_scan_result::complete) {
            handle_text(conn, text, end);
        } else {
            reject_text(conn);
            conn->discarding_line = true;
        }
        consume_input(conn, end);
    }
}

void quit_on_close(tun_loop* loop)
{
    if (!loop->listener_is_tcp && !loop->socket_path.empty())
        unlink(loop->socket_path.c_str());
    status_socket_close(loop);
    device_release(loop);
    log_flush();
    sleep(1);
    std::exit(0);
}

// Shared end for read errors, end of stream and receive overflow. With FLAG_QUIT_ON_CLOSE the
// process exits in here, so callers must have nothing left to do afterwards.
void connection_failed(control_conn* conn, int status)
{
    tun_loop* loop = conn->loop;
    log_write(LOG_LEVEL_INFO, "Control connection closed, %s", uv_error_text(status).c_str());
    control_conn_close(conn);
    if (loop->flags & FLAG_QUIT_ON_CLOSE)
        quit_on_close(loop);
}

// One scratch buffer per connection serves every read and only ever grows. It can be reused
// because control_read copies the bytes out before it returns.
void control_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf)
{
    auto* conn = static_cast<control_conn*>(handle->data);
    size_t size = std::max(suggested, MIN_READ_SIZE);
    if (conn->read_scratch_size < size) {
        char* grown = static_cast<char*>(std::realloc(conn->read_scratch, size));
        if (!grown)
            std::abort();
        conn->read_scratch = grown;
        conn->read_scratch_size = size;
    }
    *buf = uv_buf_init(conn->read_scratch, static_cast<unsigned>(conn->read_scratch_size));
}

void control_read(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf)
{
    auto* conn = static_cast<control_conn*>(stream->data);
    if (conn->closing)
        return;
    // libuv reports end of stream as a negative count too, so an orderly disconnect takes the same
    // path as an error.
    if (count < 0) {
        connection_failed(conn, static_cast<int>(count));
        return;
    }
    log_write(LOG_LEVEL_DUMP, "control_read: %ld bytes", static_cast<long>(count));
    // Zero means that there was nothing to read just now, not that the stream has ended.
    if (count == 0)
        return;
    if (!control_receive(conn, buf->base, static_cast<size_t>(count)))
        connection_failed(conn, -1);
}

// Clears the flag that holds back the next write, also after a failure. If the stream is closed
// during a write, libuv calls this before the close callback, so the record is still there.
void control_write_callback(uv_write_t* req, int status)
{
    auto* conn = static_cast<control_conn*>(req->data);
    if (status != 0)
        log_write(LOG_LEVEL_DUMP, "control_write_callback: %s", uv_error_text(status).c_str());
    conn->writing = false;
}

// The handle must be of the listener's kind for uv_accept. The caller gives it up through uv_close
// with close_client_handle.
uv_stream_t* new_client_handle(tun_loop* loop)
{
    auto* any = new uv_any_handle();
    if (loop->listener_is_tcp)
        uv_tcp_init(loop->loop, &any->tcp);
    else
        uv_pipe_init(loop->loop, &any->pipe, 0);
    return &any->stream;
}

// Best effort: the results are ignored, and the connection goes on with the system's sizes if a
// request is refused.
void set_socket_buffers(uv_handle_t* handle)
{
    int size = SOCKET_BUFFER_SIZE;
    uv_send_buffer_size(handle, &size);
    size = SOCKET_BUFFER_SIZE;
    uv_recv_buffer_size(handle, &size);
}

void record_peer(control_conn* conn)
{
    uv_os_fd_t fd;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (conn->loop->listener_is_tcp || uv_fileno(&conn->stream.handle, &fd) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return;
    conn->peer_known = true;
    conn->peer_pid = peer.pid;
    conn->peer_uid = peer.uid;
}

void control_accept(uv_stream_t* listener, int status)
{
    auto* loop = static_cast<tun_loop*>(listener->data);
    if (status < 0) {
        log_write(LOG_LEVEL_WARN, "New control connection error %s", uv_error_text(status).c_str());
        return;
    }
    if (!loop->control_conns.empty() && !(loop->flags & FLAG_MULTI_USER)) {
        // One client at a time: the newcomer is accepted and dropped without a word.
        uv_stream_t* client = new_client_handle(loop);
        uv_accept(listener, client);
        uv_close(reinterpret_cast<uv_handle_t*>(client), close_client_handle);
        return;
    }

    control_conn* conn = control_conn_new(loop);
    if (loop->listener_is_tcp)
        uv_tcp_init(loop->loop, &conn->stream.tcp);
    else
        uv_pipe_init(loop->loop, &conn->stream.pipe, 0);
    conn->stream.handle.data = conn;

    int rc = uv_accept(listener, &conn->stream.stream);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "New control connection denied, accept failed, %s",
                  uv_error_text(rc).c_str());
        uv_close(&conn->stream.handle, control_free);
        return;
    }
    set_socket_buffers(&conn->stream.handle);
    record_peer(conn);
    rc = uv_read_start(&conn->stream.stream, control_alloc, control_read);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "New control connection denied, failed to start read, %s",
                  uv_error_text(rc).c_str());
        uv_close(&conn->stream.handle, control_free);
        return;
    }
    log_write(LOG_LEVEL_INFO, "Got control connection");
    conn->last_seen = now_s();
    loop->control_conns.push_back(conn);
}

// Parses the port text: digits only, fitting in 32 bits, within 1..65535.
bool parse_port(const std::string& text, unsigned& port)
{
    uint32_t value = 0;
    if (!parse_decimal_u32(text, value) || value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

// Any local user's client may connect: the socket is created with mode 0777 unless the
// administrator leaves it to a group.
const local_socket_access CONTROL_SOCKET_ACCESS = {"CORVANE_SOCKET_GROUP", 0777, "control socket",
                                                   "Control socket"};

bool bind_tcp(tun_loop* loop, const std::string& address)
{
    unsigned port = 0;
    if (!parse_port(address, port)) {
        log_write(LOG_LEVEL_ERROR, "Illegal port: %s", address.c_str());
        return false;
    }
    if (!local_socket_group(CONTROL_SOCKET_ACCESS).empty()) {
        // A port on 127.0.0.1 is open to every local user: no way to honour the restriction.
        log_write(LOG_LEVEL_ERROR, "CORVANE_SOCKET_GROUP restricts a unix socket only, not port %s",
                  address.c_str());
        return false;
    }
    loop->listener_is_tcp = true;
    uv_tcp_init(loop->loop, &loop->listener.tcp);
    loop->listener_open = true;
    struct sockaddr_in addr;
    uv_ip4_addr("127.0.0.1", static_cast<int>(port), &addr);
    // A bind failure shows when listening.
    uv_tcp_bind(&loop->listener.tcp, reinterpret_cast<const sockaddr*>(&addr), 0);
    return true;
}

bool bind_pipe(tun_loop* loop, const std::string& address)
{
    int rc = uv_pipe_init(loop->loop, &loop->listener.pipe, 0);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "Failed to init pipe: %s", uv_error_text(rc).c_str());
        return false;
    }
    loop->listener_open = true;
    if (!local_socket_bind(&loop->listener.pipe, address, CONTROL_SOCKET_ACCESS))
        return false;
    loop->socket_path = address.substr(0, 255);
    return true;
}

} // namespace

// One zeroed allocation for the record and its three areas. calloc of this size maps
// fresh zero pages, so the areas cost memory only as far as they are used.
control_conn* control_conn_new(tun_loop* loop)
{
    // The areas take 3 * 33554432 = 100663296 bytes on top of the record.
    size_t total = sizeof(control_conn) + 3 * static_cast<size_t>(CONTROL_BUFFER_SIZE);
    auto* conn = static_cast<control_conn*>(std::calloc(1, total));
    if (!conn)
        std::abort();
    char* areas = reinterpret_cast<char*>(conn + 1);
    conn->receive_buffer = areas;
    conn->send_buffer = areas + CONTROL_BUFFER_SIZE;
    conn->write_buffer = areas + 2 * static_cast<size_t>(CONTROL_BUFFER_SIZE);
    conn->loop = loop;
    conn->stream.handle.data = conn;
    return conn;
}

void control_conn_free(control_conn* conn)
{
    std::free(conn->read_scratch);
    ip_state_table_free(conn->ip_states);
    // The areas hold requests with key material and messages relayed from gateways (which
    // may carry tokens): wipe what was used.
    OPENSSL_cleanse(conn->receive_buffer, conn->receive_high_water);
    OPENSSL_cleanse(conn->send_buffer, conn->send_high_water);
    OPENSSL_cleanse(conn->write_buffer, conn->send_high_water);
    OPENSSL_cleanse(conn, sizeof *conn);
    std::free(conn);
}

bool control_listen(tun_loop* loop, const std::string& address)
{
    // The first character alone decides: "9000" is a port, "/run/x.sock" a path. A relative path
    // starting with a digit would be taken for a port and rejected.
    bool is_port = !address.empty() && address[0] >= '0' && address[0] <= '9';
    if (!(is_port ? bind_tcp(loop, address) : bind_pipe(loop, address)))
        return false;
    loop->listener.handle.data = loop;
    int rc = uv_listen(&loop->listener.stream, 1, control_accept);
    if (rc != 0) {
        log_write(LOG_LEVEL_ERROR, "Failed to start client control channel listener on %s%s: %s",
                  listener_prefix(loop), address.c_str(), uv_error_text(rc).c_str());
        return false;
    }
    log_write(LOG_LEVEL_INFO, "Starting client control channel on %s%s", listener_prefix(loop),
              address.c_str());
    return true;
}

bool control_receive(control_conn* conn, const char* data, size_t length)
{
    if (length > RECEIVE_LIMIT - conn->receive_length) {
        log_write(LOG_LEVEL_WARN, "control_read: buffer overflow, closing control connection");
        return false;
    }
    // The unfinished text moves to the front only when the new bytes would not fit behind
    // it; in between, texts are cut off the front without moving the rest.
    if (length > RECEIVE_LIMIT - conn->receive_start - conn->receive_length) {
        std::memmove(conn->receive_buffer, conn->receive_buffer + conn->receive_start, conn->receive_length);
        conn->receive_start = 0;
    }
    uint32_t used = conn->receive_start + conn->receive_length;
    std::memcpy(conn->receive_buffer + used, data, length);
    used += static_cast<uint32_t>(length);
    conn->receive_length += static_cast<uint32_t>(length);
    conn->receive_buffer[used] = '\0';
    conn->receive_high_water = std::max(conn->receive_high_water, used + 1);
    parse_messages(conn);
    return true;
}

void control_send(control_conn* conn, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string body = text_vprintf(format, args);
    va_end(args);
    control_send_body(conn, body);
}

void control_send_body(control_conn* conn, const std::string& body)
{
    std::string message;
    message.reserve(4096);
    message = "{ \"jsonrpc\": \"2.0\", ";
    message += body;
    message += "}\n";

    bool quiet = message.find("\"method\": \"server-stats\"") != std::string::npos ||
                 message.find("\"method\": \"hello\"") != std::string::npos;
    // Messages relayed from a gateway may carry the client's tokens: only a masked copy
    // reaches the log; the client gets the message as it is.
    uint8_t level = quiet ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO;
    if (level <= log_threshold()) {
        std::string masked = mask_secrets(std::string_view(message.data(), message.size() - 1));
        log_write(level, "Sending reply to client <%s>", masked.c_str());
    }

    if (conn->send_overflow)
        return;
    if (message.size() > CONTROL_BUFFER_SIZE - conn->send_length) {
        // A client that lets this much pile up has stopped reading. Dropping messages would
        // leave it with a wrong picture of its tunnels, so it is treated as gone: the close
        // waits for the next flush, since the caller may still use the connection's
        // deployments.
        log_write(LOG_LEVEL_WARN, "control_send: buffer overflow, closing control connection");
        conn->send_overflow = true;
        return;
    }
    std::memcpy(conn->send_buffer + conn->send_length, message.data(), message.size());
    conn->send_length += static_cast<uint32_t>(message.size());
    conn->send_high_water = std::max(conn->send_high_water, conn->send_length);
}

void control_flush(control_conn* conn)
{
    if (conn->send_overflow) {
        connection_failed(conn, UV_ENOBUFS);
        return;
    }
    if (conn->hello_enabled && now_s() - conn->last_seen > HELLO_INTERVAL_S) {
        if (conn->hello_outstanding) {
            log_write(LOG_LEVEL_ERROR, "Client did not respond, closing control connection");
            control_conn_close(conn);
            return;
        }
        conn->last_seen = now_s();
        conn->hello_outstanding = true;
        control_send(conn, "\"method\": \"hello\"");
    }
    control_write_queued(conn);
}

void control_write_queued(control_conn* conn)
{
    // Only one write runs at a time, because libuv reads from write_buffer until the callback.
    // Messages queued meanwhile stay in the send area for a later call.
    if (conn->writing || conn->send_length == 0)
        return;
    // A client that reads a reply may look at the log next: what led to it is there first.
    log_flush();
    std::memcpy(conn->write_buffer, conn->send_buffer, conn->send_length);
    uv_buf_t buf = uv_buf_init(conn->write_buffer, conn->send_length);
    conn->send_length = 0;
    conn->write_request.data = conn;
    int rc = uv_write(&conn->write_request, &conn->stream.stream, &buf, 1, control_write_callback);
    if (rc != 0)
        log_write(LOG_LEVEL_WARN, "failed to write to control channel, %s", uv_error_text(rc).c_str());
    else
        conn->writing = true;
}

void control_conn_close(control_conn* conn)
{
    if (conn->closing)
        return;
    conn->closing = true;
    tun_loop* loop = conn->loop;
    loop->ops->device_down(conn);

    auto owned = [conn](const deployment* dep) { return dep && dep->conn == conn; };
    for (vpn_conn* vpn : loop->vpn_conns) {
        if (vpn->parent && owned(site_of(vpn->parent)->owner)) {
            vpn->parent = nullptr;
            vpn_close(vpn, "Client closed control connection", true, true, true);
        }
    }
    uv_read_stop(&conn->stream.stream);
    uv_close(&conn->stream.handle, control_free);

    for (auto it = loop->deployments.begin(); it != loop->deployments.end();) {
        if (owned(*it)) {
            deployment_free(*it);
            it = loop->deployments.erase(it);
        } else {
            ++it;
        }
    }
    loop->control_conns.remove(conn);
}
