// The Linux platform layer against a real kernel, inside throw-away network namespaces:
// TUN device, netlink routes, route and address listing, and the helper scripts.
#include "netns_bed.h"
#include "unit_restrictions.h"

#include "common/byte_cursor.h"
#include "common/fw_rule.h"
#include "common/inet_checksum.h"
#include "common/route_entry.h"
#include "control/control_conn.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "platform/linux/route_socket.h"
#include "platform/linux/scripts.h"
#include "support/tcp_segments.h"
#include "support/temp_dir.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Key/value lines that carry what a child process saw back to the test.
class report {
  public:
    // A report is used from one side at a time. The child starts with this empty one, calls set()
    // and returns text(); the test builds another from that text and reads it with operator[].
    // set() fills text_ and not values_, so a key just set cannot be read back from the same
    // object.
    report() = default;
    // Splits each line at its first '=', so a value may hold more of them but a key may not.
    // "addresses=a=b" gives the key "addresses" and the value "a=b". Lines without '=' are
    // skipped, and when a key comes twice the later value stays.
    explicit report(const std::string& text)
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            std::string value = line.substr(eq + 1);
            // Turns the two characters that set() wrote for a line break back into one. The step
            // of one moves past the newline just put in, so the search goes on behind it.
            for (size_t p = 0; (p = value.find("\\n", p)) != std::string::npos; ++p)
                value.replace(p, 2, "\n");
            values_[line.substr(0, eq)] = value;
        }
    }
    void set(const std::string& key, const std::string& value)
    {
        std::string v = value;
        // A value may span lines, such as the output of `ip addr`, but the format has one line per
        // key, so each newline becomes a backslash and an 'n'. The step of two skips that pair.
        // "0\n" read from /proc thus arrives at the test as "0\n" again.
        for (size_t p = 0; (p = v.find('\n', p)) != std::string::npos; p += 2)
            v.replace(p, 1, "\\n");
        text_ += key + "=" + v + "\n";
    }
    // A string literal passed as the value would pick this overload, because a pointer converts to
    // bool before it converts to std::string. Text must therefore come in as a std::string, as the
    // call in here does; with a bare literal it would call itself without end.
    void set(const std::string& key, bool value) { set(key, std::string(value ? "1" : "0")); }
    const std::string& text() const { return text_; }
    // A key the child never set gives a text that names it rather than an empty string, so a
    // comparison with "1" or "0" fails and its message shows which step was not reached.
    std::string operator[](const std::string& key) const
    {
        auto it = values_.find(key);
        return it == values_.end() ? "<missing " + key + ">" : it->second;
    }

  private:
    std::string text_;
    std::map<std::string, std::string> values_;
};

// Hands back the text alone. Whether the command succeeded is not passed on, so the caller has to
// judge by what the text contains.
std::string output_of(const command_args& argv)
{
    std::string out;
    run_command_output(argv, out, LOG_LEVEL_DEBUG);
    return out;
}

uint32_t ipv4(const char* text)
{
    uint32_t v = 0;
    inet_pton(AF_INET, text, &v);
    return v;
}

// Linux has this file when its IPv6 support is present. Tests ask once, before entering the
// namespace, and hand the answer to the child, so that the keys the child sets and the ones
// checked afterwards agree.
bool host_has_ipv6()
{
    return access("/proc/net/if_inet6", R_OK) == 0;
}

// Packets the interface has received, from the calling process's namespace's /proc/net/dev.
uint64_t packets_received(const std::string& interface)
{
    std::istringstream in(read_file("/proc/net/dev"));
    std::string name;
    uint64_t bytes = 0, packets = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        // The two heading lines of the file drop out by themselves, since their second word is not
        // a number and the extraction fails. The kernel prints the name with its colon, and
        // comparing with the colon keeps "tun1" from matching the line of "tun10". An interface
        // that is not listed counts as 0.
        if (fields >> name >> bytes >> packets && name == interface + ":")
            return packets;
    }
    return 0;
}

// Packets the interface dropped on the way in (the fourth receive column).
uint64_t packets_dropped(const std::string& interface)
{
    std::istringstream in(read_file("/proc/net/dev"));
    std::string name;
    uint64_t bytes = 0, packets = 0, errors = 0, dropped = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        // The same parse as in packets_received, carried two columns further: bytes, packets,
        // errors, dropped. Callers take the difference of two readings, so what was dropped
        // earlier does not matter.
        if (fields >> name >> bytes >> packets >> errors >> dropped && name == interface + ":")
            return dropped;
    }
    return 0;
}

// A kernel setting of the calling process's namespace.
bool proc_write(const std::string& path, const std::string& value)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The value has to go in with one write; a short write counts as failure. When the open
    // failed, the left side is false and write() is not called with a negative descriptor.
    bool written = fd >= 0 && write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    if (fd >= 0)
        close(fd);
    return written;
}

// The line of `ip route` output that starts with `prefix`, or empty.
std::string route_line(const std::string& listing, const std::string& prefix)
{
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size() + 1, prefix + " ") == 0) {
            // `ip` ends its route lines with a space. It is cut off so that callers can compare
            // the whole line for equality.
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            return line;
        }
    }
    return "";
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// "ok", or why a TCP connection to ip:port did not open within three seconds.
std::string tcp_connect(const char* ip, int port)
{
    // Non-blocking, so that the wait is bounded by the poll below. A firewall that drops the SYN
    // sends no answer, and a blocking connect would keep retrying far longer than a test can wait.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &sin.sin_addr);
    std::string result = "ok";
    if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        if (errno != EINPROGRESS) {
            result = strerror(errno);
        } else {
            // A socket still connecting becomes writable both when the connection opens and when
            // it fails, so being writable proves nothing yet. SO_ERROR tells the two apart: 0 for
            // an open connection, otherwise the errno of the failure.
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t len = sizeof error;
            if (poll(&p, 1, 3000) != 1)
                result = "timeout";
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
                result = strerror(error);
        }
    }
    close(fd);
    return result;
}

