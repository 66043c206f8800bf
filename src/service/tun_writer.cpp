#include "service/tun_writer.h"

#include "log/log.h"
#include "tun/tun_device.h"
#include "tun/tun_offload.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Writes the run of packets at the front of `segments`; returns how many it took (none
// when the device refused a UDP run: the same packets then go again, unjoined).
size_t write_run(tun_device_sink& sink, const tun_segment* segments, size_t count)
{
    if (!sink.takes_headers) {
        (void)!write(sink.fd, segments[0].data, segments[0].length);
        return 1;
    }
    tun_run run = tun_coalesce(segments, count, sink.joins_udp);
    iovec parts[TUN_WRITE_QUEUE_MAX + 2];
    size_t n = 0;
    parts[n++] = {&run.header, sizeof run.header};
    if (run.headers_length > 0)
        parts[n++] = {run.headers, run.headers_length};
    parts[n++] = {segments[0].data + run.headers_length, segments[0].length - run.headers_length};
    for (size_t i = 1; i < run.count; i++)
        parts[n++] = {segments[i].data + run.payload_offset, segments[i].length - run.payload_offset};
    if (writev(sink.fd, parts, static_cast<int>(n)) >= 0 || run.count == 1)
        return run.count;
    if (run.header.gso_type == TUN_GSO_UDP_L4 && errno == EINVAL) {
        // A kernel without UDP segmentation for TUN devices refuses the header.
        log_write(LOG_LEVEL_INFO, "TUN device does not take joined UDP datagrams: %s", std::strerror(errno));
        sink.joins_udp = false;
        return 0;
    }
    log_write(LOG_LEVEL_DUMP, "tun_write: %zu segments not taken: %s", run.count, std::strerror(errno));
    return run.count;
}

} // namespace

void tun_device_write(tun_device_sink& sink, packet_buffer* const* buffers, size_t count)
{
    // One attempt per packet: a packet the device does not take is lost, as on any link.
    for (size_t first = 0; first < count; first += TUN_WRITE_QUEUE_MAX) {
        tun_segment segments[TUN_WRITE_QUEUE_MAX];
        size_t n = std::min(count - first, TUN_WRITE_QUEUE_MAX);
        for (size_t i = 0; i < n; i++)
            segments[i] = {buffers[first + i]->data, buffers[first + i]->length};
        for (size_t done = 0; done < n;)
            done += write_run(sink, segments + done, n - done);
    }
}

struct tun_writer {
    tun_device_sink sink; // the writer thread's alone once it runs
    std::mutex mutex;
    std::condition_variable work; // a batch arrived, or the writer is to end
    std::condition_variable room; // a batch was written
    std::deque<std::vector<packet_buffer*>> batches;
    std::vector<packet_buffer*> written;
    std::vector<std::vector<packet_buffer*>> spares; // written batches' storage, for the next ones
    bool writing = false;                            // the thread has a batch out of the queue
    bool stopping = false;
    std::thread thread;
};

namespace {

void run_writer(tun_writer* writer)
{
    pthread_setname_np(pthread_self(), "tun-writer");
    std::unique_lock lock(writer->mutex);
    for (;;) {
        writer->work.wait(lock, [writer] { return writer->stopping || !writer->batches.empty(); });
        if (writer->batches.empty())
            return; // stopping, and everything handed over is written
        std::vector<packet_buffer*> batch = std::move(writer->batches.front());
        writer->batches.pop_front();
        writer->writing = true;
        lock.unlock();
        tun_device_write(writer->sink, batch.data(), batch.size());
        lock.lock();
        writer->writing = false;
        writer->written.insert(writer->written.end(), batch.begin(), batch.end());
        batch.clear();
        writer->spares.push_back(std::move(batch));
        writer->room.notify_one();
    }
}

void take_written(tun_writer* writer, std::vector<packet_buffer*>& written)
{
    written.insert(written.end(), writer->written.begin(), writer->written.end());
    writer->written.clear();
}

} // namespace

tun_writer* tun_writer_start(const tun_device_sink& sink)
{
    auto* writer = new tun_writer;
    writer->sink = sink;
    try {
        writer->thread = std::thread(run_writer, writer);
    } catch (const std::system_error& e) {
        log_write(LOG_LEVEL_WARN, "Failed to start the TUN writer thread: %s", e.what());
        delete writer;
        return nullptr;
    }
    return writer;
}

void tun_writer_hand(tun_writer* writer, std::vector<packet_buffer*>& batch,
                     std::vector<packet_buffer*>& written, bool loop_busy)
{
    std::unique_lock lock(writer->mutex);
    if (batch.empty()) {
        take_written(writer, written);
        return;
    }
    if (!loop_busy && writer->batches.empty() && !writer->writing) {
        // Nothing is ahead of these packets, so writing them here keeps the order; the
        // thread, which is idle, reaches the sink again only through this lock.
        tun_device_write(writer->sink, batch.data(), batch.size());
        written.insert(written.end(), batch.begin(), batch.end());
        batch.clear();
    } else if (writer->room.wait_for(lock, std::chrono::milliseconds(TUN_WRITER_WAIT_MS),
                                     [writer] { return writer->batches.size() < TUN_WRITER_BATCHES; })) {
        writer->batches.push_back(std::move(batch));
        writer->work.notify_one();
        batch.clear();
        if (!writer->spares.empty()) {
            batch.swap(writer->spares.back());
            writer->spares.pop_back();
        }
    } else {
        log_write(LOG_LEVEL_DUMP, "tun_write: %zu packets dropped, the device writer is behind",
                  batch.size());
        written.insert(written.end(), batch.begin(), batch.end());
        batch.clear();
    }
    take_written(writer, written);
}

void tun_writer_stop(tun_writer* writer, std::vector<packet_buffer*>& written)
{
    if (!writer)
        return;
    {
        std::lock_guard lock(writer->mutex);
        writer->stopping = true;
        writer->work.notify_one();
    }
    writer->thread.join();
    take_written(writer, written);
    delete writer;
}
