// The TUN writer thread on a socket pair standing in for the device: what it is handed
// reaches the device once and in order, a device that takes nothing costs the loop a
// bounded wait, and every buffer comes back for the pool.
#include "service/tun_writer.h"
#include "tun/tun_device.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t PACKET_LENGTH = 1000;

struct device_pair {
    int device = -1; // the writer's end
    int reader = -1;

    explicit device_pair(int send_buffer = 0)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        device = fds[0];
        reader = fds[1];
        if (send_buffer > 0)
            setsockopt(device, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    }
    ~device_pair()
    {
        if (device >= 0)
            close(device);
        if (reader >= 0)
            close(reader);
    }

    // The numbers of the packets that reached the device, read until `expected` have
    // come or nothing more has come for `quiet_ms`.
    std::vector<uint32_t> collect(size_t expected, int quiet_ms) const
    {
        timeval limit{quiet_ms / 1000, (quiet_ms % 1000) * 1000};
        setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::vector<uint32_t> numbers;
        uint8_t packet[PACKET_LENGTH + 1];
        while (numbers.size() < expected) {
            ssize_t n = recv(reader, packet, sizeof packet, 0);
            if (n != static_cast<ssize_t>(PACKET_LENGTH))
                break;
            uint32_t number;
            std::memcpy(&number, packet, sizeof number);
            numbers.push_back(number);
        }
        return numbers;
    }
};

std::vector<packet_buffer*> numbered_batch(uint32_t& next, size_t count)
{
    std::vector<packet_buffer*> batch;
    for (size_t i = 0; i < count; i++) {
        packet_buffer* buffer = packet_buffer_get();
        std::memset(buffer->data, 0x45, PACKET_LENGTH);
        std::memcpy(buffer->data, &next, sizeof next);
        buffer->length = PACKET_LENGTH;
        batch.push_back(buffer);
        next++;
    }
    return batch;
}

void return_to_pool(std::vector<packet_buffer*>& buffers)
{
    for (packet_buffer* buffer : buffers)
        packet_buffer_put(buffer);
    buffers.clear();
}

TEST(TunWriter, EveryPacketHandedOverReachesTheDeviceOnceAndInOrder)
{
    device_pair pair;
    ASSERT_GE(pair.device, 0);
    tun_writer* writer = tun_writer_start({pair.device, false, false});
    ASSERT_NE(writer, nullptr);

    struct handing {
        size_t packets;
        bool loop_busy;
    };
    const std::vector<handing> handings{{1, false}, {7, true},   {64, true}, {3, false},
                                        {64, true}, {64, false}, {2, true},  {5, false}};
    size_t total = 0;
    for (const handing& h : handings)
        total += h.packets;
    std::vector<uint32_t> numbers;
    std::thread reader([&] { numbers = pair.collect(total, 2000); });

    uint32_t next = 0;
    size_t returned = 0;
    std::vector<packet_buffer*> written;
    for (const handing& h : handings) {
        // A loop with time to spare writes while the writer is idle and hands over while
        // it is busy: either way after everything handed before.
        std::vector<packet_buffer*> batch = numbered_batch(next, h.packets);
        tun_writer_hand(writer, batch, written, h.loop_busy);
        EXPECT_TRUE(batch.empty());
        returned += written.size();
        return_to_pool(written);
    }
    tun_writer_stop(writer, written);
    returned += written.size();
    return_to_pool(written);

    reader.join();
    ASSERT_EQ(numbers.size(), next);
    for (uint32_t i = 0; i < next; i++)
        ASSERT_EQ(numbers[i], i) << "packet " << i << " out of order";
    EXPECT_EQ(returned, next) << "every buffer comes back for the pool";
    packet_pool_free_all();
}

TEST(TunWriter, ABatchOfALoopWithTimeToSpareIsWrittenBeforeTheHandReturns)
{
    device_pair pair;
    ASSERT_GE(pair.device, 0);
    tun_writer* writer = tun_writer_start({pair.device, false, false});
    ASSERT_NE(writer, nullptr);

    uint32_t next = 0;
    std::vector<packet_buffer*> written;
    std::vector<packet_buffer*> batch = numbered_batch(next, 64);
    tun_writer_hand(writer, batch, written, false);
    EXPECT_EQ(written.size(), 64u) << "written, and the buffers back at once";
    EXPECT_EQ(pair.collect(next, 100).size(), next);

    tun_writer_stop(writer, written);
    return_to_pool(written);
    packet_pool_free_all();
}

TEST(TunWriter, ADeviceThatTakesNothingCostsTheLoopABoundedWaitAndLosesNoBuffer)
{
    // A blocking device with a small buffer that nobody reads: the writer soon hangs in a
    // write, as it would on a device the kernel stopped taking packets from.
    device_pair pair(4096);
    ASSERT_GE(pair.device, 0);
    tun_writer* writer = tun_writer_start({pair.device, false, false});
    ASSERT_NE(writer, nullptr);

    uint32_t next = 0;
    size_t returned = 0;
    std::vector<packet_buffer*> written;
    // The first batch fills the device and holds the writer; the others wait for it. Its
    // first packet on the device shows the writer has taken it, however late the thread
    // got a core, so exactly TUN_WRITER_BATCHES batches wait behind it.
    for (size_t i = 0; i < 1 + TUN_WRITER_BATCHES; i++) {
        std::vector<packet_buffer*> batch = numbered_batch(next, 64);
        tun_writer_hand(writer, batch, written, true);
        returned += written.size();
        return_to_pool(written);
        if (i == 0) {
            pollfd first{pair.reader, POLLIN, 0};
            ASSERT_EQ(poll(&first, 1, 5000), 1) << "the writer never wrote";
        }
    }
    uint32_t dropped_from = next;
    std::vector<packet_buffer*> batch = numbered_batch(next, 5);
    auto start = std::chrono::steady_clock::now();
    tun_writer_hand(writer, batch, written, true);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(TUN_WRITER_WAIT_MS - 5));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_GE(written.size(), 5u) << "the batch that found no room comes straight back";
    returned += written.size();
    return_to_pool(written);

    // Once the device takes packets again the writer finishes what it holds.
    std::vector<uint32_t> numbers = pair.collect(next, 300);
    tun_writer_stop(writer, written);
    returned += written.size();
    return_to_pool(written);

    ASSERT_EQ(numbers.size(), dropped_from) << "every packet before the dropped batch is written";
    for (uint32_t i = 0; i < dropped_from; i++)
        ASSERT_EQ(numbers[i], i);
    EXPECT_EQ(returned, next) << "every buffer comes back for the pool";
    packet_pool_free_all();
}

} // namespace
