// The decisions of the TUN read path, apart from the device: which packets may enter a
// tunnel, and how the packets of one readiness event are batched.
#pragma once

#include "tun/tun_offload.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct tun_loop;

// One readiness event reads at most this many packets and bytes, then the loop polls
// again, so the tunnels' sockets and the control channel wait for one event at most.
// Small packets gain most from many reads: the packets of one event share their records,
// datagrams and poll, and a read of one 64-byte packet costs as much as the rest of its
// way together. The bytes bound keeps what one event hands the tunnels to what four of the
// longest reads carry, however the packets are batched.
constexpr int TUN_MAX_READS = 64;
constexpr size_t TUN_EVENT_BYTES = 4 * 65536;
// A batch this full has room for less than one more 1500-byte packet.
constexpr size_t TUN_BATCH_LIMIT = 14884;

// What a packet read from the device is checked against.
struct tun_filter {
    bool has_ipv4 = false;
    bool has_ipv6 = false;
    uint8_t ipv4[4] = {};
    uint8_t ipv6[16] = {};
    bool any_source = false; // multi-user or IoT: packets from other hosts are forwarded too
    // The smallest DTLS tunnel's fitted size: TCP SYNs are clamped and large TCP packets
    // cut to it; 0 for none.
    size_t fitted_size = 0;
};

// AF_INET or AF_INET6 for a packet that may enter a tunnel, 0 for one that is dropped.
int tun_classify(const tun_filter& filter, const uint8_t* data, size_t length);

// What one read(2) of the device brought: `length` bytes at `data`, which is either the
// buffer the reader was given or (a device with packet headers) a landing area of its
// own, and the packet's header. `length` is -1 with errno on failure and 0 at end of file.
struct tun_read_packet {
    ssize_t length = -1;
    uint8_t* data = nullptr;
    tun_packet_header header{};
};
// One read of at most `capacity` bytes into `buffer` (or the reader's landing area).
using tun_read_fn = tun_read_packet (*)(void* context, uint8_t* buffer, size_t capacity);
// Receives one packet, or a batch of packets of one family to one destination.
using tun_dispatch_fn = void (*)(void* context, int family, const uint8_t* data, size_t length);

struct tun_read_result {
    bool failed = false;       // end of file or a read error other than EINTR/EAGAIN
    int reads = 0;             // reads that returned data
    bool more_waiting = false; // stopped at a limit, not at an empty device
};

// One readiness event: up to TUN_MAX_READS reads (or TUN_EVENT_BYTES) into `buffer`
// (`size` bytes), consecutive
// acceptable packets of one family and destination batched when `batching`. A packet the
// kernel handed over whole is cut into its segments first, each taken like a packet read
// on its own. A failure ends the event without dispatching what was batched.
tun_read_result tun_read_packets(const tun_filter& filter, bool batching, uint8_t* buffer, size_t size,
                                 tun_read_fn read, tun_dispatch_fn dispatch, void* context);

// Batches go to the tunnel as one record, which gateways older than 4.x cannot take; and
// in multi-user mode packets of different clients must not share a record.
bool tun_batching_allowed(const tun_loop* loop);
