#include "control/local_socket.h"

#include "common/uv_error.h"
#include "log/log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool group_id(const std::string& name, gid_t& gid)
{
    // Groups with many members need more room than the usual size; bounded all the same.
    for (size_t size = 16384; size <= 1048576; size *= 4) {
        std::vector<char> buffer(size);
        group entry{};
        group* found = nullptr;
        int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE)
            continue;
        if (rc != 0 || !found)
            return false;
        gid = found->gr_gid;
        return true;
    }
    return false;
}

} // namespace

std::string local_socket_group(const local_socket_access& access)
{
    const char* group = std::getenv(access.group_setting);
    return group ? group : "";
}

bool local_socket_bind(uv_pipe_t* pipe, const std::string& path, const local_socket_access& access)
{
    const std::string group = local_socket_group(access);
    gid_t gid = 0;
    if (!group.empty() && !group_id(group, gid)) {
        log_write(LOG_LEVEL_ERROR, "Unknown group '%s' in %s", group.c_str(), access.group_setting);
        return false;
    }
    unlink(path.c_str());
    // The umask during the bind gives the socket its mode from the start, so no other user
    // can connect at any moment.
    mode_t mode = group.empty() ? access.default_mode : 0660;
    mode_t previous = umask(static_cast<mode_t>(~mode & 0777));
    int rc = uv_pipe_bind(pipe, path.c_str());
    umask(previous);
    if (rc != 0) {
        log_write(LOG_LEVEL_WARN, "Failed to bind pipe: %s", uv_error_text(rc).c_str());
        return false;
    }
    if (!group.empty()) {
        // Without CAP_CHOWN (the unit keeps only CAP_NET_ADMIN) the service may give its
        // socket only to a group it is a member of.
        if (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
            log_write(LOG_LEVEL_ERROR,
                      "Failed to give the %s to group '%s': %s (the service must be a member of it: "
                      "SupplementaryGroups=%s in its unit)",
                      access.name, group.c_str(), std::strerror(errno), group.c_str());
            unlink(path.c_str());
            return false;
        }
        log_write(LOG_LEVEL_INFO, "%s %s: mode 0660, group '%s'", access.title, path.c_str(), group.c_str());
    }
    return true;
}