// Accepts and closes connections on the given ports until killed.
void tcp_listen(const std::vector<int>& ports, const std::function<void()>& ready)
{
    // Every port is listening before ready() is called, so a client started after that can connect
    // to any of them. If one port cannot be opened, the function returns without calling ready().
    std::vector<pollfd> fds;
    for (int port : ports) {
        int fd = tcp_listener(port, 16);
        if (fd < 0)
            return;
        fds.push_back({fd, POLLIN, 0});
    }
    ready();
    for (;;) {
        // The poll wakes once a second without work and simply starts over; errors are treated the
        // same way. The loop has no exit of its own, the process is ended from outside.
        if (poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        for (auto& p : fds)
            if (p.revents & POLLIN)
                close(accept(p.fd, nullptr, nullptr));
    }
}

// The service's TUN device, opened through the Linux device operations inside the
// calling process's namespace; up() gives it the tunnel addresses 10.77.0.2 and, with
// IPv6, fd00:77::2.
struct service_device {
    // The loop is owned here, on the heap, and conn only borrows it through the pointer set in the
    // constructor, so conn must not be used after this object is gone. open() comes before up():
    // it is the step that gives the loop its descriptor and device name.
    std::unique_ptr<tun_loop> loop = std::make_unique<tun_loop>();
    control_conn conn{};

    service_device() { conn.loop = loop.get(); }
    bool open() { return linux_device_ops.device_open(loop.get()); }
    // A null IPv6 address asks for an IPv4-only device, which is what hosts without IPv6 need. The
    // local array is valid just for the duration of the call.
    bool up(bool v6)
    {
        uint8_t address6[16];
        inet_pton(AF_INET6, "fd00:77::2", address6);
        return linux_device_ops.device_up(&conn, ipv4("10.77.0.2"), v6 ? address6 : nullptr);
    }
};

// The service's device, and as the way out a second, plain TUN device whose packets the
// test reads: packets from 10.1.0.0/24 and fd00:1::/64 come in through the service's
// device, those to 100.64.0.0/24 and fd00::/64 are forwarded out of the plain one, and
// 100.64.1.2 and fd00:2::2 are this namespace's own. Runs inside the namespace.
struct forwarding_bed {
    // Must stay the first member: loop below is initialised from it, and members are initialised
    // in the order they are declared.
    service_device device;
    tun_loop* loop = device.loop.get();
    // Name of the service's device. send() reads this interface's receive counter, because a
    // packet the program writes to a TUN device is one the kernel receives on it.
    std::string joined_in;
    // Stays -1 until open() gets the device, which the destructor checks before closing. It is
    // non-blocking, as forwarded() reads until nothing is left and then polls.
    int out_fd = -1;

    // Reports each stage under a key of its own ("open", "headers", "plain", "ready") and carries
    // on after a failure, so the test can see which stage failed. Call it once, before send() and
    // forwarded().
    void open(bool v6, report& out)
    {
        out.set("open", device.open() && device.up(v6));
        out.set("headers", loop->device_takes_headers);
        joined_in = loop->device_name;
        // Set by hand, since the test calls tun_write itself and does not run the loop. The
        // destructor clears it again.
        loop->device_open = true;
        out_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
        ifreq ifr{};
        // No header flag is asked for, so this device takes plain packets and no offloads. The
        // kernel must cut a joined packet back into its parts before it hands them over, and those
        // parts are what the tests compare. The name is left empty; the kernel picks one and
        // writes it back into ifr.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        out.set("plain", out_fd >= 0 && ioctl(out_fd, TUNSETIFF, &ifr) == 0);
        const std::string plain = ifr.ifr_name;
        // The order counts: the plain device is brought up before the route through it is added,
        // as the kernel refuses a route through a device that is down.
        const std::vector<command_args> v4_setup = {{"ip", "link", "set", plain, "up"},
                                                    {"ip", "link", "set", "lo", "up"},
                                                    {"ip", "route", "add", "100.64.0.0/24", "dev", plain},
                                                    {"ip", "route", "add", "10.1.0.0/24", "dev", joined_in},
                                                    {"ip", "addr", "add", "100.64.1.2/32", "dev", "lo"}};
        // "nodad" skips duplicate address detection. Without it the address stays tentative for a
        // moment, and datagrams sent to it right after the setup could be lost.
        const std::vector<command_args> v6_setup = {
            {"ip", "-6", "route", "add", "fd00::/64", "dev", plain},
            {"ip", "-6", "route", "add", "fd00:1::/64", "dev", joined_in},
            {"ip", "-6", "addr", "add", "fd00:2::2/128", "dev", "lo", "nodad"}};
        // The call stands left of && in each of the steps below, so a command runs even when an
        // earlier one failed. With the operands swapped, the first failure would skip all the
        // rest.
        bool ready = true;
        for (const command_args& command : v4_setup)
            ready = run_command(command, LOG_LEVEL_DEBUG) && ready;
        // Without forwarding the kernel drops packets that are not addressed to itself, and
        // nothing would come out of the plain device.
        ready = proc_write("/proc/sys/net/ipv4/ip_forward", "1") && ready;
        if (v6) {
            for (const command_args& command : v6_setup)
                ready = run_command(command, LOG_LEVEL_DEBUG) && ready;
            ready = proc_write("/proc/sys/net/ipv6/conf/all/forwarding", "1") && ready;
        }
        out.set("ready", ready);
    }

    // The service's writes to its device that it took to send these.
    std::string send(const std::vector<tcp_packet>& packets)
    {
        // One write to the device counts as one received packet however many segments it holds, so
        // the difference is the number of writes. Eleven segments joined into one packet give "1",
        // eleven separate ones would give "11".
        uint64_t before = packets_received(joined_in);
        for (const tcp_packet& p : packets) {
            packet_buffer* buffer = packet_buffer_get();
            std::memcpy(buffer->data, p.data(), p.size());
            buffer->length = static_cast<uint32_t>(p.size());
            tun_write(loop, buffer);
        }
        // tun_write can hold packets back to join them with those that follow. The flush sends
        // what is still waiting; without it the last run could be missing from the count and from
        // what the test reads next.
        tun_write_flush(loop);
        return std::to_string(packets_received(joined_in) - before);
    }

    // Up to `count` packets of `protocol` forwarded out of the plain device, within 2 s.
    std::vector<tcp_packet> forwarded(size_t count, bool ipv6, uint8_t protocol)
    {
        // Each empty read adds 100 ms to the total even if the poll returns sooner, so the loop
        // ends after at most 20 empty reads and two seconds is the upper bound. The caller gets
        // fewer than count packets when the time runs out.
        std::vector<tcp_packet> received;
        uint8_t buffer[65536];
        for (int waited = 0; received.size() < count && waited < 2000;) {
            ssize_t n = read(out_fd, buffer, sizeof buffer);
            if (n <= 0) {
                pollfd p{out_fd, POLLIN, 0};
                poll(&p, 1, 100);
                waited += 100;
                continue;
            }
            tcp_packet got(buffer, buffer + n);
            // Other traffic leaves through this device too, such as the kernel's own ICMPv6, and
            // would use up the count. The upper half of the first byte is the IP version; the
            // protocol is byte 9 in IPv4 and byte 6 in IPv6. The length test keeps these reads in
            // bounds and lets the shortest test packet through: 20 + 8 + 77 = 105 bytes.
            bool wanted = got.size() > 40 && (ipv6 ? got[0] >> 4 == 6 && got[6] == protocol
                                                   : got[0] >> 4 == 4 && got[9] == protocol);
            if (wanted)
                received.push_back(got);
        }
        return received;
    }

    // The order matters: the flush writes to the service's device, so it comes before that
    // descriptor is closed, and it works on pool buffers, so the pool is freed last.
    ~forwarding_bed()
    {
        if (out_fd >= 0)
            close(out_fd);
        tun_write_flush(loop);
        if (loop->fd >= 0)
            close(loop->fd);
        loop->device_open = false;
        packet_pool_free_all();
    }
};

// Each test builds its own namespaces and runs the platform code in a child process inside them
// through ns_call. The child returns just text, so it records results in a report and the
// expectations stand outside, in the test process.
class PlatformE2E : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The skip returns from SetUp before the snapshot below is taken. TearDown still runs for
        // a skipped test, which is why it asks IsSkipped() first; otherwise it would compare the
        // real file with an empty string.
        std::string reason = e2e_skip_reason();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        host_resolv_conf_ = read_file("/etc/resolv.conf");
    }

    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_EQ(read_file("/etc/resolv.conf"), host_resolv_conf_) << "the host's resolv.conf changed";
        }
    }

    // Contents of the host's own /etc/resolv.conf before the test. The tests rewrite that path
    // inside their namespaces, and the comparison in TearDown shows that none of it reached the
    // host.
    std::string host_resolv_conf_;
};

