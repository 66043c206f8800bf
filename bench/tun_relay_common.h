// What the tunnel benchmark's relays share: stopping on a signal, failing loudly, their TUN
// device and their IPv4 socket addresses.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace relay {

// The program's name in its messages.
inline const char* program = "relay";

inline volatile sig_atomic_t stop_requested = 0;

inline void on_signal(int)
{
    stop_requested = 1;
}

// SIGINT and SIGTERM end the relay's loop; a closed stream is a failed send, not a signal.
inline void handle_signals()
{
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] inline void die(const char* what)
{
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(errno));
    std::exit(1);
}

// A new TUN device `name` with these flags (IFF_TUN | IFF_NO_PI and more), brought up.
inline int open_tun(const char* name, short flags)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        die("/dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0)
        die("TUNSETIFF");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0)
        die("SIOCGIFFLAGS");
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
        die("SIOCSIFFLAGS");
    close(s);
    return fd;
}

inline sockaddr_in address(const char* host, const char* port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        std::fprintf(stderr, "%s: not an IPv4 address: %s\n", program, host);
        std::exit(2);
    }
    return a;
}

// The stream of mode "tcp-listen" (the first connection to `local`) or "tcp-connect" (to
// `local`), without Nagle's delay; -1 for another mode.
inline int stream_socket(const std::string& mode, const sockaddr_in& local)
{
    if (mode != "tcp-listen" && mode != "tcp-connect")
        return -1;
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        die("socket");
    int one = 1;
    if (mode == "tcp-listen") {
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || listen(sock, 1) != 0)
            die("listen");
        int accepted = accept(sock, nullptr, nullptr);
        if (accepted < 0)
            die("accept");
        close(sock);
        sock = accepted;
    } else if (connect(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        die("connect");
    }
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
}

} // namespace relay
