// The option word of the service: set from the command line, copied into the tun_loop.
#pragma once

#include <cstdint>

enum : uint32_t {
    FLAG_NO_DEVICE = 0x001,
    FLAG_QUIT_ON_CLOSE = 0x002,
    FLAG_TEST_NOTIFY = 0x004,
    FLAG_MULTI_USER = 0x008,
    FLAG_TEST_MODE = 0x010,
    FLAG_SYSLOG = 0x020,
    FLAG_STDOUT = 0x040,
    FLAG_SSL_DEBUG = 0x080,
    FLAG_IOT = 0x200,
};

inline constexpr const char* SERVICE_VERSION = "5.0.3-19324-release";
inline constexpr const char* DEFAULT_CONTROL_SOCKET = "/var/run/.corvane.tun.socket";
