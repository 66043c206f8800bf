// Route texts and `ip route list` output lines: both come from outside (the gateway's
// pushed routes, another program's output) and are parsed without trusting them.
#include "common/route_text.h"
#include "deployment/deploy.h"
#include "platform/device_ops.h"
#include "platform/linux/route_list.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    int family = (data[0] & 1) ? AF_INET6 : AF_INET;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    uint8_t address[16];
    uint8_t prefix_len = 0;
    parse_route_text(family, text, address, prefix_len);
    route_normalise(text);

    for (const auto& line : route_output_lines(text)) {
        os_route route;
        parse_route_line(family, line, route);
    }
    return 0;
}
