// One service per host. A second service started while one runs must stop before it changes
// anything, because everything it would touch is the first one's: the nft table it resets at
// start, the saved explicit routes, the control socket it removes at exit. A service started
// with -n touches nothing of the host and runs beside any other. Root only; the namespaces
// give each test its own /run, as a host has one.
#include "netns_bed.h"
#include "service_in_netns.h"

#include "support/service_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const VERSION_REQUEST = R"({"jsonrpc":"2.0","method":"version","id":7})";

class InstanceLockE2E : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string reason = e2e_skip_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        ASSERT_TRUE(ns.ok());
    }

    // Whether the service behind `socket` answers a request on a fresh connection.
    static bool answers(const std::string& socket)
    {
        control_client c;
        if (!connect_when_listening(c, socket) || !c.send(VERSION_REQUEST))
            return false;
        return c
            .wait_line([](const std::string& l) { return l.find("\"id\": 7") != std::string::npos; }, 5000)
            .has_value();
    }

    std::string nft_table() { return ns_exec(ns, {"nft", "list", "table", "inet", "corvane"}).out; }
    std::string lock_path() const { return ns.run_path() + "/corvanedriver.lock"; }

    temp_dir dir;
    netns ns;
};

TEST_F(InstanceLockE2E, SecondInstanceRefusesAndLeavesTheFirstOnesStateAlone)
{
    const std::string socket = dir.file("control.sock");
    auto first = start_service_in(ns, dir.file("first.txt"), {"-d", "-v", "-p", socket});
    ASSERT_TRUE(first->ready());
    ASSERT_TRUE(answers(socket)) << read_file(dir.file("first.txt"));
    // What the first one owns on the host: its firewall table (as after a deployment with
    // ringfence rules) and its control socket.
    ASSERT_EQ(ns_exec(ns, {"nft", "add", "table", "inet", "corvane"}).status, 0);
    ASSERT_NE(nft_table(), "");

    // The same command line, as a second `systemctl start` or a user by hand would give it.
    auto second = start_service_in(ns, dir.file("second.txt"), {"-d", "-v", "-p", socket});
    ASSERT_TRUE(second->ready());
    int status = second->signal_and_wait(0, 5000);
    if (status == -1) {
        ADD_FAILURE() << "the second instance kept running\n" << read_file(dir.file("second.txt"));
        // Stopped as a user would, to show what its exit does to the first one.
        status = second->signal_and_wait(SIGTERM, 10000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(read_file(dir.file("second.txt")),
              "Another corvanedriver is already running (process " + std::to_string(first->pid()) +
                  ", lock /run/corvanedriver.lock): stop it first (systemctl stop corvanedriver), or "
                  "start this one with -n to leave the host alone\n");

    EXPECT_NE(nft_table(), "") << "the second instance deleted the first one's table";
    EXPECT_EQ(access(socket.c_str(), F_OK), 0) << "the second instance removed the socket";
    EXPECT_TRUE(answers(socket));

    // The lock goes with its holder: once the first has stopped, a new one starts.
    ASSERT_EQ(first->signal_and_wait(SIGTERM, 10000), 0);
    auto third = start_service_in(ns, dir.file("third.txt"), {"-d", "-v", "-p", socket});
    ASSERT_TRUE(third->ready());
    EXPECT_TRUE(answers(socket)) << read_file(dir.file("third.txt"));
    EXPECT_EQ(read_file(lock_path()), std::to_string(third->pid()) + "\n");
    EXPECT_EQ(third->signal_and_wait(SIGTERM, 10000), 0);
}

TEST_F(InstanceLockE2E, InstancesWithoutDeviceTakeNoLockAndRunBesideEachOther)
{
    const std::string a = dir.file("a.sock"), b = dir.file("b.sock"), c = dir.file("c.sock");
    auto first = start_service_in(ns, dir.file("a.txt"), {"-d", "-n", "-p", a});
    auto second = start_service_in(ns, dir.file("b.txt"), {"-d", "-n", "-p", b});
    ASSERT_TRUE(first->ready() && second->ready());
    EXPECT_TRUE(answers(a)) << read_file(dir.file("a.txt"));
    EXPECT_TRUE(answers(b)) << read_file(dir.file("b.txt"));
    EXPECT_NE(access(lock_path().c_str(), F_OK), 0) << "an instance with -n created the lock";

    // Nor does -n wait for, or stop at, the lock of a service that owns the host.
    auto owner = start_service_in(ns, dir.file("c.txt"), {"-d", "-p", c});
    ASSERT_TRUE(owner->ready());
    EXPECT_TRUE(answers(c)) << read_file(dir.file("c.txt"));
    auto third = start_service_in(ns, dir.file("d.txt"), {"-d", "-n", "-p", dir.file("d.sock")});
    ASSERT_TRUE(third->ready());
    EXPECT_TRUE(answers(dir.file("d.sock"))) << read_file(dir.file("d.txt"));
    for (auto* s : {&first, &second, &owner, &third})
        EXPECT_EQ((*s)->signal_and_wait(SIGTERM, 10000), 0);
}

} // namespace