// Walks through the life of a device in one child, in the order open, up, down, and takes the
// listing after each change. The name is copied once open() has filled it in, since every later
// question to the kernel needs it.
TEST_F(PlatformE2E, TunDeviceComesUpWithTheTunnelAddressesAndGoesDown)
{
    netns ns;
    ASSERT_TRUE(ns.ok());
    const bool v6 = host_has_ipv6();
    report r(ns_call(ns, [v6] {
                 // Points the program at the build's own directory, where its helper scripts lie
                 // (linux/set_fw, for one). The setting belongs to the child process, so each
                 // child that needs the scripts makes it again.
                 exe_dir_set(TEST_BINARY_DIR);
                 report out;
                 service_device device;
                 out.set("open", device.open());
                 const std::string name = device.loop->device_name;
                 out.set("name", name);
                 out.set("fd", device.loop->fd >= 0);
                 out.set("up", device.up(v6));
                 out.set("is_up", linux_device_ops.device_is_up(name.c_str()));
                 out.set("addresses", output_of({"ip", "addr", "show", "dev", name}));
                 // The value 0 here is the trace the helper script leaves; it is how the test
                 // knows that the script ran. The key exists only with IPv6, so the check below
                 // has the same condition.
                 if (v6)
                     out.set("solicitations",
                             read_file("/proc/sys/net/ipv6/conf/" + name + "/router_solicitations"));
                 out.set("down", linux_device_ops.device_down(&device.conn));
                 out.set("is_up_after", linux_device_ops.device_is_up(name.c_str()));
                 out.set("addresses_after", output_of({"ip", "addr", "show", "dev", name}));
                 return out.text();
             }).out);

    EXPECT_EQ(r["open"], "1");
    EXPECT_EQ(r["name"].compare(0, 3, "tun"), 0) << r["name"];
    EXPECT_EQ(r["fd"], "1");
    EXPECT_EQ(r["up"], "1");
    EXPECT_EQ(r["is_up"], "1");
    EXPECT_TRUE(contains(r["addresses"], "inet 10.77.0.2/32 scope global " + r["name"])) << r["addresses"];
    if (v6) {
        EXPECT_TRUE(contains(r["addresses"], "inet6 fd00:77::2/128 scope global")) << r["addresses"];
        EXPECT_EQ(r["solicitations"], "0\n") << "set_tun up ran";
    }
    EXPECT_EQ(r["down"], "1");
    EXPECT_EQ(r["is_up_after"], "0");
    EXPECT_FALSE(contains(r["addresses_after"], "10.77.0.2")) << r["addresses_after"];
}

// Segments of one stream written to the device as one packet come out of the kernel, when
// it forwards them to a device without offloads, exactly as they went in (less one hop).
TEST_F(PlatformE2E, JoinedSegmentsLeaveTheKernelAsTheSegmentsThatWentIn)
{
    netns ns;
    ASSERT_TRUE(ns.ok());
    const bool v6 = host_has_ipv6();
    report r(ns_call(ns, [v6] {
                 exe_dir_set(TEST_BINARY_DIR);
                 report out;
                 forwarding_bed bed;
                 bed.open(v6, out);
                 for (bool ipv6 : {false, true}) {
                     if (ipv6 && !v6)
                         break;
                     const std::string family = ipv6 ? "6" : "4";
                     // A joined packet can be cut back correctly only if all its segments but the
                     // last have the same size, so this is the longest shape that fits one run:
                     // ten of 1400 bytes and a shorter end, 14321 bytes of data together.
                     std::vector<size_t> sizes(10, 1400);
                     sizes.push_back(321);
                     std::vector<tcp_packet> sent = tcp_stream(ipv6, sizes);
                     // Byte 13 of the TCP header holds the flags. When the kernel cuts a joined
                     // packet it leaves PSH on the last segment alone, so that is the one place
                     // where it can come back unchanged. The checksum covers the flags and has to
                     // be made again.
                     sent.back()[tcp_ip_header_length(sent.back()) + 13] = TCP_ACK | TCP_PSH;
                     tcp_finish(sent.back());
                     out.set("writes" + family, bed.send(sent));
                     std::vector<tcp_packet> received = bed.forwarded(sent.size(), ipv6, 6);
                     // One hop less, and for IPv4 the header checksum that goes with it.
                     for (tcp_packet& p : sent) {
                         // Byte 8 is the IPv4 TTL, byte 7 the IPv6 hop limit. The expected packets
                         // are changed to match what forwarding does, rather than the received
                         // ones being changed back.
                         p[ipv6 ? 7 : 8]--;
                         tcp_finish(p);
                     }
                     // Compares all packets byte for byte and in order. The count is reported
                     // separately, so that a failure shows whether packets were lost or altered.
                     out.set("same" + family, received == sent);
                     out.set("count" + family, std::to_string(received.size()));
                 }
                 return out.text();
             }).out);

    EXPECT_EQ(r["open"], "1");
    EXPECT_EQ(r["headers"], "1");
    EXPECT_EQ(r["plain"], "1");
    EXPECT_EQ(r["ready"], "1");
    EXPECT_EQ(r["writes4"], "1") << "eleven segments, one packet";
    EXPECT_EQ(r["count4"], "11");
    EXPECT_EQ(r["same4"], "1");
    if (v6) {
        EXPECT_EQ(r["writes6"], "1");
        EXPECT_EQ(r["count6"], "11");
        EXPECT_EQ(r["same6"], "1");
    }
}

