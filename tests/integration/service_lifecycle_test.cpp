// The service process from start to exit, and the control listener's acceptance rules.
#include "support/service_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A missing needle gives npos, the largest size_t, so a caller that compares positions has to rule
// npos out first.
size_t position(const std::string& text, const std::string& needle)
{
    return text.find(needle);
}

// The order is read off the captured output: the offset of each expected line must not lie before
// that of the line ahead of it in the list.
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
        // This has to stop the test before the comparison below: npos is greater than any real
        // offset, so a missing line would pass as being in order.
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

// Each row runs its own process to its exit and compares the exit status and one piece of the
// output. An exit status has eight bits, so 255 is also how a status of -1 shows up.
TEST(ServiceLifecycle, CommandLineOutcomes)
{
    const std::string usage =
        "[-d] [-v[-]] [-p <port|path>] [-x] [-n] [-l file] [--stdout <0|1>] [-q] [-t] [-T] "
        "[--iot] [--syslog <0|1>] [--help] [--version]\n";
    // The port rows sit on the edges: 65536 is one past the largest port and would be 0 in 16
    // bits, and 4294967297 is 2^32 + 1, which would pass as port 1 if it were cut to 32 bits
    // before the check.
    struct {
        std::vector<std::string> args;
        int status;
        // A part of the output, not the whole of it, which is why the same command line can appear
        // twice with different texts.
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
        {{"-d", "--help", "--bogus"}, 255, usage},
        // Information only: the port 0 would make a service that started fail with 1.
        {{"-d", "-n", "-p", "0", "--help"}, 0, usage + "\nThe tunnel service: "},
        {{"-d", "-n", "-p", "0", "--help"}, 0, "  -p <port|path>   control channel on TCP 127.0.0.1:port"},
        {{"-d", "-n", "-p", "0", "--version"}, 0, "corvanedriver 5.0.3-19324-release\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        service_process service;
        // False goes with a process that is expected to end by itself; wait_exit then collects its
        // status.
        ASSERT_TRUE(service.start(c.args, false));
        EXPECT_EQ(service.wait_exit(5000), c.status);
        EXPECT_NE(service.output().find(c.expected), std::string::npos) << service.output();
    }
}

TEST(ControlListener, SocketIsRecreatedWorldWritable)
{
    service_process service;
    // A plain file occupies the path beforehand. Binding a unix socket to an existing path fails,
    // so the service can only start here if it removes the file first.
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

// By default every local user may use the control channel; CORVANE_SOCKET_GROUP leaves it
// to root and the members of one group.
TEST(ControlListener, SocketGroupRestrictsWhoMayConnect)
{
    // Root is needed twice: to connect under another user id, and for the check below that the
    // socket belongs to uid 0.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const group* other = getgrgid(1);
    ASSERT_TRUE(other) << "no group with id 1";
    // getgrgid returns a pointer to static storage that later group lookups may overwrite, so the
    // name and id are copied out at once.
    const std::string name = other->gr_name;
    const gid_t gid = other->gr_gid;

    // The control case, without the variable: an outsider gets in. The EACCES further down can
    // then be put down to the group restriction and not to the path or the helper.
    service_process open_service;
    // Connecting to a unix socket needs search permission on the directories leading to it, so the
    // service's directory is opened to other users and only the socket's own mode decides.
    chmod(open_service.dir().path().c_str(), 0755);
    ASSERT_TRUE(open_service.start({"-d", "-n", "-p", open_service.socket_path()}));
    EXPECT_EQ(connect_as_nobody(open_service.socket_path(), {}), 0);

    service_process service;
    chmod(service.dir().path().c_str(), 0755);
    ASSERT_TRUE(
        service.start({"-d", "-n", "-p", service.socket_path()}, true, {"CORVANE_SOCKET_GROUP=" + name}));
    struct stat st;
    ASSERT_EQ(stat(service.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits too, so 0660 must be the exact mode.
    // Connecting needs write permission, which this mode denies to everyone but the owner and the
    // group.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_NE(service.output().find("Info : Control socket " + service.socket_path() +
                                    ": mode 0660, group '" + name + "'\n"),
              std::string::npos)
        << service.output();
    // The same user tries twice and only the group list differs: without the group the connection
    // is refused, with it the connection succeeds.
    EXPECT_EQ(connect_as_nobody(service.socket_path(), {}), EACCES);
    EXPECT_EQ(connect_as_nobody(service.socket_path(), {gid}), 0);

    // With only the capability its unit leaves it, the service needs to be a member of the
    // group to give it the socket.
    if (access("/usr/bin/setpriv", X_OK) == 0) {
        // A status of -1 marks the row whose service must stay up; any other value is the exit
        // status to expect. Null groups stand for the option built from the gid, which is known
        // only at run time.
        struct {
            const char* groups;
            int status;
            std::string log;
        } confined[] = {
            {"--clear-groups", 1,
             "Error : Failed to give the control socket to group '" + name +
                 "': Operation not permitted (the service must be a member of it: SupplementaryGroups=" +
                 name + " in its unit)\n"},
            {nullptr, -1, "Info : Control socket "},
        };
        for (const auto& c : confined) {
            std::string groups = c.groups ? c.groups : "--groups=" + std::to_string(gid);
            // Root without CAP_CHOWN may change a file's group only to one it belongs to. Clearing
            // the groups therefore ends in "Operation not permitted", while --groups with the gid
            // lets the change through.
            std::string wrapper = "/usr/bin/setpriv --bounding-set=-all,+net_admin --inh-caps=-all " + groups;
            const char* previous = std::getenv("CORVANE_TEST_WRAPPER");
            // The text is copied because setenv may invalidate what getenv returned; afterwards
            // the old pointer is only tested for null.
            std::string kept = previous ? previous : "";
            setenv("CORVANE_TEST_WRAPPER", wrapper.c_str(), 1);
            service_process unit_like;
            chmod(unit_like.dir().path().c_str(), 0755);
            bool started = unit_like.start({"-d", "-n", "-p", unit_like.socket_path()}, c.status == -1,
                                           {"CORVANE_SOCKET_GROUP=" + name});
            // The variable is put back before the assertion below, since a failed ASSERT returns
            // from the test and would leave the setpriv wrapper in place for the tests that
            // follow.
            if (previous)
                setenv("CORVANE_TEST_WRAPPER", kept.c_str(), 1);
            else
                unsetenv("CORVANE_TEST_WRAPPER");
            ASSERT_TRUE(started) << groups << "\n" << unit_like.output();
            if (c.status != -1) {
                EXPECT_EQ(unit_like.wait_exit(5000), c.status);
            }
            EXPECT_NE(unit_like.output().find(c.log), std::string::npos) << unit_like.output();
            if (c.status == -1) {
                EXPECT_EQ(connect_as_nobody(unit_like.socket_path(), {}), EACCES);
                EXPECT_EQ(connect_as_nobody(unit_like.socket_path(), {gid}), 0);
            } else {
                // A service that could not hand over the socket must also remove it, or a path
                // with the wrong group would stay on disk.
                EXPECT_NE(access(unit_like.socket_path().c_str(), F_OK), 0) << "socket left behind";
            }
        }
    }

    // A restriction that cannot be honoured is no reason to open the channel to everyone.
    struct {
        std::vector<std::string> args;
        std::string group;
        // The beginning of the message is enough: the port row stops just before the number, which
        // is picked at run time.
        std::string log;
    } refusals[] = {
        {{"-d", "-n", "-p", "SOCKET"},
         "no-such-group-here",
         "Error : Unknown group 'no-such-group-here' in CORVANE_SOCKET_GROUP\n"},
        {{"-d", "-n", "-p", std::to_string(free_tcp_port())},
         name,
         "Error : CORVANE_SOCKET_GROUP restricts a unix socket only, not port "},
    };
    // Not const, because the placeholder SOCKET is replaced in the row itself: the real path
    // exists only once the row's service_process has been made.
    for (auto& r : refusals) {
        service_process refused;
        for (auto& a : r.args)
            if (a == "SOCKET")
                a = refused.socket_path();
        ASSERT_TRUE(refused.start(r.args, false, {"CORVANE_SOCKET_GROUP=" + r.group}));
        EXPECT_EQ(refused.wait_exit(5000), 1);
        EXPECT_NE(refused.output().find(r.log), std::string::npos) << refused.output();
        EXPECT_NE(refused.output().find("Failed to create tun device.\n"), std::string::npos);
        EXPECT_NE(access(refused.socket_path().c_str(), F_OK), 0);
    }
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
    // A connect on a unix socket can succeed while the connection still waits in the backlog.
    // Waiting for the log line makes sure the first client is the one being served before the
    // second arrives.
    ASSERT_TRUE(service.wait_for_output("Got control connection"));
    ASSERT_TRUE(second.connect_unix(service.socket_path()));
    EXPECT_TRUE(second.wait_closed(3000));
    EXPECT_FALSE(first.wait_closed(300));
    std::string out = service.output();
    // The first and last match coincide only if the line was logged once, so the second client was
    // turned away without being announced. The wait above has already shown that the line is
    // there.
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
    // A failed send counts as the close. The loop offers at most 40 chunks of 1 MiB, so the test
    // ends even if the limit is not reached.
    bool closed = !flooder.send("{\"a\": \"");
    for (int i = 0; i < 40 && !closed; ++i)
        closed = !flooder.send(chunk);
    // The last send may still succeed just before the service closes, so either sign of the close
    // is accepted.
    EXPECT_TRUE(closed || flooder.wait_closed(5000));
    EXPECT_TRUE(
        service.wait_for_output("Warn : control_read: buffer overflow, closing control connection\n"));
    // The next client must not connect before this line: while one control connection is held,
    // another is dropped, as the test above shows.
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
    // Reading this answer shows that the new log level is in force before the flood begins, and
    // leaves no earlier reply unread.
    ASSERT_EQ(sleeper.read_line(), R"({ "jsonrpc": "2.0", "result": 0, "id": 1})");
    // Each request is answered with a notification that repeats its 1 MiB id; the client
    // reads none of them.
    const std::string request = R"({"jsonrpc":"2.0","method":"send-to","params":{"id":")" +
                                std::string(1 << 20, 'd') + R"(","site-id":"s","message":{}}})";
    bool closed = false;
    // Up to 100 requests of a little over 1 MiB each, so about 100 MiB of answers could be asked
    // for before the loop gives up.
    for (int i = 0; i < 100 && !closed; ++i)
        closed = !sleeper.send(request);
    EXPECT_TRUE(
        service.wait_for_output("Warn : control_send: buffer overflow, closing control connection\n", 10000));
    EXPECT_TRUE(closed || sleeper.wait_closed(10000));

    control_client next;
    ASSERT_TRUE(next.connect_unix(service.socket_path()));
    ASSERT_TRUE(next.send(R"({"jsonrpc":"2.0","method":"version","id":2})"));
    // An answer, and not just an accepted connection, shows that the service still handles
    // requests after it has dropped the client that stopped reading.
    EXPECT_EQ(next.read_line(), R"({ "jsonrpc": "2.0", "result": [ 3, "5.0.3-19324-release" ], "id": 2})");
    EXPECT_EQ(service.stop(), 0);
}

} // namespace
