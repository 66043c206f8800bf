/*
 * Asks the service's status socket one question and turns the JSON answer into text for people or
 * one line for scripts. run_show drives the exchange: connect, send one request line, read up to
 * the first newline, close, and then parse. Each step gives 0 or a ready exit status, so the first
 * failure prints its message and ends the run. show_text walks the deployments and appends to one
 * string, with site_block adding each site. Missing or wrongly typed members shorten the text
 * instead of stopping it.
 */
#include "ctl_show.h"

#include "common/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// The service caps its reply at a few MiB; this only stops a peer that never ends a line.
constexpr size_t REPLY_LIMIT = 16 * 1024 * 1024;

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Hands the status back so that a caller can report and leave in one statement; stdout stays free
// for the answer.
int fail(int status, const std::string& why)
{
    std::fprintf(stderr, "corvanectl: show: %s\n", why.c_str());
    return status;
}

// Empty stands for a missing member and for one of another type alike, since cJSON_IsString is
// false for null too.
std::string text_of(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

// Leaves `value` alone when it returns false, so a default set beforehand survives, as with the
// error code in site_block.
bool number_of(const cJSON* object, const char* name, double& value)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    if (!cJSON_IsNumber(item))
        return false;
    value = item->valuedouble;
    return true;
}

// Divides by 1024 until the number is below 1024 or the units run out: 1536 gives "1.50 KiB", and
// 5120 TiB stays "5120.00 TiB".
std::string amount(double bytes)
{
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        bytes /= 1024;
        unit++;
    }
    char text[64];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else
        std::snprintf(text, sizeof text, "%.2f %s", bytes, units[unit]);
    return text;
}

// JSON numbers arrive as doubles; this format prints them without exponent or decimals.
std::string integer(double n)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", n);
    return text;
}

std::string count(double n, const char* one, const char* many)
{
    return integer(n) + " " + (n == 1 ? one : many);
}

// "1 day, 2 hours, 3 minutes, 4 seconds", leaving out the larger units that are zero.
std::string duration(double seconds_value)
{
    auto total = static_cast<unsigned long long>(seconds_value);
    const struct {
        unsigned long long size;
        const char* one;
        const char* many;
    } units[] = {
        {86400, "day", "days"}, {3600, "hour", "hours"}, {60, "minute", "minutes"}, {1, "second", "seconds"}};
    std::string out;
    for (const auto& u : units) {
        // Each unit leaves its remainder to the next: 93784 gives 1 day (7384 left), 2 hours (184
        // left), 3 minutes (4 left) and 4 seconds.
        unsigned long long n = total / u.size;
        total %= u.size;
        // A zero unit is skipped, seconds included, so 3600 reads "1 hour". Seconds stay when
        // nothing came before them, so that 0 reads "0 seconds" and not an empty text.
        if (n == 0 && !(u.size == 1 && out.empty()))
            continue;
        out += (out.empty() ? "" : ", ") + count(static_cast<double>(n), u.one, u.many);
    }
    return out;
}

void line(std::string& out, const char* label, const std::string& value)
{
    out += std::string("  ") + label + ": " + value + "\n";
}

void site_block(std::string& out, const std::string& deployment, const cJSON* site)
{
    out += "\nsite: " + deployment + "/" + text_of(site, "id") + "\n";
    line(out, "state", text_of(site, "state"));
    // Shared by the lookups below; each use stands behind a number_of that returned true, so no
    // earlier field's value slips into a later line.
    double number = 0;
    // Without a gateway name the host, port and address are left out as well.
    if (std::string gateway = text_of(site, "gateway"); !gateway.empty()) {
        std::string where = gateway + ", " + text_of(site, "host");
        if (number_of(site, "port", number))
            where += " port " + integer(number);
        if (std::string ip = text_of(site, "ip"); !ip.empty())
            where += ", address " + ip;
        line(out, "gateway", where);
    }
    if (std::string transport = text_of(site, "transport"); !transport.empty()) {
        std::string text = transport == "tls" ? "TLS over TCP" : "DTLS over UDP";
        if (number_of(site, "protocol-version", number))
            text += ", protocol version " + integer(number);
        line(out, "transport", text);
    }
    if (number_of(site, "up-seconds", number))
        line(out, "up", duration(number));
    double rx_bytes = 0, rx_packets = 0, tx_bytes = 0, tx_packets = 0;
    // The line needs all four counters; one missing counter drops it whole.
    if (number_of(site, "rx-bytes", rx_bytes) && number_of(site, "rx-packets", rx_packets) &&
        number_of(site, "tx-bytes", tx_bytes) && number_of(site, "tx-packets", tx_packets))
        line(out, "transfer",
             amount(rx_bytes) + " received (" + count(rx_packets, "packet", "packets") + "), " +
                 amount(tx_bytes) + " sent (" + count(tx_packets, "packet", "packets") + ")");
    // Microseconds in, milliseconds out: 12345 is shown as "12.345 ms".
    if (number_of(site, "rtt-us", number)) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f ms", number / 1000.0);
        line(out, "latest round trip", text);
    }
    // Tests the type instead of using text_of, so an error with an empty text still gets its line.
    // A missing code shows as 0.
    if (const cJSON* error = cJSON_GetObjectItemCaseSensitive(site, "error"); cJSON_IsString(error)) {
        double code = 0;
        number_of(site, "code", code);
        char text[32];
        std::snprintf(text, sizeof text, " (code %.0f)", code);
        line(out, "last error", error->valuestring + std::string(text));
    }
}

