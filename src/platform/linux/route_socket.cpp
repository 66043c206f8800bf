/*
 * Adds and removes kernel routes by exchanging rtnetlink messages with the kernel, one at a time.
 * Both linux_modify_route and linux_modify_route_via end in send_route_message, which opens the
 * shared socket if needed, builds the message in a local buffer, waits for the acknowledgement and
 * logs the outcome. Socket, sequence number, reply buffer and log counters are shared by all
 * calls, so calls must not overlap. A failed exchange closes the socket and the next change opens
 * a new one.
 */
#include "platform/linux/route_socket.h"

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/route_entry.h"
#include "log/log.h"
#include "platform/linux/tun_ops.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct routing_socket {
    int fd = -1;
    sockaddr_nl address{};
    uint32_t seq = 0;
    uint8_t reply[4096];
};

routing_socket route_socket;

// The route changes of one loop iteration logged at Info. A route application adds up to
// thousands of routes in one slice (a gateway may push hundreds of thousands); a line for
// each would flood the log, so beyond the first ones they go to Debug and the end of the
// iteration says how many went there.
constexpr unsigned ROUTE_LINES_AT_INFO = 100;
unsigned route_lines_at_info = 0;
unsigned route_lines_at_debug = 0;

// Chooses the level and counts in the same call, so it must run exactly once per route change.
// With 250 new routes, 100 go to Info and 150 to Debug, and route_socket_close reports the 150.
// Additions of a route already present are not counted at all.
uint8_t route_line_level(bool exists)
{
    if (exists)
        return LOG_LEVEL_DEBUG;
    if (route_lines_at_info < ROUTE_LINES_AT_INFO) {
        route_lines_at_info++;
        return LOG_LEVEL_INFO;
    }
    route_lines_at_debug++;
    return LOG_LEVEL_DEBUG;
}

// Leaves the line counters alone, so a socket reopened within an iteration does not renew the Info
// allowance.
void close_socket()
{
    if (route_socket.fd >= 0) {
        close(route_socket.fd);
        route_socket.fd = -1;
    }
}

bool route_socket_open()
{
    if (route_socket.fd >= 0)
        return true;
    route_socket.address = sockaddr_nl{};
    route_socket.address.nl_family = AF_NETLINK;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&route_socket.address), sizeof route_socket.address) != 0) {
        if (fd >= 0)
            close(fd);
        log_write(LOG_LEVEL_ERROR, "Failed to open routing socket");
        return false;
    }
    // Stored only after bind succeeded, so a descriptor of 0 or more means a bound socket.
    route_socket.fd = fd;
    route_socket.seq = static_cast<uint32_t>(now_s());
    return true;
}

// Appends one attribute at length and advances length to the next aligned position. rta_len is the
// 4-byte header plus the unpadded payload: 8 for an IPv4 address or an interface index, 20 for an
// IPv6 address. The caller must have checked the capacity and zeroed the buffer, since padding is
// not written here.
void put_attribute(uint8_t* buf, size_t& length, uint16_t type, const void* payload, size_t payload_length)
{
    rtattr attr{};
    attr.rta_type = type;
    attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload_length));
    std::memcpy(buf + length, &attr, sizeof attr);
    std::memcpy(buf + length + RTA_LENGTH(0), payload, payload_length);
    length += RTA_ALIGN(attr.rta_len);
}

void put_header(uint8_t* buf, size_t total, uint16_t type, bool add, uint32_t seq)
{
    nlmsghdr header{};
    header.nlmsg_len = static_cast<uint32_t>(total);
    header.nlmsg_type = type;
    // Only additions carry create and exclusive: on a removal the kernel reads 0x200 as
    // NLM_F_BULK (since 5.19) and refuses removals with EOPNOTSUPP.
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    if (add)
        header.nlmsg_flags |= NLM_F_EXCL | NLM_F_CREATE;
    header.nlmsg_seq = seq;
    header.nlmsg_pid = 0;
    std::memcpy(buf, &header, sizeof header);
}

