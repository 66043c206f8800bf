#include "vpn/datagram_batch.h"

#include "log/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

// Datagrams [first, first + count) start at byte `offset`: one after another, as sendmmsg.
void send_each(datagram_batch& batch, size_t first, size_t count, size_t offset, int fd, const sockaddr* peer,
               socklen_t peer_length)
{
    iovec parts[DATAGRAM_BATCH_MAX];
    mmsghdr messages[DATAGRAM_BATCH_MAX];
    for (size_t i = 0; i < count; i++) {
        parts[i] = {batch.bytes.get() + offset, batch.lengths[first + i]};
        offset += batch.lengths[first + i];
        messages[i] = {};
        messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(peer);
        messages[i].msg_hdr.msg_namelen = peer_length;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(fd, messages, static_cast<unsigned>(count), 0);
    if (sent < static_cast<int>(count))
        log_write(LOG_LEVEL_DUMP, "datagram_batch_send: %d of %zu datagrams sent", sent, count);
}

// One send of `length` bytes the kernel cuts every `segment` bytes. On failure `errno`
// says why.
bool send_segmented(const uint8_t* data, size_t length, uint16_t segment, int fd, const sockaddr* peer,
                    socklen_t peer_length)
{
    iovec part = {const_cast<uint8_t*>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(peer);
    message.msg_namelen = peer_length;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* option = CMSG_FIRSTHDR(&message);
    option->cmsg_level = SOL_UDP;
    option->cmsg_type = UDP_SEGMENT;
    option->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    std::memcpy(CMSG_DATA(option), &segment, sizeof segment);
    return sendmsg(fd, &message, 0) >= 0;
}

// What a failed segmentation send says about the next ones.
void remember_refusal(datagram_batch& batch, size_t segment)
{
    if (errno == EINVAL) {
        batch.segment_refused_from = std::min(batch.segment_refused_from, segment);
    } else if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        log_write(LOG_LEVEL_DEBUG, "UDP segmentation refused (%s): datagrams leave one by one",
                  std::strerror(errno));
        batch.segmentation_off = true;
    }
}

// Datagrams from `first` on that one segmentation send can carry: all as long as the
// first, except a shorter last one.
size_t same_size_run(const datagram_batch& batch, size_t first)
{
    size_t end = first + 1;
    while (end < batch.count && batch.lengths[end] <= batch.lengths[first]) {
        end++;
        if (batch.lengths[end - 1] < batch.lengths[first])
            break;
    }
    return end - first;
}

} // namespace

bool datagram_batch_add(datagram_batch& batch, const uint8_t* data, size_t length)
{
    if (batch.count == DATAGRAM_BATCH_MAX || batch.fill + length > DATAGRAM_BATCH_BYTES)
        return false;
    if (!batch.bytes)
        batch.bytes = std::make_unique_for_overwrite<uint8_t[]>(DATAGRAM_BATCH_BYTES);
    std::memcpy(batch.bytes.get() + batch.fill, data, length);
    batch.fill += length;
    batch.lengths[batch.count++] = static_cast<uint16_t>(length);
    return true;
}

void datagram_batch_send(datagram_batch& batch, int fd, const sockaddr* peer, socklen_t peer_length)
{
    size_t offset = 0;
    for (size_t first = 0; first < batch.count;) {
        size_t count = batch.segmentation_off ? batch.count - first : same_size_run(batch, first);
        size_t segment = batch.lengths[first];
        size_t bytes = 0;
        for (size_t i = first; i < first + count; i++)
            bytes += batch.lengths[i];
        bool may_segment = count > 1 && !batch.segmentation_off && segment < batch.segment_refused_from;
        bool segmented = may_segment && send_segmented(batch.bytes.get() + offset, bytes,
                                                       static_cast<uint16_t>(segment), fd, peer, peer_length);
        if (may_segment && !segmented)
            remember_refusal(batch, segment);
        if (!segmented)
            send_each(batch, first, count, offset, fd, peer, peer_length);
        offset += bytes;
        first += count;
    }
    batch.fill = 0;
    batch.count = 0;
}
