// The rtnetlink route messages, byte for byte, and the walk over the kernel's reply.
#include "platform/linux/route_socket.h"

#include <arpa/inet.h>
#include <bit>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <vector>

// Checks both directions of the netlink exchange on plain byte vectors, without a socket. For
// requests, a route_request is filled in, built into a message and compared with bytes written out
// by hand. For replies, messages are assembled from a header and payload, joined where a case
// needs two, and handed to the function that extracts the outcome. Netlink integers are in host
// byte order, so the literal bytes hold only on a little-endian machine, which this assertion
// demands.
static_assert(std::endian::native == std::endian::little, "expected bytes below are little-endian");

namespace {

using bytes = std::vector<uint8_t>;

// A null gateway or a negative ifindex leaves the matching has_ flag at its initial value, so the
// message is expected without that attribute.
route_request request(bool add, int family, const char* dst, uint8_t prefix, const char* gateway, int ifindex)
{
    route_request r;
    r.add = add;
    r.family = family;
    r.prefix_len = prefix;
    inet_pton(family, dst, r.destination);
    if (gateway) {
        r.has_gateway = true;
        inet_pton(family, gateway, r.gateway);
    }
    if (ifindex >= 0) {
        r.has_device = true;
        r.ifindex = static_cast<uint32_t>(ifindex);
    }
    return r;
}

bytes build(const route_request& r)
{
    uint8_t buf[128];
    // The four bytes of the sequence number differ, so it must appear as 4, 3, 2, 1 and any swap
    // would show. The largest message expected here is 56 bytes, well within the buffer.
    size_t n = route_message_build(r, 0x01020304, buf, sizeof buf);
    // A refused build returns 0 and gives an empty vector, which equals no expected message.
    return bytes(buf, buf + n);
}

struct message_case {
    const char* name;
    route_request request;
    bytes expected;
};

const bytes V6_DST = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

std::vector<message_case> message_cases()
{
    // The length 56 is 16 for the header, 12 for the route part, 20 for the destination and 8 for
    // the device. The destination attribute counts its own 4-byte header plus 16 address bytes.
    bytes v6_add = {
        56, 0,  0, 0, 24,  0, 0x05, 0x06, 4, 3, 2, 1, 0, 0, 0, 0, // header
        10, 32, 0, 0, 254, 3, 0,    1,    0, 0, 0, 0,             // universe scope for IPv6
        20, 0,  1, 0,                                             // RTA_DST
    };
    v6_add.insert(v6_add.end(), V6_DST.begin(), V6_DST.end());
    v6_add.insert(v6_add.end(), {8, 0, 4, 0, 3, 0, 0, 0});
    // Each IPv4 message is 44 bytes: 16 + 12 and two attributes of 8. Without a gateway an added
    // IPv4 route has link scope, 253; with one it has universe scope, 0. A removal uses 255.
    return {
        {"ipv4_add_on_device",
         request(true, AF_INET, "10.0.0.0", 8, nullptr, 7),
         {44, 0, 0, 0, 24,  0, 0x05, 0x06, 4, 3, 2, 1, 0, 0, 0, 0, // RTM_NEWROUTE, 0x605
          2,  8, 0, 0, 254, 3, 253,  1,    0, 0, 0, 0,             // main table, boot, link scope
          8,  0, 1, 0, 10,  0, 0,    0,                            // RTA_DST
          8,  0, 4, 0, 7,   0, 0,    0}},                          // RTA_OIF
        {"ipv4_add_via_gateway_without_device",
         request(true, AF_INET, "192.0.2.0", 24, "10.0.0.1", -1),
         {44, 0,  0, 0, 24,  0, 0x05, 0x06, 4, 3, 2, 1, 0, 0, 0, 0, // no RTA_OIF
          2,  24, 0, 0, 254, 3, 0,    1,    0, 0, 0, 0,             // universe scope with a gateway
          8,  0,  1, 0, 192, 0, 2,    0,                            // RTA_DST
          8,  0,  5, 0, 10,  0, 0,    1}},                          // RTA_GATEWAY
        {"ipv4_remove_without_create_and_exclusive",
         request(false, AF_INET, "10.0.0.0", 8, nullptr, 7),
         {44, 0, 0, 0, 25,  0, 0x05, 0x00, 4, 3, 2, 1, 0, 0, 0, 0, // RTM_DELROUTE, request and ack only
          2,  8, 0, 0, 254, 0, 255,  1,    0, 0, 0, 0,             // protocol 0, scope nowhere
          8,  0, 1, 0, 10,  0, 0,    0,                            // RTA_DST
          8,  0, 4, 0, 7,   0, 0,    0}},
        {"ipv6_add_without_gateway", request(true, AF_INET6, "2001:db8::", 32, nullptr, 3), v6_add},
    };
}

TEST(RouteMessage, BytesMatchTheKernelLayout)
{
    for (const auto& c : message_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(c.request), c.expected);
    }
}

