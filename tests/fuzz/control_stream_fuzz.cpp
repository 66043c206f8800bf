// The control channel's byte stream, as any local client could send it, cut into reads of
// fuzzer-chosen sizes and pushed through the framing and the request handling.
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "tun/tun_loop.h"

#include <cstddef>
#include <cstdint>

namespace {

tun_loop* make_loop()
{
    log_open(0, "", 0);
    auto* loop = new tun_loop();
    loop->flags = FLAG_NO_DEVICE;
    loop->loop = uv_default_loop();
    loop->ops = &null_device_ops;
    return loop;
}

// One connection record serves every input (it is large); what an input leaves behind is
// cleared before the next one.
void reset_connection(tun_loop* loop, control_conn* conn)
{
    for (auto it = loop->deployments.begin(); it != loop->deployments.end();) {
        if ((*it)->conn == conn) {
            deployment_free(*it);
            it = loop->deployments.erase(it);
        } else {
            ++it;
        }
    }
    conn->receive_start = 0;
    conn->receive_length = 0;
    json_scan_reset(conn->receive_scan);
    conn->discarding_line = false;
    conn->send_length = 0;
    conn->send_overflow = false;
    conn->closing = false;
    conn->hello_enabled = false;
    conn->hello_outstanding = false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static tun_loop* loop = make_loop();
    static control_conn* conn = [] {
        control_conn* c = control_conn_new(loop);
        loop->control_conns.push_back(c);
        return c;
    }();
    if (size == 0)
        return 0;
    // The first byte chooses how the rest is cut into reads.
    size_t chunk = 1 + data[0] * 7;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0 && !conn->closing) {
        size_t n = left < chunk ? left : chunk;
        if (!control_receive(conn, bytes, n))
            break;
        bytes += n;
        left -= n;
    }
    reset_connection(loop, conn);
    return 0;
}
