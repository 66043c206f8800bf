// The shared device of multi-user mode over a base table that only records what reaches
// the host: one device address for every client, routes and via-routes counted per client,
// DNS applied once, no firewall, and the table chosen as the mode switches.
#include "common/route_entry.h"
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "routing/multi_user_ops.h"
#include "routing/routes.h"
#include "support/temp_dir.h"
#include "tun/tun_loop.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using calls = std::vector<std::string>;

// Each rec_ function appends one short text to seen, so a test can compare both what reached the
// host and in what order. The two result fields let a test make the host fail.
struct recording_host {
    calls seen;
    bool dns_result = true;
    bool device_up_result = true;
};

recording_host host;

bool rec_device_up(control_conn*, uint32_t ipv4, const uint8_t* ipv6)
{
    // The dash stands for "no IPv4 address", and " v6" is added when an IPv6 address is passed. A
    // device brought up with both would therefore not match the plain "up" text.
    char a[INET_ADDRSTRLEN] = "-";
    if (ipv4)
        inet_ntop(AF_INET, &ipv4, a, sizeof a);
    host.seen.push_back(std::string("up ") + a + (ipv6 ? " v6" : ""));
    return host.device_up_result;
}
bool rec_device_down(control_conn*)
{
    host.seen.push_back("down");
    return true;
}
bool rec_fw_apply(const char*, const std::vector<const fw_rule*>&, uint32_t)
{
    host.seen.push_back("fw");
    // Deliberately false. A wrapper that passed the call on would return this failure, so a true
    // result shows that it answered by itself. rec_dns_reset does the same.
    return false;
}
void rec_fw_reset()
{
    host.seen.push_back("fw-reset");
}
bool rec_modify_route(control_conn*, const char*, const route_entry& route, bool add)
{
    host.seen.push_back((add ? "+" : "-") + route.route_text);
    return true;
}
bool rec_modify_route_via(control_conn*, const char* destination, uint8_t prefix_len, const char* gateway,
                          const char*, bool add)
{
    // A null gateway is legal for a removal and is recorded as "*".
    host.seen.push_back(std::string(add ? "+" : "-") + destination + "/" + std::to_string(prefix_len) +
                        " via " + (gateway ? gateway : "*"));
    return true;
}
bool rec_dns_apply(const char*, const char* const* servers, uint16_t, const char* const*, uint16_t)
{
    // Reads the first server without looking at the count, so callers have to pass at least one.
    host.seen.push_back(std::string("dns ") + servers[0]);
    return host.dns_result;
}
bool rec_dns_reset(const char*)
{
    host.seen.push_back("dns-reset");
    return false;
}

device_ops recording_ops()
{
    // Slots not replaced below keep the null operations, so nothing can reach the real host.
    device_ops ops = null_device_ops;
    ops.device_up = rec_device_up;
    ops.device_down = rec_device_down;
    ops.fw_apply = rec_fw_apply;
    ops.fw_reset = rec_fw_reset;
    ops.modify_route = rec_modify_route;
    ops.modify_route_via = rec_modify_route_via;
    ops.dns_apply = rec_dns_apply;
    ops.dns_reset = rec_dns_reset;
    return ops;
}

const device_ops base = recording_ops();

route_entry route(const char* text)
{
    route_entry entry;
    entry.family = AF_INET;
    entry.route_text = text;
    return entry;
}

class MultiUser : public ::testing::Test {
  protected:
    void SetUp() override
    {
        host = recording_host{};
        log_open(LOG_LEVEL_DEBUG, dir.file("test.log"), 0);
        std::snprintf(loop.device_name, sizeof loop.device_name, "tun0");
        for (control_conn* c : {&a, &b})
            c->loop = &loop;
        std::memcpy(a.client_ipv4, "\x0a\x00\x00\x02", 4);
        std::memcpy(b.client_ipv4, "\x0a\x00\x01\x02", 4);
        ops = multi_user_ops_build(&base);
    }

    void TearDown() override
    {
        // The wrapper's state is process-wide: leave no user behind for the next test.
        ops->device_down(&a);
        ops->device_down(&b);
        multi_user_ops_free();
        log_close();
    }

