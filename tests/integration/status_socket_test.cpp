// The status socket: who may connect, what it answers and what it refuses, and the bounds
// that keep a client from holding the service.
#include "control/status_socket.h"
#include "support/service_process.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string status_path(const service_process& service)
{
    return service.socket_path() + ".status";
}

int connect_unix(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the socket sends until it closes the connection, within the time; "(open)"
// appended when it was still open at the end.
std::string read_to_close(int fd, int timeout_ms)
{
    std::string got;
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got + "(open)";
}

// One request on its own connection: the whole answer.
std::string ask(const std::string& path, const std::string& request, bool end_output = false)
{
    int fd = connect_unix(path);
    if (fd < 0)
        return "(no connection)";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (end_output)
        shutdown(fd, SHUT_WR);
    std::string got = read_to_close(fd, 5000);
    close(fd);
    return got;
}

const std::string EMPTY = "{\"jsonrpc\": \"2.0\", \"result\": {\"deployments\": []}, \"id\": 1}\n";

// Only "show" is answered; every method of the control channel gets an error and changes
// nothing, and neither does anything that is not a request.
TEST(StatusSocket, AnswersShowAndRefusesEverythingElse)
{
    service_process service;
    ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
    // A whole deploy request with its certificates is larger than a status request may be.
    const std::string deploy =
        "{\"jsonrpc\":\"2.0\",\"method\":\"deploy\",\"params\":{\"id\":\"x\"},\"id\":7}";
    const std::string refused =
        "\"error\": {\"code\": 4, \"message\": \"No such method: the status socket answers "
        "only \\\"show\\\"\"}";
    struct {
        const char* name;
        std::string request;
        std::string reply;
        bool end_output = false;
    } cases[] = {
        {"show", "{\"jsonrpc\": \"2.0\", \"method\": \"show\", \"id\": 1}\n", EMPTY},
        {"show without newline, output ended", "{\"jsonrpc\":\"2.0\",\"method\":\"show\",\"id\":1}", EMPTY,
         true},
        {"string id", "{\"jsonrpc\":\"2.0\",\"method\":\"show\",\"id\":\"a\\\"b\"}\r\n",
         "{\"jsonrpc\": \"2.0\", \"result\": {\"deployments\": []}, \"id\": \"a\\\"b\"}\n"},
        {"deploy", deploy + "\n", "{\"jsonrpc\": \"2.0\", " + refused + ", \"id\": 7}\n"},
        {"undeploy", "{\"jsonrpc\":\"2.0\",\"method\":\"undeploy\",\"id\":2}\n",
         "{\"jsonrpc\": \"2.0\", " + refused + ", \"id\": 2}\n"},
        {"setloglevel", "{\"jsonrpc\":\"2.0\",\"method\":\"setloglevel\",\"params\":[\"Dump\"],\"id\":3}\n",
         "{\"jsonrpc\": \"2.0\", " + refused + ", \"id\": 3}\n"},
        {"version", "{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"id\":4}\n",
         "{\"jsonrpc\": \"2.0\", " + refused + ", \"id\": 4}\n"},
        {"no method", "{\"jsonrpc\":\"2.0\",\"id\":5}\n",
         "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": 3, \"message\": \"Invalid request\"}, \"id\": 5}\n"},
        {"not JSON", "show\n",
         "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": -32700, \"message\": \"Parse error\"}, \"id\": "
         "null}\n"},
        {"two texts", "{\"method\":\"show\"} {\"method\":\"show\"}\n",
         "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": -32700, \"message\": \"Parse error\"}, \"id\": "
         "null}\n"},
        {"too large", std::string(STATUS_REQUEST_LIMIT, ' ') + "{\"method\":\"show\"}\n",
         "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": 3, \"message\": \"Request too large\"}, \"id\": "
         "null}\n"},
        {"nothing", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(status_path(service), c.request, c.end_output), c.reply);
    }
    EXPECT_EQ(ask(status_path(service), "{\"method\":\"show\",\"id\":1}\n"),
              "{\"jsonrpc\": \"2.0\", \"result\": {\"deployments\": []}, \"id\": 1}\n")
        << "the refused deploy deployed nothing";
    EXPECT_EQ(service.output().find("Got control connection"), std::string::npos);
}

// Root only unless CORVANE_STATUS_GROUP names a group; the control socket keeps its own
// setting, and a group that cannot be given costs the status socket, not the service.
TEST(StatusSocket, RootOnlyOrTheGroupTheSettingNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const group* other = getgrgid(1);
    ASSERT_TRUE(other) << "no group with id 1";
    const std::string name = other->gr_name;
    const gid_t gid = other->gr_gid;
    struct {
        const char* what;
        std::vector<std::string> env;
        mode_t mode;
        gid_t group;
        int nobody;      // connect as user 65534 without groups
        int member;      // the same, member of the group
        const char* log; // a line the service writes
    } cases[] = {
        {"default", {}, 0600, 0, EACCES, EACCES, "Info : Starting status socket on "},
        {"group", {"CORVANE_STATUS_GROUP=" + name}, 0660, gid, EACCES, 0, "Info : Status socket "},
        {"control socket's group only",
         {"CORVANE_SOCKET_GROUP=" + name},
         0600,
         0,
         EACCES,
         EACCES,
         "Info : Control socket "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service_process service;
        chmod(service.dir().path().c_str(), 0755);
        ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}, true, c.env));
        struct stat st;
        ASSERT_EQ(stat(status_path(service).c_str(), &st), 0) << service.output();
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(connect_as_nobody(status_path(service), {}), c.nobody);
        EXPECT_EQ(connect_as_nobody(status_path(service), {gid}), c.member);
        EXPECT_NE(service.output().find(c.log), std::string::npos) << service.output();
        EXPECT_EQ(service.stop(SIGTERM), 0);
        EXPECT_NE(access(status_path(service).c_str(), F_OK), 0) << "left behind";
    }

    service_process unknown;
    ASSERT_TRUE(unknown.start({"-d", "-n", "-p", unknown.socket_path()}, true,
                              {"CORVANE_STATUS_GROUP=no-such-group-here"}));
    EXPECT_TRUE(
        unknown.wait_for_output("Error : Unknown group 'no-such-group-here' in CORVANE_STATUS_GROUP\n"));
    EXPECT_TRUE(
        unknown.wait_for_output("Error : No status socket: 'corvanectl show' will not reach this service\n"));
    EXPECT_NE(access(status_path(unknown).c_str(), F_OK), 0);
    control_client client;
    EXPECT_TRUE(client.connect_unix(unknown.socket_path())) << "the control channel works on";
}

// A client that says nothing, or too many at once, cannot keep others from an answer for
// long: the ones beyond the limit are closed at once, silent ones at their deadline.
TEST(StatusSocket, SilentAndSurplusClientsAreClosed)
{
    service_process service;
    ASSERT_TRUE(service.start({"-d", "-n", "-p", service.socket_path()}));
    std::vector<int> silent;
    for (size_t k = 0; k < STATUS_MAX_CLIENTS; ++k) {
        int fd = connect_unix(status_path(service));
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // Accepted in order: when the next one comes, the silent ones are all held.
    EXPECT_EQ(ask(status_path(service), "{\"method\":\"show\",\"id\":1}\n"), "");
    for (int fd : silent) {
        EXPECT_EQ(read_to_close(fd, static_cast<int>(STATUS_CLIENT_DEADLINE_MS) + 3000), "");
        close(fd);
    }
    EXPECT_EQ(ask(status_path(service), "{\"method\":\"show\",\"id\":1}\n"), EMPTY);
}

} // namespace
