/*
 * Builds three network namespaces in a row, runs a gateway and a service in them, and pushes
 * checked byte streams through the tunnel between them. The order is fixed: SetUp links the
 * namespaces and writes the certificates, start_gateway makes the far end, start_service opens the
 * control connection, and deploy_and_wait_up sends the deployment and waits for its status line.
 * Tests then read the state from three places: notification lines on `control`, the service's
 * output file, and the client's kernel routes and links. The transfer helpers put one end in a
 * background process and check the bytes at the receiving end.
 */
#include "site_bed.h"

#include "gateway_in_netns.h"
#include "service_in_netns.h"
#include "support/deploy_request.h"
#include "support/test_pki.h"
#include "support/wait_until.h"

#include <arpa/inet.h>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

const char* const BED_GATEWAY_IP = "10.231.1.1";
const char* const BED_TUNNEL_IP = "10.231.9.2";
const char* const BED_PROTECTED_HOST = "10.231.2.2";
const char* const BED_PROTECTED_NET = "10.231.2.0/24";
const char* const BED_TUNNEL_IP6 = "fd00:231:9::2";
const char* const BED_PROTECTED_HOST6 = "fd00:231:2::2";
const char* const BED_PROTECTED_NET6 = "fd00:231:2::/64";

namespace {

// Byte `i` of every stream the protected host sends; not periodic in any small count, so
// lost, repeated or reordered stretches show.
uint8_t pattern_byte(size_t i)
{
    // The product alone repeats every 256 bytes; the shifted term changes it every 512, so byte 0
    // is 0 and byte 512 is 1. The whole sequence repeats only after 131072 bytes.
    return static_cast<uint8_t>((i * 131) ^ (i >> 9));
}

} // namespace

// A figure stays -1 when its source cannot be read, for example when the process is gone, so -1
// means unknown and not zero.
process_figures read_process_figures(pid_t pid)
{
    process_figures f;
    std::string base = "/proc/" + std::to_string(pid);
    if (DIR* dir = opendir((base + "/fd").c_str())) {
        f.fds = 0;
        // Skips "." and "..". When `pid` is the calling process, the descriptor opendir holds is
        // counted as well.
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                f.fds++;
        closedir(dir);
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 tests for a prefix. The offsets 6 and 8 are the label lengths;
        // atol and atoi skip the blanks that follow and stop at the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            f.rss_kib = std::atol(line.c_str() + 6);
        else if (line.rfind("Threads:", 0) == 0)
            f.threads = std::atoi(line.c_str() + 8);
    }
    return f;
}

std::string figures_text(const process_figures& f)
{
    return "fds " + std::to_string(f.fds) + ", RSS " + std::to_string(f.rss_kib) + " KiB, threads " +
           std::to_string(f.threads);
}

void site_bed::SetUp()
{
    // Comes before anything is created. GTEST_SKIP returns from here and the test body does not
    // run, but TearDown still does, with both process pointers null.
    std::string reason = e2e_skip_reason();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    ASSERT_TRUE(client.ok() && gw.ok() && prot.ok());
    veth_pair outer = veth_link(client, "10.231.1.2/24", gw, "10.231.1.1/24");
    client_veth = outer.a;
    gw_veth = outer.b;
    ASSERT_FALSE(gw_veth.empty());
    veth_pair inner = veth_link(gw, "10.231.2.1/24", prot, "10.231.2.2/24");
    gw_inner_veth = inner.a;
    prot_veth = inner.b;
    ASSERT_FALSE(gw_inner_veth.empty());
    // Without this route the protected host could not answer packets that come from a tunnel
    // address.
    ASSERT_EQ(ns_exec(prot, {"ip", "route", "add", "10.231.9.0/24", "via", "10.231.2.1"}).status, 0);
    ASSERT_EQ(ns_exec(gw, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}).status, 0);

    // The gateway's certificate names the address the client connects to.
    const test_pki& pki = test_pki::shared();
    test_identity gw_id = make_test_leaf(pki.ca, "gateway", "", BED_GATEWAY_IP, true);
    write_file(dir.file("gw.pem"), cert_pem(gw_id.cert.get()));
    write_file(dir.file("gw.key"), key_pem(gw_id.key.get()));
    write_file(dir.file("ca.pem"), cert_pem(pki.ca.cert.get()));
}