TEST(RouteMessage, RefusesABufferThatIsTooSmall)
{
    // Forty bytes hold the header, the route part and the destination, 36 in all, but not the last
    // 8-byte attribute. The size check must therefore cover the attributes too.
    uint8_t buf[40];
    EXPECT_EQ(route_message_build(request(true, AF_INET, "10.0.0.0", 8, nullptr, 7), 1, buf, sizeof buf), 0u);
}

// A reply message: header plus payload, padded to 4 bytes.
bytes reply_message(uint16_t type, const bytes& payload, uint32_t declared_length = 0)
{
    // A declared_length of 0 means the true length; another value lets a case state a false one.
    // Padding is not counted: a 5-byte payload gives length 21 in a 24-byte vector.
    uint32_t length =
        declared_length ? declared_length : static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
    nlmsghdr h{};
    h.nlmsg_len = length;
    h.nlmsg_type = type;
    bytes out(reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
    out.insert(out.end(), payload.begin(), payload.end());
    // The next message must start on a 4-byte boundary, or the walk would misread whatever concat
    // appends.
    while (out.size() % 4)
        out.push_back(0);
    return out;
}

// Takes the error as the kernel sends it: 0 for an acknowledgement, otherwise a negative errno,
// which the outcome turns positive.
bytes error_message(int error)
{
    nlmsgerr e{};
    e.error = error;
    const auto* p = reinterpret_cast<const uint8_t*>(&e);
    return reply_message(NLMSG_ERROR, bytes(p, p + sizeof e));
}

bytes concat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RouteReply, TheFirstErrorMessageGivesTheOutcome)
{
    struct reply_case {
        const char* name;
        bytes reply;
        int outcome;
    };
    // An outcome of -1 means that the reply settled nothing. The malformed rows claim 64 bytes
    // where 20 exist, claim 8 where a header alone needs 16, or supply only 12. In the
    // skipped-message row the walk has to round 21 up to 24 to find the error behind it.
    const reply_case cases[] = {
        {"acknowledged", error_message(0), 0},
        {"exists", error_message(-EEXIST), EEXIST},
        {"no_such_route", error_message(-ESRCH), ESRCH},
        {"other_message_first_is_skipped",
         concat(reply_message(RTM_NEWROUTE, {1, 2, 3, 4, 5}), error_message(-ENODEV)), ENODEV},
        {"first_error_wins", concat(error_message(-EPERM), error_message(0)), EPERM},
        {"done_ends_without_outcome", concat(reply_message(NLMSG_DONE, {0, 0, 0, 0}), error_message(0)), -1},
        {"empty", {}, -1},
        {"shorter_than_a_header", bytes(12, 0), -1},
        {"length_beyond_what_was_received", reply_message(NLMSG_ERROR, {0, 0, 0, 0}, 64), -1},
        {"length_below_a_header", reply_message(NLMSG_ERROR, {0, 0, 0, 0}, 8), -1},
        {"error_without_its_field", reply_message(NLMSG_ERROR, {}), -1},
        {"no_error_message", reply_message(RTM_NEWROUTE, {0, 0, 0, 0}), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(route_reply_outcome(c.reply.data(), c.reply.size()), c.outcome);
    }
}

} // namespace