// Datagrams of one UDP flow written to the device as one packet reach a local socket as
// the datagrams that went in, in order, and leave the kernel, when it forwards them,
// exactly as they went in (less one hop): addresses, ports, TOS or traffic class and flow
// label, DF and IPv4 identifiers. One with a wrong checksum in the middle goes alone and
// stays wrong: the local stack drops it, forwarding passes it on.
TEST_F(PlatformE2E, JoinedDatagramsLeaveTheKernelAsTheDatagramsThatWentIn)
{
    netns ns;
    ASSERT_TRUE(ns.ok());
    const bool v6 = host_has_ipv6();
    report r(ns_call(ns, [v6] {
                 exe_dir_set(TEST_BINARY_DIR);
                 report out;
                 forwarding_bed bed;
                 bed.open(v6, out);
                 out.set("joins", bed.loop->device_joins_udp);
                 // Index of the datagram whose checksum is spoiled. With eleven in all it leaves
                 // five before it and five after, hence the three writes expected below: a run,
                 // the bad one alone, a run.
                 constexpr size_t BAD = 5;
                 std::vector<size_t> sizes(10, 200);
                 sizes.push_back(77);

                 for (bool ipv6 : {false, true}) {
                     if (ipv6 && !v6)
                         break;
                     const std::string family = ipv6 ? "6" : "4";
                     const size_t ip = ipv6 ? 40 : 20;

                     // Forwarded.
                     std::vector<tcp_packet> sent = udp_flow(ipv6, sizes);
                     // Changes one bit of the payload after the checksum was made, so the checksum
                     // no longer fits. Lengths, addresses and ports stay the same; the checksum is
                     // the only thing that keeps this datagram out of the run.
                     sent[BAD].back() ^= 0x40;
                     out.set("writes" + family, bed.send(sent));
                     std::vector<tcp_packet> received = bed.forwarded(sent.size(), ipv6, 17);
                     // One hop less, and for IPv4 the header checksum that goes with it.
                     for (tcp_packet& p : sent) {
                         p[ipv6 ? 7 : 8]--;
                         // udp_finish would be wrong here: it would make a new UDP checksum and
                         // repair the one that was spoiled on purpose. Just the IPv4 header
                         // checksum is redone, with its field set to zero first because the sum
                         // runs over the field itself. IPv6 has no header checksum.
                         if (!ipv6) {
                             put_be16(p.data() + 10, 0);
                             put_be16(p.data() + 10, inet_checksum(inet_sum(p.data(), 20)));
                         }
                     }
                     out.set("same" + family, received == sent);
                     out.set("count" + family, std::to_string(received.size()));

                     // Delivered to a local socket.
                     sockaddr_storage local{};
                     socklen_t local_length;
                     std::vector<tcp_packet> to_local = udp_flow(ipv6, sizes);
                     if (ipv6) {
                         auto* a = reinterpret_cast<sockaddr_in6*>(&local);
                         a->sin6_family = AF_INET6;
                         a->sin6_port = htons(40001);
                         inet_pton(AF_INET6, "fd00:2::2", &a->sin6_addr);
                         local_length = sizeof *a;
                     } else {
                         auto* a = reinterpret_cast<sockaddr_in*>(&local);
                         a->sin_family = AF_INET;
                         a->sin_port = htons(40001);
                         a->sin_addr.s_addr = ipv4("100.64.1.2");
                         local_length = sizeof *a;
                     }
                     // The same flow, turned to this namespace's own address: the destination
                     // starts at byte 24 in IPv6 and at byte 16 in IPv4. The UDP checksum covers
                     // the addresses, so it must be made again after the change.
                     for (tcp_packet& p : to_local) {
                         if (ipv6)
                             inet_pton(AF_INET6, "fd00:2::2", p.data() + 24);
                         else
                             inet_pton(AF_INET, "100.64.1.2", p.data() + 16);
                         udp_finish(p);
                     }
                     // Has to come after udp_finish, which would otherwise give the changed
                     // datagram a correct checksum.
                     to_local[BAD].back() ^= 0x40;
                     // Bound before anything is sent, since datagrams for a port without a socket
                     // are discarded by the kernel and cannot be read later.
                     int sock = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                     bool bound =
                         sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&local), local_length) == 0;
                     out.set("bound" + family, bound);
                     out.set("local_writes" + family, bed.send(to_local));
                     std::vector<tcp_packet> payloads;
                     uint8_t buffer[65536];
                     bool from_sender = true;
                     // Ends at ten payloads, one fewer than were sent, because the bad one is not
                     // expected. Should the bad one be delivered after all, it would sit at index
                     // 5 among the ten and the comparison below would fail.
                     for (int waited = 0; bound && payloads.size() + 1 < to_local.size() && waited < 2000;) {
                         sockaddr_storage from{};
                         socklen_t from_length = sizeof from;
                         ssize_t n = recvfrom(sock, buffer, sizeof buffer, 0,
                                              reinterpret_cast<sockaddr*>(&from), &from_length);
                         if (n < 0) {
                             pollfd p{sock, POLLIN, 0};
                             poll(&p, 1, 100);
                             waited += 100;
                             continue;
                         }
                         payloads.emplace_back(buffer, buffer + n);
                         uint16_t port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
                         // Once a datagram with another source port has come in, this stays false
                         // for the rest of the loop, so one wrong sender among ten is enough to
                         // fail the test.
                         from_sender = from_sender && port == 4433;
                     }
                     std::vector<tcp_packet> expected;
                     // The payload begins after the IP header and the 8 bytes of UDP header: at
                     // byte 28 for IPv4, at byte 48 for IPv6.
                     for (size_t i = 0; i < to_local.size(); i++)
                         if (i != BAD)
                             expected.emplace_back(to_local[i].begin() + static_cast<long>(ip + 8),
                                                   to_local[i].end());
                     out.set("local_same" + family, payloads == expected && from_sender);
                     out.set("local_count" + family, std::to_string(payloads.size()));
                     if (sock >= 0)
                         close(sock);
                 }
                 return out.text();
             }).out);

    EXPECT_EQ(r["open"], "1");
    EXPECT_EQ(r["joins"], "1");
    EXPECT_EQ(r["plain"], "1");
    EXPECT_EQ(r["ready"], "1");
    for (const std::string family : {"4", "6"}) {
        if (family == "6" && !v6)
            break;
        SCOPED_TRACE("IPv" + family);
        EXPECT_EQ(r["writes" + family], "3") << "five datagrams, the bad one, five more";
        EXPECT_EQ(r["count" + family], "11");
        EXPECT_EQ(r["same" + family], "1");
        EXPECT_EQ(r["bound" + family], "1");
        EXPECT_EQ(r["local_writes" + family], "3");
        EXPECT_EQ(r["local_count" + family], "10") << "all but the one with the wrong checksum";
        EXPECT_EQ(r["local_same" + family], "1");
    }
}

// A kernel that refuses the header of a joined UDP run (EINVAL) gets that run's datagrams
// again one by one, and no more runs. Stand-in: a device opened without headers, which
// refuses every write that starts with one (and counts each as dropped).
TEST_F(PlatformE2E, RefusedDatagramRunGoesAgainOneByOneAndJoiningStops)
{
    netns ns;
    ASSERT_TRUE(ns.ok());
    report r(ns_call(ns, [] {
                 report out;
                 // No service_device here: opening through the device operations would give a
                 // device that does take headers. The loop is filled in by hand instead.
                 tun_loop loop;
                 loop.fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
                 ifreq ifr{};
                 ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
                 out.set("plain", loop.fd >= 0 && ioctl(loop.fd, TUNSETIFF, &ifr) == 0);
                 const std::string name = ifr.ifr_name;
                 out.set("up", run_command({"ip", "link", "set", name, "up"}, LOG_LEVEL_DEBUG));
                 loop.device_open = true;
                 // These two claims do not hold for the device just opened, which is the point.
                 // The first stays true throughout, so even single datagrams go out with a header
                 // and are refused too; that makes each attempt show up in the drop counter.
                 loop.device_takes_headers = true;
                 loop.device_joins_udp = true;
                 // Both rounds use the same loop, so what the first one learned carries over.
                 // First round: one joined write refused, then four single ones, 5 drops. Second
                 // round: no run is tried any more, 4 drops.
                 for (const char* round : {"first", "second"}) {
                     uint64_t before = packets_dropped(name);
                     for (const tcp_packet& p : udp_flow(false, {64, 64, 64, 64})) {
                         packet_buffer* buffer = packet_buffer_get();
                         std::memcpy(buffer->data, p.data(), p.size());
                         buffer->length = static_cast<uint32_t>(p.size());
                         tun_write(&loop, buffer);
                     }
                     tun_write_flush(&loop);
                     out.set(std::string("attempts_") + round,
                             std::to_string(packets_dropped(name) - before));
                 }
                 out.set("joins", loop.device_joins_udp);
                 close(loop.fd);
                 loop.device_open = false;
                 packet_pool_free_all();
                 return out.text();
             }).out);
    EXPECT_EQ(r["plain"], "1");
    EXPECT_EQ(r["up"], "1");
    EXPECT_EQ(r["attempts_first"], "5") << "the run, then each of its four datagrams";
    EXPECT_EQ(r["attempts_second"], "4") << "one by one from then on";
    EXPECT_EQ(r["joins"], "0");
}

