#include "log/log.h"
#include "vpn/vpn_conn.h"
#include "vpn/vpn_internal.h"

namespace {
constexpr size_t STATISTICS_MESSAGE_SIZE = 986;
} // namespace

// The figures reach the client once the statistics are decoded; until then a message of
// the right size is taken and left alone.
void vpn_statistics_received(vpn_conn* conn, const uint8_t*, size_t length)
{
    if (length != STATISTICS_MESSAGE_SIZE)
        log_write(LOG_LEVEL_DEBUG, "[%s] Bad statistics message", conn->label);
}
