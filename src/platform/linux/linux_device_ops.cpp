// Linux host operations.
#include "platform/device_ops.h"
#include "platform/linux/route_socket.h"

#include "log/log.h"

#include <climits>
#include <unistd.h>

namespace {

std::string the_exe_dir = ".";

} // namespace

// Until the Linux layer lands, the table behaves like the no-device one.
const device_ops linux_device_ops = null_device_ops;

const std::string& exe_dir()
{
    return the_exe_dir;
}

void platform_init(uint32_t)
{
    char buf[4032];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        buf[n] = '\0';
        std::string path(buf);
        size_t slash = path.rfind('/');
        the_exe_dir = slash == std::string::npos ? path : path.substr(0, slash);
    }
    log_write(LOG_LEVEL_INFO, "Dir: %s", the_exe_dir.c_str());
}

void platform_shutdown()
{
    route_socket_close();
}

void route_socket_close()
{
}
