/*
 * Builds throw-away network namespaces with the `ip` tool and runs test code in forked children
 * that move into them. A netns makes the namespace, its /run folder and its resolv.conf; enter()
 * later bind mounts the last two, so a child can only enter once the constructor has finished.
 * ns_exec and ns_call share run_child, which collects the child's output and exit status under one
 * deadline. ns_background forks for itself and hands back control once the child reports ready.
 * Namespace and link names draw on one counter, and the first netns of a process also clears what
 * dead runs left.
 */
#include "netns_bed.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Names of this run start with "cvt<pid>x"; a later run removes them when <pid> is gone.
const char* const PREFIX = "cvt";
int name_counter = 0;

// The "x" ends the pid, so the sweep can tell it from the counter: pid 412 and counter 3 give
// "cvt412x3", where "cvt4123" could be read several ways.
std::string run_prefix()
{
    return PREFIX + std::to_string(getpid()) + "x";
}

// The namespace's own /run, shared by everything that runs inside it, as a host's /run is
// shared by its processes (a restarted service finds what the killed one left there).
std::string run_dir(const std::string& name)
{
    return "/run/corvane-e2e/" + name;
}

// Also runs for a bed that was only half built, so missing pieces are ignored. The error_code
// overloads matter because ~netns calls this, and an exception leaving a destructor would end the
// test process.
void remove_namespace(const std::string& name)
{
    run_command({"ip", "netns", "del", name}, 3);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + name, ec);
    std::filesystem::remove_all(run_dir(name), ec);
    // The folder of all the beds' /runs goes with the last of them (a bed of another test
    // process still in it keeps it).
    std::filesystem::remove(std::filesystem::path(run_dir(name)).parent_path(), ec);
}

void sweep_stale_namespaces()
{
    static bool swept = false;
    if (swept)
        return;
    swept = true;
    DIR* dir = opendir("/run/netns");
    if (!dir)
        return;
    // Names are collected first and removed after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, 3, PREFIX) != 0)
            continue;
        // For "cvt412x3" the x is at 6 and the pid is the three characters from 3. An x at 3 means
        // there is no pid, so the name is not one of ours.
        size_t x = name.find('x', 3);
        if (x == std::string::npos || x == 3)
            continue;
        pid_t pid = static_cast<pid_t>(std::atoi(name.substr(3, x - 3).c_str()));
        // Signal 0 delivers nothing and only tests for the process. Only ESRCH proves it gone;
        // another error, such as EPERM, means it exists, and the beds of a live parallel run must
        // stay.
        if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    closedir(dir);
    for (const auto& name : stale)
        remove_namespace(name);
}

// Enters the namespace as `ip netns exec` does, with the namespace's own /run.
bool enter(const std::string& name)
{
    // Opened before the mounts below, because the bind over /run hides /run/netns.
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (!ok || unshare(CLONE_NEWNS) != 0)
        return false;
    // Nothing mounted from here on reaches the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return false;
    if (mount(run_dir(name).c_str(), "/run", nullptr, MS_BIND, nullptr) != 0)
        return false;
    const std::string conf = "/etc/netns/" + name + "/resolv.conf";
    if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    // Never let a test near the host's own resolv.conf: the bind mount must be in place.
    struct stat own, seen;
    // A bind mount shows the very same file, so equal device and inode numbers prove that
    // /etc/resolv.conf is now the namespace's copy.
    return stat(conf.c_str(), &own) == 0 && stat("/etc/resolv.conf", &seen) == 0 &&
           own.st_dev == seen.st_dev && own.st_ino == seen.st_ino;
}

// Never negative, since poll() takes a negative timeout as "wait for ever".
int remaining_ms(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the child until the deadline, then kills it. The exit status, or -1.
int reap(pid_t pid, steady::time_point deadline)
{
    int status = 0;
    for (;;) {
        // Asked before the deadline is checked, so a child that has already ended still yields its
        // status when no time is left.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (remaining_ms(deadline) == 0) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends, and it leaves no zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(5000);
    }
}

// Forks a child that enters `ns` and runs `body` with the write end of its output pipe.
ns_result run_child(const netns& ns, const std::function<int(int out_fd)>& body, int timeout_ms)
{
    ns_result result;
    int fds[2];
    // Close-on-exec keeps the pipe out of executed programs, except for the copy ns_exec puts on
    // descriptor 1.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return result;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        // The child's own failures use 125 (could not enter), 126 (the function threw or its text
        // was not written) and 127 (exec failed). A program may return the same numbers itself.
        if (!enter(ns.name()))
            _exit(125);
        _exit(body(fds[1]));
    }
    // Without this the parent would hold a write end itself and read() would never report the end
    // of the output.
    close(fds[1]);
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        // Reading and reaping share the deadline: with 30000 ms, output that ends after 12 s
        // leaves reap 18 s. The output ends only when every holder of the write end has closed it,
        // including processes the program left behind.
        int n = poll(&p, 1, remaining_ms(deadline));
        if (n <= 0)
            break;
        ssize_t got = read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.out.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    result.status = reap(pid, deadline);
    return result;
}

// A pipe may take only part of the text: if 4096 of 5000 bytes go out, the next round writes the
// remaining 904 from offset 4096.
bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool have_program(const char* name)
{
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

} // namespace

