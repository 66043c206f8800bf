// tun_relay: the unencrypted yardstick of the tunnel benchmark. One process per side
// copies IP packets between a TUN device and one socket, with no encryption and no
// framing beyond what IP already carries (TCP: packets back to back, cut by their length
// fields; UDP: one datagram per packet). Whatever our tunnel costs above this is the price
// of TLS/DTLS and of our own code.
//
//   tun_relay [--trace-icmp FILE] --tun NAME tcp-listen|tcp-connect|udp ADDR PORT [PEER_ADDR PEER_PORT]
//
// The device is created and brought up; addresses and routes are the caller's. Runs until
// SIGINT/SIGTERM or until the peer goes away. --trace-icmp (UDP only) writes testgw's
// probe of ping's packets (tools/testgw/icmp_trace.h): "tun-read" as read from the
// device, which is also when it is sent, and "tun-write" as written to it.
#include "icmp_trace.h"
#include "tun_relay_common.h"

#include <poll.h>
#include <string>
#include <vector>

namespace {

using relay::address;
using relay::die;
using relay::stop_requested;

// Length of the IP packet at the start of `p`, 0 while its header is incomplete, -1 when
// the stream is not IP any more.
long ip_length(const uint8_t* p, size_t have)
{
    if (have < 1)
        return 0;
    if ((p[0] >> 4) == 4)
        return have < 4 ? 0 : (p[2] << 8 | p[3]);
    if ((p[0] >> 4) == 6)
        return have < 6 ? 0 : (p[4] << 8 | p[5]) + 40;
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    relay::program = "tun_relay";
    icmp_trace trace;
    if (argc > 2 && std::strcmp(argv[1], "--trace-icmp") == 0) {
        if (!icmp_trace_open(trace, argv[2]))
            die(argv[2]);
        argc -= 2;
        argv += 2;
    }
    if (argc < 6 || std::strcmp(argv[1], "--tun") != 0) {
        std::fprintf(stderr,
                     "usage: tun_relay [--trace-icmp FILE] --tun NAME tcp-listen|tcp-connect|udp ADDR PORT "
                     "[PEER_ADDR PEER_PORT]\n");
        return 2;
    }
    std::string mode = argv[3];
    relay::handle_signals();
    int tun = relay::open_tun(argv[2], IFF_TUN | IFF_NO_PI);
    sockaddr_in local = address(argv[4], argv[5]);
    bool tcp = mode != "udp";
    int sock = relay::stream_socket(mode, local);
    if (sock < 0 && mode == "udp" && argc >= 8) {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer = address(argv[6], argv[7]);
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0)
            die("udp socket");
    } else if (sock < 0) {
        std::fprintf(stderr, "tun_relay: unknown mode %s\n", mode.c_str());
        return 2;
    }
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);

    std::vector<uint8_t> in(1 << 18), out(1 << 18), packet(65536);
    size_t in_fill = 0, out_start = 0, out_fill = 0;
    while (!stop_requested) {
        // While the socket cannot take more, the TUN device is not read: the kernel queue
        // in front of it is the back-pressure.
        bool backlog = out_fill > out_start;
        pollfd fds[2] = {{tun, static_cast<short>(backlog ? 0 : POLLIN), 0},
                         {sock, static_cast<short>(POLLIN | (backlog ? POLLOUT : 0)), 0}};
        if (poll(fds, 2, 1000) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (fds[1].revents & (POLLERR | POLLHUP)) {
            // A datagram sent before the peer was listening comes back as an error; the
            // relay goes on. A stream that fails is over.
            if (tcp)
                break;
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size);
        }
        if (fds[0].revents & POLLIN) {
            for (int i = 0; i < 64; ++i) {
                ssize_t n = read(tun, tcp ? out.data() + out_fill : packet.data(),
                                 tcp ? out.size() - out_fill : packet.size());
                if (n <= 0)
                    break;
                if (!tcp) {
                    // Noted before the send: the datagram reaches the peer inside that call.
                    if (trace.on())
                        icmp_trace_note(trace, "tun-read", packet.data(), static_cast<size_t>(n));
                    (void)!send(sock, packet.data(), static_cast<size_t>(n), 0);
                    continue;
                }
                out_fill += static_cast<size_t>(n);
                if (out.size() - out_fill < 65536)
                    break;
            }
        }
        if (tcp && out_fill > out_start) {
            ssize_t n = send(sock, out.data() + out_start, out_fill - out_start, MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (n > 0)
                out_start += static_cast<size_t>(n);
            if (out_start == out_fill)
                out_start = out_fill = 0;
        }
        if (fds[1].revents & POLLIN) {
            for (int i = 0; i < 64; ++i) {
                if (!tcp) {
                    ssize_t n = recv(sock, packet.data(), packet.size(), 0);
                    if (n <= 0)
                        break;
                    (void)!write(tun, packet.data(), static_cast<size_t>(n));
                    if (trace.on())
                        icmp_trace_note(trace, "tun-write", packet.data(), static_cast<size_t>(n));
                    continue;
                }
                ssize_t n = recv(sock, in.data() + in_fill, in.size() - in_fill, 0);
                if (n == 0)
                    stop_requested = 1;
                if (n <= 0)
                    break;
                in_fill += static_cast<size_t>(n);
                size_t at = 0;
                for (;;) {
                    long len = ip_length(in.data() + at, in_fill - at);
                    if (len < 0) {
                        std::fprintf(stderr, "tun_relay: stream lost its framing\n");
                        return 1;
                    }
                    if (len == 0 || static_cast<size_t>(len) > in_fill - at)
                        break;
                    (void)!write(tun, in.data() + at, static_cast<size_t>(len));
                    at += static_cast<size_t>(len);
                }
                std::memmove(in.data(), in.data() + at, in_fill - at);
                in_fill -= at;
            }
        }
    }
    close(sock);
    close(tun);
    return 0;
}
