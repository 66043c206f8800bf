// Faults end to end: the gateway, the TUN device, the host's addresses, the control client
// and the service itself going away at the wrong moment. Each case checks what the user is
// told (status notifications with their reason and code, log lines), that the site comes
// back by itself where it should, and that no device, address or route is left behind.
#include "site_bed.h"

#include "support/wait_until.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class Faults : public site_bed {
  protected:
    // The site is back: one TUN device, one route for the protected network, and traffic.
    void expect_site_back()
    {
        ASSERT_TRUE(wait_site("up", 60000)) << seen << service_log();
        EXPECT_EQ(client_tun_links().size(), 1u) << ns_exec(client, {"ip", "-o", "link"}).out;
        std::vector<std::string> routes = protected_routes();
        ASSERT_EQ(routes.size(), 1u) << ns_exec(client, {"ip", "-4", "route"}).out;
        EXPECT_NE(routes[0].find("dev " + device_name()), std::string::npos) << routes[0];
        EXPECT_EQ(ns_exec(client, {"ping", "-c", "2", "-W", "2", BED_PROTECTED_HOST}).status, 0);
    }

    // Nothing of the tunnel is left in the client namespace.
    void expect_host_clean()
    {
        EXPECT_TRUE(client_tun_links().empty()) << ns_exec(client, {"ip", "-o", "link"}).out;
        EXPECT_TRUE(protected_routes().empty()) << ns_exec(client, {"ip", "-4", "route"}).out;
        std::string addresses = ns_exec(client, {"ip", "-4", "-o", "addr", "show"}).out;
        EXPECT_EQ(addresses.find(BED_TUNNEL_IP), std::string::npos) << addresses;
    }

    void expect_clean_stop()
    {
        int status = stop_service();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << service_log();
        expect_host_clean();
    }

    static size_t count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            n++;
        return n;
    }
};

TEST_F(Faults, GatewayKilledMidTransferSiteReconnectsAndANewStreamCompletes)
{
    start_gateway();
    start_service();
    deploy_and_wait_up();

    // A stream that runs until the gateway dies: the protected host sends without end, the
    // client reads and publishes how much it has.
    ns_background sender(prot, [](const std::function<void()>& ready) {
        int fd = tcp_listener(7778);
        if (fd < 0)
            _exit(1);
        ready();
        int c = accept(fd, nullptr, nullptr);
        std::string block(65536, 's');
        while (c >= 0 && write(c, block.data(), block.size()) > 0) {
        }
        pause();
    });
    ASSERT_TRUE(sender.ready());
    std::string progress = dir.file("progress");
    ns_background reader(client, [progress](const std::function<void()>& ready) {
        int out = open(progress.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7778);
        inet_pton(AF_INET, BED_PROTECTED_HOST, &a.sin_addr);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            _exit(1);
        ready();
        std::vector<char> buf(65536);
        uint64_t got = 0;
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0) {
            got += static_cast<uint64_t>(n);
            (void)!pwrite(out, &got, sizeof got, 0);
        }
        pause();
    });
    ASSERT_TRUE(reader.ready());
    auto received = [&progress] {
        uint64_t got = 0;
        std::string text = read_file(progress);
        if (text.size() == sizeof got)
            std::memcpy(&got, text.data(), sizeof got);
        return got;
    };
    ASSERT_TRUE(wait_until([&] { return received() >= (4u << 20); }, 10000))
        << "the stream did not get going";

    gateway.reset(); // SIGKILL, mid-transfer
    auto down = wait_site("down");
    ASSERT_TRUE(down) << seen << service_log();
    EXPECT_NE(down->find("\"error\": \""), std::string::npos) << *down;
    EXPECT_NE(down->find("\"code\": "), std::string::npos) << *down;
    EXPECT_TRUE(wait_log("[site1] [gw1] Closing (")) << service_log();
    EXPECT_TRUE(protected_routes().empty());

    start_gateway();
    expect_site_back();
    EXPECT_EQ(fetch_through_tunnel(8u << 20), "8388608 intact");
    expect_clean_stop();
}

