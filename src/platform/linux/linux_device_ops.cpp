// The Linux host operations and the platform layer's start-up and tear-down.
#include "platform/device_ops.h"

#include "common/service_flags.h"
#include "log/log.h"
#include "platform/linux/route_list.h"
#include "platform/linux/route_socket.h"
#include "platform/linux/scripts.h"
#include "platform/linux/tun_ops.h"

#include <unistd.h>

const device_ops linux_device_ops = {
    linux_device_open,          linux_device_is_up, linux_device_up,      linux_device_down,
    linux_device_released,      linux_fw_apply,     linux_fw_reset,       linux_modify_route,
    linux_modify_route_via,     linux_dns_apply,    linux_dns_reset,      linux_dns_get,
    linux_list_local_addresses, linux_list_routes,  linux_device_set_mtu, linux_dns_refresh,
};

void platform_init(uint32_t service_flags)
{
    char path[4032];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string dir = ".";
    if (n > 0) {
        dir.assign(path, static_cast<size_t>(n));
        size_t slash = dir.rfind('/');
        if (slash != std::string::npos)
            dir.resize(slash);
    }
    exe_dir_set(dir);
    log_write(LOG_LEVEL_INFO, "Dir: %s", dir.c_str());
    // At start, so that the descriptors the service holds do not change with its first route.
    interface_query_open();

    // A run without a device, or in test mode, leaves whatever an earlier run left alone.
    if (service_flags & (FLAG_NO_DEVICE | FLAG_TEST_MODE)) {
        dns_applied = false;
        fw_applied = false;
    }
    linux_fw_reset();
    if (dns_applied) {
        // set_dns may want the device it configured; the next device gets the same name.
        std::optional<std::string> probed = tun_probe_name();
        linux_dns_reset(probed ? probed->c_str() : nullptr);
    }
}

void platform_shutdown()
{
    linux_fw_reset();
    if (dns_applied)
        linux_dns_reset(nullptr);
    route_socket_close();
}
