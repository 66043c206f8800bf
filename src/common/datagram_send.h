// Datagrams lying back to back in one buffer, sent to one peer with as few system calls as
// the kernel allows: a run of datagrams of one size (and a shorter last one) leaves as one
// UDP segmentation send, which the kernel cuts into exactly the datagrams that would have
// left one by one; the rest leave with one sendmmsg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// The most datagrams one system call sends, and the most bytes one segmentation send
// carries.
constexpr size_t DATAGRAM_SEND_MAX = 64;
constexpr size_t DATAGRAM_SEGMENT_RUN_BYTES = 65000;

// What the kernel said so far to segmentation sends on one socket.
struct udp_segmentation {
    // Refused for the socket (no support, or no checksum offload on the way out): every
    // datagram leaves on its own from then on. `refusal` is the errno that said so.
    bool off = false;
    int refusal = 0;
    // The shortest datagram length the kernel refused to cut into (longer than the path
    // allows without IP fragments): datagrams this long leave on their own.
    size_t refused_from = SIZE_MAX;
};

// Sends the `count` datagrams of `lengths` that lie back to back from `bytes` to `peer`,
// each once, at most DATAGRAM_SEND_MAX of them per system call. Returns how many the
// kernel did not take: those are lost, as they would have been when sent one by one.
size_t send_datagrams(const uint8_t* bytes, const uint16_t* lengths, size_t count, udp_segmentation& state,
                      int fd, const sockaddr* peer, socklen_t peer_length);
