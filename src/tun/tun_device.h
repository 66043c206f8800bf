// The TUN device as the packet path sees it: allocation, reading, writing and release,
// and the pool of buffers that carry packets from the tunnels to the device.
//
// Everything here runs on the loop thread. The tunnels, sites and clients below the
// service call it; the service implements it (service/tun_device.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <uv.h>

struct tun_loop;

constexpr size_t PACKET_BUFFER_SIZE = 65560;

// One packet on its way from a tunnel to the TUN device; header and data in one block.
struct packet_buffer {
    packet_buffer* next; // free-list link while pooled
    uint32_t length;
    uint8_t data[PACKET_BUFFER_SIZE];
};

// A buffer with length 0, from the pool or newly allocated.
packet_buffer* packet_buffer_get();
// Back into the pool; buffers are only freed when the service ends.
void packet_buffer_put(packet_buffer* buffer);
void packet_pool_free_all();

// Opens the device through the device operations and watches it (nothing with "-n").
bool device_allocate(tun_loop* loop);

// Closes the TUN device if it is open, takes every client's addresses down and tells the
// host layer when nothing is left.
void device_release(tun_loop* loop);

// Starts and stops reading packets from the device (tunnel back-pressure pauses reading).
bool device_read_start(tun_loop* loop);
void device_read_stop(tun_loop* loop);

// Packets from the tunnels wait in a queue until the loop is about to poll again (or the
// queue is full), so that consecutive segments of one TCP stream can go to the device as
// one packet. The most packets that wait.
constexpr size_t TUN_WRITE_QUEUE_MAX = 64;

// Queues the buffer's packet for the device; the buffer returns to the pool once written.
void tun_write(tun_loop* loop, packet_buffer* buffer);

// Hands the queued packets to the device's writer thread (or, without one, writes them
// once each) and returns the buffers already written to the pool.
void tun_write_flush(tun_loop* loop);

// Watcher callback: reads, filters and batches packets and hands them to tun_dispatch.
void tun_read(uv_poll_t* watcher, int status, int events);

// Sends one packet, or a batch of packets of one family and destination, into the tunnel
// whose routes cover the destination; drops it when none does.
void tun_dispatch(tun_loop* loop, int family, const uint8_t* data, size_t length);
