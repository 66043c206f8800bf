#include "common/clock.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "support/temp_dir.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

std::vector<std::string> fake_addresses;
bool fake_interface_up = true;

std::vector<std::string> fake_list_local_addresses(const char*)
{
    return fake_addresses;
}

bool fake_device_is_up(const char*)
{
    return fake_interface_up;
}

device_ops make_fake_ops()
{
    // Starting from the null table leaves the other operations harmless, so releasing a device in
    // these tests runs no host command.
    device_ops ops = null_device_ops;
    ops.list_local_addresses = fake_list_local_addresses;
    ops.device_is_up = fake_device_is_up;
    return ops;
}

const device_ops fake_ops = make_fake_ops();

class Watchdog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        clock_set_wall_us(start * 1000000);
        log_open(2, log_path, 0);
        loop = tun_loop_create(dir.file("control.sock"), 0);
        ASSERT_NE(loop, nullptr);
        // Replaces the table the loop got when it was created. This has to happen before the first
        // tick, which asks it for addresses and interface state.
        loop->ops = &fake_ops;
        loop->last_tun_activity = start;
        fake_addresses = {"eth0:10.0.0.1", "eth0:fd00::1"};
        fake_interface_up = true;
    }
    void TearDown() override
    {
        // The list holds pointers to connections on the stack of a test that has already ended, so
        // it is emptied before the loop is freed.
        loop->vpn_conns.clear();
        tun_loop_free(loop);
        // This list is shared by the whole process. Left filled, it would be the next test's
        // starting point and look like an address change.
        host_addresses().clear();
        log_close();
        clock_use_real();
    }
    void tick_after(int64_t seconds)
    {
        clock_advance_s(seconds);
        loop_tick(loop);
    }
    std::string log_text()
    {
        log_flush();
        return read_file(log_path);
    }
    size_t count(const std::string& needle)
    {
        std::string text = log_text();
        size_t n = 0;
        for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
            n++;
        return n;
    }

    const int64_t start = 1600000000;
    temp_dir dir;
    std::string log_path = dir.file("service.log");
    tun_loop* loop = nullptr;
};

TEST_F(Watchdog, GapOfMoreThanAMinuteIsAResume)
{
    tick_after(1);
    // The limit is exclusive: 60 seconds between ticks is still normal and 61 is a resume. The
    // first tick only gives the gap a starting point.
    tick_after(60); // exactly a minute: not a resume
    loop_prepare(loop);
    EXPECT_EQ(count("Closing VPNs: Resumed"), 0u);

    tick_after(61);
    loop_prepare(loop);
    EXPECT_EQ(count("Closing VPNs: Resumed"), 1u);
    EXPECT_EQ(loop->skip_ticks, 2);
    // Each tick takes one off skip_ticks, so two bring it from 2 to 0. The last loop_prepare then
    // shows that one resume closes the tunnels once.
    tick_after(1);
    tick_after(1);
    EXPECT_EQ(loop->skip_ticks, 0);
    loop_prepare(loop);
    EXPECT_EQ(count("Closing VPNs: Resumed"), 1u);
}

TEST_F(Watchdog, AddressChangeClosesTunnelsAndSkipsTwoTicks)
{
    strcpy(loop->device_name, "tun7");
    loop->has_ipv4 = true;
    tick_after(1);
    // The first check only stores the addresses. Just the IPv4 one is kept, because the loop has
    // no IPv6 tunnel address.
    EXPECT_EQ(host_addresses(), std::vector<std::string>{"eth0:10.0.0.1"});

    fake_addresses = {"wlan0:192.168.1.9", "eth0:fd00::2"};
    tick_after(1);
    std::string text = log_text();
    EXPECT_NE(text.find("Info : IP address change detected\n"), std::string::npos);
    EXPECT_NE(text.find("Info : Old: eth0:10.0.0.1\n"), std::string::npos);
    EXPECT_NE(text.find("Info : New: wlan0:192.168.1.9\n"), std::string::npos);
    EXPECT_EQ(text.find("New: eth0:fd00::2"), std::string::npos);
    EXPECT_NE(text.find("Info : Closing VPNs: IP address change\n"), std::string::npos);
    // The old list is dropped, so the next check that is not skipped stores wlan0's address as a
    // new starting point and does not report a second change.
    EXPECT_TRUE(host_addresses().empty());
    EXPECT_EQ(loop->skip_ticks, 2);

    EXPECT_FALSE(loop->has_ipv4); // the release forgot the tunnel addresses

    loop->has_ipv4 = true; // the sites came back up
    tick_after(1);
    tick_after(1);
    EXPECT_TRUE(host_addresses().empty()); // both ticks skipped
    tick_after(1);
    EXPECT_EQ(host_addresses(), std::vector<std::string>{"wlan0:192.168.1.9"});
    EXPECT_EQ(count("IP address change detected"), 1u);
}