// The service goes before the gateway, so it does not see its tunnel drop and start to recover
// while the test is ending.
void site_bed::TearDown()
{
    control.close();
    service.reset();
    gateway.reset();
}

void site_bed::start_gateway(const std::vector<std::string>& extra_args)
{
    start_tun_gateway(gateway, {BED_GATEWAY_IP, "gw", "tgw0", "10.231.9.0/24", "testgw.txt"}, extra_args);
    // Runs after the gateway has started because one of the IPv6 routes names tgw0, which has to
    // exist by then.
    if (ipv6)
        route_ipv6_behind_gateway();
}

void site_bed::route_ipv6_behind_gateway()
{
    // nodad: the addresses are usable at once instead of after duplicate detection.
    for (const auto& [ns, command] : std::vector<std::pair<const netns*, command_args>>{
             {&gw, {"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"}},
             {&gw, {"ip", "-6", "addr", "add", "fd00:231:2::1/64", "dev", gw_inner_veth, "nodad"}},
             {&prot, {"ip", "-6", "addr", "add", "fd00:231:2::2/64", "dev", prot_veth, "nodad"}},
             {&prot, {"ip", "-6", "route", "add", "fd00:231:9::/64", "via", "fd00:231:2::1"}},
             {&gw, {"ip", "-6", "route", "add", "fd00:231:9::/64", "dev", "tgw0"}},
         })
        ASSERT_EQ(ns_exec(*ns, command).status, 0) << command.back();
}

// Needs NAME.pem, NAME.key and ca.pem in `dir` beforehand. A failed assertion ends only this
// function; the caller carries on.
void site_bed::start_tun_gateway(std::unique_ptr<ns_background>& instance, const tun_gateway& where,
                                 const std::vector<std::string>& extra_args)
{
    gateway_run run;
    run.output = dir.file(where.output);
    run.append = true;
    run.lifetime_s = 3600;
    // TLS and DTLS use the same port number, so the gateway address in deploy_text holds for
    // either `protocol`.
    run.args = {"--cert",      dir.file(where.name + ".pem"),
                "--key",       dir.file(where.name + ".key"),
                "--ca",        dir.file("ca.pem"),
                "--listen",    where.listen,
                "--tls-port",  "4433",
                "--dtls-port", "4433",
                "--mode",      "tun",
                "--tun",       where.tun};
    run.args.insert(run.args.end(), extra_args.begin(), extra_args.end());
    ASSERT_TRUE(start_gateway_in(instance, gw, run)) << read_file(run.output);
    // The device must exist before a route can name it, so this follows the start. It sends the
    // protected host's replies back into the tunnel.
    ASSERT_EQ(ns_exec(gw, {"ip", "route", "add", where.clients, "dev", where.tun}).status, 0);
}

void site_bed::start_service(unsigned lifetime_s, const std::vector<std::string>& extra_args)
{
    // service_log and connect_control rebuild these two paths from the same file names, so the
    // names must stay equal.
    std::string out = dir.file("service.txt");
    std::string sock = dir.file("control.sock");
    std::vector<std::string> args = {"-d", "-v", "-t", "-p", sock};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    service = start_service_in(client, out, args, true, lifetime_s);
    ASSERT_TRUE(service->ready());
    ASSERT_TRUE(connect_control()) << service_log();
}

bool site_bed::connect_control()
{
    return connect_when_listening(control, dir.file("control.sock"));
}