    bool add(control_conn* c, const char* text) { return ops->modify_route(c, "tun0", route(text), true); }
    bool remove(control_conn* c, const char* text)
    {
        return ops->modify_route(c, "tun0", route(text), false);
    }

    std::string log_text()
    {
        log_flush();
        return read_file(dir.file("test.log"));
    }

    temp_dir dir;
    tun_loop loop;
    control_conn a{};
    control_conn b{};
    const device_ops* ops = nullptr;
};

// Clients are counted, not calls: a comes up twice, yet one device_down gives up its use. The host
// gets the shared address in place of the client's own, and the IPv6 address is not passed on.
TEST_F(MultiUser, DeviceComesUpOnceWithTheSharedAddressAndGoesDownWithTheLastClient)
{
    const uint8_t v6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_TRUE(ops->device_up(&a, inet_addr("10.0.0.2"), v6));
    EXPECT_TRUE(ops->device_up(&b, inet_addr("10.0.1.2"), nullptr));
    EXPECT_TRUE(ops->device_up(&a, inet_addr("10.0.0.2"), v6)); // a second site of the same client
    EXPECT_EQ(host.seen, (calls{"up 100.127.255.254"}));
    // The client address is logged as a hexadecimal number as it lies in memory. On a
    // little-endian machine the bytes 0a 00 00 02 read as 0x0200000a, printed as 200000a.
    EXPECT_NE(log_text().find("multi_device_up: 200000a\n"), std::string::npos) << log_text();

    EXPECT_TRUE(ops->device_down(&a));
    EXPECT_EQ(host.seen.size(), 1u);
    EXPECT_TRUE(ops->device_down(&b));
    EXPECT_EQ(host.seen.back(), "down");
    EXPECT_NE(log_text().find("multi_device_down: 201000a\n"), std::string::npos);

    // The next client after that brings the device up again.
    EXPECT_TRUE(ops->device_up(&b, inet_addr("10.0.1.2"), nullptr));
    EXPECT_EQ(host.seen.back(), "up 100.127.255.254");
}

// The client is recorded before the outcome matters. So b is no longer the first one, and its call
// returns true without trying the host again.
TEST_F(MultiUser, FailedBringUpStillCountsTheClient)
{
    host.device_up_result = false;
    EXPECT_FALSE(ops->device_up(&a, inet_addr("10.0.0.2"), nullptr));
    EXPECT_TRUE(ops->device_up(&b, inet_addr("10.0.1.2"), nullptr));
    EXPECT_EQ(host.seen, (calls{"up 100.127.255.254"}));
}

TEST_F(MultiUser, DeviceWithoutANameIsNotTakenDown)
{
    ops->device_up(&a, inet_addr("10.0.0.2"), nullptr);
    // With an empty name the last client still leaves and gets true, but no "down" is sent to the
    // host.
    loop.device_name[0] = '\0';
    EXPECT_TRUE(ops->device_down(&a));
    EXPECT_EQ(host.seen, (calls{"up 100.127.255.254"}));
}

TEST_F(MultiUser, SharedRouteReachesTheHostOnceAndLeavesWithTheLastClient)
{
    struct step {
        const char* what;
        char client;
        bool add;
        // Holds everything recorded since the start of the test, because seen is not cleared
        // between steps. An unchanged list means that the step did not reach the host.
        calls host_after;
    };
    // Users of a route form a set: adding twice counts once, and a second removal by a does not
    // use up b's share. The host sees only the change from no user to one and from one to none.
    const step steps[] = {
        {"a adds", 'a', true, {"+10.9.0.0/16"}},
        {"a adds again", 'a', true, {"+10.9.0.0/16"}},
        {"b adds", 'b', true, {"+10.9.0.0/16"}},
        {"a removes", 'a', false, {"+10.9.0.0/16"}},
        {"a removes again", 'a', false, {"+10.9.0.0/16"}},
        {"b removes", 'b', false, {"+10.9.0.0/16", "-10.9.0.0/16"}},
        {"b adds anew", 'b', true, {"+10.9.0.0/16", "-10.9.0.0/16", "+10.9.0.0/16"}},
    };
    for (const step& s : steps) {
        control_conn* c = s.client == 'a' ? &a : &b;
        EXPECT_TRUE(s.add ? add(c, "10.9.0.0/16") : remove(c, "10.9.0.0/16")) << s.what;
        EXPECT_EQ(host.seen, s.host_after) << s.what;
    }
}

