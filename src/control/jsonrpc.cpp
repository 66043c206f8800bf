#include "control/jsonrpc.h"

#include "common/clock.h"
#include "control/control_conn.h"

void control_handle_message(control_conn* conn, const cJSON*)
{
    // Any message from the client is a sign of life for the keep-alive.
    conn->last_seen = now_s();
    conn->hello_outstanding = false;
}