// The TUN device taken away from outside: deleted (its descriptor fails at once) or set
// down (the descriptor stays quiet; the interface check sees it within ten seconds).
TEST_F(Faults, TunDeviceTakenAwayClosesTheTunnelAndTheSiteReturns)
{
    start_gateway();
    start_service();
    deploy_and_wait_up();
    struct {
        const char* action;
        const char* reason;
    } cases[] = {{"del", "TUN device poll failed"}, {"down", "TUN device down"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        std::string device = device_name();
        ASSERT_FALSE(device.empty());
        command_args command = std::string(c.action) == "del"
                                   ? command_args{"ip", "link", "del", device}
                                   : command_args{"ip", "link", "set", device, "down"};
        ASSERT_EQ(ns_exec(client, command).status, 0);
        auto down = wait_site("down");
        ASSERT_TRUE(down) << seen << service_log();
        EXPECT_NE(down->find("\"error\": \"" + std::string(c.reason) + "\", \"code\": 13"), std::string::npos)
            << *down;
        EXPECT_TRUE(wait_log("Info : Closing VPNs: " + std::string(c.reason) + "\n")) << service_log();
        expect_site_back();
    }
    EXPECT_EQ(fetch_through_tunnel(1u << 20), "1048576 intact");
    expect_clean_stop();
}

TEST_F(Faults, HostAddressChangeClosesTheTunnelAndTheSiteReturnsOnce)
{
    start_gateway();
    start_service();
    deploy_and_wait_up();
    // The address list is taken on the first tick with a device; give it that tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));

    ASSERT_EQ(ns_exec(client, {"ip", "addr", "add", "10.231.1.7/24", "dev", client_veth}).status, 0);
    auto down = wait_site("down");
    ASSERT_TRUE(down) << seen << service_log();
    EXPECT_NE(down->find("\"error\": \"IP address change\", \"code\": 9"), std::string::npos) << *down;
    // The log is written after the notification has gone out.
    for (const std::string& line :
         {std::string("Info : IP address change detected\n"), "Info : Old: " + client_veth + ":10.231.1.2\n",
          "Info : New: " + client_veth + ":10.231.1.7\n",
          std::string("Info : Closing VPNs: IP address change\n")})
        EXPECT_TRUE(wait_log(line)) << line << service_log();

    expect_site_back();
    // The new addresses are the remembered ones now: the site stays up.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(count(service_log(), "IP address change detected"), 1u) << service_log();
    EXPECT_EQ(ns_exec(client, {"ping", "-c", "1", "-W", "2", BED_PROTECTED_HOST}).status, 0);
    expect_clean_stop();
}

TEST_F(Faults, ControlClientGoneClosesTunnelsAndReleasesTheDevice)
{
    start_gateway();
    start_service();
    deploy_and_wait_up();

    control.close();
    EXPECT_TRUE(wait_log("[site1] [] Closing (Client closed control connection)")) << service_log();
    EXPECT_TRUE(wait_log("Info : Releasing: ")) << service_log();
    EXPECT_TRUE(wait_log("Info : Control connection closed, ")) << service_log();
    wait_until([&] { return client_tun_links().empty(); }, 5000);
    expect_host_clean();

    // The service is still there, and the next client gets the same as the first.
    ASSERT_TRUE(connect_control());
    deploy_and_wait_up();
    EXPECT_EQ(client_tun_links().size(), 1u);
    EXPECT_EQ(fetch_through_tunnel(1u << 20), "1048576 intact");
    expect_clean_stop();
}

// SIGKILL leaves no chance to clean up: what the service put on the host either goes with
// the process (the TUN device and the routes through it) or is removed by the next start.
TEST_F(Faults, KilledServiceLeavesNothingTheNextStartKeeps)
{
    start_gateway();
    start_service();
    deploy_and_wait_up();
    ASSERT_EQ(protected_routes().size(), 1u);

    int status = service->signal_and_wait(SIGKILL, 5000);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    control.close();
    service.reset();
    wait_until([&] { return client_tun_links().empty(); }, 5000);
    expect_host_clean();

    start_service();
    deploy_and_wait_up();
    EXPECT_EQ(client_tun_links().size(), 1u);
    EXPECT_EQ(protected_routes().size(), 1u);
    EXPECT_EQ(ns_exec(client, {"ping", "-c", "2", "-W", "2", BED_PROTECTED_HOST}).status, 0);
    expect_clean_stop();
}

// The link to the gateway cut: nothing comes back, the keep-alive gives the tunnel up,
// and the site returns once the link is back.
TEST_F(Faults, LinkToTheGatewayCutIsADeadConnectionAndTheSiteReturns)
{
    start_gateway();
    start_service();
    deploy_and_wait_up();

    ASSERT_EQ(ns_exec(gw, {"ip", "link", "set", gw_veth, "down"}).status, 0);
    auto down = wait_site("down", 30000);
    ASSERT_TRUE(down) << seen << service_log();
    EXPECT_NE(down->find("\"error\": \"Dead connection detected\""), std::string::npos) << *down;
    EXPECT_TRUE(wait_log("[site1] [gw1] Closing (Dead connection detected)")) << service_log();
    EXPECT_TRUE(protected_routes().empty());

    ASSERT_EQ(ns_exec(gw, {"ip", "link", "set", gw_veth, "up"}).status, 0);
    expect_site_back();
    EXPECT_EQ(fetch_through_tunnel(1u << 20), "1048576 intact");
    expect_clean_stop();
}

} // namespace
