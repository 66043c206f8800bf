/*
 * Runs the service as a child process and talks to it over a Unix or loopback TCP socket, as a
 * test's client would. The child's output goes to a file, and polling that file for a known text
 * is how startup is detected. Once connected, the client cuts the received byte stream into lines
 * and keeps leftover bytes between calls. Waits that take a timeout turn it into a steady-clock
 * deadline, so repeated short sleeps or polls share one time budget. The helpers at the end supply
 * TCP ports for tests and try a socket under an unprivileged user.
 */
#include "support/service_process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever". Fractions are cut off,
// so 0.6 ms left already counts as expired.
int remaining_ms(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

// Splits on spaces only, without quoting: "a  -b " gives "a" and "-b". An unset variable gives an
// empty list, which start() takes as "no wrapper".
std::vector<std::string> test_wrapper_args()
{
    std::vector<std::string> words;
    const char* text = std::getenv("CORVANE_TEST_WRAPPER");
    for (const char* p = text ? text : ""; *p;) {
        while (*p == ' ')
            p++;
        const char* start = p;
        while (*p && *p != ' ')
            p++;
        // Trailing spaces leave p equal to start, and no empty word must be added for them.
        if (p > start)
            words.emplace_back(start, p);
    }
    return words;
}

service_process::~service_process()
{
    if (pid_ > 0)
        stop(SIGKILL, 2000);
}

// True means spawned, or, with wait_listening, that the startup text appeared in time. If that
// wait fails the child keeps running and pid_ stays set, so stop() or the destructor still ends
// it.
bool service_process::start(const std::vector<std::string>& args, bool wait_listening,
                            const std::vector<std::string>& extra_env)
{
    // A wrapper such as valgrind runs the service when the environment names one.
    std::vector<std::string> argv_s = test_wrapper_args();
    argv_s.push_back(CORVANEDRIVER_PATH);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer into argv_s, which must not change from here until the spawn. The env
    // array below depends on env_s in the same way.
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e)
        env_s.emplace_back(*e);
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (auto& e : env_s)
        env.push_back(e.data());
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps what an earlier run wrote to the same path. The dup2 after it must come
    // second, as it sends stderr to the file just opened as descriptor 1.
    posix_spawn_file_actions_addopen(&actions, 1, output_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn does not search PATH, so a wrapper's first word has to be a path to its program.
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    if (!wait_listening)
        return true;
    // A wrapper can slow startup a lot, hence 120 s instead of 5 s.
    return wait_for_output("Starting event loop", test_wrapper_args().empty() ? 5000 : 120000);
}

// Returns the exit status, or 128 plus the signal number: a child ended by SIGKILL (9) gives 137.
// Without a child, or on time-out, the result is -1, and after a time-out pid_ stays set.
int service_process::wait_exit(int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // The child is reaped and its pid may be reused, so a later stop() must not signal it.
            pid_ = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (remaining_ms(deadline) == 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int service_process::stop(int sig, int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, sig);
    int status = wait_exit(timeout_ms);
    // A pid_ that is still set means the wait timed out. The child is then killed and reaped, and
    // -1 tells the caller that it did not end in time on `sig`.
    if (status < 0 && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_exit(2000);
        return -1;
    }
    return status;
}

std::string service_process::output() const
{
    return read_file(output_path());
}

bool service_process::wait_for_output(const std::string& text, int timeout_ms) const
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (output().find(text) != std::string::npos)
            return true;
        if (remaining_ms(deadline) == 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

control_client::~control_client()
{
    close();
}

void control_client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

bool control_client::connect_unix(const std::string& path, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Each attempt starts with a new socket and an empty buffer, so no bytes of an earlier
        // connection reach read_line(). The retries give the service time to create its socket.
        close();
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return true;
        if (remaining_ms(deadline) == 0) {
            close();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool control_client::connect_tcp(int port, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        close();
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return true;
        if (remaining_ms(deadline) == 0) {
            close();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool control_client::send(const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Returns a line without its newline. After receiving "a\nb" it returns "a" and keeps "b" until
// the rest arrives. Time-out, close and error all give nullopt, and a partial line stays buffered.
std::optional<std::string> control_client::read_line(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        pollfd p{fd_, POLLIN, 0};
        int left = remaining_ms(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0)
            return std::nullopt;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            return std::nullopt;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

// Lines that do not match are consumed too; the transcript, if given, receives them and the
// matching one.
std::optional<std::string> control_client::wait_line(const std::function<bool(const std::string&)>& match,
                                                     int timeout_ms, std::string* transcript)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < deadline) {
        auto line = read_line(500);
        if (!line)
            continue;
        if (transcript)
            *transcript += *line + "\n";
        if (match(*line))
            return line;
    }
    return std::nullopt;
}

bool contains_all(const std::string& line, const std::vector<std::string>& parts)
{
    for (const std::string& part : parts) {
        if (line.find(part) == std::string::npos)
            return false;
    }
    return true;
}

bool control_client::wait_closed(int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int left = remaining_ms(deadline);
        if (left == 0 || poll(&p, 1, left) <= 0)
            return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // Data that still arrives is dropped while waiting. A reset counts as closed, just like an
        // orderly end.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

int free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname() then reads back.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The socket is bound but does not listen, so connections to the port are refused while the object
// holds it.
refused_tcp_port::refused_tcp_port() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
}

refused_tcp_port::~refused_tcp_port()
{
    if (fd >= 0)
        ::close(fd);
}

// Returns 0 if the connection succeeded, otherwise connect's errno, 100 if the identity could not
// be changed, or -1 if the child did not exit normally. The work happens in a child so that the
// test process keeps its own identity.
int connect_as_nobody(const std::string& path, const std::vector<gid_t>& groups)
{
    pid_t child = fork();
    if (child == 0) {
        // The user ID goes last, because giving up root first would take away the right to change
        // groups.
        if (setgroups(groups.size(), groups.data()) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            _exit(100);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