// Edits the template from make_deploy_params. cJSON_ReplaceItemInObject works only on a key that
// is already there, so optional keys are added instead. Each new item passes to the tree, and the
// single delete at the end frees them all.
std::string site_bed::deploy_text() const
{
    cJSON* params = make_deploy_params();
    cJSON* site = cJSON_GetArrayItem(cJSON_GetObjectItem(params, "sites"), 0);
    // wait_site looks for this same id.
    cJSON_ReplaceItemInObject(site, "id", cJSON_CreateString("site1"));
    cJSON_ReplaceItemInObject(site, "ip4", cJSON_CreateString(BED_TUNNEL_IP));
    cJSON* gateway_item = cJSON_GetArrayItem(cJSON_GetObjectItem(site, "gateways"), 0);
    cJSON_ReplaceItemInObject(gateway_item, "address", cJSON_CreateString("10.231.1.1:4433"));
    cJSON_ReplaceItemInObject(gateway_item, "protocol", cJSON_CreateString(protocol.c_str()));
    cJSON* routes = cJSON_CreateArray();
    cJSON_AddItemToArray(routes, cJSON_CreateString(BED_PROTECTED_NET));
    if (ipv6) {
        cJSON_AddStringToObject(site, "ip6", BED_TUNNEL_IP6);
        cJSON_AddItemToArray(routes, cJSON_CreateString(BED_PROTECTED_NET6));
    }
    cJSON_ReplaceItemInObject(site, "routes", routes);
    if (pushed_routes)
        cJSON_AddTrueToObject(site, "entitlement-based-routing");
    std::string text = deploy_request_text(params);
    cJSON_Delete(params);
    return text;
}

void site_bed::deploy_and_wait_up()
{
    ASSERT_TRUE(control.send(deploy_text()));
    ASSERT_TRUE(wait_site("up")) << seen << service_log();
}

// A line must hold all the parts, in any order. The lambda may hold `parts` by reference because
// the call blocks until it is done.
std::optional<std::string> site_bed::wait_line(const std::vector<std::string>& parts, int timeout_ms)
{
    return wait_line_if([&parts](const std::string& line) { return contains_all(line, parts); }, timeout_ms);
}

std::optional<std::string> site_bed::wait_line_if(const std::function<bool(const std::string&)>& match,
                                                  int timeout_ms)
{
    return control.wait_line(match, timeout_ms, &seen);
}

std::optional<std::string> site_bed::wait_site(const std::string& state, int timeout_ms)
{
    return wait_line_if(
        [&](const std::string& line) {
            // The match is on text, including the blank after the colon. An empty `state` would
            // match a status line that lacks site1.
            return line.find("\"method\": \"status\"") != std::string::npos &&
                   site_state(line, "site1") == state;
        },
        timeout_ms);
}

// Finds the site's opening brace, then the first status key after it, which must therefore be the
// site's own. In `"site1": {"status": "up"}` the value starts after the key's quote and ends at
// the next one, giving up.
std::string site_bed::site_state(const std::string& line, const std::string& id)
{
    size_t at = line.find("\"" + id + "\": {");
    const std::string key = "\"status\": \"";
    if (at == std::string::npos || (at = line.find(key, at)) == std::string::npos)
        return "";
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
}

std::vector<std::string> site_bed::protected_routes()
{
    return lines_of(ns_exec(client, {"ip", "-4", "route", "show", BED_PROTECTED_NET}).out);
}

std::vector<std::string> site_bed::client_tun_links()
{
    return lines_of(ns_exec(client, {"ip", "-o", "link", "show", "type", "tun"}).out);
}

// Looks at the first link only. In "5: tun0: <UP>" the first ": " is at 1, so the name starts at 3
// and ends before the colon at 7: tun0.
std::string site_bed::device_name()
{
    std::vector<std::string> links = client_tun_links();
    if (links.empty())
        return "";
    size_t start = links[0].find(": ");
    if (start == std::string::npos)
        return "";
    start += 2;
    return links[0].substr(start, links[0].find(':', start) - start);
}

std::string site_bed::service_log() const
{
    return read_file(dir.file("service.txt"));
}

// Searches the whole log from its start each time, so text that an earlier step logged matches at
// once.
bool site_bed::wait_log(const std::string& text, int timeout_ms) const
{
    return wait_until([&] { return service_log().find(text) != std::string::npos; }, timeout_ms);
}

