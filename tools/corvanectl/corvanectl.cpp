// corvanectl: talks JSON-RPC to corvanedriver over its control channel, for people and for
// tests. Every reply and notification is printed as the line the service sent.
//
// The service serves one client at a time and frees a client's deployments when its
// connection ends, so "deploy" keeps the connection and goes on printing notifications
// until Ctrl-C (or exits after the first answer with --once).
#include <cerrno>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t interrupted = 0;

void on_interrupt(int)
{
    interrupted = 1;
}

const char USAGE[] = "usage: corvanectl [--socket PATH | --port N] [--timeout MS] [--once] COMMAND\n"
                     "commands:\n"
                     "  version                      protocol and service version\n"
                     "  call METHOD [PARAMS_JSON]    send any request, print each reply line\n"
                     "  deploy FILE.json             deploy the params object in FILE, then watch\n"
                     "  undeploy [ID]                remove a deployment of this connection\n"
                     "  watch                        print every notification until Ctrl-C\n"
                     "  setloglevel LEVEL            change the service's log level\n"
                     "  ping ID SITE IP [LEN]        ping IP through the tunnel of SITE\n";

struct options {
    std::string socket_path = DEFAULT_SOCKET;
    int port = 0;
    int timeout_ms = 3000;
    bool once = false;
    std::vector<std::string> args;
};

[[noreturn]] void usage_error(const char* why)
{
    std::fprintf(stderr, "corvanectl: %s\n%s", why, USAGE);
    std::exit(2);
}

int connect_service(const options& opt)
{
    int fd;
    int rc;
    std::string where;
    if (opt.port > 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(opt.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        where = "127.0.0.1:" + std::to_string(opt.port);
    } else {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (opt.socket_path.size() >= sizeof addr.sun_path)
            usage_error("socket path too long");
        std::strcpy(addr.sun_path, opt.socket_path.c_str());
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        where = opt.socket_path;
    }
    if (rc == 0)
        return fd;
    int err = errno;
    if (err == ENOENT)
        std::fprintf(stderr, "corvanectl: %s does not exist: is corvanedriver running?\n", where.c_str());
    else if (err == ECONNREFUSED)
        std::fprintf(stderr, "corvanectl: nothing listens on %s: corvanedriver is not running\n",
                     where.c_str());
    else if (err == EACCES || err == EPERM)
        std::fprintf(stderr,
                     "corvanectl: permission denied on %s: run as root or as a user allowed to use it\n",
                     where.c_str());
    else
        std::fprintf(stderr, "corvanectl: cannot connect to %s: %s\n", where.c_str(), std::strerror(err));
    std::exit(1);
}

bool send_all(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

enum class read_result { line, timeout, closed, interrupted };

struct line_reader {
    int fd;
    std::string pending;

    // Waits up to timeout_ms (negative: without limit) for one line.
    read_result next(std::string& line, int timeout_ms)
    {
        int waited = 0;
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return read_result::line;
            }
            if (interrupted)
                return read_result::interrupted;
            if (timeout_ms >= 0 && waited >= timeout_ms)
                return read_result::timeout;
            pollfd p{fd, POLLIN, 0};
            int rc = poll(&p, 1, 100);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc == 0) {
                waited += 100;
                continue;
            }
            char buf[65536];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return read_result::closed;
            pending.append(buf, static_cast<size_t>(n));
        }
    }
};

struct line_kind {
    bool reply = false;     // has "result" or "error" and an "id"
    bool error = false;     // an error reply
    std::string method;     // of a notification
    bool keepalive = false; // the service's hello
};

line_kind classify(const std::string& line)
{
    line_kind kind;
    cJSON* json = cJSON_Parse(line.c_str());
    if (!json)
        return kind;
    const cJSON* method = cJSON_GetObjectItemCaseSensitive(json, "method");
    if (cJSON_IsString(method))
        kind.method = method->valuestring;
    kind.keepalive = kind.method == "hello";
    kind.error = cJSON_GetObjectItemCaseSensitive(json, "error") != nullptr;
    kind.reply = kind.error || cJSON_GetObjectItemCaseSensitive(json, "result") != nullptr;
    cJSON_Delete(json);
    return kind;
}

