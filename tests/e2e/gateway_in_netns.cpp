/*
 * Replaces a running gateway process with a new one inside a namespace and blocks until it is
 * usable. The child redirects its streams and executes the program, while the parent polls from
 * outside, watching either the namespace's TUN devices or the output file.
 */
#include "gateway_in_netns.h"

#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <cstdio>
#include <unistd.h>

namespace {

const char* const LISTENING = "testgw listening";
const int READY_MS = 20000;

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

// The value of `--tun`, empty without one.
std::string tun_of(const std::vector<std::string>& args)
{
    // Writing i + 1 < size keeps a trailing "--tun" without a value from reading past the end.
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "--tun")
            return args[i + 1];
    return "";
}

} // namespace

bool start_gateway_in(std::unique_ptr<ns_background>& gateway, const netns& ns, const gateway_run& run)
{
    // The old process has to end before the count below, or it could still add a line to the log.
    gateway.reset();
    // An earlier gateway's log says "listening" too: only a new line may count.
    if (!run.append)
        std::remove(run.output.c_str());
    size_t listening_before = count_of(read_file(run.output), LISTENING);
    gateway = std::make_unique<ns_background>(
        ns,
        [run](const std::function<void()>& ready) {
            // Signalled before execv, so ready() proves only that the child runs; a failed exec
            // shows up as a timeout in the waits below.
            ready();
            // The copy made by dup2 lacks close-on-exec, so a pipe opened with O_CLOEXEC survives
            // execv as standard input.
            if (run.input >= 0)
                dup2(run.input, STDIN_FILENO);
            freopen(run.output.c_str(), run.append ? "a" : "w", stdout);
            freopen(run.output.c_str(), "a", stderr);
            std::string path = std::string(TEST_BINARY_DIR) + "/tools/testgw/testgw";
            std::vector<std::string> args = {path};
            args.insert(args.end(), run.args.begin(), run.args.end());
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        },
        10000, run.lifetime_s);
    if (!gateway->ready())
        return false;
    std::string tun = tun_of(run.args);
    if (!tun.empty())
        return wait_until(
            [&] {
                return ns_exec(ns, {"ip", "-o", "link", "show", "type", "tun"}).out.find(tun) !=
                       std::string::npos;
            },
            READY_MS);
    // With two earlier starts in an appended log, listening_before is 2 and the third line ends
    // the wait.
    return wait_until([&] { return count_of(read_file(run.output), LISTENING) > listening_before; },
                      READY_MS);
}