std::string e2e_skip_reason()
{
    // Worked out once per process, then reused by each test. Root is checked first, and the probe
    // comes last because it really creates and removes a namespace.
    static std::string reason = [] {
        if (geteuid() != 0)
            return std::string("end-to-end tests need root (network namespaces, TUN, nftables)");
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            return std::string("end-to-end tests need /dev/net/tun");
        for (const char* tool : {"ip", "nft", "unshare"})
            if (!have_program(tool))
                return std::string("end-to-end tests need '") + tool + "'";
        netns probe;
        if (!probe.ok())
            return std::string("end-to-end tests cannot create network namespaces here");
        return std::string();
    }();
    return reason;
}

netns::netns(const std::string& resolv_conf)
{
    sweep_stale_namespaces();
    // Set before anything can fail, so the destructor knows what to remove even when ok_ stays
    // false.
    name_ = run_prefix() + std::to_string(++name_counter);
    if (!run_command({"ip", "netns", "add", name_}, 3))
        return;
    std::error_code ec;
    std::filesystem::create_directories("/etc/netns/" + name_, ec);
    if (!ec)
        std::filesystem::create_directories(run_dir(name_), ec);
    std::ofstream(resolv_conf_path(), std::ios::binary | std::ios::trunc) << resolv_conf;
    ok_ = !ec && run_command({"ip", "-n", name_, "link", "set", "lo", "up"}, 3);
}

netns::~netns()
{
    remove_namespace(name_);
}

std::string netns::run_path() const
{
    return run_dir(name_);
}

std::string netns::resolv_conf_path() const
{
    return "/etc/netns/" + name_ + "/resolv.conf";
}

// Linux allows 15 characters in an interface name. The remainder keeps the pid to five digits: pid
// 4194303 and counter 7 give "cv94303l7", and seven digits are left for the counter.
std::string netns::unique_link_name()
{
    return "cv" + std::to_string(getpid() % 100000) + "l" + std::to_string(++name_counter);
}

veth_pair veth_link(const netns& a, const std::string& a_address, const netns& b,
                    const std::string& b_address)
{
    veth_pair pair{netns::unique_link_name(), netns::unique_link_name()};
    bool ok = run_command({"ip", "link", "add", pair.a, "netns", a.name(), "type", "veth", "peer", "name",
                           pair.b, "netns", b.name()},
                          3);
    for (const auto& [ns, dev, address] :
         {std::tuple{&a, pair.a, a_address}, std::tuple{&b, pair.b, b_address}}) {
        // After a failure the remaining steps are skipped and the caller gets two empty names. An
        // empty address skips only the address; the link still comes up.
        if (ok && !address.empty())
            ok = run_command({"ip", "-n", ns->name(), "addr", "add", address, "dev", dev}, 3);
        if (ok)
            ok = run_command({"ip", "-n", ns->name(), "link", "set", dev, "up"}, 3);
    }
    if (!ok)
        return {};
    return pair;
}

ns_result ns_exec(const netns& ns, const command_args& argv, int timeout_ms)
{
    return run_child(
        ns,
        [&argv](int out_fd) {
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            // The duplicate does not inherit close-on-exec, so it survives execvp. Standard error
            // is left as it is and does not reach `out`.
            dup2(out_fd, 1);
            execvp(args[0], args.data());
            return 127;
        },
        timeout_ms);
}

ns_result ns_call(const netns& ns, const std::function<std::string()>& fn, int timeout_ms)
{
    return run_child(
        ns,
        [&fn](int out_fd) {
            // An exception must not escape into the forked copy of the test runner; it becomes
            // status 126.
            try {
                return write_all(out_fd, fn()) ? 0 : 126;
            } catch (...) {
                return 126;
            }
        },
        timeout_ms);
}

ns_background::ns_background(const netns& ns,
                             const std::function<void(const std::function<void()>& ready)>& fn,
                             int timeout_ms, unsigned lifetime_s)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        // However the test ends, this child does not outlive it by much.
        alarm(lifetime_s);
        if (!enter(ns.name()))
            _exit(125);
        int ready_fd = fds[1];
        fn([ready_fd] { write_all(ready_fd, "r"); });
        _exit(0);
    }
    close(fds[1]);
    if (pid_ > 0) {
        pollfd p{fds[0], POLLIN, 0};
        char c;
        // A child that dies early closes the pipe, so read() returns 0 and ready_ stays false
        // without waiting out the timeout.
        ready_ = poll(&p, 1, timeout_ms) == 1 && read(fds[0], &c, 1) == 1;
    }
    close(fds[0]);
}

// Returns the raw wait status, to be taken apart with WIFEXITED and the like. Signal 0 only asks
// whether the child has ended. Once an end has been reported, later calls return -1, just as for a
// running child.
int ns_background::signal_and_wait(int sig, int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, sig);
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The kernel may give a reaped pid to another process, so it is forgotten here and the
            // destructor does not kill it.
            pid_ = -1;
            return status;
        }
        if (remaining_ms(deadline) == 0)
            return -1;
        usleep(10000);
    }
}

ns_background::~ns_background()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
    }
}

int tcp_listener(int port, int backlog, int family)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address stays all zero, which is the wildcard address in both families; only family and
    // port are filled in.
    sockaddr_storage a{};
    socklen_t length = sizeof(sockaddr_in);
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