// The child makes one change after another and stores the route listing after each; the test then
// compares the listings with each other, with what `ip` itself produces, and with the lines in the
// log file.
TEST_F(PlatformE2E, RoutesThroughNetlink)
{
    netns ns;
    ASSERT_TRUE(ns.ok());
    veth_pair veth = veth_link(ns, "10.99.0.1/24", ns, "");
    ASSERT_FALSE(veth.a.empty());
    const bool v6 = host_has_ipv6();
    temp_dir dir;
    const std::string log_path = dir.file("service.log");

    report r(
        ns_call(ns, [&] {
            exe_dir_set(TEST_BINARY_DIR);
            // The log goes to a file in the test's directory, as the child's memory is gone once
            // it ends. It is closed before the child returns, and the test reads it afterwards.
            log_open(LOG_LEVEL_DEBUG, log_path, 0);
            report out;
            auto loop = std::make_unique<tun_loop>();
            control_conn conn{};
            conn.loop = loop.get();
            linux_device_ops.device_open(loop.get());
            const std::string dev = loop->device_name;
            out.set("dev", dev);
            out.set("up", linux_device_ops.device_up(&conn, ipv4("10.77.0.2"), nullptr));

            route_entry route;
            route.family = AF_INET;
            inet_pton(AF_INET, "10.88.0.0", route.address_and_mask);
            route.prefix_len = 16;
            // The owner shows up in brackets in front of the log lines, as in "[site1]
            // route-add[...]", and this is what the checks below search for.
            std::strcpy(route.owner, "site1");
            out.set("add", linux_device_ops.modify_route(&conn, dev.c_str(), route, true));
            out.set("added", output_of({"ip", "-4", "route", "show"}));
            // Adding and removing twice are not alike: a route that already exists counts as
            // success, while removing one that is gone is reported as failure.
            out.set("add_again", linux_device_ops.modify_route(&conn, dev.c_str(), route, true));
            std::string listed;
            for (const os_route& o : linux_device_ops.list_routes(AF_INET)) {
                char text[INET6_ADDRSTRLEN];
                inet_ntop(AF_INET, o.destination, text, sizeof text);
                listed += std::string(text) + "/" + std::to_string(o.prefix_len) + " " + o.device + "\n";
            }
            out.set("listed", listed);
            out.set("remove", linux_device_ops.modify_route(&conn, dev.c_str(), route, false));
            out.set("removed", output_of({"ip", "-4", "route", "show"}));
            out.set("remove_again", linux_device_ops.modify_route(&conn, dev.c_str(), route, false));
            // The same route through `ip`, to compare with what our message made.
            run_command({"ip", "route", "add", "10.88.0.0/16", "dev", dev, "proto", "boot", "scope", "link"});
            out.set("by_ip", output_of({"ip", "-4", "route", "show"}));

            out.set("via", linux_device_ops.modify_route_via(&conn, "192.0.2.0", 24, "10.99.0.2",
                                                             veth.a.c_str(), true));
            out.set("via_listing", output_of({"ip", "-4", "route", "show"}));
            // Looks for the new route by its destination and reports gateway, device, prefix
            // length and metric together. If it is not in the list the key stays unset, and the
            // check fails with the text for a missing value.
            for (const os_route& o : linux_device_ops.list_routes(AF_INET)) {
                char dst[INET_ADDRSTRLEN], gw[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, o.destination, dst, sizeof dst);
                inet_ntop(AF_INET, o.gateway, gw, sizeof gw);
                if (std::string(dst) == "192.0.2.0")
                    out.set("via_listed", std::string(gw) + " " + o.device + " " +
                                              std::to_string(o.prefix_len) + " " + std::to_string(o.metric));
            }

            if (v6) {
                route_entry route6;
                route6.family = AF_INET6;
                inet_pton(AF_INET6, "fd00:88::", route6.address_and_mask);
                route6.prefix_len = 32;
                std::strcpy(route6.owner, "site6");
                out.set("add6", linux_device_ops.modify_route(&conn, dev.c_str(), route6, true));
                out.set("added6", output_of({"ip", "-6", "route", "show"}));
                bool found = false;
                for (const os_route& o : linux_device_ops.list_routes(AF_INET6)) {
                    char text[INET6_ADDRSTRLEN];
                    inet_ntop(AF_INET6, o.destination, text, sizeof text);
                    found |= std::string(text) == "fd00:88::" && o.prefix_len == 32 && dev == o.device;
                }
                out.set("listed6", found);
            }

            // Many routes in one step: the first 100 lines at Info, the rest counted.
            route_socket_close();
            // The changes above were logged as well. Closing the socket before and after the loop
            // makes these 150 additions a step of their own, so the earlier lines do not use up
            // part of the hundred at Info.
            route_entry bulk;
            bulk.family = AF_INET;
            bulk.prefix_len = 32;
            std::strcpy(bulk.owner, "bulk");
            int bulk_added = 0;
            for (int i = 0; i < 150; i++) {
                std::string address = "10.77.0." + std::to_string(i);
                inet_pton(AF_INET, address.c_str(), bulk.address_and_mask);
                bulk_added += linux_device_ops.modify_route(&conn, dev.c_str(), bulk, true);
            }
            route_socket_close();
            out.set("bulk_added", std::to_string(bulk_added));

            linux_device_ops.device_down(&conn);
            // With the device down, the change must be refused with a warning in the log. The
            // route is the one that was added without trouble at the start, so the state of the
            // device is what makes the difference.
            out.set("add_when_down", linux_device_ops.modify_route(&conn, dev.c_str(), route, true));
            route_socket_close();
            log_close();
            return out.text();
        }).out);

    const std::string dev = r["dev"];
    const std::string log = read_file(log_path);
    EXPECT_EQ(r["up"], "1");
    EXPECT_EQ(r["add"], "1");
    const std::string ours = route_line(r["added"], "10.88.0.0/16");
    // `ip` leaves out "proto boot": it is the protocol of routes it adds itself.
    EXPECT_EQ(ours, "10.88.0.0/16 dev " + dev + " scope link") << r["added"];
    EXPECT_TRUE(contains(log, "Info : [site1] route-add[10.88.0.0/16 dev " + dev + "]: OK\n")) << log;

    EXPECT_EQ(r["add_again"], "1") << "an existing route is success";
    EXPECT_TRUE(contains(log, "Debug : [site1] route-add[10.88.0.0/16 dev " + dev + "]: File exists\n"))
        << log;
    EXPECT_TRUE(contains(r["listed"], "10.88.0.0/16 " + dev + "\n")) << r["listed"];

    EXPECT_EQ(r["remove"], "1");
    EXPECT_EQ(route_line(r["removed"], "10.88.0.0/16"), "") << r["removed"];
    EXPECT_EQ(r["remove_again"], "0");
    EXPECT_TRUE(contains(log, "Info : [site1] route-remove[10.88.0.0/16 dev " + dev + "]: No such process\n"))
        << log;
    EXPECT_EQ(route_line(r["by_ip"], "10.88.0.0/16"), ours) << "netlink and ip agree";

    EXPECT_EQ(r["bulk_added"], "150");
    size_t bulk_info = 0, bulk_debug = 0;
    // The hit is at the bracket, and the seven characters before it are the end of the level:
    // "Info : " in full, or "ebug : " for a Debug line. Whatever is not Info is counted as Debug,
    // so the two sums together cover all the bulk lines.
    for (size_t at = log.find("[bulk] route-add["); at != std::string::npos;
         at = log.find("[bulk] route-add[", at + 1))
        (log.compare(at - 7, 7, "Info : ") == 0 ? bulk_info : bulk_debug)++;
    EXPECT_EQ(bulk_info, 100u) << log;
    EXPECT_EQ(bulk_debug, 50u) << log;
    EXPECT_TRUE(contains(log, "Info : 50 more route changes logged at Debug level\n")) << log;

    EXPECT_EQ(r["via"], "1");
    EXPECT_EQ(route_line(r["via_listing"], "192.0.2.0/24"), "192.0.2.0/24 via 10.99.0.2 dev " + veth.a)
        << r["via_listing"];
    EXPECT_EQ(r["via_listed"], "10.99.0.2 " + veth.a + " 24 0");
    EXPECT_TRUE(contains(log, "Info : [*] route-add[192.0.2.0/24 via 10.99.0.2 dev " + veth.a + "]: OK\n"))
        << log;

    if (v6) {
        EXPECT_EQ(r["add6"], "1");
        // The route was given no metric; 1024 is what the Linux kernel then uses for IPv6. The
        // listing shows it, unlike the IPv4 one, where the metric is 0 and left out.
        EXPECT_EQ(route_line(r["added6"], "fd00:88::/32"),
                  "fd00:88::/32 dev " + dev + " metric 1024 pref medium")
            << r["added6"];
        EXPECT_EQ(r["listed6"], "1");
    }
    EXPECT_EQ(r["add_when_down"], "0");
    EXPECT_TRUE(contains(log, "Warn : [site1] modify_route: device is not up\n")) << log;
}

