// Unix socket listeners whose access the administrator chooses: a default mode, or root
// and one group (mode 0660) named by a setting in the environment.
#pragma once

#include <string>
#include <sys/types.h>
#include <uv.h>

struct local_socket_access {
    const char* group_setting; // the environment variable naming the group, e.g. "CORVANE_SOCKET_GROUP"
    mode_t default_mode;       // without the group: 0777 (every local user) or 0600 (root only)
    const char* name;          // "control socket", as it appears in log lines
    const char* title;         // "Control socket", the same at the start of a line
};

// The group the setting names; empty when it is not set.
std::string local_socket_group(const local_socket_access& access);

// Binds the initialised `pipe` to `path` (an old socket file there is removed first) with
// the access chosen. The socket never exists with a wider mode than chosen, not even
// between the bind and the chown. False, logged, when it cannot be done as asked; the
// path is then removed.
bool local_socket_bind(uv_pipe_t* pipe, const std::string& path, const local_socket_access& access);
