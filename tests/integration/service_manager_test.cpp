// What the service tells systemd: readiness and stopping through NOTIFY_SOCKET, and the
// priority of each log line on the journal's stream.
#include "support/service_process.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A datagram socket bound as the service manager's, at a path or, for a name starting with
// '@', in the abstract namespace.
class fake_manager {
  public:
    explicit fake_manager(const std::string& name) : name_(name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        if (name[0] == '@')
            address.sun_path[0] = '\0';
        auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~fake_manager()
    {
        close(fd_);
        if (name_[0] == '/')
            unlink(name_.c_str());
    }
    bool bound() const { return bound_; }

    // The next datagram, or empty when none came within the time.
    std::string next(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return {};
        char buffer[4096];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

bool control_socket_accepts(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// READY=1 comes once the control channel takes connections, STOPPING=1 when a stop begins,
// to a socket path and to an abstract name alike.
TEST(ServiceManager, NotifiesReadyOnceListeningAndStopping)
{
    for (const std::string kind : {"path", "abstract"}) {
        SCOPED_TRACE(kind);
        service_process service;
        std::string name = kind == "path" ? service.dir().file("notify.sock")
                                          : "@corvane-notify-test-" + std::to_string(getpid());
        fake_manager manager(name);
        ASSERT_TRUE(manager.bound()) << std::strerror(errno);
        ASSERT_TRUE(
            service.start({"-d", "-n", "-p", service.socket_path()}, false, {"NOTIFY_SOCKET=" + name}));
        EXPECT_EQ(manager.next(10000), "READY=1") << service.output();
        EXPECT_TRUE(control_socket_accepts(service.socket_path()));
        ASSERT_EQ(kill(service.pid(), SIGTERM), 0);
        EXPECT_EQ(manager.next(10000), "STOPPING=1") << service.output();
        EXPECT_EQ(service.wait_exit(10000), 0);
        EXPECT_EQ(manager.next(200), "");
    }
}

// A service that cannot listen never claims to be ready: the manager sees it fail.
TEST(ServiceManager, NoReadinessWhenTheControlChannelFails)
{
    service_process service;
    fake_manager manager(service.dir().file("notify.sock"));
    ASSERT_TRUE(manager.bound());
    ASSERT_TRUE(service.start({"-d", "-n", "-p", "0"}, false,
                              {"NOTIFY_SOCKET=" + service.dir().file("notify.sock")}));
    EXPECT_EQ(service.wait_exit(10000), 1);
    EXPECT_EQ(manager.next(200), "");
}

std::string stream_name(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// On the journal's stream every line starts with its syslog priority, so journalctl -p
// can filter; anywhere else the lines stay as they are.
TEST(ServiceManager, JournalStreamLinesCarryTheirPriority)
{
    struct {
        const char* name;
        bool matching_stream; // JOURNAL_STREAM names the service's standard output
        bool set;
        bool prefixed;
    } cases[] = {
        {"journal stream", true, true, true},
        {"another stream", false, true, false},
        {"no JOURNAL_STREAM", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_process service;
        close(open(service.output_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        std::vector<std::string> env;
        if (c.set)
            env.push_back("JOURNAL_STREAM=" + (c.matching_stream ? stream_name(service.output_path())
                                                                 : stream_name("/dev/null")));
        ASSERT_TRUE(service.start({"-d", "-v", "-n", "-p", service.socket_path()}, true, env));
        control_client client;
        ASSERT_TRUE(client.connect_unix(service.socket_path()));
        ASSERT_TRUE(client.send("{\"jsonrpc\": \"2.0\", \"method\": \"no-such\", \"id\": 1}\n"));
        ASSERT_TRUE(client.read_line());
        EXPECT_EQ(service.stop(SIGTERM), 0);
        std::string out = service.output();
        struct {
            const char* line;
            const char* priority;
        } lines[] = {
            {"] Info : Starting event loop\n", "<6>["},
            {"] Warn : Error when handling request: No such method (4)\n", "<4>["},
            {"] Debug : ", "<7>["},
        };
        for (const auto& l : lines) {
            size_t at = out.find(l.line);
            ASSERT_NE(at, std::string::npos) << l.line << "\n" << out;
            size_t start = out.rfind('\n', at);
            start = start == std::string::npos ? 0 : start + 1;
            std::string head = out.substr(start, 4);
            if (c.prefixed)
                EXPECT_EQ(head, l.priority) << out.substr(start, at - start + 40);
            else
                EXPECT_EQ(head[0], '[') << out.substr(start, at - start + 40);
        }
    }
}

} // namespace