TEST_F(PlatformE2E, LocalAddressesLeaveOutDownAndLinkLocalInterfaces)
{
    netns ns;
    ASSERT_TRUE(ns.ok());
    // Three pairs that differ in one respect each: an ordinary address, a link-local one, and an
    // ordinary one whose interface is then taken down. Just the first may be listed.
    veth_pair used = veth_link(ns, "10.99.0.1/24", ns, "");
    veth_pair link_local = veth_link(ns, "169.254.3.4/16", ns, "");
    veth_pair down = veth_link(ns, "10.98.0.1/24", ns, "");
    ASSERT_FALSE(used.a.empty() || link_local.a.empty() || down.a.empty());
    ASSERT_TRUE(run_command({"ip", "-n", ns.name(), "link", "set", down.a, "down"}));
    const bool v6 = host_has_ipv6();
    if (v6) {
        ASSERT_TRUE(
            run_command({"ip", "-n", ns.name(), "addr", "add", "2001:db8:99::1/64", "dev", used.a, "nodad"}));
    }

    report r(ns_call(ns, [&] {
                 report out;
                 std::string all, without;
                 for (const auto& a : linux_device_ops.list_local_addresses(nullptr))
                     all += a + "\n";
                 // The argument names a device to leave out. The other two interfaces are excluded
                 // anyway, so leaving out the one in use must give an empty list.
                 for (const auto& a : linux_device_ops.list_local_addresses(used.a.c_str()))
                     without += a + "\n";
                 out.set("all", all);
                 out.set("without", without);
                 return out.text();
             }).out);

    // The whole list is compared, not searched, so it also shows that loopback and the fe80::
    // addresses the kernel assigns by itself are absent. An entry reads "device:address", with
    // IPv4 ahead of IPv6.
    std::string expected = used.a + ":10.99.0.1\n";
    if (v6)
        expected += used.a + ":2001:db8:99::1\n";
    EXPECT_EQ(r["all"], expected);
    EXPECT_EQ(r["without"], "");
}

TEST_F(PlatformE2E, FirewallRulesBlockAllowVerifyAndReset)
{
    netns client;
    netns server;
    ASSERT_TRUE(client.ok() && server.ok());
    ASSERT_FALSE(veth_link(client, "10.99.0.1/24", server, "10.99.0.2/24").a.empty());
    ns_background listener(server, [](const std::function<void()>& ready) {
        tcp_listen({8080, 9090}, ready);
    });
    ASSERT_TRUE(listener.ready());

    // Each attempt runs in a fresh child in the client's namespace and returns "ok" or the reason
    // for the failure, which the message of a failed check then shows.
    auto connect_to = [&](int port) {
        return ns_call(client, [port] { return tcp_connect("10.99.0.2", port); }).out;
    };
    auto ping = [&] { return ns_exec(client, {"ping", "-c", "1", "-W", "2", "10.99.0.2"}).status; };
    const std::string set_fw = std::string(TEST_BINARY_DIR) + "/linux/set_fw";
    // Everything works before the first rule is in place. Without these checks, a later failure to
    // connect could come from the bed and not from the firewall.
    ASSERT_EQ(connect_to(8080), "ok");
    ASSERT_EQ(connect_to(9090), "ok");
    ASSERT_EQ(ping(), 0);
    // Someone else's table, which must survive everything we do.
    ASSERT_EQ(ns_exec(client, {"nft", "add", "table", "inet", "someone_else"}).status, 0);

    // One port allowed, then the whole network blocked: first match wins.
    fw_rule allow;
    allow.action = FW_ACTION_ALLOW;
    allow.direction = FW_DIRECTION_OUT;
    allow.protocol = FW_PROTOCOL_TCP;
    allow.hosts = {{32, "10.99.0.2"}};
    allow.ports = {{8080, 8080}};
    fw_rule block;
    block.action = FW_ACTION_BLOCK;
    block.direction = FW_DIRECTION_OUT;
    // The prefix length comes first, then the address. No protocol or port is set, so the rule
    // covers all traffic to the network, ping included; of the checks here, TCP to 8080 alone
    // passes, through the rule ahead of it.
    block.hosts = {{24, "10.99.0.0"}};
    // Holds pointers to the two rules above, which must live as long as the lambda below is used.
    // It relies on their order, as the first match decides.
    const std::vector<const fw_rule*> rules{&allow, &block};
    // Each call is a new process, so fw_applied does not survive from one to the next. The caller
    // therefore states whether rules are in place: false for the first apply, true for the later
    // checks.
    auto service = [&](uint32_t flags, bool applied) {
        return ns_call(client,
                       [&rules, flags, applied] {
                           exe_dir_set(TEST_BINARY_DIR);
                           fw_applied = applied;
                           return std::string(linux_device_ops.fw_apply("tun0", rules, flags) ? "true"
                                                                                              : "false");
                       })
            .out;
    };

    ASSERT_EQ(service(0, false), "true");
    EXPECT_EQ(connect_to(8080), "ok");
    EXPECT_NE(connect_to(9090), "ok");
    EXPECT_NE(ping(), 0);
    EXPECT_EQ(service(FW_APPLY_VERIFY, true), "true") << "the installed table is what the rules say";

    // A rules file with a bad line changes nothing.
    temp_dir dir;
    // The first line is valid and would open port 9090, the second has a direction that does not
    // exist. If lines took effect one at a time, the port would be open afterwards, so the blocked
    // connection below shows that the file is taken as a whole or not at all.
    write_file(dir.file("bad"),
               "allow;out;false;10.99.0.2;tcp;9090;9090\nallow;sideways;false;10.99.0.2;;;\n");
    EXPECT_NE(ns_exec(client, {set_fw, "tun0", "no", dir.file("bad")}).status, 0);
    EXPECT_NE(connect_to(9090), "ok");
    EXPECT_EQ(service(FW_APPLY_VERIFY, true), "true");

    // Edited by hand: verification fails.
    ASSERT_EQ(ns_exec(client, {"nft", "insert", "rule", "inet", "corvane", "output", "ip", "daddr",
                               "10.99.0.2", "accept"})
                  .status,
              0);
    EXPECT_EQ(service(FW_APPLY_VERIFY, true), "false");

    // The reset also runs in a new process, which has to be told that rules are applied.
    // Afterwards the foreign table must be the only one left.
    ns_call(client, [] {
        exe_dir_set(TEST_BINARY_DIR);
        fw_applied = true;
        linux_device_ops.fw_reset();
        return std::string();
    });
    EXPECT_EQ(connect_to(9090), "ok");
    EXPECT_EQ(ping(), 0);
    const std::string tables = ns_exec(client, {"nft", "list", "tables"}).out;
    EXPECT_EQ(tables, "table inet someone_else\n");
}

