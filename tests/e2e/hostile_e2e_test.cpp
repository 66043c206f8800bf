// The hostile gateway (testgw --hostile) against the real service in the site bed: a
// gateway that stops reading while it floods large PINGs, pushes 400,000 routes, starts
// FRAGMENT sequences it never finishes, sends JSON 2,000 levels deep and random control
// messages, and a local client that sends an invalid text and then an endless one a byte
// at a time. Meanwhile the service must stay up, stay within a memory bound and answer
// "version" on its control channel; once the hostile tunnel is gone its memory comes back.
//
// One round by default, within `make test`; `make soak-hostile` sets HOSTILE_SECONDS to
// run rounds for minutes and prints the figures for bench/RESULTS.md.
#include "site_bed.h"

#include "support/wait_until.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

int env_number(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// Growth of the resident set over its start: the tunnel's output queue (2 MB), one routes
// message as received and parsed (2.4 MB of entries, their texts and tables), the endless
// control text (the control buffer) and what the allocator keeps between them. The address
// sanitizer keeps freed blocks in quarantine (up to 256 MB) and reports leaks itself: under
// it the bound is wider and the return of memory is not checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr long GROWTH_LIMIT_KIB = 512 * 1024;
constexpr bool MEMORY_RETURNS = false;
#else
constexpr long GROWTH_LIMIT_KIB = 160 * 1024;
constexpr bool MEMORY_RETURNS = true;
#endif
// What the allocator may keep once the hostile tunnel and client are gone.
constexpr long AFTER_SLACK_KIB = 16 * 1024;
// Liveness, not a timing figure: a loop that answers at all answers far within this.
constexpr int REPLY_TIMEOUT_MS = 1000;
constexpr auto PROBE_INTERVAL = std::chrono::milliseconds(250);

class Hostile : public site_bed {
  protected:
    // Sends "version" and waits for its answer; the time in microseconds, -1 without one.
    long probe_version(int id)
    {
        auto sent = clock_type::now();
        std::string request = R"({"jsonrpc":"2.0","method":"version","id":)" + std::to_string(id) + "}";
        std::string tail = "\"id\": " + std::to_string(id) + "}";
        if (!control.send(request))
            return -1;
        auto reply = control.wait_line(
            [&tail](const std::string& line) { return line.find(tail) != std::string::npos; },
            REPLY_TIMEOUT_MS, nullptr);
        if (!reply)
            return -1;
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - sent).count());
    }

    std::string gateway_output() const { return read_file(dir.file("testgw.txt")); }
};

long percentile(std::vector<long> values, double p)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

TEST_F(Hostile, ServiceStaysUpBoundedAndAnsweringAndMemoryReturns)
{
    const int seconds = env_number("HOSTILE_SECONDS", 0); // 0: one round
    const int control_bytes = env_number("HOSTILE_CONTROL_BYTES", seconds > 0 ? 30 << 20 : 1 << 20);
    // Fewer routes only to tell the other abuses' effects apart from theirs.
    const int routes = env_number("HOSTILE_ROUTES", 400000);
    const int limit_s = seconds > 0 ? seconds : 400;
    pushed_routes = true;
    start_gateway({"--hostile", "--hostile-control", dir.file("control.sock"), "--hostile-control-bytes",
                   std::to_string(control_bytes), "--hostile-routes", std::to_string(routes),
                   "--hostile-rounds", seconds > 0 ? "0" : "1"});
    // A second control client (the hostile one) is taken only in multi-user mode, which
    // the test mode (-T) can switch on.
    start_service(static_cast<unsigned>(limit_s + 300), {"-T"});
    ASSERT_TRUE(control.send(R"({"jsonrpc":"2.0","method":"test-mode","params":{"multi":"on"}})"
                             R"({"jsonrpc":"2.0","method":"version","id":99})"));
    ASSERT_TRUE(wait_line({"\"id\": 99"})) << seen << service_log();
    deploy_and_wait_up();
    process_figures start = read_process_figures(service->pid());
    ASSERT_GT(start.rss_kib, 0);

    std::vector<long> replies;
    long peak = start.rss_kib;
    int unanswered = 0;
    bool alive = true;
    auto until = clock_type::now() + std::chrono::seconds(limit_s);
    for (int id = 1000; alive && clock_type::now() < until; id++) {
        long reply = probe_version(id);
        if (reply < 0)
            unanswered++;
        else
            replies.push_back(reply);
        process_figures now = read_process_figures(service->pid());
        alive = now.rss_kib > 0;
        peak = std::max(peak, now.rss_kib);
        if (seconds == 0 && gateway_output().find("hostile: round 1 done") != std::string::npos)
            break;
        std::this_thread::sleep_for(PROBE_INTERVAL);
    }
    // The hostile tunnel ends with its gateway; the site goes down and retries.
    gateway.reset();
    ASSERT_TRUE(wait_site("down")) << service_log();
    // The site's routes leave in slices; up to a minute for them and their memory.
    long after = -1;
    wait_until(
        [&] {
            after = read_process_figures(service->pid()).rss_kib;
            return after <= start.rss_kib + AFTER_SLACK_KIB;
        },
        60000, 200);

    std::string figures = "hostile: RSS start " + std::to_string(start.rss_kib) + " KiB, peak " +
                          std::to_string(peak) + " KiB, after " + std::to_string(after) + " KiB; " +
                          std::to_string(replies.size()) + " version replies, median " +
                          std::to_string(percentile(replies, 0.5)) + " us, p99 " +
                          std::to_string(percentile(replies, 0.99)) + " us, " + std::to_string(unanswered) +
                          " unanswered within 1 s";
    std::cout << figures << std::endl;
    RecordProperty("figures", figures);
    std::string steps = gateway_output();
    EXPECT_TRUE(alive) << figures << "\n" << service_log();
    EXPECT_EQ(unanswered, 0) << figures << "\n" << steps;
    EXPECT_LT(peak - start.rss_kib, GROWTH_LIMIT_KIB) << figures;
    if (MEMORY_RETURNS) {
        EXPECT_LE(after, start.rss_kib + AFTER_SLACK_KIB) << figures;
    }
    if (seconds == 0) {
        EXPECT_NE(steps.find("hostile: round 1 done"), std::string::npos) << steps;
    }
    // The flood without reading was ended by the service, not by the gateway's patience.
    EXPECT_NE(steps.find("the client closed the tunnel"), std::string::npos) << steps;
    EXPECT_EQ(stop_service(), 0) << service_log();
}

} // namespace
