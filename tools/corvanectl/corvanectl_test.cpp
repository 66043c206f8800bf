// corvanectl as a user runs it: against the real service, against no service, and against
// a scripted peer that sends notifications.
#include "support/deploy_request.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// One run of corvanectl with its output in files; every wait is bounded.
class ctl_run {
  public:
    explicit ctl_run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv_s{CORVANECTL_PATH};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, dir_.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, dir_.file("err").c_str(), O_WRONLY | O_CREAT, 0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ctl_run()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, or -1 when it did not end within the time (it is then killed).
    int wait(int timeout_ms = 10000)
    {
        for (int waited = 0; pid_ > 0; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (waited >= timeout_ms)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    bool wait_for_out(const std::string& text, int timeout_ms = 5000)
    {
        for (int waited = 0; waited < timeout_ms; waited += 10) {
            if (out().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string out() const { return read_file(dir_.file("out")); }
    std::string err() const { return read_file(dir_.file("err")); }
    pid_t pid() const { return pid_; }

  private:
    temp_dir dir_;
    pid_t pid_ = -1;
};

class CorvanectlService : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()})); }

    bool wait_for_closed_count(size_t wanted)
    {
        const std::string marker = "Control connection closed";
        for (int waited = 0; waited < 5000; waited += 10) {
            std::string log = service.output();
            size_t count = 0;
            for (size_t at = 0; (at = log.find(marker, at)) != std::string::npos; at += marker.size())
                ++count;
            if (count >= wanted)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    service_process service;
    size_t runs = 0;
};

TEST_F(CorvanectlService, VersionPrintsTheReply)
{
    ctl_run run({"--socket", service.socket_path(), "version"});
    EXPECT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.out(), "{ \"jsonrpc\": \"2.0\", \"result\": [ 3, \"5.0.3-19324-release\" ], \"id\": 1}\n");
}

TEST_F(CorvanectlService, ExitStatusFollowsTheReply)
{
    struct {
        std::vector<std::string> args;
        int status;
        const char* printed;
    } cases[] = {
        {{"call", "frobnicate"}, 1, "\"message\": \"No such method\" }, \"id\": null}\n"},
        {{"setloglevel", "Debug1"}, 1, "\"message\": \"Illegal loglevel\" }, \"id\": 1}\n"},
        {{"setloglevel", "debug"}, 0, "{ \"jsonrpc\": \"2.0\", \"result\": 0, \"id\": 1}\n"},
        {{"call", "togglestats", "[1,5]"}, 0, ""},
        {{"undeploy", "nothing"}, 0, ""},
        {{"ping", "d", "s", "10.0.0.1", "8"}, 1, "\"message\": \"No such VPN name found\" }, \"id\": 1}\n"},
    };
    for (auto& c : cases) {
        std::vector<std::string> args{"--socket", service.socket_path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ctl_run run(args);
        EXPECT_EQ(run.wait(), c.status) << c.args[0] << " " << run.err();
        std::string out = run.out();
        EXPECT_EQ(out.size() >= std::strlen(c.printed) ? out.substr(out.size() - std::strlen(c.printed))
                                                       : out,
                  c.printed);
        // The service takes the next client only once this one's connection is gone.
        ++runs;
        ASSERT_TRUE(wait_for_closed_count(runs));
    }
}

// deploy prints the status notification and keeps the connection (and so the deployment)
// until Ctrl-C.
TEST_F(CorvanectlService, DeployPrintsStatusAndWatches)
{
    temp_dir dir;
    cJSON* params = make_deploy_params();
    char* text = cJSON_PrintUnformatted(params);
    write_file(dir.file("deploy.json"), text);
    cJSON_free(text);
    cJSON_Delete(params);

    ctl_run run({"--socket", service.socket_path(), "deploy", dir.file("deploy.json")});
    ASSERT_TRUE(run.wait_for_out("\"method\": \"status\", \"params\": { \"id\": \"dep1\""));
    // The first line is the deploy's own status; the site's attempts to reach its absent
    // gateway may follow.
    EXPECT_EQ(run.out().substr(0, run.out().find('\n') + 1),
              "{ \"jsonrpc\": \"2.0\", \"method\": \"status\", \"params\": { \"id\": \"dep1\", "
              "\"sites\": { \"site1\": { \"status\": \"down\"}} }}\n");
    kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait(), 0) << run.err();

    write_file(dir.file("bad.json"), "[1]");
    ctl_run bad({"--socket", service.socket_path(), "deploy", dir.file("bad.json")});
    EXPECT_EQ(bad.wait(), 1);
    EXPECT_NE(bad.err().find("does not hold a JSON object"), std::string::npos);
}

TEST(Corvanectl, ClearErrorWithoutAService)
{
    temp_dir dir;
    ctl_run missing({"--socket", dir.file("none.sock"), "version"});
    EXPECT_EQ(missing.wait(), 1);
    EXPECT_NE(missing.err().find("does not exist: is corvanedriver running?"), std::string::npos)
        << missing.err();

    ctl_run refused({"--port", std::to_string(free_tcp_port()), "version"});
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.err().find("corvanedriver is not running"), std::string::npos) << refused.err();

    ctl_run bad({"frobnicate"});
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_NE(bad.err().find("usage: corvanectl"), std::string::npos);
}

// A scripted peer in place of the service: what "watch" prints is exactly what arrived,
// keep-alives are answered, and Ctrl-C ends it with status 0.
TEST(Corvanectl, WatchPrintsNotificationsUntilInterrupted)
{
    temp_dir dir;
    std::string path = dir.file("peer.sock");
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    ctl_run run({"--socket", path, "watch"});
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    const std::string lines = "{ \"jsonrpc\": \"2.0\", \"method\": \"status\", \"params\": { \"id\": \"d\", "
                              "\"sites\": {} }}\n{ \"jsonrpc\": \"2.0\", \"method\": \"hello\"}\n";
    ASSERT_EQ(write(peer, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));

    p = {peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[256] = {};
    ASSERT_GT(read(peer, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "{\"jsonrpc\":\"2.0\",\"method\":\"hello\"}\n");

    ASSERT_TRUE(run.wait_for_out("\"method\": \"hello\"}\n"));
    EXPECT_EQ(run.out(), lines);
    kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait(), 0);
    close(peer);
    close(listener);
}

} // namespace