void print_line(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string request(const std::string& method, const std::string& params, bool with_id)
{
    std::string text = "{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\"";
    if (!params.empty())
        text += ",\"params\":" + params;
    if (with_id)
        text += ",\"id\":1";
    return text + "}\n";
}

std::string quoted(const std::string& text)
{
    cJSON* s = cJSON_CreateString(text.c_str());
    char* printed = cJSON_PrintUnformatted(s);
    std::string out = printed ? printed : "\"\"";
    cJSON_free(printed);
    cJSON_Delete(s);
    return out;
}

[[noreturn]] void service_closed()
{
    std::fprintf(stderr, "corvanectl: the service closed the connection (it serves one client at a time: "
                         "is another client connected?)\n");
    std::exit(1);
}

// A request whose reply marks the end of the answers to what was sent before it: the
// service handles requests in order, so everything caused earlier has been sent by then.
const char END_MARKER_REQUEST[] = "{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"id\":2147483647}\n";

bool is_end_marker(const std::string& line)
{
    return line.find("\"id\": 2147483647}") != std::string::npos;
}

// Prints lines until the reply arrives (or, with `until_marker`, until the end marker's
// reply, printing every reply before it). Returns the exit status: 1 after an error reply.
int await_reply(line_reader& reader, int timeout_ms, bool until_marker)
{
    std::string line;
    int status = 0;
    for (;;) {
        switch (reader.next(line, timeout_ms)) {
        case read_result::line: {
            if (until_marker && is_end_marker(line))
                return status;
            print_line(line);
            line_kind kind = classify(line);
            if (kind.error)
                status = 1;
            if (kind.reply && !until_marker)
                return status;
            break;
        }
        case read_result::timeout:
            std::fprintf(stderr, "corvanectl: no reply within %d ms\n", timeout_ms);
            return 1;
        case read_result::closed: service_closed();
        case read_result::interrupted: return 130;
        }
    }
}

// Prints every line until Ctrl-C or the end of the connection; answers keep-alives.
int watch(line_reader& reader)
{
    std::string line;
    for (;;) {
        switch (reader.next(line, -1)) {
        case read_result::line:
            print_line(line);
            if (classify(line).keepalive)
                send_all(reader.fd, request("hello", "", false));
            break;
        case read_result::timeout: break;
        case read_result::closed:
            std::fprintf(stderr, "corvanectl: the service closed the connection\n");
            return 1;
        case read_result::interrupted: return 0;
        }
    }
}

// Waits for the answer to a deploy: an error reply or the deployment's status.
int await_deploy_answer(line_reader& reader, int timeout_ms)
{
    std::string line;
    for (;;) {
        switch (reader.next(line, timeout_ms)) {
        case read_result::line: {
            print_line(line);
            line_kind kind = classify(line);
            if (kind.reply)
                return kind.error ? 1 : 0;
            if (kind.method == "status")
                return 0;
            break;
        }
        case read_result::timeout:
            std::fprintf(stderr, "corvanectl: no answer within %d ms\n", timeout_ms);
            return 1;
        case read_result::closed: service_closed();
        case read_result::interrupted: return 130;
        }
    }
}

std::string read_params_file(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "corvanectl: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    cJSON* json = cJSON_Parse(ss.str().c_str());
    if (!cJSON_IsObject(json)) {
        cJSON_Delete(json);
        std::fprintf(stderr, "corvanectl: %s does not hold a JSON object\n", path.c_str());
        std::exit(1);
    }
    char* compact = cJSON_PrintUnformatted(json);
    std::string text = compact;
    cJSON_free(compact);
    cJSON_Delete(json);
    return text;
}

options parse_options(int argc, char** argv)
{
    options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--socket") {
            opt.socket_path = value();
        } else if (a == "--port") {
            std::string v = value();
            char* end = nullptr;
            long port = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || port < 1 || port > 65535)
                usage_error("--port needs a number from 1 to 65535");
            opt.port = static_cast<int>(port);
        } else if (a == "--timeout") {
            opt.timeout_ms = std::atoi(value().c_str());
        } else if (a == "--once") {
            opt.once = true;
        } else if (a == "-h" || a == "--help") {
            std::printf("%s", USAGE);
            std::exit(0);
        } else {
            opt.args.push_back(a);
        }
    }
    if (opt.args.empty())
        usage_error("no command given");
    return opt;
}

} // namespace

int main(int argc, char** argv)
{
    options opt = parse_options(argc, argv);
    const std::string& command = opt.args[0];
    size_t nargs = opt.args.size() - 1;
    auto arg = [&](size_t i) { return opt.args[i]; };

    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::string message;
    if (command == "version" && nargs == 0) {
        message = request("version", "", true);
    } else if (command == "call" && (nargs == 1 || nargs == 2)) {
        std::string params = nargs == 2 ? arg(2) : "";
        if (!params.empty()) {
            cJSON* json = cJSON_Parse(params.c_str());
            cJSON_Delete(json);
            if (!json)
                usage_error("PARAMS_JSON is not valid JSON");
        }
        message = request(arg(1), params, true);
    } else if (command == "deploy" && nargs == 1) {
        message = request("deploy", read_params_file(arg(1)), true);
    } else if (command == "undeploy" && nargs <= 1) {
        message = request("undeploy", nargs ? "{\"id\":" + quoted(arg(1)) + "}" : "", true);
    } else if (command == "watch" && nargs == 0) {
    } else if (command == "setloglevel" && nargs == 1) {
        message = request("setloglevel", "[" + quoted(arg(1)) + "]", true);
    } else if (command == "ping" && (nargs == 3 || nargs == 4)) {
        std::string length = nargs == 4 ? arg(4) : "56";
        if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos)
            usage_error("LEN must be a number");
        message = request("ping",
                          "{\"id\":" + quoted(arg(1)) + ",\"site-id\":" + quoted(arg(2)) +
                              ",\"ip\":" + quoted(arg(3)) + ",\"length\":" + length + "}",
                          true);
    } else {
        usage_error(("unknown command or wrong arguments: " + command).c_str());
    }

    int fd = connect_service(opt);
    line_reader reader{fd, {}};
    bool until_marker = command == "call" || command == "undeploy";
    if (until_marker)
        message += END_MARKER_REQUEST;
    if (!message.empty() && !send_all(fd, message))
        service_closed();

    int status;
    if (command == "watch") {
        status = watch(reader);
    } else if (command == "deploy") {
        status = await_deploy_answer(reader, opt.timeout_ms);
        if (status == 0 && !opt.once)
            status = watch(reader);
    } else if (until_marker) {
        status = await_reply(reader, opt.timeout_ms, true);
    } else if (command == "ping") {
        // The answer comes when the echo reply does, or after the tunnel gives up.
        status = await_reply(reader, opt.timeout_ms + 10000, false);
    } else {
        status = await_reply(reader, opt.timeout_ms, false);
    }
    close(fd);
    return status;
}
