// Datagrams that wait in a batch leave through a real UDP socket as exactly the datagrams
// that were added, in order, whether they could be sent as one segmentation send or not;
// and runs of one size leave as segmentation sends of what one send may carry.
#include "vpn/datagram_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

using datagram = std::vector<uint8_t>;

// Two real UDP sockets on loopback: the receiver is bound to a port the kernel picks, and address
// keeps it as the destination. Tests fill a batch and flush it with send(), or call send_datagrams
// directly, then collect what came out with received().
class DatagramBatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Non-blocking, so that recv in received() returns -1 on an empty queue and the loop goes
        // on to poll with its time limit.
        receiver = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(receiver, 0);
        ASSERT_GE(sender, 0);
        // The tests send everything before they read anything, so the queue has to hold it all. 4
        // << 20 asks for 4 MiB, which the kernel may cap.
        int size = 4 << 20;
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The port was 0 at bind; this writes the chosen one back into address, where send() takes
        // its destination from.
        socklen_t length = sizeof address;
        ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length), 0);
    }

    void TearDown() override
    {
        close(receiver);
        close(sender);
    }

    void send(datagram_batch& batch)
    {
        datagram_batch_send(batch, sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    // Everything that arrives until nothing more comes for 200 ms (at most 2 s).
    std::vector<datagram> received()
    {
        std::vector<datagram> out;
        uint8_t buffer[65536];
        // Reads cost nothing; each poll that reports data adds 200 however soon it returns, so ten
        // such rounds end the loop, as does one quiet poll.
        for (int waited = 0; waited < 2000;) {
            ssize_t n = recv(receiver, buffer, sizeof buffer, 0);
            if (n >= 0) {
                out.emplace_back(buffer, buffer + n);
                continue;
            }
            pollfd p{receiver, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                break;
            waited += 200;
        }
        return out;
    }

    int receiver = -1;
    int sender = -1;
    sockaddr_in address{};
};

// Byte i of a datagram is mark + i modulo 256, and mark grows by 37 each time: the first starts 1,
// 2, 3, the second 38, 39, 40. Neighbours of the same size therefore differ, and a swap or a wrong
// cut shows.
std::vector<datagram> datagrams(const std::vector<size_t>& sizes)
{
    std::vector<datagram> out;
    uint8_t mark = 1;
    for (size_t size : sizes) {
        datagram d(size);
        for (size_t i = 0; i < size; i++)
            d[i] = static_cast<uint8_t>(mark + i);
        mark = static_cast<uint8_t>(mark + 37);
        out.push_back(d);
    }
    return out;
}

TEST_F(DatagramBatch, EveryDatagramArrivesAsItWasAddedInOrder)
{
    struct row {
        const char* what;
        std::vector<size_t> sizes;
        bool segmentation_off = false;
    };
    const row rows[] = {
        {"one size", std::vector<size_t>(8, 1429)},
        {"one size, shorter last", {1429, 1429, 1429, 300}},
        {"a shorter one in the middle starts a new send", {1429, 1429, 600, 1429, 1429, 1429}},
        {"a longer one starts a new send", {600, 600, 1429, 1429}},
        {"all different", {100, 900, 300, 1200, 5}},
        {"a lone datagram", {1429}},
        {"as many as fit", std::vector<size_t>(DATAGRAM_BATCH_MAX, 1000)},
        {"segmentation refused earlier", std::vector<size_t>(6, 1429), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        datagram_batch batch;
        batch.segmentation.off = r.segmentation_off;
        std::vector<datagram> sent = datagrams(r.sizes);
        for (const datagram& d : sent)
            ASSERT_TRUE(datagram_batch_add(batch, d.data(), d.size()));
        send(batch);
        EXPECT_EQ(batch.count, 0u);
        EXPECT_EQ(batch.fill, 0u);
        // Comparing the vectors checks number, boundaries, order and content at once. UDP_GRO is
        // not set here, so segments arrive as separate datagrams.
        EXPECT_EQ(received(), sent);
        EXPECT_EQ(batch.segmentation.off, r.segmentation_off) << "loopback takes segmentation sends";
    }
}

TEST_F(DatagramBatch, EachRunOfOneSizeLeavesAsOneSegmentationSend)
{
    // A receiver that takes a segmentation send whole shows how the datagrams were sent.
    int one = 1;
    ASSERT_EQ(setsockopt(receiver, SOL_UDP, UDP_GRO, &one, sizeof one), 0);
    struct row {
        const char* what;
        std::vector<size_t> sizes;
        // The arrivals expected, one for each send. Only the last segment of a send may be
        // shorter: in 1429, 1429, 600, 1429, 1429 the 600 closes the first send and the rest make
        // a second. 100 datagrams of 100 bytes are only 10,000 bytes, so there the count forces
        // the split.
        size_t sends;
    };
    const row rows[] = {
        {"one size", std::vector<size_t>(8, 1429), 1},
        {"one size, shorter last", {1429, 1429, 1429, 300}, 1},
        {"a shorter one ends a run", {1429, 1429, 600, 1429, 1429}, 2},
        {"a longer one starts a run", {600, 600, 1429, 1429}, 2},
        // 64 x 1429 bytes are more than one UDP send may carry.
        {"more bytes than one send carries", std::vector<size_t>(DATAGRAM_SEND_MAX, 1429), 2},
        {"more datagrams than one system call takes", std::vector<size_t>(100, 100), 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> lengths;
        for (const datagram& d : datagrams(r.sizes)) {
            bytes.insert(bytes.end(), d.begin(), d.end());
            lengths.push_back(static_cast<uint16_t>(d.size()));
        }
        udp_segmentation state;
        EXPECT_EQ(send_datagrams(bytes.data(), lengths.data(), lengths.size(), state, sender,
                                 reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0u);
        std::vector<datagram> arrivals = received();
        EXPECT_EQ(arrivals.size(), r.sends);
        std::vector<uint8_t> joined;
        for (const datagram& a : arrivals)
            joined.insert(joined.end(), a.begin(), a.end());
        // Joined arrivals have lost their inner boundaries, so only the concatenated bytes can be
        // compared.
        EXPECT_EQ(joined, bytes);
        EXPECT_FALSE(state.off);
        EXPECT_EQ(state.refused_from, SIZE_MAX) << "loopback takes segmentation sends";
    }
}

TEST_F(DatagramBatch, FullBatchRefusesMoreUntilSent)
{
    datagram_batch batch;
    datagram small(10, 7);
    for (size_t i = 0; i < DATAGRAM_BATCH_MAX; i++)
        ASSERT_TRUE(datagram_batch_add(batch, small.data(), small.size()));
    EXPECT_FALSE(datagram_batch_add(batch, small.data(), small.size())) << "count";
    send(batch);
    EXPECT_EQ(received().size(), DATAGRAM_BATCH_MAX);

    // Now the byte limit, on the batch just emptied. The large datagram leaves 100 bytes free: 101
    // are refused and 100 fit exactly. Two arrivals show that the refused one left nothing behind.
    datagram large(DATAGRAM_BATCH_BYTES - 100, 9);
    datagram rest(101, 3);
    ASSERT_TRUE(datagram_batch_add(batch, large.data(), large.size()));
    EXPECT_FALSE(datagram_batch_add(batch, rest.data(), 101)) << "bytes";
    EXPECT_TRUE(datagram_batch_add(batch, rest.data(), 100));
    send(batch);
    std::vector<datagram> got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], large);
}

// A run the kernel joined is cut into the records it came as; whatever a hostile gateway
// puts in the length fields, every byte is handed on exactly once and the cut never stalls.
TEST(DtlsRun, IsCutAtEachRecordsOwnLength)
{
    // A DTLS record header has 13 bytes, with the payload length big-endian in bytes 11 and 12.
    // The claimed length is separate from the real one so that a record can lie: record(10, 30) is
    // 23 bytes long but claims 43.
    auto record = [](size_t payload, size_t claimed) {
        datagram r(13 + payload, 0x17);
        r[11] = static_cast<uint8_t>(claimed >> 8);
        r[12] = static_cast<uint8_t>(claimed & 0xff);
        return r;
    };
    auto join = [](std::initializer_list<datagram> parts) {
        datagram run;
        for (const datagram& p : parts)
            run.insert(run.end(), p.begin(), p.end());
        return run;
    };
    struct cut_case {
        const char* what;
        datagram run;
        std::vector<size_t> pieces;
    };
    // A piece is 13 plus the claimed length, limited to what is left. record(10, 30) and
    // record(10, 10) make 46 bytes: the first piece takes 43, and the remaining 3, too few for a
    // header, go out as they are. A claim of 65535 with 33 bytes left gives 33.
    const cut_case cases[] = {
        {"one record", record(100, 100), {113}},
        {"records of one size",
         join({record(1422, 1422), record(1422, 1422), record(500, 500)}),
         {1435, 1435, 513}},
        {"an empty record, then one", join({record(0, 0), record(10, 10)}), {13, 23}},
        {"a header cut short", datagram(12, 0x17), {12}},
        {"a bare header", record(0, 0), {13}},
        {"a length beyond the run", join({record(10, 10), record(20, 65535)}), {23, 33}},
        {"a length that swallows the next record", join({record(10, 30), record(10, 10)}), {43, 3}},
        {"trailing bytes", join({record(10, 10), datagram(5, 0)}), {23, 5}},
    };
    for (const cut_case& c : cases) {
        std::vector<size_t> pieces;
        // Pieces of at least one byte can't outnumber the bytes of the run, so the second
        // condition bounds the loop whatever the cut returns.
        for (size_t at = 0; at < c.run.size() && pieces.size() <= c.run.size();) {
            size_t piece = dtls_run_piece(c.run.data() + at, c.run.size() - at);
            ASSERT_GT(piece, 0u) << c.what;
            pieces.push_back(piece);
            at += piece;
        }
        EXPECT_EQ(pieces, c.pieces) << c.what;
    }
}

} // namespace
