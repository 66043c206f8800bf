// DTLS records of one tunnel, each its own datagram, waiting to leave together: while the
// loop is busy, the records of several TUN reads go out with one system call (runs of one
// size as one UDP segmentation send, see common/datagram_send.h).
#pragma once

#include "common/datagram_send.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/socket.h>

// The most datagrams and bytes that wait: within what one segmentation send may carry.
constexpr size_t DATAGRAM_BATCH_MAX = DATAGRAM_SEND_MAX;
constexpr size_t DATAGRAM_BATCH_BYTES = DATAGRAM_SEGMENT_RUN_BYTES;

struct datagram_batch {
    std::unique_ptr<uint8_t[]> bytes; // DATAGRAM_BATCH_BYTES, allocated at first use
    size_t fill = 0;
    size_t count = 0;
    uint16_t lengths[DATAGRAM_BATCH_MAX] = {};
    udp_segmentation segmentation; // what the tunnel's socket said to segmentation sends
};

// Adds one datagram; false when it does not fit (send the batch first). An empty batch
// takes any datagram up to DATAGRAM_BATCH_BYTES.
bool datagram_batch_add(datagram_batch& batch, const uint8_t* data, size_t length);

// Sends every waiting datagram to `peer` once and empties the batch. A datagram the
// kernel does not take is lost, as it would have been when sent on its own.
void datagram_batch_send(datagram_batch& batch, int fd, const sockaddr* peer, socklen_t peer_length);

// The first piece of a run of datagrams the kernel handed over as one (UDP GRO): each
// datagram holds whole DTLS records, so the piece is the first record, by its own length
// field. Bytes that cannot start a whole record (a header cut short, a length beyond the
// run) are the rest of the run, taken as they are, and the engine drops them as it would a
// broken datagram. Never 0 for a run that is not empty, never more than `length`.
size_t dtls_run_piece(const uint8_t* run, size_t length);
