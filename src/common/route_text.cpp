#include "common/route_text.h"

#include "common/decimal.h"
#include "common/ip_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <sys/socket.h>

bool parse_route_text(int family, std::string_view text, uint8_t address[16], uint8_t& prefix_len)
{
    std::memset(address, 0, 16);
    if (text == "default") {
        prefix_len = 0;
        return true;
    }
    if (family != AF_INET && family != AF_INET6)
        return false;
    const unsigned max = family == AF_INET ? 32 : 128;

    std::string addr(text);
    bool explicit_prefix = false;
    unsigned prefix = max;
    size_t slash = addr.rfind('/');
    if (slash != std::string::npos) {
        if (!parse_prefix_length(std::string_view(addr).substr(slash + 1), max, prefix))
            return false;
        explicit_prefix = true;
        addr.resize(slash);
    }

    if (family == AF_INET) {
        size_t parts = 1;
        for (char c : addr)
            parts += c == '.';
        if (parts < 4) {
            for (size_t i = parts; i < 4; ++i)
                addr += ".0";
            if (!explicit_prefix)
                prefix = static_cast<unsigned>(8 * parts);
        }
    } else {
        size_t zone = addr.find('%');
        if (zone != std::string::npos)
            addr.resize(zone);
    }
    if (prefix == 0 || !parse_family_address(family, addr, address))
        return false;
    prefix_len = static_cast<uint8_t>(prefix);
    return true;
}
