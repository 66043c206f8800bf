// The built service run inside a test's network namespace, and a control client connected
// to it once it listens.
#pragma once

#include "netns_bed.h"
#include "support/service_process.h"

#include <memory>
#include <string>
#include <vector>

// Runs the service with `args` in `ns`, standard output and error going to `output`
// (appended to when `append`, so that a restarted service keeps one log).
std::unique_ptr<ns_background> start_service_in(const netns& ns, const std::string& output,
                                                const std::vector<std::string>& args, bool append = false,
                                                unsigned lifetime_s = 120);

// Connects `control` to `socket_path` as soon as the service listens there, within 5 s.
bool connect_when_listening(control_client& control, const std::string& socket_path);
