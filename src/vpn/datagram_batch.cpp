#include "vpn/datagram_batch.h"

#include "log/log.h"

#include <algorithm>
#include <cstring>
#include <openssl/dtls1.h>

bool datagram_batch_add(datagram_batch& batch, const uint8_t* data, size_t length)
{
    // Tested before anything is stored, so a refused datagram leaves the batch unchanged.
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
    // Kept so that the refusal is logged once, by the send that met it.
    bool segmentation_was_off = batch.segmentation.off;
    size_t lost = send_datagrams(batch.bytes.get(), batch.lengths, batch.count, batch.segmentation, fd, peer,
                                 peer_length);
    if (batch.segmentation.off && !segmentation_was_off)
        log_write(LOG_LEVEL_DEBUG, "UDP segmentation refused (%s): datagrams leave one by one",
                  std::strerror(batch.segmentation.refusal));
    if (lost > 0)
        log_write(LOG_LEVEL_DUMP, "datagram_batch_send: %zu of %zu datagrams sent", batch.count - lost,
                  batch.count);
    // The buffer and the segmentation state stay for the next batch.
    batch.fill = 0;
    batch.count = 0;
}

size_t dtls_run_piece(const uint8_t* run, size_t length)
{
    // type, version, epoch, sequence number, then the 16-bit length of what follows
    if (length <= DTLS1_RT_HEADER_LENGTH)
        return length;
    size_t record = DTLS1_RT_HEADER_LENGTH + (size_t{run[11]} << 8 | run[12]);
    return std::min(length, record);
}