// One request and its reply; the outcome as route_reply_outcome gives it.
int exchange(const uint8_t* message, size_t length)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent =
        sendto(route_socket.fd, message, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent != static_cast<ssize_t>(length))
        return -1;
    // The request is already out, so an interrupted wait repeats only the recv and not the route
    // change.
    ssize_t received;
    do {
        received = recv(route_socket.fd, route_socket.reply, sizeof route_socket.reply, 0);
    } while (received < 0 && errno == EINTR);
    if (received <= 0)
        return -1;
    return route_reply_outcome(route_socket.reply, static_cast<size_t>(received));
}

// A positive outcome is the kernel's refusal and leaves the socket open. Only a negative one
// closes it, since a late reply on the old socket would be taken for the answer to the next
// request.
int exchange_or_reopen(const uint8_t* message, size_t length)
{
    int outcome = exchange(message, length);
    if (outcome < 0) {
        log_write(LOG_LEVEL_ERROR, "Failed to send route message");
        // A socket left in an unknown state is reopened by the next call.
        close_socket();
    }
    return outcome;
}

// The destination and gateway texts of a via-route as addresses of one family; false (and
// logged) when one of them is not an address.
bool parse_via(const char* destination, const char* gateway, int& family, uint8_t dst[16], uint8_t via[16],
               bool& has_gateway)
{
    if (!destination)
        destination = "";
    family = AF_INET;
    if (!parse_ip_address(destination, family, dst)) {
        log_write(LOG_LEVEL_ERROR, "Failed to convert IP address %s", destination);
        return false;
    }
    // An all-zero gateway text means the same as none: the message gets no RTA_GATEWAY attribute.
    has_gateway = gateway && std::strcmp(gateway, "0.0.0.0") != 0 && std::strcmp(gateway, "::") != 0;
    int via_family = AF_INET;
    if (has_gateway && !parse_ip_address(gateway, via_family, via)) {
        log_write(LOG_LEVEL_ERROR, "Failed to convert IP address %s", gateway);
        return false;
    }
    return true;
}

} // namespace

void route_socket_close()
{
    close_socket();
    if (route_lines_at_debug)
        log_write(LOG_LEVEL_INFO, "%u more route changes logged at Debug level", route_lines_at_debug);
    route_lines_at_info = 0;
    route_lines_at_debug = 0;
}

// Sizes the whole message first and leaves buf untouched if it does not fit. An IPv4 route with
// gateway and device takes 28 + 8 + 8 + 8 = 52 bytes, the IPv6 one 28 + 20 + 20 + 8 = 76, so the
// 128 bytes of send_route_message hold either.
size_t route_message_build(const route_request& request, uint32_t seq, uint8_t* buf, size_t capacity)
{
    const size_t address_length = request.family == AF_INET6 ? 16 : 4;
    size_t total = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(address_length);
    if (request.has_gateway)
        total += RTA_SPACE(address_length);
    if (request.has_device)
        total += RTA_SPACE(sizeof(uint32_t));
    if (total > capacity)
        return 0;
    std::memset(buf, 0, total);

    put_header(buf, total, request.add ? RTM_NEWROUTE : RTM_DELROUTE, request.add, seq);

    rtmsg route{};
    route.rtm_family = static_cast<unsigned char>(request.family);
    route.rtm_dst_len = request.prefix_len;
    route.rtm_table = RT_TABLE_MAIN;
    route.rtm_type = RTN_UNICAST;
    if (request.add) {
        route.rtm_protocol = RTPROT_BOOT;
        route.rtm_scope =
            (request.has_gateway || request.family == AF_INET6) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    } else {
        // For IPv4 removals the kernel treats these two values as wildcards, so the route matches
        // whatever protocol and scope it was added with.
        route.rtm_protocol = 0;
        route.rtm_scope = RT_SCOPE_NOWHERE;
    }
    std::memcpy(buf + NLMSG_HDRLEN, &route, sizeof route);

    size_t length = NLMSG_LENGTH(sizeof(rtmsg));
    put_attribute(buf, length, RTA_DST, request.destination, address_length);
    if (request.has_gateway)
        put_attribute(buf, length, RTA_GATEWAY, request.gateway, address_length);
    if (request.has_device)
        put_attribute(buf, length, RTA_OIF, &request.ifindex, sizeof request.ifindex);
    return length;
}