// The service's unit grants CAP_NET_ADMIN only and no namespaces: applying, verifying and
// resetting the firewall must all work inside those limits, and a table edited by hand must
// still fail the verification.
TEST_F(PlatformE2E, FirewallVerificationWorksUnderTheServicesUnit)
{
    // Ties the test to the unit: the restrictions imitated below are these two, so a unit with
    // other settings stops the test here instead of letting it pass under the wrong limits.
    ASSERT_EQ(unit_setting("CapabilityBoundingSet"), "CAP_NET_ADMIN");
    ASSERT_EQ(unit_setting("RestrictNamespaces"), "yes");
    netns client;
    ASSERT_TRUE(client.ok());
    temp_dir dir;
    const std::string rules = dir.file("rules");
    write_file(rules, "allow;out;false;10.99.0.2;tcp;8080;8080\nblock;out;false;10.99.0.0/24;;;\n");
    const std::string set_fw = std::string(TEST_BINARY_DIR) + "/linux/set_fw";
    const std::string reset_fw = std::string(TEST_BINARY_DIR) + "/linux/reset_fw";

    report r(ns_call(client, [&] {
                 report out;
                 // Comes first, because the restriction is passed on to the processes started
                 // after it. The capability limit is added per command by the lambda below.
                 out.set("restricted", restrict_namespaces());
                 auto restricted = [](const command_args& argv) {
                     return run_command_status(under_unit_capabilities(argv), nullptr, LOG_LEVEL_DEBUG);
                 };
                 // The bed's imitation bites: no new network namespace.
                 out.set("unshare", restricted({"unshare", "--net", "true"}) != 0);
                 out.set("apply", restricted({set_fw, "tun0", "no", rules}) == 0);
                 out.set("verify", restricted({set_fw, "-verify", "tun0", "no", rules}) == 0);
                 // The edit stands for someone else's hand, so it runs without the service's
                 // capability limit. The checks around it go in sequence: verify passes, fails
                 // after the edit, passes after a new apply, and fails once the reset has taken
                 // the table away.
                 run_command_status({"nft", "insert", "rule", "inet", "corvane", "output", "ip", "daddr",
                                     "10.99.0.9", "accept"},
                                    nullptr, LOG_LEVEL_DEBUG);
                 out.set("edited", restricted({set_fw, "-verify", "tun0", "no", rules}) == 0);
                 out.set("reapply", restricted({set_fw, "tun0", "no", rules}) == 0);
                 out.set("verify again", restricted({set_fw, "-verify", "tun0", "no", rules}) == 0);
                 out.set("reset", restricted({reset_fw}) == 0);
                 out.set("after reset", restricted({set_fw, "-verify", "tun0", "no", rules}) == 0);
                 return out.text();
             }).out);
    EXPECT_EQ(r["restricted"], "1");
    EXPECT_EQ(r["unshare"], "1") << "the unit's restrictions are not imitated";
    EXPECT_EQ(r["apply"], "1");
    EXPECT_EQ(r["verify"], "1") << "verification fails under the unit";
    EXPECT_EQ(r["edited"], "0") << "a table edited by hand passed the verification";
    EXPECT_EQ(r["reapply"], "1");
    EXPECT_EQ(r["verify again"], "1");
    EXPECT_EQ(r["reset"], "1");
    EXPECT_EQ(r["after reset"], "0");
    EXPECT_EQ(ns_exec(client, {"nft", "list", "tables"}).out, "");
    // The reset has to remove the files kept beside the table too, not just the table in the
    // kernel.
    EXPECT_FALSE(std::filesystem::exists(client.run_path() + "/corvane/fw.table"));
    EXPECT_FALSE(std::filesystem::exists(client.run_path() + "/corvane/fw.script"));
}

TEST_F(PlatformE2E, DnsSettingsApplyReportTheHostsServersAndResetExactly)
{
    // No newline at the end, an options line, two families: the reset must give back
    // exactly these bytes.
    const std::string original = "nameserver 192.0.2.53\nnameserver 2001:db8::53\nsearch host.example\n"
                                 "options ndots:2 timeout:1";
    netns ns(original);
    ASSERT_TRUE(ns.ok());

    report r(ns_call(ns, [] {
                 exe_dir_set(TEST_BINARY_DIR);
                 report out;
                 const char* servers[] = {"10.0.0.53", "10.0.0.54"};
                 const char* domains[] = {"corp.example", "dns.server.10.1.2.3.other.example"};
                 // Before anything is applied the answer comes from the namespace's own file,
                 // which has two servers, one of each family.
                 out.set("before", linux_device_ops.dns_get("tun0").size() == 2);
                 out.set("apply", linux_device_ops.dns_apply("tun0", servers, 2, domains, 2));
                 out.set("applied", read_file("/etc/resolv.conf"));
                 std::string got;
                 for (const auto& s : linux_device_ops.dns_get("tun0"))
                     got += s + ",";
                 out.set("get", got);
                 out.set("reset", linux_device_ops.dns_reset("tun0"));
                 out.set("after", read_file("/etc/resolv.conf"));
                 return out.text();
             }).out);

    EXPECT_EQ(r["before"], "1");
    EXPECT_EQ(r["apply"], "1");
    const std::string applied = r["applied"];
    // The servers passed in come first and in their order, the one taken from the search domain
    // after them. The resolver asks them in this order.
    EXPECT_TRUE(contains(applied, "\nnameserver 10.0.0.53\nnameserver 10.0.0.54\nnameserver 10.1.2.3\n"))
        << applied;
    EXPECT_TRUE(contains(applied, "\nsearch corp.example other.example\n")) << applied;
    EXPECT_TRUE(contains(applied, "\noptions ndots:2 timeout:1\n")) << applied;
    EXPECT_FALSE(contains(applied, "192.0.2.53")) << applied;
    EXPECT_EQ(r["get"], "192.0.2.53,2001:db8::53,") << "the host's own servers while ours are applied";
    EXPECT_EQ(r["reset"], "1");
    // Checked from both sides: r["after"] is what the child read inside the namespace, this is the
    // file behind it as seen from outside.
    EXPECT_EQ(read_file(ns.resolv_conf_path()), original);
    EXPECT_EQ(r["after"], original);
}

