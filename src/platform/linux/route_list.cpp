/*
 * Lists the host's routes by running the ip tool, and separately collects the addresses of the
 * host's interfaces. A listing goes from linux_list_routes through route_output_lines, which cuts
 * the text into pieces, to parse_route_line, whose verdict decides whether a route is kept,
 * dropped silently or dropped with a warning. Interface addresses come from getifaddrs and must
 * pass local_address_usable. Nothing is kept between calls.
 */
#include "platform/linux/route_list.h"

#include "common/decimal.h"
#include "common/ip_address.h"
#include "common/route_text.h"
#include "log/log.h"
#include "platform/run_command.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace {

constexpr size_t LINE_PIECE = 255;

// The next word from `pos`: runs of spaces are skipped, the word ends at a space or the end.
bool next_word(std::string_view line, size_t& pos, std::string_view& word)
{
    while (pos < line.size() && line[pos] == ' ')
        ++pos;
    if (pos >= line.size())
        return false;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos)
        end = line.size();
    word = line.substr(pos, end - pos);
    pos = end;
    return true;
}

} // namespace

route_line_result parse_route_line(int family, std::string_view line, os_route& route)
{
    size_t pos = 0;
    std::string_view destination;
    if (!next_word(line, pos, destination))
        return route_line_result::bad;
    if (destination == "unreachable")
        return route_line_result::skip;

    route = os_route{};
    route.family = family;
    if (!parse_route_text(family, destination, route.destination, route.prefix_len))
        return route_line_result::bad;

    bool metric_valid = true;
    std::string_view key, value;
    while (next_word(line, pos, key) && next_word(line, pos, value)) {
        if (key == "dev") {
            // Cuts a name to 15 characters, leaving room for the terminator in the 16-byte field.
            size_t n = std::min(value.size(), sizeof route.device - 1);
            std::memcpy(route.device, value.data(), n);
            route.device[n] = '\0';
        } else if (key == "via") {
            if (!parse_family_address(family, value, route.gateway))
                return route_line_result::bad;
        } else if (key == "metric") {
            metric_valid = parse_decimal_u32(value, route.metric);
        }
    }
    // The device is mandatory: a line with no dev pair is bad even when its destination parsed.
    if (route.device[0] == '\0' || !metric_valid)
        return route_line_result::bad;
    return route_line_result::ok;
}

// A 600-character line becomes pieces of 255, 255 and 90. An empty line still yields one empty
// string, because the inner loop runs at least once, while a final newline adds nothing.
std::vector<std::string> route_output_lines(const std::string& output)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t end = output.find('\n', pos);
        size_t stop = end == std::string::npos ? output.size() : end;
        // A longer line arrives in several reads, each taken as a line of its own.
        do {
            size_t n = std::min(LINE_PIECE, stop - pos);
            lines.push_back(output.substr(pos, n));
            pos += n;
        } while (pos < stop);
        pos = stop + 1;
    }
    return lines;
}

std::vector<os_route> linux_list_routes(int family)
{
    std::vector<os_route> routes;
    std::string output;
    command_args argv{"ip", family == AF_INET ? "-4" : "-6", "route", "list"};
    // Runs on worker threads for every verification round; Debug keeps that out of Info logs.
    int status = run_command_status(argv, &output, LOG_LEVEL_DEBUG);
    // After a negative status any output is still parsed; only a failure with no output gives up
    // here, and the caller gets an empty list.
    if (status < 0 && output.empty()) {
        log_write(LOG_LEVEL_WARN, "Failed to list routes");
        return routes;
    }
    for (const std::string& line : route_output_lines(output)) {
        os_route route;
        switch (parse_route_line(family, line, route)) {
        case route_line_result::ok: routes.push_back(route); break;
        case route_line_result::skip: break;
        case route_line_result::bad:
            log_write(LOG_LEVEL_WARN, "Failed to parse route table line <%s>", line.c_str());
            break;
        }
    }
    return routes;
}

bool local_address_usable(unsigned flags, const sockaddr* address)
{
    // getifaddrs reports a null address for an interface that has none, so the pointer is tested
    // before use.
    if (!address || !(flags & IFF_UP) || (flags & (IFF_LOOPBACK | IFF_POINTOPOINT)))
        return false;
    sockaddr_storage copy;
    if (!sockaddr_without_port(address, copy))
        return false;
    return address_is_unicast_destination(copy.ss_family, sockaddr_address_bytes(copy));
}

std::vector<std::string> linux_list_local_addresses(const char* exclude_ifname)
{
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        log_write(LOG_LEVEL_WARN, "Failed to get list of interfaces - %s", strerror(errno));
        return addresses;
    }
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || !local_address_usable(entry->ifa_flags, entry->ifa_addr))
            continue;
        if (exclude_ifname && std::strcmp(entry->ifa_name, exclude_ifname) == 0)
            continue;
        sockaddr_storage address;
        if (sockaddr_without_port(entry->ifa_addr, address))
            addresses.push_back(std::string(entry->ifa_name) + ":" + sockaddr_address_text(address));
    }
    freeifaddrs(list);
    return addresses;
}