TEST_F(Watchdog, ChangeOfAFamilyWithoutTunnelAddressIsIgnored)
{
    strcpy(loop->device_name, "tun7");
    loop->has_ipv4 = true;
    tick_after(1);
    // Only IPv6 entries differ here, and with has_ipv4 alone set they are filtered out before the
    // comparison.
    fake_addresses = {"eth0:10.0.0.1", "eth0:fd00::99", "eth1:fe80::1"};
    tick_after(1);
    EXPECT_EQ(count("IP address change detected"), 0u);
}

TEST_F(Watchdog, NoDeviceNameNoAddressCheck)
{
    tick_after(1);
    EXPECT_TRUE(host_addresses().empty());
}

TEST_F(Watchdog, InterfaceDownClosesTunnelsAfterTenSilentSeconds)
{
    vpn_conn ready;
    ready.flags = VPN_READY;
    loop->vpn_conns.push_back(&ready);
    strcpy(loop->device_name, "tun7");
    loop->has_ipv4 = true;
    fake_interface_up = false;

    // Silence counts from last_tun_activity, which SetUp put at start. Ten seconds is still
    // allowed and eleven is not. Closing then moves the field to start + 11, so the count begins
    // again.
    tick_after(10); // ten seconds of silence: not yet
    EXPECT_EQ(count("TUN device down"), 0u);
    tick_after(1);
    EXPECT_EQ(count("Info : Closing VPNs: TUN device down\n"), 1u);
    EXPECT_EQ(loop->last_tun_activity, start + 11);
}

// The descriptor stays open and readable-free when the interface is set down from outside;
// only the interface check can tell.
TEST_F(Watchdog, OpenDeviceWhoseInterfaceWentDownIsReleased)
{
    // The read end of a pipe plays the open device. Nothing is ever written to it, so it never
    // becomes readable. The loop takes over that end, and the test closes only the write end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(uv_poll_init(loop->loop, &loop->device_watcher, fds[0]), 0);
    loop->fd = fds[0];
    loop->device_open = true;
    strcpy(loop->device_name, "tun7");
    vpn_conn ready;
    ready.flags = VPN_READY;
    loop->vpn_conns.push_back(&ready);
    fake_interface_up = false;

    tick_after(11);
    EXPECT_EQ(count("Info : Closing VPNs: TUN device down\n"), 1u);
    EXPECT_EQ(count("Info : Releasing: tun7\n"), 1u);
    EXPECT_FALSE(loop->device_open);
    close(fds[1]);
}

TEST_F(Watchdog, InterfaceCheckNeedsAReadyTunnelAndADownInterface)
{
    struct {
        uint32_t vpn_flags;
        bool interface_up;
    } cases[] = {{VPN_READY, true}, {VPN_READY | VPN_CLOSING, false}, {VPN_CONNECTED, false}};
    for (auto c : cases) {
        vpn_conn conn;
        conn.flags = c.vpn_flags;
        loop->vpn_conns = {&conn};
        fake_interface_up = c.interface_up;
        // Eleven seconds is past the limit in each case, so only the flags or the interface state
        // can be what prevents a close. A tunnel that is closing or merely connected does not
        // count as ready.
        tick_after(11);
        // conn goes out of scope at the end of this round, so the loop must not keep its address.
        loop->vpn_conns.clear();
    }
    EXPECT_EQ(count("TUN device down"), 0u);
}

TEST(HostAddresses, FamiliesAreFilteredAndSorted)
{
    std::vector<std::string> all = {"wlan0:192.168.1.9", "eth0:fd00::2", "eth0:10.0.0.1",
                                    "eth0:::ffff:1.2.3.4"};
    EXPECT_EQ(filter_host_addresses(all, true, false),
              (std::vector<std::string>{"eth0:10.0.0.1", "eth0:::ffff:1.2.3.4", "wlan0:192.168.1.9"}));
    EXPECT_EQ(filter_host_addresses(all, false, true), (std::vector<std::string>{"eth0:fd00::2"}));
    EXPECT_TRUE(filter_host_addresses(all, false, false).empty());
    EXPECT_EQ(filter_host_addresses(all, true, true).size(), 4u);
}

} // namespace