int route_reply_outcome(const uint8_t* data, size_t length)
{
    size_t offset = 0;
    while (length - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + offset, sizeof header);
        // A length of 0 would keep the walk from advancing, and one beyond the remaining bytes
        // would lead it past the reply.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset)
            return -1;
        if (header.nlmsg_type == NLMSG_DONE)
            return -1;
        if (header.nlmsg_type == NLMSG_ERROR) {
            int error;
            if (header.nlmsg_len < NLMSG_HDRLEN + sizeof error)
                return -1;
            std::memcpy(&error, data + offset + NLMSG_HDRLEN, sizeof error);
            if (error == 0)
                return 0;
            // The kernel sends error numbers negated: -17 becomes 17, which is EEXIST.
            return error < 0 ? -error : -1;
        }
        // Alignment can carry the offset past the end: a single message of 18 bytes moves it to
        // 20. Without the check below, length - offset would wrap around to a huge value and the
        // loop would read on.
        offset += NLMSG_ALIGN(header.nlmsg_len);
        if (offset > length)
            break;
    }
    return -1;
}

bool send_route_message(const char* ifname, int family, const uint8_t* destination, uint8_t prefix_len,
                        const uint8_t* gateway, bool add, const char* owner)
{
    if (!route_socket_open())
        return false;

    const size_t address_length = family == AF_INET6 ? 16 : 4;
    route_request request;
    request.add = add;
    request.family = family;
    request.prefix_len = prefix_len;
    std::memcpy(request.destination, destination, address_length);
    std::string destination_text = address_text(family, destination);
    std::string gateway_text;
    if (gateway) {
        request.has_gateway = true;
        std::memcpy(request.gateway, gateway, address_length);
        gateway_text = address_text(family, gateway);
    }
    if (ifname) {
        request.has_device = true;
        request.ifindex = interface_index(ifname);
    }

    uint8_t message[128];
    size_t length = route_message_build(request, ++route_socket.seq, message, sizeof message);
    int outcome = exchange_or_reopen(message, length);
    // NLM_F_EXCL makes the kernel answer EEXIST for a route already present; that counts as
    // success and is logged at Debug.
    bool exists = add && outcome == EEXIST;
    log_write(route_line_level(exists), "[%s] route-%s[%s/%u%s%s%s%s]: %s", owner ? owner : "*",
              add ? "add" : "remove", destination_text.c_str(), static_cast<unsigned>(prefix_len),
              gateway ? " via " : "", gateway_text.c_str(), ifname ? " dev " : "", ifname ? ifname : "",
              outcome == 0 ? "OK" : strerror(outcome));
    return outcome == 0 || outcome == EEXIST;
}

bool linux_modify_route(control_conn*, const char* ifname, const route_entry& route, bool add)
{
    // Linux drops a device's routes when it goes down, so a removal then counts as done while an
    // addition fails.
    if (!linux_device_is_up(ifname)) {
        log_write(add ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG, "[%s] modify_route: device is not up", route.owner);
        return !add;
    }
    const uint8_t* address = route.address_and_mask;
    return send_route_message(ifname, static_cast<int>(route.family), address, route.prefix_len, nullptr, add,
                              route.owner);
}

bool linux_modify_route_via(control_conn*, const char* destination, uint8_t prefix_len, const char* gateway,
                            const char* ifname, bool add)
{
    // An empty name counts as no device: the message carries no RTA_OIF and the kernel chooses the
    // interface itself.
    if (ifname && !*ifname)
        ifname = nullptr;
    uint8_t dst[16] = {};
    uint8_t via[16] = {};
    int family = AF_INET;
    bool has_gateway = false;
    if (!parse_via(destination, gateway, family, dst, via, has_gateway))
        return false;
    return send_route_message(ifname, family, dst, prefix_len, has_gateway ? via : nullptr, add, nullptr);
}
