/*
 * Splits a buffer of datagrams into runs and sends each run with one segmentation send where
 * possible, otherwise with sendmmsg. The loop in send_datagrams takes the next run, tries
 * send_segmented, and passes the same run to send_each if that attempt was skipped or failed.
 * Refusals are kept in the caller's udp_segmentation, so later runs and later calls with the same
 * state skip attempts of the kind already refused.
 */
#include "common/datagram_send.h"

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

// Datagrams one after another with one sendmmsg; how many the kernel did not take.
size_t send_each(const uint8_t* bytes, const uint16_t* lengths, size_t count, int fd, const sockaddr* peer,
                 socklen_t peer_length)
{
    // The arrays are fixed, so count must not exceed DATAGRAM_SEND_MAX; send_datagrams caps every
    // run at that.
    iovec parts[DATAGRAM_SEND_MAX];
    mmsghdr messages[DATAGRAM_SEND_MAX];
    for (size_t i = 0; i < count; i++) {
        parts[i] = {const_cast<uint8_t*>(bytes), lengths[i]};
        bytes += lengths[i];
        messages[i] = {};
        messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(peer);
        messages[i].msg_hdr.msg_namelen = peer_length;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(fd, messages, static_cast<unsigned>(count), 0);
    // sendmmsg returns -1 when not even the first datagram went out; taking that as 0 counts the
    // whole batch as lost. With 10 given and 7 sent, 3 are lost.
    return count - static_cast<size_t>(std::max(sent, 0));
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
void remember_refusal(udp_segmentation& state, size_t segment)
{
    if (errno == EINVAL) {
        // A refusal at 1400 bytes stops attempts at 1400 and above, while 1300 is still tried.
        state.refused_from = std::min(state.refused_from, segment);
    } else if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        state.off = true;
        state.refusal = errno;
    }
}

// Datagrams from the first on that one segmentation send can carry: all as long as the
// first, except a shorter last one, within DATAGRAM_SEND_MAX and DATAGRAM_SEGMENT_RUN_BYTES.
size_t same_size_run(const uint16_t* lengths, size_t count)
{
    // Needs a count of at least 1, since the first length is read at once. Lengths 1200, 1200,
    // 500, 1200 give a run of 3: the shorter 500 joins and ends it.
    size_t end = 1, bytes = lengths[0];
    count = std::min(count, DATAGRAM_SEND_MAX);
    while (end < count && lengths[end] <= lengths[0] && bytes + lengths[end] <= DATAGRAM_SEGMENT_RUN_BYTES) {
        bytes += lengths[end];
        end++;
        if (lengths[end - 1] < lengths[0])
            break;
    }
    return end;
}

} // namespace

size_t send_datagrams(const uint8_t* bytes, const uint16_t* lengths, size_t count, udp_segmentation& state,
                      int fd, const sockaddr* peer, socklen_t peer_length)
{
    size_t lost = 0;
    while (count > 0) {
        size_t run = state.off ? std::min(count, DATAGRAM_SEND_MAX) : same_size_run(lengths, count);
        size_t segment = lengths[0];
        size_t run_bytes = 0;
        for (size_t i = 0; i < run; i++)
            run_bytes += lengths[i];
        bool may_segment = run > 1 && !state.off && segment < state.refused_from;
        bool segmented = may_segment && send_segmented(bytes, run_bytes, static_cast<uint16_t>(segment), fd,
                                                       peer, peer_length);
        // Must come before send_each, whose own system call could overwrite errno.
        if (may_segment && !segmented)
            remember_refusal(state, segment);
        if (!segmented)
            lost += send_each(bytes, lengths, run, fd, peer, peer_length);
        bytes += run_bytes;
        lengths += run;
        count -= run;
    }
    return lost;
}
