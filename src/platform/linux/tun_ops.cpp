#include "platform/linux/tun_ops.h"

#include "common/ip_address.h"
#include "control/control_conn.h"
#include "log/log.h"
#include "platform/linux/scripts.h"
#include "platform/run_command.h"
#include "tun/tun_loop.h"
#include "tun/tun_offload.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Makes `fd` a new TUN device with these flags; `ifr` gets its name.
bool attach_tun(int fd, ifreq& ifr, int flags)
{
    std::memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = static_cast<short>(flags);
    return ioctl(fd, TUNSETIFF, &ifr) == 0;
}

// A TUN device with a kernel-chosen "tunN" name, carrying bare IP packets, each after a
// tun_packet_header when `headers` (cleared when the kernel refuses them). Returns the
// descriptor (close-on-exec, so helper scripts never hold the device open) or -1.
int tun_create(char name[IFNAMSIZ], bool& headers)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ifreq ifr;
    // With headers the kernel may hand over whole TCP packets for the service to cut, and
    // leave checksums to it, which costs it one read instead of one per segment.
    bool attached = headers && attach_tun(fd, ifr, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR);
    if (attached && ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)
        log_write(LOG_LEVEL_DEBUG, "TUN offloads not available: %s", std::strerror(errno));
    if (!attached) {
        headers = false;
        attached = attach_tun(fd, ifr, IFF_TUN | IFF_NO_PI);
    }
    if (!attached) {
        close(fd);
        return -1;
    }
    std::memset(name, 0, IFNAMSIZ);
    std::memcpy(name, ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ - 1));
    return fd;
}

void hook(const char* ifname, bool up)
{
    if (script_executable("linux/set_tun"))
        set_tun_run(ifname, up);
}

} // namespace

std::optional<std::string> tun_probe_name()
{
    char name[IFNAMSIZ];
    bool headers = false;
    int fd = tun_create(name, headers);
    if (fd < 0)
        return std::nullopt;
    close(fd);
    return std::string(name);
}

bool linux_device_open(tun_loop* loop)
{
    char name[IFNAMSIZ];
    // Packet headers let several TCP segments go to the device in one write.
    bool headers = true;
    int fd = tun_create(name, headers);
    if (fd < 0)
        return false;
    static_assert(sizeof loop->device_name == IFNAMSIZ);
    std::memcpy(loop->device_name, name, IFNAMSIZ);
    linux_fw_reset();
    if (dns_applied)
        linux_dns_reset(loop->device_name);
    loop->fd = fd;
    loop->device_takes_headers = headers;
    loop->device_joins_udp = headers;
    return true;
}

namespace {

// Interface flags and indexes are asked through one socket kept for the process: route
// application asks for every route, and creating a socket per question cost more than
// adding the route itself.
int interface_query_socket()
{
    static const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd;
}

bool interface_query(const char* ifname, unsigned long request, struct ifreq& ifr)
{
    if (!ifname || interface_query_socket() < 0)
        return false;
    std::memset(&ifr, 0, sizeof ifr);
    std::memcpy(ifr.ifr_name, ifname, strnlen(ifname, IFNAMSIZ - 1));
    return ioctl(interface_query_socket(), request, &ifr) == 0;
}

} // namespace

void interface_query_open()
{
    (void)interface_query_socket();
}

bool linux_device_is_up(const char* ifname)
{
    struct ifreq ifr;
    return interface_query(ifname, SIOCGIFFLAGS, ifr) && (ifr.ifr_flags & IFF_UP) != 0;
}

uint32_t linux_device_set_mtu(const char* ifname, uint32_t mtu)
{
    struct ifreq ifr;
    if (!interface_query(ifname, SIOCGIFMTU, ifr) || ifr.ifr_mtu <= 0)
        return 0;
    auto before = static_cast<uint32_t>(ifr.ifr_mtu);
    ifr.ifr_mtu = static_cast<int>(mtu);
    if (ioctl(interface_query_socket(), SIOCSIFMTU, &ifr) != 0)
        return 0;
    return before;
}

unsigned interface_index(const char* ifname)
{
    struct ifreq ifr;
    return interface_query(ifname, SIOCGIFINDEX, ifr) ? static_cast<unsigned>(ifr.ifr_ifindex) : 0;
}

bool linux_device_up(control_conn* conn, uint32_t ipv4, const uint8_t* ipv6)
{
    const std::string dev = conn->loop->device_name;
    bool ipv4_failed = false;
    bool ipv6_failed = false;

    if (ipv4 != 0) {
        // ipv4 is in network byte order, as the address bytes are
        const std::string text = address_text(AF_INET, reinterpret_cast<const uint8_t*>(&ipv4)) + "/32";
        if (!run_command({"ip", "addr", "add", text, "dev", dev}, LOG_LEVEL_INFO)) {
            log_write(LOG_LEVEL_WARN, "Failed to assign IPv4 address");
            ipv4_failed = true;
        }
    }
    if (ipv6) {
        const std::string text = address_text(AF_INET6, ipv6);
        if (text.empty()) {
            log_write(LOG_LEVEL_WARN, "Failed to convert IPv6 address to readable string");
            ipv6_failed = true;
        } else if (!run_command({"ip", "-6", "addr", "add", text + "/128", "dev", dev}, LOG_LEVEL_INFO)) {
            log_write(LOG_LEVEL_WARN, "Failed to assign IPv6 address");
            ipv6_failed = true;
        }
    }

    // An IPv6 failure is tolerated only when an IPv4 address was assigned.
    bool result = false;
    if (!ipv4_failed && !(ipv6_failed && ipv4 == 0))
        result = run_command({"ip", "link", "set", "dev", dev, "up"}, LOG_LEVEL_INFO);
    hook(dev.c_str(), true);
    return result;
}

bool linux_device_down(control_conn* conn)
{
    const std::string dev = conn->loop->device_name;
    bool result = true;
    if (!dev.empty()) {
        // Both steps always run; as with "flush; set down" the outcome is the last step's.
        run_command({"ip", "addr", "flush", "dev", dev}, LOG_LEVEL_INFO);
        result = run_command({"ip", "link", "set", "dev", dev, "down"}, LOG_LEVEL_INFO);
    }
    linux_fw_reset();
    if (!dev.empty()) {
        if (dns_applied)
            linux_dns_reset(dev.c_str());
        // Without a device there is nothing for the hook to undo.
        hook(dev.c_str(), false);
    }
    return result;
}

void linux_device_released()
{
}
