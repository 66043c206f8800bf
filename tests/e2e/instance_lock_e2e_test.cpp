// One service per host. A second service started while one runs must stop before it changes
// anything, because everything it would touch is the first one's: the nft table it resets at
// start, the saved explicit routes, the control socket it removes at exit. A service started
// with -n touches nothing of the host and runs beside any other. Root only; the namespaces
// give each test its own /run, as a host has one.
#include "netns_bed.h"
#include "service_in_netns.h"

#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const VERSION_REQUEST = R"({"jsonrpc":"2.0","method":"version","id":7})";

// Whether process `pid` has the file `file` open.
bool opens_file(pid_t pid, const struct stat& file)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        struct stat st {};
        if (!found && entry->d_name[0] != '.' && stat((fds + "/" + entry->d_name).c_str(), &st) == 0)
            found = st.st_dev == file.st_dev && st.st_ino == file.st_ino;
    }
    closedir(dir);
    return found;
}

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

// A holder that died (kill -9) need not have let go of its lock by the time it is reaped:
// the last reference to its open file may still be on its way out, as in a child it spawned
// that has not reached exec yet. The lock is the dead one's, so a restart must wait for it to
// go, not take the dead holder for a running one.
TEST_F(InstanceLockE2E, RestartRightAfterTheHolderDiedWaitsForItsLockToGo)
{
    // The remnant lets go when the test closes `release`, once the new service is starting.
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const std::string path = lock_path();
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        char pid[24];
        int n = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || write(fd, pid, static_cast<size_t>(n)) != n)
            _exit(1);
        if (fork() == 0) {
            alarm(30);
            close(release[1]);
            char c;
            while (read(release[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        _exit(0);
    }
    close(release[0]);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool held = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0;
    close(probe);
    ASSERT_TRUE(held) << "the dead holder's lock is not held any more";

    const std::string socket = dir.file("control.sock");
    auto service = start_service_in(ns, dir.file("service.txt"), {"-d", "-v", "-p", socket});
    ASSERT_TRUE(service->ready());
    // Let go only once the new one has tried the lock, or has given up on it.
    struct stat lock {};
    ASSERT_EQ(stat(path.c_str(), &lock), 0);
    bool stopped = false;
    EXPECT_TRUE(wait_until(
        [&] {
            if (service->signal_and_wait(0, 0) != -1)
                return stopped = true;
            return opens_file(service->pid(), lock);
        },
        10000, 1));
    close(release[1]);
    ASSERT_FALSE(stopped) << read_file(dir.file("service.txt"));
    EXPECT_TRUE(answers(socket)) << read_file(dir.file("service.txt"));
    EXPECT_EQ(read_file(lock_path()), std::to_string(service->pid()) + "\n");
    EXPECT_EQ(service->signal_and_wait(SIGTERM, 10000), 0) << read_file(dir.file("service.txt"));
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
