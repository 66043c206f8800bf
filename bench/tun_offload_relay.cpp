// tun_offload_relay: the unencrypted yardstick with the offloads our service uses. Where
// bench/tun_relay pays one read and one write per packet, this one opens its TUN device
// with packet headers and TCP segmentation offload, as the service does, so the kernel
// hands over whole TCP packets of up to 64 KiB and takes them back the same way. What our
// tunnel costs above this is the price of TLS/DTLS and of our own code, not of the
// kernel's per-packet work.
//
//   tun_offload_relay --tun NAME tcp-listen|tcp-connect ADDR PORT
//   tun_offload_relay --tun NAME udp ADDR PORT PEER_ADDR PEER_PORT [FIT]
//
// TCP: each packet read from the device goes into the stream whole, after a 4-byte
// length and its packet header, and the other side writes it to its device as it came.
// UDP: a whole TCP packet is cut into segments of at most FIT bytes (default 1472: one
// datagram on a 1500-byte IPv4 link) with the service's own cutting, which leave as one
// UDP segmentation send; the receiving socket takes them back in runs (UDP GRO) and the
// segments of one TCP stream go to the device as one packet again, with the service's own
// joining. The device is created and brought up; addresses and routes are the caller's.
// Runs until SIGINT/SIGTERM or until the peer goes away.
#include "common/datagram_send.h"
#include "tun/tun_offload.h"
#include "tun_relay_common.h"

#include <algorithm>
#include <netinet/udp.h>
#include <poll.h>
#include <string>
#include <sys/uio.h>
#include <vector>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using relay::address;
using relay::die;
using relay::stop_requested;

constexpr size_t HEADER = sizeof(tun_packet_header);
constexpr size_t PACKET_MAX = 65535;
constexpr size_t FRAME_PREFIX = 4;
// Socket buffers large enough that a burst of whole TCP packets is not dropped by them.
constexpr int SOCKET_BUFFER = 4 << 20;
constexpr int READS_PER_WAKE = 64;