// Connects to the status socket; 0, or the exit status after the message.
int connect_status(int fd, const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its ending zero byte, so one of exactly the array's size is refused
    // too; this keeps the copy below inside the array.
    if (path.size() >= sizeof address.sun_path)
        return fail(2, "socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return 0;
    // Kept at once, because building the messages may change errno.
    int err = errno;
    if (err == ENOENT)
        return fail(3,
                    "service not running: " + path +
                        " does not exist (the service makes it beside its control socket; name the control "
                        "socket with --socket)");
    if (err == ECONNREFUSED)
        return fail(3, "service not running: nothing listens on " + path);
    if (err == EACCES || err == EPERM)
        return fail(3, "permission denied on the status socket " + path +
                           ": run corvanectl show as root, or as a member of the group the service gives it "
                           "(CORVANE_STATUS_GROUP)");
    return fail(3, "cannot connect to " + path + ": " + std::strerror(err));
}

// Reads one line within the time; 0 with the line, or the exit status after the message.
int read_reply(int fd, int timeout_ms, std::string& reply)
{
    // One deadline for the whole line, so a reply that trickles in cannot stretch the wait.
    const uint64_t deadline = mono_ms() + static_cast<uint64_t>(timeout_ms);
    std::vector<char> buffer(65536);
    for (;;) {
        size_t newline = reply.find('\n');
        if (newline != std::string::npos) {
            reply.resize(newline);
            return 0;
        }
        if (reply.size() > REPLY_LIMIT)
            return fail(1, "the reply does not end");
        uint64_t now = mono_ms();
        // Comes before the subtraction below: both values are unsigned, and a deadline already
        // passed would wrap to a huge number.
        if (now >= deadline)
            return fail(4, "no answer from the service within " + std::to_string(timeout_ms) +
                               " ms (--timeout)");
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(deadline - now));
        if (rc < 0 && errno != EINTR)
            return fail(3, std::string("cannot read the reply: ") + std::strerror(errno));
        // 0 is a timeout and a negative value is EINTR here; both go round to the deadline check.
        if (rc <= 0)
            continue;
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream or a read error before the newline: the part already received is dropped.
        if (n <= 0)
            return fail(3, "the service closed the status connection without an answer");
        reply.append(buffer.data(), static_cast<size_t>(n));
    }
}

} // namespace

std::string show_text(const cJSON* result)
{
    std::string out;
    const cJSON* deployments = cJSON_GetObjectItemCaseSensitive(result, "deployments");
    const cJSON* dep = nullptr;
    cJSON_ArrayForEach(dep, deployments)
    {
        std::string id = text_of(dep, "id");
        // The blank line goes between deployments, so the first has none before it.
        out += (out.empty() ? "" : "\n") + std::string("deployment: ") + id + "\n";
        const cJSON* client = cJSON_GetObjectItemCaseSensitive(dep, "client");
        double pid = 0, uid = 0;
        if (number_of(client, "pid", pid) && number_of(client, "uid", uid)) {
            char text[64];
            std::snprintf(text, sizeof text, "pid %.0f, uid %.0f", pid, uid);
            line(out, "client", text);
        }
        std::string addresses = text_of(dep, "tun-ip4");
        if (std::string ip6 = text_of(dep, "tun-ip6"); !ip6.empty())
            addresses += (addresses.empty() ? "" : ", ") + ip6;
        if (!addresses.empty())
            line(out, "tunnel address", addresses);
        const cJSON* sites = cJSON_GetObjectItemCaseSensitive(dep, "sites");
        // A missing array counts as 0 and the loop below then does nothing, so the line reads
        // "sites: 0".
        line(out, "sites", std::to_string(cJSON_GetArraySize(sites)));
        const cJSON* site = nullptr;
        cJSON_ArrayForEach(site, sites) site_block(out, id, site);
    }
    // Has to precede the note on the cut list, which would make `out` non-empty.
    if (out.empty())
        out = "no deployments\n";
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(result, "truncated")))
        out += "\n(the list is cut: the service's answer reached its size limit)\n";
    return out;
}

int run_show(const std::string& path, int timeout_ms, bool json)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(3, std::string("socket: ") + std::strerror(errno));
    std::string reply;
    static const char REQUEST[] = "{\"jsonrpc\":\"2.0\",\"method\":\"show\",\"id\":1}\n";
    int status = connect_status(fd, path);
    // With MSG_NOSIGNAL a closed peer is an error result; otherwise SIGPIPE would end the process
    // without a message. The size leaves out the ending zero byte.
    if (status == 0 && send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL) != sizeof REQUEST - 1)
        status = fail(3, "the service closed the status connection");
    if (status == 0)
        status = read_reply(fd, timeout_ms, reply);
    // Closes for success and for each failure above alike.
    close(fd);
    if (status != 0)
        return status;
    // Text that is not JSON parses to null, in which the lookups find nothing, so it ends as
    // "unexpected answer".
    json_ptr message(cJSON_Parse(reply.c_str()), cJSON_Delete);
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(message.get(), "result");
    if (const cJSON* error = cJSON_GetObjectItemCaseSensitive(message.get(), "error")) {
        return fail(1, "the service answered: " + text_of(error, "message"));
    }
    if (!cJSON_IsObject(result))
        return fail(1, "unexpected answer");
    if (json) {
        // cJSON allocates this text, hence cJSON_free; null means that printing failed.
        char* text = cJSON_PrintUnformatted(result);
        std::printf("%s\n", text ? text : "{}");
        cJSON_free(text);
    } else {
        // Passed through "%s" because names from the service may hold percent signs.
        std::printf("%s", show_text(result).c_str());
    }
    return 0;
}
