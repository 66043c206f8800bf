// The service process from start to exit, and the control listener's acceptance rules.
#include "support/service_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

size_t position(const std::string& text, const std::string& needle)
{
    return text.find(needle);
}

TEST(ServiceLifecycle, SigtermWhileIdleStopsInOrder)
{
    service_process service;
    ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
    EXPECT_EQ(service.stop(SIGTERM), 0);
    std::string out = service.output();
    const char* lines[] = {"Info : tun_stop\n", "Info : Closing VPNs: Service stopped\n",
                           "Info : Exiting event loop\n", "Info : loop_destroy\n"};
    size_t previous = 0;
    for (const char* line : lines) {
        size_t at = position(out, line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << out;
        EXPECT_GE(at, previous) << line;
        previous = at;
    }
}

TEST(ServiceLifecycle, SigintStopsToo)
{
    service_process service;
    ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
    EXPECT_EQ(service.stop(SIGINT), 0);
    EXPECT_NE(service.output().find("Closing VPNs: Service stopped"), std::string::npos);
}

TEST(ServiceLifecycle, CommandLineOutcomes)
{
    const std::string usage = "[-d] [-v[-]] [-p <port>] [-x] [-n] [-l file] [--stdout <0|1>] [-q] [-t] [-T] "
                              "[--iot] [--syslog <0|1>]\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string expected;
    } cases[] = {
        {{"-d", "-n", "-p", "0"}, 1, "Failed to create tun device.\n"},
        {{"-d", "-n", "-p", "65536"}, 1, "Failed to create tun device.\n"},
        {{"-d", "-n", "-p", "12a"}, 1, "Failed to create tun device.\n"},
        {{"-d", "-n", "-p", "4294967297"}, 1, "Error : Illegal port: 4294967297\n"},
        {{"-d", "--syslog", "x"}, 255, usage},
        {{"-d", "--syslog", "1x"}, 255, usage},
        {{"-d", "--syslog"}, 255, usage},
        {{"-d", "--bogus"}, 255, usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        service_process service;
        ASSERT_TRUE(service.start(c.args, false));
        EXPECT_EQ(service.wait_exit(5000), c.status);
        EXPECT_NE(service.output().find(c.expected), std::string::npos) << service.output();
    }
}

TEST(ControlListener, SocketIsRecreatedWorldWritable)
{
    service_process service;
    write_file(service.socket_path(), "stale");
    ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
    struct stat st;
    ASSERT_EQ(stat(service.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    EXPECT_NE(
        service.output().find("Info : Starting client control channel on " + service.socket_path() + "\n"),
        std::string::npos);
}

TEST(ControlListener, TcpListensOnLoopbackOnly)
{
    int port = free_tcp_port();
    service_process service;
    ASSERT_TRUE(service.start({"-d", "-n", "-p", std::to_string(port)}));
    EXPECT_NE(service.output().find("Starting client control channel on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    control_client client;
    EXPECT_TRUE(client.connect_tcp(port));

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(static_cast<uint16_t>(port));
    other.sin_addr.s_addr = htonl(0x7f000002); // 127.0.0.2: loopback, but not the bound address
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    close(fd);
}

TEST(ControlListener, SecondClientIsDroppedFirstStays)
{
    service_process service;
    ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
    control_client first, second;
    ASSERT_TRUE(first.connect_unix(service.socket_path()));
    ASSERT_TRUE(service.wait_for_output("Got control connection"));
    ASSERT_TRUE(second.connect_unix(service.socket_path()));
    EXPECT_TRUE(second.wait_closed(3000));
    EXPECT_FALSE(first.wait_closed(300));
    std::string out = service.output();
    EXPECT_EQ(out.find("Got control connection"), out.rfind("Got control connection"));
}

TEST(ControlListener, OverflowClosesOnlyThatConnection)
{
    service_process service;
    ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
    control_client flooder;
    ASSERT_TRUE(flooder.connect_unix(service.socket_path()));
    // A string that never closes: the text is never complete, so the bytes pile up until
    // the limit.
    std::string chunk(1 << 20, 'x');
    bool closed = !flooder.send("{\"a\": \"");
    for (int i = 0; i < 40 && !closed; ++i)
        closed = !flooder.send(chunk);
    EXPECT_TRUE(closed || flooder.wait_closed(5000));
    EXPECT_TRUE(
        service.wait_for_output("Warn : control_read: buffer overflow, closing control connection\n"));
    EXPECT_TRUE(service.wait_for_output("Info : Control connection closed, "));

    control_client next;
    ASSERT_TRUE(next.connect_unix(service.socket_path()));
    EXPECT_FALSE(next.wait_closed(300));
    EXPECT_EQ(service.stop(), 0);
}

// A client that stops reading while answers keep coming is treated as gone once the
// bounded queue for it is full: its deployments go, and other clients are unaffected.
TEST(ControlListener, ClientThatStopsReadingIsClosed)
{
    service_process service;
    ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
    control_client sleeper;
    ASSERT_TRUE(sleeper.connect_unix(service.socket_path()));
    // Only the overflow matters here, not a log line per request.
    ASSERT_TRUE(sleeper.send(R"({"jsonrpc":"2.0","method":"setloglevel","params":["Warn"],"id":1})"));
    ASSERT_EQ(sleeper.read_line(), R"({ "jsonrpc": "2.0", "result": 0, "id": 1})");
    // Each request is answered with a notification that repeats its 1 MiB id; the client
    // reads none of them.
    const std::string request = R"({"jsonrpc":"2.0","method":"send-to","params":{"id":")" +
                                std::string(1 << 20, 'd') + R"(","site-id":"s","message":{}}})";
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i)
        closed = !sleeper.send(request);
    EXPECT_TRUE(
        service.wait_for_output("Warn : control_send: buffer overflow, closing control connection\n", 10000));
    EXPECT_TRUE(closed || sleeper.wait_closed(10000));

    control_client next;
    ASSERT_TRUE(next.connect_unix(service.socket_path()));
    ASSERT_TRUE(next.send(R"({"jsonrpc":"2.0","method":"version","id":2})"));
    EXPECT_EQ(next.read_line(), R"({ "jsonrpc": "2.0", "result": [ 3, "5.0.3-19324-release" ], "id": 2})");
    EXPECT_EQ(service.stop(), 0);
}

} // namespace
