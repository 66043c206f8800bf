// Soak: many tunnel lives in one service process, and traffic over a long time with the
// gateway restarted now and then. What the service holds (descriptors, threads, resident
// memory) is read at the start and at the end and must not grow.
//
// Short by default so that it runs with every test run; `make soak` sets
// SOAK_CYCLES=1000 and SOAK_SECONDS=600.
#include "site_bed.h"

#include "support/wait_until.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace {

int env_number(const char* name, int fallback)
{
    const char* text = std::getenv(name);
    int value = text ? std::atoi(text) : 0;
    return value > 0 ? value : fallback;
}

// Resident memory may move by what the allocator keeps in its free lists; a leak of one
// buffer per tunnel life or per transfer shows far above this.
constexpr long RSS_SLACK_KIB = 8 * 1024;

class Soak : public site_bed {
  protected:
    void expect_no_growth(const process_figures& start, const process_figures& end, const std::string& what)
    {
        std::string line = "soak: " + what + ": start " + figures_text(start) + "; end " + figures_text(end);
        std::cout << line << std::endl;
        RecordProperty("figures", line);
        EXPECT_GT(start.fds, 0);
        EXPECT_LE(end.fds, start.fds) << line;
        EXPECT_LE(end.threads, start.threads) << line;
        EXPECT_LE(end.rss_kib, start.rss_kib + RSS_SLACK_KIB) << line;
    }

    // The service as it is between tunnels: no device, the tunnel gone, and its descriptors
    // settled (the last tunnel's socket may close a moment after the device went): the same
    // count twice, 200 ms apart, within a few seconds.
    process_figures idle_figures()
    {
        wait_until([&] { return client_tun_links().empty(); }, 2000, 20);
        process_figures last = read_process_figures(service->pid());
        for (int i = 0; i < 20; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            process_figures now = read_process_figures(service->pid());
            if (now.fds == last.fds && now.threads == last.threads)
                return now;
            last = now;
        }
        return last;
    }
};

// Each cycle is a client's whole visit: connect, deploy, the tunnel up, the client gone.
TEST_F(Soak, ConnectDisconnectCycles)
{
    const int cycles = env_number("SOAK_CYCLES", 20);
    start_gateway();
    start_service(3600);
    process_figures start;
    for (int i = 0; i < cycles; i++) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        if (i > 0) {
            ASSERT_TRUE(connect_control());
        }
        deploy_and_wait_up();
        control.close();
        seen.clear();
        // The first cycle warms up what stays for the process's life (OpenSSL, the pool).
        if (i == 0)
            start = idle_figures();
    }
    ASSERT_FALSE(HasFatalFailure());
    process_figures end = idle_figures();
    EXPECT_TRUE(client_tun_links().empty());
    expect_no_growth(start, end, std::to_string(cycles) + " connect/disconnect cycles");
}

// Transfers back to back for the whole run; every period the gateway is killed and
// restarted, and the site has to come back by itself.
TEST_F(Soak, TrafficWithGatewayRestarts)
{
    const int seconds = env_number("SOAK_SECONDS", 15);
    const int period = env_number("SOAK_RESTART_SECONDS", 5);
    start_gateway();
    start_service(static_cast<unsigned>(seconds) + 300);
    deploy_and_wait_up();
    ASSERT_EQ(fetch_through_tunnel(1u << 20), "1048576 intact");
    process_figures start = read_process_figures(service->pid());

    auto end_time = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int transfers = 0, restarts = 0;
    while (std::chrono::steady_clock::now() < end_time) {
        auto restart_at = std::min(end_time, std::chrono::steady_clock::now() + std::chrono::seconds(period));
        while (std::chrono::steady_clock::now() < restart_at) {
            ASSERT_EQ(fetch_through_tunnel(16u << 20), "16777216 intact") << service_log();
            transfers++;
        }
        if (std::chrono::steady_clock::now() >= end_time)
            break;
        gateway.reset();
        ASSERT_TRUE(wait_site("down")) << seen;
        start_gateway();
        ASSERT_TRUE(wait_site("up", 60000)) << seen << service_log();
        restarts++;
        seen.clear();
    }
    process_figures end = read_process_figures(service->pid());
    expect_no_growth(start, end,
                     std::to_string(seconds) + " s of traffic, " + std::to_string(transfers) +
                         " transfers of 16 MiB, " + std::to_string(restarts) + " gateway restarts");
    EXPECT_GE(transfers, 1);
}

} // namespace