// Both forms of a search domain that names its own server reach the resolver; a value that
// is malformed is refused as a whole and the resolver stays as it was.
TEST_F(PlatformE2E, DnsServerSearchDomainsOfBothFamiliesApplyAndMalformedOnesChangeNothing)
{
    const std::string original = "nameserver 192.0.2.53\nsearch host.example\n";
    struct dns_case {
        const char* what;
        std::vector<std::string> domains;
        bool applied;
        std::vector<std::string> lines; // in the rewritten resolv.conf
    };
    // The first three are accepted, the third without any search domain of its own. In the refused
    // ones a newline would end the search line and turn the rest into a line of its own, 'g' is
    // not a hex digit, and a label may not begin with a hyphen. The valid "plain.example" beside a
    // bad value must not get through either.
    const dns_case cases[] = {
        {"IPv4 server",
         {"dns.server.10.1.2.3.corp.example", "plain.example"},
         true,
         {"nameserver 10.0.0.53\nnameserver 10.1.2.3\n", "search corp.example plain.example\n"}},
        {"IPv6 server",
         {"dns.server.fd00::53.corp.example", "plain.example"},
         true,
         {"nameserver 10.0.0.53\nnameserver fd00::53\n", "search corp.example plain.example\n"}},
        {"server without a domain", {"dns.server.fd00::54"}, true, {"nameserver fd00::54\n"}},
        {"newline inside a dns.server. value",
         {"dns.server.10.1.2.3.corp.example\nx", "plain.example"},
         false,
         {}},
        {"newline inside a plain value",
         {"plain.example\nnameserver 198.51.100.1", "other.example"},
         false,
         {}},
        {"bad server", {"dns.server.fd00::5g.corp.example"}, false, {}},
        {"bad domain after an IPv6 server", {"dns.server.fd00::53.-corp"}, false, {}},
    };
    for (const dns_case& c : cases) {
        // Each case gets a fresh namespace with the original file, so no case depends on what the
        // one before it left behind.
        netns ns(original);
        ASSERT_TRUE(ns.ok());
        const std::vector<std::string>& domains = c.domains;
        report r(ns_call(ns, [&domains] {
                     exe_dir_set(TEST_BINARY_DIR);
                     report out;
                     const char* servers[] = {"10.0.0.53"};
                     // Borrows the text of the strings in the case, which stay alive and unchanged
                     // through the call.
                     std::vector<const char*> texts;
                     for (const std::string& d : domains)
                         texts.push_back(d.c_str());
                     out.set("apply", linux_device_ops.dns_apply("tun0", servers, 1, texts.data(),
                                                                 static_cast<uint16_t>(texts.size())));
                     out.set("applied", read_file("/etc/resolv.conf"));
                     out.set("reset", linux_device_ops.dns_reset("tun0"));
                     return out.text();
                 }).out);
        EXPECT_EQ(r["apply"], c.applied ? "1" : "0") << c.what;
        if (c.applied) {
            for (const std::string& line : c.lines)
                EXPECT_TRUE(contains(r["applied"], line)) << c.what << ": " << r["applied"];
        } else {
            EXPECT_EQ(r["applied"], original) << c.what;
        }
        // A reset after a refused apply has nothing to undo and still has to report success.
        EXPECT_EQ(r["reset"], "1") << c.what;
        EXPECT_EQ(read_file(ns.resolv_conf_path()), original) << c.what;
    }
}

// Links planted in the script's state directory, or in its place, are never written through.
TEST_F(PlatformE2E, DnsStateIsNeverWrittenThroughPlantedLinks)
{
    const std::string original = "nameserver 192.0.2.53\n";
    struct link_case {
        const char* what;
        const char* link;   // below /run
        const char* target; // a file or a folder of someone else's
    };
    const link_case cases[] = {
        {"state file", "corvane/dns.state", "/run/victim"},
        {"copy of the original, while it is written", "corvane/resolv.conf.orig.new", "/run/victim"},
        {"copy of the original", "corvane/resolv.conf.orig", "/run/victim"},
        {"state directory", "corvane", "/run/elsewhere"},
    };
    for (const link_case& c : cases) {
        netns ns(original);
        ASSERT_TRUE(ns.ok());
        write_file(ns.run_path() + "/victim", "precious\n");
        std::filesystem::create_directories(ns.run_path() + "/elsewhere");
        std::filesystem::create_directories(ns.run_path() + "/corvane");
        const std::string link = ns.run_path() + "/" + c.link;
        // In the last case the link takes the place of the state directory itself, so the empty
        // directory made just above has to go first. In the others nothing is there yet, and
        // remove() simply returns false.
        std::filesystem::remove(link);
        // The link is created from outside, under the namespace's run directory, but its target is
        // written as the child sees it, below /run. It leads to the victim only inside the
        // namespace.
        std::filesystem::create_symlink(c.target, link);

        report r(ns_call(ns, [] {
                     exe_dir_set(TEST_BINARY_DIR);
                     report out;
                     const char* servers[] = {"10.0.0.53"};
                     out.set("apply", linux_device_ops.dns_apply("tun0", servers, 1, nullptr, 0));
                     out.set("applied", read_file("/etc/resolv.conf"));
                     out.set("reset", linux_device_ops.dns_reset("tun0"));
                     return out.text();
                 }).out);
        // The apply must succeed in spite of the link, not give up on it. The untouched victim and
        // the empty folder then show that it wrote its state without following the link.
        EXPECT_EQ(r["apply"], "1") << c.what;
        EXPECT_TRUE(contains(r["applied"], "nameserver 10.0.0.53\n")) << c.what;
        EXPECT_EQ(r["reset"], "1") << c.what;
        EXPECT_EQ(read_file(ns.run_path() + "/victim"), "precious\n") << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(ns.run_path() + "/elsewhere")) << c.what;
        EXPECT_EQ(read_file(ns.resolv_conf_path()), original) << c.what;
    }
}

// The copy of the original beside the script lives on a tmpfs; after a reboot that follows
// a crash only the rewritten file is left, and it still gives the original back.
TEST_F(PlatformE2E, DnsResetRestoresTheOriginalAfterItsCopyIsLost)
{
    const std::string original = "# kept\nnameserver 192.0.2.53\nsearch host.example\noptions ndots:2";
    netns ns(original);
    ASSERT_TRUE(ns.ok());

    report r(ns_call(ns, [] {
                 exe_dir_set(TEST_BINARY_DIR);
                 report out;
                 const char* servers[] = {"10.0.0.53"};
                 out.set("apply", linux_device_ops.dns_apply("tun0", servers, 1, nullptr, 0));
                 std::error_code ec;
                 // Stands for the reboot: the state directory is gone while the rewritten
                 // resolv.conf stays. The error code form does not throw, so a failure here would
                 // not end the child.
                 std::filesystem::remove_all("/run/corvane", ec);
                 std::string got;
                 for (const auto& s : linux_device_ops.dns_get("tun0"))
                     got += s + ",";
                 out.set("get", got);
                 // A new apply before any reset still keeps the true original.
                 out.set("again", linux_device_ops.dns_apply("tun0", servers, 1, nullptr, 0));
                 // The second apply may have made a new copy, so it is removed again. The reset
                 // then has nothing but the rewritten file to work from.
                 std::filesystem::remove_all("/run/corvane", ec);
                 out.set("reset", linux_device_ops.dns_reset("tun0"));
                 return out.text();
             }).out);

    EXPECT_EQ(r["apply"], "1");
    EXPECT_EQ(r["get"], "192.0.2.53,");
    EXPECT_EQ(r["again"], "1");
    EXPECT_EQ(r["reset"], "1");
    // Compares every byte, including the comment line at the top and the missing newline at the
    // end.
    EXPECT_EQ(read_file(ns.resolv_conf_path()), original);
}

} // namespace
