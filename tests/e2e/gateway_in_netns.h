// The built test gateway (tools/testgw) run inside a test's network namespace, as every
// end-to-end bed starts it.
#pragma once

#include "netns_bed.h"

#include <memory>
#include <string>
#include <vector>

struct gateway_run {
    std::string output;            // standard output and error go here
    std::vector<std::string> args; // the program's arguments
    bool append = false;           // append to `output` (a restarted gateway keeps one log)
    int input = -1;                // becomes the gateway's standard input (its commands)
    unsigned lifetime_s = 120;     // killed after this at the latest
};

// Starts the gateway into `gateway` (ending the one it held) and waits until it can be used:
// its TUN device (`--tun NAME`) is there, or without one, it says "testgw listening". False
// when it did not get there within twenty seconds; `gateway` holds it either way, so that the
// caller's reset() ends it.
bool start_gateway_in(std::unique_ptr<ns_background>& gateway, const netns& ns, const gateway_run& run);
