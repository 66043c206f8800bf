/*
 * Launches the service binary as a background process in a test's namespace with its output sent
 * to a log, and retries the control connection until it is accepted.
 */
#include "service_in_netns.h"

#include "support/wait_until.h"

#include <cstdio>
#include <unistd.h>

std::unique_ptr<ns_background> start_service_in(const netns& ns, const std::string& output,
                                                const std::vector<std::string>& args, bool append,
                                                unsigned lifetime_s)
{
    std::vector<std::string> argv_text{CORVANEDRIVER_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    return std::make_unique<ns_background>(
        ns,
        [output, argv_text, append](const std::function<void()>& ready) {
            // Signalled before execv, which replaces this code on success, so ready does not mean
            // listening; connect_when_listening covers that gap.
            ready();
            freopen(output.c_str(), append ? "a" : "w", stdout);
            // Append mode even for a fresh log, as "w" here would erase the output a restarted
            // service must keep.
            freopen(output.c_str(), "a", stderr);
            std::vector<char*> argv;
            for (const std::string& a : argv_text)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(CORVANEDRIVER_PATH, argv.data());
            // Reached only when execv fails.
            _exit(127);
        },
        10000, lifetime_s);
}

bool connect_when_listening(control_client& control, const std::string& socket_path)
{
    return wait_until([&] { return control.connect_unix(socket_path, 100); }, 5000);
}
