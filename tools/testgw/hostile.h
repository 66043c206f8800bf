// The hostile gateway: abuses a real gateway could commit, one after another, against the
// client's newest tunnel, and (with a control socket) a local client that sends what no
// client should. It shows that the service stays up, bounded and answering.
#pragma once

#include "testgw.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace testgw {

struct hostile_config {
    // The service's control socket (a unix socket path); empty leaves the client abuse out.
    std::string control_path;
    // Sent one byte per write after the invalid text, as one text that never ends.
    size_t control_bytes = size_t{30} << 20;
    // The flood of large PINGs without reading lasts until the client closes the tunnel,
    // or this long at most.
    int stall_seconds = 30;
    size_t routes = 400000;
    size_t random_messages = 2500;
    // Rounds of every abuse; 0 runs until stopped.
    int rounds = 1;
};

// Runs the abuses until they are done or `stop` is set; each step is reported through
// `log` ("hostile: ..."), the end of each round as "hostile: round N done".
void run_hostile(gateway& gw, const hostile_config& cfg, const std::atomic<bool>& stop,
                 const std::function<void(const std::string&)>& log);

} // namespace testgw