// A client that goes away gives up its routes at once; its deployment's removals that
// follow reach the host only for routes nobody else uses.
TEST_F(MultiUser, ClientLeavingKeepsTheRoutesOthersUse)
{
    ops->device_up(&a, inet_addr("10.0.0.2"), nullptr);
    ops->device_up(&b, inet_addr("10.0.1.2"), nullptr);
    add(&a, "10.9.0.0/16");
    add(&b, "10.9.0.0/16");
    add(&a, "10.8.0.0/16");
    host.seen.clear();

    ops->device_down(&a);
    EXPECT_TRUE(host.seen.empty());
    remove(&a, "10.9.0.0/16");
    remove(&a, "10.8.0.0/16");
    EXPECT_EQ(host.seen, (calls{"-10.8.0.0/16"}));
    remove(&b, "10.9.0.0/16");
    EXPECT_EQ(host.seen, (calls{"-10.8.0.0/16", "-10.9.0.0/16"}));
}

// Host routes for DNS servers are shared by their destination: each client's servers reach
// the host, a server two clients use reaches it once.
TEST_F(MultiUser, DnsHostRoutesAreSharedByTheirDestination)
{
    loop.ops = ops;
    apply_host_route(&loop, &a, "10.0.0.53");
    apply_host_route(&loop, &a, "fd00::53");
    apply_host_route(&loop, &b, "10.0.1.53");
    apply_host_route(&loop, &b, "10.0.0.53");
    apply_host_route(&loop, &b, "FD00:0::53");
    EXPECT_EQ(host.seen, (calls{"+10.0.0.53/32", "+fd00::53/128", "+10.0.1.53/32"}));
}

// Via-routes (the explicit routes of excluded destinations) reach the host as asked: the
// clients' excluded-routes managers share them. A client's route that was removed (without
// its gateway, as removals name it) and is added again reaches the host again.
TEST_F(MultiUser, ViaRoutesGoToTheHostAsAsked)
{
    ops->modify_route_via(&a, "192.0.2.0", 24, "10.1.1.1", "eth0", true);
    ops->modify_route_via(&a, "192.0.2.0", 24, nullptr, "eth0", false);
    ops->modify_route_via(&a, "192.0.2.0", 24, "10.1.1.1", "eth0", true);
    ops->modify_route_via(nullptr, "192.0.2.7", 32, nullptr, nullptr, false);
    EXPECT_EQ(host.seen, (calls{"+192.0.2.0/24 via 10.1.1.1", "-192.0.2.0/24 via *",
                                "+192.0.2.0/24 via 10.1.1.1", "-192.0.2.7/32 via *"}));
}

TEST_F(MultiUser, FirstClientsDnsStaysUntilTheDeviceGoesDown)
{
    const char* first[] = {"10.0.0.53"};
    const char* second[] = {"10.0.1.53"};
    ops->device_up(&a, inet_addr("10.0.0.2"), nullptr);
    ops->device_up(&b, inet_addr("10.0.1.2"), nullptr);
    host.seen.clear();
    EXPECT_TRUE(ops->dns_apply("tun0", first, 1, nullptr, 0));
    EXPECT_TRUE(ops->dns_apply("tun0", second, 1, nullptr, 0));
    // Reports success without telling the host, because other clients may still rely on the
    // servers in force.
    EXPECT_TRUE(ops->dns_reset("tun0"));
    EXPECT_EQ(host.seen, (calls{"dns 10.0.0.53"}));

    // Once the last client has left, the record of applied DNS is gone. The same servers of b that
    // were ignored before are now passed to the host.
    ops->device_down(&a);
    ops->device_down(&b);
    ops->device_up(&b, inet_addr("10.0.1.2"), nullptr);
    host.seen.clear();
    EXPECT_TRUE(ops->dns_apply("tun0", second, 1, nullptr, 0));
    EXPECT_EQ(host.seen, (calls{"dns 10.0.1.53"}));
}