// The device as the service opens it: packet headers, whole TCP packets and checksums left
// to the reader.
int open_tun(const char* name)
{
    int fd = relay::open_tun(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
    if (ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)
        die("TUNSETOFFLOAD");
    return fd;
}

void large_buffers(int sock)
{
    setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
    setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
}

// ---- TCP: whole packets with their headers, length-prefixed ----

void put_prefix(uint8_t* at, size_t length)
{
    at[0] = static_cast<uint8_t>(length >> 24);
    at[1] = static_cast<uint8_t>(length >> 16);
    at[2] = static_cast<uint8_t>(length >> 8);
    at[3] = static_cast<uint8_t>(length);
}

size_t get_prefix(const uint8_t* at)
{
    return static_cast<size_t>(at[0]) << 24 | static_cast<size_t>(at[1]) << 16 |
           static_cast<size_t>(at[2]) << 8 | at[3];
}

int run_tcp(int tun, int sock)
{
    std::vector<uint8_t> in(1 << 20), out(1 << 20);
    size_t in_fill = 0, out_start = 0, out_fill = 0;
    const size_t frame_max = FRAME_PREFIX + HEADER + PACKET_MAX;
    while (!stop_requested) {
        // While the socket cannot take more, the device is not read: the kernel queue in
        // front of it is the back-pressure.
        bool backlog = out_fill > out_start;
        pollfd fds[2] = {{tun, static_cast<short>(backlog ? 0 : POLLIN), 0},
                         {sock, static_cast<short>(POLLIN | (backlog ? POLLOUT : 0)), 0}};
        if (poll(fds, 2, 1000) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (fds[1].revents & (POLLERR | POLLHUP))
            break;
        if (fds[0].revents & POLLIN) {
            for (int i = 0; i < READS_PER_WAKE && out.size() - out_fill >= frame_max; ++i) {
                ssize_t n = read(tun, out.data() + out_fill + FRAME_PREFIX, HEADER + PACKET_MAX);
                if (n <= static_cast<ssize_t>(HEADER))
                    break;
                put_prefix(out.data() + out_fill, static_cast<size_t>(n));
                out_fill += FRAME_PREFIX + static_cast<size_t>(n);
            }
        }
        if (out_fill > out_start) {
            ssize_t n = send(sock, out.data() + out_start, out_fill - out_start, MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            if (n > 0)
                out_start += static_cast<size_t>(n);
            if (out_start == out_fill)
                out_start = out_fill = 0;
        }
        if (fds[1].revents & POLLIN) {
            for (int i = 0; i < READS_PER_WAKE; ++i) {
                ssize_t n = recv(sock, in.data() + in_fill, in.size() - in_fill, 0);
                if (n == 0)
                    stop_requested = 1;
                if (n <= 0)
                    break;
                in_fill += static_cast<size_t>(n);
                size_t at = 0;
                while (in_fill - at >= FRAME_PREFIX) {
                    size_t length = get_prefix(in.data() + at);
                    if (length <= HEADER || length > HEADER + PACKET_MAX) {
                        std::fprintf(stderr, "tun_offload_relay: stream lost its framing\n");
                        return 1;
                    }
                    if (in_fill - at < FRAME_PREFIX + length)
                        break;
                    // One attempt: a packet the device does not take is lost, as on a link.
                    (void)!write(tun, in.data() + at + FRAME_PREFIX, length);
                    at += FRAME_PREFIX + length;
                }
                std::memmove(in.data(), in.data() + at, in_fill - at);
                in_fill -= at;
            }
        }
    }
    return 0;
}

// ---- UDP: segments of at most the fitted size, sent and received in runs ----

struct udp_side {
    int tun = -1;
    int sock = -1;
    size_t fit = 1472;
    sockaddr_in peer{};
    udp_segmentation segmentation;
    // Datagrams waiting to leave, back to back.
    std::vector<uint8_t> out = std::vector<uint8_t>(DATAGRAM_SEND_MAX * (PACKET_MAX + 1));
    uint16_t lengths[DATAGRAM_SEND_MAX] = {};
    size_t out_fill = 0, out_count = 0;
};

void flush_datagrams(udp_side& side)
{
    if (side.out_count)
        send_datagrams(side.out.data(), side.lengths, side.out_count, side.segmentation, side.sock,
                       reinterpret_cast<const sockaddr*>(&side.peer), sizeof side.peer);
    side.out_fill = side.out_count = 0;
}

// Room for one more datagram of `length` bytes, sending what waits if need be.
uint8_t* next_datagram(udp_side& side, size_t length)
{
    if (side.out_count == DATAGRAM_SEND_MAX || side.out.size() - side.out_fill < length)
        flush_datagrams(side);
    return side.out.data() + side.out_fill;
}

void add_datagram(udp_side& side, size_t length)
{
    side.lengths[side.out_count++] = static_cast<uint16_t>(length);
    side.out_fill += length;
}

// One packet read from the device after its header: cut to the fitted size when the
// kernel handed it over whole, then queued.
void queue_packet(udp_side& side, tun_packet_header& header, uint8_t* packet, size_t length)
{
    if (header.gso_type == TUN_GSO_NONE) {
        if (!tun_complete_checksum(header, packet, length))
            return;
        std::memcpy(next_datagram(side, length), packet, length);
        add_datagram(side, length);
        return;
    }
    tun_cut cut;
    if (!tun_cut_plan(header, packet, length, cut))
        return;
    tun_cut_limit(cut, side.fit);
    for (size_t i = 0; i < cut.count; i++) {
        size_t segment = tun_cut_segment_length(cut, i);
        tun_cut_segment(cut, i, next_datagram(side, segment));
        add_datagram(side, segment);
    }
}

// Writes the segments to the device, consecutive segments of one TCP stream as one packet.
void write_segments(int tun, const tun_segment* segments, size_t count)
{
    iovec parts[DATAGRAM_SEND_MAX + 1];
    for (size_t done = 0; done < count;) {
        tun_run run = tun_coalesce(segments + done, count - done);
        parts[0] = {&run.header, sizeof run.header};
        parts[1] = {segments[done].data, segments[done].length};
        for (size_t i = 1; i < run.count; i++)
            parts[i + 1] = {segments[done + i].data + run.payload_offset,
                            segments[done + i].length - run.payload_offset};
        (void)!writev(tun, parts, static_cast<int>(run.count + 1));
        done += run.count;
    }
}

// One receive: a run of datagrams of one size (UDP GRO), each one IP packet.
bool receive_run(udp_side& side, std::vector<uint8_t>& in)
{
    iovec part = {in.data(), in.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(side.sock, &message, MSG_DONTWAIT);
    if (n <= 0)
        return false;
    size_t segment = static_cast<size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0)
                segment = static_cast<size_t>(size);
        }
    tun_segment segments[DATAGRAM_SEND_MAX];
    size_t count = 0;
    for (size_t at = 0; at < static_cast<size_t>(n); at += segment) {
        segments[count++] = {in.data() + at, std::min(segment, static_cast<size_t>(n) - at)};
        if (count == DATAGRAM_SEND_MAX) {
            write_segments(side.tun, segments, count);
            count = 0;
        }
    }
    write_segments(side.tun, segments, count);
    return true;
}

int run_udp(udp_side& side)
{
    std::vector<uint8_t> packet(HEADER + PACKET_MAX), in(PACKET_MAX + 1);
    while (!stop_requested) {
        pollfd fds[2] = {{side.tun, POLLIN, 0}, {side.sock, POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (fds[1].revents & POLLERR) {
            // A datagram sent before the peer was listening comes back as an error; the
            // relay goes on.
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(side.sock, SOL_SOCKET, SO_ERROR, &error, &size);
        }
        if (fds[0].revents & POLLIN) {
            for (int i = 0; i < READS_PER_WAKE; ++i) {
                ssize_t n = read(side.tun, packet.data(), packet.size());
                if (n <= static_cast<ssize_t>(HEADER))
                    break;
                tun_packet_header header;
                std::memcpy(&header, packet.data(), HEADER);
                queue_packet(side, header, packet.data() + HEADER, static_cast<size_t>(n) - HEADER);
            }
            flush_datagrams(side);
        }
        if (fds[1].revents & POLLIN)
            for (int i = 0; i < READS_PER_WAKE && receive_run(side, in); ++i) {
            }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 6 || std::strcmp(argv[1], "--tun") != 0) {
        std::fprintf(stderr, "usage: tun_offload_relay --tun NAME tcp-listen|tcp-connect ADDR PORT\n"
                             "       tun_offload_relay --tun NAME udp ADDR PORT PEER_ADDR PEER_PORT [FIT]\n");
        return 2;
    }
    relay::program = "tun_offload_relay";
    std::string mode = argv[3];
    relay::handle_signals();
    int tun = open_tun(argv[2]);
    sockaddr_in local = address(argv[4], argv[5]);
    int one = 1;
    if (int sock = relay::stream_socket(mode, local); sock >= 0) {
        fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
        int rc = run_tcp(tun, sock);
        close(sock);
        close(tun);
        return rc;
    }
    if (mode != "udp" || argc < 8) {
        std::fprintf(stderr, "tun_offload_relay: unknown mode %s\n", mode.c_str());
        return 2;
    }
    udp_side side;
    side.tun = tun;
    side.peer = address(argv[6], argv[7]);
    if (argc >= 9)
        side.fit = static_cast<size_t>(std::atoi(argv[8]));
    side.sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (side.sock < 0 || bind(side.sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        die("udp socket");
    large_buffers(side.sock);
    // Runs of datagrams of one size come up as one receive.
    if (setsockopt(side.sock, SOL_UDP, UDP_GRO, &one, sizeof one) != 0)
        die("UDP_GRO");
    int rc = run_udp(side);
    close(side.sock);
    close(tun);
    return rc;
}
