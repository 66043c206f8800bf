// Writing packets from the tunnels to the TUN device, and the thread that does it for the
// service's own device.
//
// A write to the device is where the kernel takes the packet in: the receiving socket's
// input path (and, for the ACKs of an upload, the sender's next transmissions) runs inside
// that system call. Under load that cost the loop thread as much time as the encryption,
// so while the loop is busy it hands the packets it queued for its device to a thread of
// their own and goes on with the tunnels. The loop keeps the queue and the buffer pool;
// the writer only writes, in the order it was handed the packets, and hands the buffers
// back.
#pragma once

#include <cstddef>
#include <vector>

struct packet_buffer;

// Where and how packets are written: the device and what it was opened with.
struct tun_device_sink {
    int fd = -1;
    bool takes_headers = false; // a tun_packet_header before every packet
    bool joins_udp = false;     // off for good once the kernel refuses joined datagrams
};

// Writes each packet once, in order, joining runs of one stream where the device allows.
void tun_device_write(tun_device_sink& sink, packet_buffer* const* buffers, size_t count);

// Batches handed over and not yet written; the loop waits for the writer beyond this.
constexpr size_t TUN_WRITER_BATCHES = 4;
// How long the loop waits for room before it drops the batch, as a full link would.
constexpr int TUN_WRITER_WAIT_MS = 100;

struct tun_writer;

// Starts the writer thread for `sink`; null when no thread could be started (the caller
// then writes itself).
tun_writer* tun_writer_start(const tun_device_sink& sink);

// Hands `batch` over (leaving it empty) and moves the buffers the writer has finished
// with into `written`, for the pool. A loop that is not busy (it spent most of the last
// few milliseconds waiting for events, or its reads took everything there was) writes the
// batch itself while the writer is idle: at a light load the thread saves the loop
// nothing, and waking it costs more than the write and delays the packet.
void tun_writer_hand(tun_writer* writer, std::vector<packet_buffer*>& batch,
                     std::vector<packet_buffer*>& written, bool loop_busy);

// Lets the writer write what it holds, ends its thread and frees it; every buffer it had
// ends in `written`.
void tun_writer_stop(tun_writer* writer, std::vector<packet_buffer*>& written);