namespace {

// The protected host's `host` (IPv4 or IPv6) and `port`, and the length of the address.
socklen_t protected_host(const char* host, int port, sockaddr_storage& a)
{
    a = {};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    // inet_pton returns 1 only for a valid IPv4 address; anything else is taken as IPv6. Callers
    // use the family stored here to create their sockets.
    if (inet_pton(AF_INET, host, &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        return sizeof(sockaddr_in);
    }
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    inet_pton(AF_INET6, host, &a6->sin6_addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in6);
}

// `size` bytes of the pattern into the connected socket `fd`.
void write_pattern(int fd, size_t size)
{
    std::vector<uint8_t> block(65536);
    // A short write is normal: the next block is filled from `sent`, so the pattern goes on where
    // the socket stopped. 100000 bytes go as 65536 and 34464 if each write is complete. A negative
    // `fd` writes nothing.
    for (size_t sent = 0; fd >= 0 && sent < size;) {
        size_t n = std::min(block.size(), size - sent);
        for (size_t i = 0; i < n; i++)
            block[i] = pattern_byte(sent + i);
        ssize_t w = write(fd, block.data(), n);
        if (w <= 0)
            break;
        sent += static_cast<size_t>(w);
    }
}

// Reads `fd` to its end (10 s without data end it too): "<bytes> intact" when exactly
// `size` bytes of the pattern came, "<bytes> damaged" otherwise.
std::string read_pattern(int fd, size_t size)
{
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t got = 0;
    bool intact = true;
    std::vector<uint8_t> buf(65536);
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf.data(), buf.size())) > 0) {
        // Comparing stops at the first wrong byte, but reading goes on so that the count covers
        // everything received. Bytes past `size` count as damage too.
        for (ssize_t i = 0; i < n && intact; i++)
            intact = got + static_cast<size_t>(i) < size &&
                     buf[static_cast<size_t>(i)] == pattern_byte(got + static_cast<size_t>(i));
        got += static_cast<size_t>(n);
    }
    return std::to_string(got) + (intact && got == size ? " intact" : " damaged");
}

} // namespace

std::string site_bed::fetch_through_tunnel(size_t size, int port, const char* host)
{
    sockaddr_storage a;
    socklen_t a_length = protected_host(host, port, a);
    ns_background listener(prot, [size, port, &a](const std::function<void()>& ready) {
        int fd = tcp_listener(port, 1, a.ss_family);
        if (fd < 0)
            _exit(1);
        // Signalled only once the socket listens, so the client's single connect attempt below
        // finds it.
        ready();
        int c = accept(fd, nullptr, nullptr);
        write_pattern(c, size);
        // Closing gives the reader its end of stream; otherwise it would sit out its 10 s timeout.
        close(c);
        pause();
    });
    if (!listener.ready())
        return "listener did not start";
    return ns_call(
               client,
               [size, &a, a_length] {
                   int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
                   bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&a), a_length) == 0;
                   // A failed connection is passed as -1, which reads nothing and gives "0
                   // damaged" for a nonzero size.
                   std::string result = read_pattern(connected ? fd : -1, size);
                   close(fd);
                   return result;
               },
               120000)
        .out;
}

// The receiver has to run in ns_call, whose output is the result, so here the connecting side is
// the background process and starts first.
std::string site_bed::send_through_tunnel(size_t size, int port, const char* host)
{
    sockaddr_storage a;
    socklen_t a_length = protected_host(host, port, a);
    ns_background sender(client, [size, &a, a_length](const std::function<void()>& ready) {
        // Reports ready before connecting: the listener is created only after this, so waiting for
        // a connection first would block both sides.
        ready();
        // The listener may not be there yet: 100 attempts, 100 ms apart.
        int fd = -1;
        for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
            fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&a), a_length) != 0) {
                close(fd);
                fd = -1;
                usleep(100000);
            }
        }
        write_pattern(fd, size);
        if (fd >= 0)
            close(fd);
        pause();
    });
    if (!sender.ready())
        return "sender did not start";
    return ns_call(
               prot,
               [size, port, &a] {
                   int fd = tcp_listener(port, 1, a.ss_family);
                   pollfd p{fd, POLLIN, 0};
                   // The 20 s limit is longer than the 10 s of pauses between the sender's
                   // attempts, and it keeps accept from blocking forever when no connection comes.
                   if (fd < 0 || poll(&p, 1, 20000) != 1)
                       return std::string("no connection");
                   int c = accept(fd, nullptr, nullptr);
                   std::string result = read_pattern(c, size);
                   close(c);
                   close(fd);
                   return result;
               },
               120000)
        .out;
}

// Also -1 when no service was started. Otherwise the value is a wait status, to be read with
// WIFEXITED and WEXITSTATUS.
int site_bed::stop_service()
{
    if (!service)
        return -1;
    return service->signal_and_wait(SIGTERM, 10000);
}
