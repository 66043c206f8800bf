#include "service/service_notify.h"

#include "log/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The socket address NOTIFY_SOCKET names, with its length; false for a name that is not
// a unix socket path or abstract name, or too long for one.
bool notify_address(const char* name, sockaddr_un& address, socklen_t& length)
{
    size_t size = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || size < 2 || size >= sizeof address.sun_path)
        return false;
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, size);
    // An abstract name starts with a zero byte, and its length is exactly what is given.
    if (name[0] == '@')
        address.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '/' ? 1 : 0));
    return true;
}

} // namespace

bool service_notify(const char* state)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name)
        return false;
    sockaddr_un address;
    socklen_t length = 0;
    if (!notify_address(name, address, length)) {
        log_write(LOG_LEVEL_WARN, "NOTIFY_SOCKET '%s' is not a unix socket name, not sending %s", name,
                  state);
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_write(LOG_LEVEL_WARN, "Failed to notify the service manager (%s): %s", state,
                  std::strerror(errno));
        return false;
    }
    ssize_t sent =
        sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
    int error = errno;
    close(fd);
    if (sent < 0) {
        log_write(LOG_LEVEL_WARN, "Failed to notify the service manager (%s): %s", state,
                  std::strerror(error));
        return false;
    }
    log_write(LOG_LEVEL_DEBUG, "Told the service manager %s", state);
    return true;
}