// Only a successful apply counts as done. After a failure the next client's servers go to the host
// and are not swallowed as a repeat.
TEST_F(MultiUser, FailedDnsIsTriedAgainByTheNextClient)
{
    const char* first[] = {"10.0.0.53"};
    const char* second[] = {"10.0.1.53"};
    host.dns_result = false;
    EXPECT_FALSE(ops->dns_apply("tun0", first, 1, nullptr, 0));
    host.dns_result = true;
    EXPECT_TRUE(ops->dns_apply("tun0", second, 1, nullptr, 0));
    EXPECT_EQ(host.seen, (calls{"dns 10.0.0.53", "dns 10.0.1.53"}));
}

TEST_F(MultiUser, FirewallIsNeverTouchedButReportsSuccess)
{
    EXPECT_TRUE(ops->fw_apply("tun0", {}, 0));
    ops->fw_reset();
    EXPECT_TRUE(host.seen.empty());
}

// Switching the mode off forgets who uses which route, not who uses the device.
TEST_F(MultiUser, RebuiltTableKeepsTheDeviceUsersAndForgetsTheRouteUsers)
{
    ops->device_up(&a, inet_addr("10.0.0.2"), nullptr);
    add(&a, "10.9.0.0/16");
    add(&b, "10.9.0.0/16");
    // Freeing the table drops the route users, but the device users outlive it. So b joining below
    // does not bring the device up again.
    multi_user_ops_free();
    ops = multi_user_ops_build(&base);
    host.seen.clear();

    ops->device_up(&b, inet_addr("10.0.1.2"), nullptr);
    EXPECT_TRUE(host.seen.empty());
    // b added this route too, but that was forgotten with the old table. The first removal
    // therefore reaches the host at once.
    remove(&a, "10.9.0.0/16");
    EXPECT_EQ(host.seen, (calls{"-10.9.0.0/16"}));
}

TEST(MultiUserSwitch, WrapperIsInstalledAroundTheBaseWhileTheModeIsOn)
{
    tun_loop loop;
    loop.flags = FLAG_NO_DEVICE;
    tun_loop_select_device_ops(&loop);
    // FLAG_NO_DEVICE makes the null table the base, so its slots can be compared with the
    // wrapper's further down.
    EXPECT_EQ(loop.ops, &null_device_ops);

    loop.flags |= FLAG_MULTI_USER;
    tun_loop_select_device_ops(&loop);
    const device_ops* wrapper = loop.ops;
    ASSERT_TRUE(multi_user_ops_is(wrapper));
    // The slots that need no sharing are the base's own.
    EXPECT_EQ(wrapper->device_open, null_device_ops.device_open);
    EXPECT_EQ(wrapper->device_is_up, null_device_ops.device_is_up);
    EXPECT_EQ(wrapper->device_released, null_device_ops.device_released);
    EXPECT_EQ(wrapper->dns_get, null_device_ops.dns_get);
    EXPECT_EQ(wrapper->list_local_addresses, null_device_ops.list_local_addresses);
    EXPECT_EQ(wrapper->list_routes, null_device_ops.list_routes);
    // These two have to be the wrapper's own functions, since they count the clients on the shared
    // device.
    EXPECT_EQ(wrapper->device_up, multi_device_up);
    EXPECT_EQ(wrapper->device_down, multi_device_down);

    // The cast makes the complement an unsigned 32-bit mask, so the other flags, here
    // FLAG_NO_DEVICE, are kept and the base is the null table again.
    loop.flags &= ~static_cast<uint32_t>(FLAG_MULTI_USER);
    tun_loop_select_device_ops(&loop);
    EXPECT_EQ(loop.ops, &null_device_ops);
}

// Asking for the mode in force again must not lose the route users of the running mode.
TEST_F(MultiUser, AskingForTheModeAgainKeepsTheRouteUsers)
{
    tun_loop switching;
    switching.flags = FLAG_MULTI_USER;
    switching.ops = ops;
    add(&a, "10.9.0.0/16");
    add(&b, "10.9.0.0/16");
    tun_loop_select_device_ops(&switching);
    EXPECT_EQ(switching.ops, ops);
    remove(&a, "10.9.0.0/16");
    EXPECT_EQ(host.seen, (calls{"+10.9.0.0/16"}));
}

} // namespace
