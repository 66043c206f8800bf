// corvanectl: talks JSON-RPC to corvanedriver over its control channel, for people and for
// scripts.
//
// The service serves one client at a time and frees a client's deployments when its
// connection ends. So one corvanectl run is one connection, and several commands can share
// it ("deploy FILE -- status -- watch"); a deploy that is the last command keeps the
// connection, and with it the deployment, until Ctrl-C.
#include "common/clock.h"
#include "common/service_flags.h"
#include "control/status_socket.h"
#include "ctl_show.h"
#include "ctl_view.h"
#include "deployment/deploy.h"
#include "deployment/deployment.h"
#include "log/log.h"

#include <algorithm>
#include <cerrno>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Exit statuses; scripts may rely on them (they are listed in the manual page).
enum : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,      // the service refused the request, or what was asked did not happen
    EXIT_USAGE = 2,       // bad command line, or a file that cannot be read or is not JSON
    EXIT_UNREACHABLE = 3, // no service, no permission, or the service closed the connection
    EXIT_TIMEOUT = 4,     // no answer within --timeout
    // 128 plus 2, the number of SIGINT, as shells report a run ended by Ctrl-C. SIGTERM sets the
    // same flag and gives this status too. watch and deploy --hold return 0 instead.
    EXIT_INTERRUPTED = 130,
};

// Set by the handler and polled by next_line and hold_pause. volatile sig_atomic_t is a type that
// a signal handler may write while the code it interrupts reads it.
volatile sig_atomic_t interrupted = 0;

// Sets the flag and nothing else; printing, sending and closing are left to the loops that see the
// flag.
void on_interrupt(int)
{
    interrupted = 1;
}

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

struct command_info {
    const char* name;
    const char* synopsis;
    size_t min_args;
    size_t max_args;
    const char* options; // per-command options it accepts besides --help
    const char* text;
};

// The names are compared as text in prepare, run, parse_options and main, so a renamed command has
// to change there too. The argument limits are a precondition of that code as well: prepare and
// run index the required args without testing the size, relying on min_args.
const command_info COMMANDS[] = {
    {"version", "version", 0, 0, "",
     "Print the service's version and the version of its control protocol.\n"},
    {"status", "status [--json]", 0, 0, "--json",
     "Print a table of this connection's deployments and their sites: state (down,\n"
     "connected, up), gateway, gateway address, protocol version and last error.\n"
     "The service ties deployments to the connection that made them, so status shows\n"
     "what earlier commands of the same run deployed:\n"
     "    corvanectl deploy site.json -- status\n"
     "--json prints one JSON object instead of the table.\n"},
    {"show", "show [--json]", 0, 0, "--json",
     "Print every deployment and site of the running service, whoever deployed them (the\n"
     "client interface, another corvanectl, every client in multi-user mode): state,\n"
     "gateway, transport, tunnel address, time up, last error and code, bytes and\n"
     "packets each way and the latest round-trip time, one block per site. It asks the\n"
     "service's status socket (the control socket's path with \".status\" added), which\n"
     "answers only this read-only question, so it works while another client holds the\n"
     "control channel. Root only, unless the service gives the status socket to a group\n"
     "(CORVANE_STATUS_GROUP). --json prints the service's answer as one JSON object.\n"
     "show needs no control connection, so it is the only command of its run.\n"},
    {"watch", "watch [--json]", 0, 0, "--json",
     "Print one line per change of this connection's deployments and sites, and every\n"
     "other notification, until Ctrl-C (exit status 0). It must be the last command.\n"
     "--json prints each change as one JSON object per line, for scripts.\n"},
    {"deploy", "deploy [--once | --hold] [--json] FILE.json", 1, 1, "--once --hold --json",
     "Deploy the params object in FILE.json (see examples/deploy-minimal.json) and\n"
     "print the deployment's sites. When deploy is the last command, corvanectl stays\n"
     "connected and prints changes as watch does until Ctrl-C: the service removes a\n"
     "deployment when the connection that made it ends. --once exits after the answer.\n"
     "--hold keeps the deployment for as long as corvanectl runs, as the corvane-up@\n"
     "unit does: when the connection is lost (the service restarts, or another client\n"
     "holds the channel) it connects and deploys again, waiting 1 s, then twice as long\n"
     "each time up to 30 s; SIGTERM or Ctrl-C undeploys and exits with status 0. It is\n"
     "the only command of its run; exit status 1 when the service refuses the file.\n"},
    {"check", "check FILE.json", 1, 1, "",
     "Check FILE.json offline with the service's own deploy parser: the same checks in\n"
     "the same order, the same error texts and codes, and the same log lines. It needs\n"
     "no service and no root and changes nothing on this host. Exit status 0 when the\n"
     "service would accept it, 1 (with the service's error text and code) when it would\n"
     "refuse it, 2 when the file is not a JSON object; a syntax error is reported with\n"
     "its line and column. Set CORVANE_PKCS12_PASSPHRASE as the service has it. check\n"
     "connects nowhere, so it is the only command of its run.\n"},
    {"wait-up", "wait-up [--timeout S] [SITE]", 0, 1, "--timeout",
     "Wait until SITE of this connection's deployments is up (without SITE: every site\n"
     "they have), printing changes as deploy does. Exit status 4 when that takes longer\n"
     "than S seconds (default 30), 1 when this connection has no such site or its\n"
     "deployment is removed. Commands after it find the tunnels up:\n"
     "    corvanectl deploy site.json -- wait-up -- ping office hq 10.10.0.1\n"},
    {"undeploy", "undeploy [--json] [ID]", 0, 1, "--json",
     "Remove deployment ID (without ID: the connection's first deployment). Exit\n"
     "status 1 when this connection has no such deployment.\n"},
    {"disconnect", "disconnect ID SITE", 2, 2, "",
     "Close the tunnel of SITE in deployment ID. The site connects again on its own.\n"
     "Exit status 1 when this connection has no such site.\n"},
    {"send-to", "send-to ID SITE MESSAGE_JSON", 3, 3, "",
     "Relay a JSON message to the gateway of SITE in deployment ID. Exit status 1 when\n"
     "the service could not pass it on (the site has no tunnel).\n"},
    {"ping", "ping ID SITE IP [LENGTH]", 3, 4, "",
     "Ping IP through the tunnel of SITE in deployment ID with LENGTH bytes (default 56)\n"
     "and print the round-trip time. Exit status 1 when no reply came.\n"},
    {"setloglevel", "setloglevel LEVEL", 1, 1, "",
     "Change the service's log level: Error, Warn, Info, Debug, Trace or Dump (case is\n"
     "ignored). The service accepts it only while it logs at its default level (Info)\n"
     "and only when no other client is connected.\n"},
    {"call", "call METHOD [PARAMS_JSON]", 1, 2, "",
     "Send any request and print every line the service sends until it has handled it,\n"
     "exactly as sent. Exit status 1 when one of them is an error reply.\n"},
};

// DEFAULT_SOCKET is joined in by literal concatenation, so it has to stay a macro for a string
// literal. The 3000 ms and the exit statuses are written out by hand and have to follow
// options::timeout_ms and the enum above.
const char GLOBAL_USAGE[] =
    "usage: corvanectl [--socket PATH | --port N] [--timeout MS] COMMAND [ARGS] [-- COMMAND [ARGS]]...\n"
    "\n"
    "commands (corvanectl COMMAND --help for each):\n"
    "  version                          service and control protocol version\n"
    "  status [--json]                  table of this connection's deployments and sites\n"
    "  show [--json]                    every deployment and site of the service, with counters\n"
    "  watch [--json]                   one line per change until Ctrl-C\n"
    "  deploy [--once] FILE.json        deploy, then watch (until Ctrl-C) when last\n"
    "  deploy --hold FILE.json          keep it deployed, deploying again after a restart\n"
    "  wait-up [--timeout S] [SITE]     wait until the site (or every site) is up\n"
    "  check FILE.json                  check a deployment offline; applies nothing\n"
    "  undeploy [ID]                    remove a deployment\n"
    "  disconnect ID SITE               close a site's tunnel\n"
    "  send-to ID SITE MESSAGE_JSON     relay a message to a site's gateway\n"
    "  ping ID SITE IP [LENGTH]         round-trip time through a site's tunnel\n"
    "  setloglevel LEVEL                Error, Warn, Info, Debug, Trace, Dump\n"
    "  call METHOD [PARAMS_JSON]        any request; prints the raw lines\n"
    "\n"
    "Commands separated by \"--\" share one connection, and so the deployments it made:\n"
    "  corvanectl deploy site.json -- status -- watch\n"
    "\n"
    "options:\n"
    "  --socket PATH   the service's unix socket (default " DEFAULT_SOCKET ")\n"
    "  --port N        the service's TCP port on 127.0.0.1 instead\n"
    "  --timeout MS    how long to wait for each answer (default 3000)\n"
    "  --version       print corvanectl's own version (the service's: corvanectl version)\n"
    "\n"
    "exit status: 0 success, 1 refused or failed, 2 usage error, 3 service unreachable,\n"
    "4 no answer in time, 130 interrupted.\n";

const command_info* find_command(const std::string& name)
{
    for (const command_info& c : COMMANDS)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Does not return, so callers go on as if the condition they checked held. With a command it shows
// that command's synopsis as well.
[[noreturn]] void usage_error(const std::string& why, const command_info* command = nullptr)
{
    if (command)
        std::fprintf(stderr, "corvanectl: %s\nusage: corvanectl %s\nTry 'corvanectl %s --help'.\n",
                     why.c_str(), command->synopsis, command->name);
    else
        std::fprintf(stderr, "corvanectl: %s\nTry 'corvanectl --help'.\n", why.c_str());
    std::exit(EXIT_USAGE);
}

void print_command_help(const command_info& c)
{
    std::printf("usage: corvanectl [--socket PATH | --port N] [--timeout MS] %s\n\n%s", c.synopsis, c.text);
}

struct command {
    const command_info* info = nullptr;
    std::vector<std::string> args;
    bool json = false;
    bool once = false;
    bool hold = false;  // deploy --hold
    std::string params; // compact JSON prepared before connecting
    // The "id" of the deploy file, empty when it has no string there. deploy_answered compares it
    // with the status notifications, and deploy --hold undeploys by it.
    std::string deployment_id;
    long wait_s = 30; // wait-up --timeout
};

struct options {
    std::string socket_path = DEFAULT_SOCKET;
    // 0 selects the unix socket, a number from 1 up selects TCP.
    int port = 0;
    int timeout_ms = 3000;
    std::vector<command> commands;
};

// Accepts digits alone, so a sign, a space or an empty text is refused. At most nine digits are
// let through, which strtol converts without overflow even where long has 32 bits. A number out of
// range is still stored: "65536" with high 65535 leaves 65536 in out and returns false.
bool parse_number(const std::string& text, long low, long high, long& out)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::strtol(text.c_str(), nullptr, 10);
    return out >= low && out <= high;
}

// The whole text has to be one JSON value: the last argument makes trailing text, such as the x in
// "{} x", an error. A null pointer means it did not parse.
json_ptr parse_json(const std::string& text)
{
    const char* end = nullptr;
    json_ptr json(cJSON_ParseWithOpts(text.c_str(), &end, true), cJSON_Delete);
    return json;
}

std::string compact(const cJSON* value)
{
    char* text = cJSON_PrintUnformatted(value);
    // cJSON returns null when it cannot print; "null" then keeps the request this is spliced into
    // well formed. The buffer comes from cJSON's allocator, hence cJSON_free.
    std::string out = text ? text : "null";
    cJSON_free(text);
    return out;
}

// Turns a command line word into a JSON string with its quotes, escaping what JSON needs escaped:
// a"b becomes "a\"b". The params texts put together by hand in prepare rely on this.
std::string quoted(const std::string& text)
{
    json_ptr s(cJSON_CreateString(text.c_str()), cJSON_Delete);
    return compact(s.get());
}

// Line and column (both from 1, columns in bytes) of `offset` in `text`.
std::string text_position(const std::string& text, size_t offset)
{
    size_t line = 1;
    size_t line_start = 0;
    for (size_t k = 0; k < offset && k < text.size(); ++k)
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    return std::to_string(line) + ":" + std::to_string(offset - line_start + 1);
}

// Why the JSON text stops being JSON at `offset`, with the place in GNU style
// ("FILE:LINE:COLUMN: ..."), so that editors jump to it.
std::string json_syntax_error(const std::string& path, const std::string& text, size_t offset)
{
    const char* const blanks = " \t\r\n";
    if (text.find_first_not_of(blanks) == std::string::npos)
        return path + ": is empty, not a JSON object";
    // The parser stops at the bracket after a trailing comma, or just past it.
    auto closes = [&](size_t at) { return at < text.size() && (text[at] == '}' || text[at] == ']'); };
    // Example with {"a":1,}: whether the parser stops at offset 7 on the bracket or at 8 behind
    // it, closer becomes 7, the comma is found at 6 and the message names 1:7. The test for offset
    // 0 keeps offset - 1 from wrapping around.
    size_t closer = closes(offset) || offset == 0 ? offset : text.find_last_not_of(blanks, offset - 1);
    if (closes(closer) && closer > 0) {
        size_t comma = text.find_last_not_of(blanks, closer - 1);
        if (comma != std::string::npos && text[comma] == ',')
            return path + ":" + text_position(text, comma) + ": not valid JSON: a comma before '" +
                   text[closer] + "'";
    }
    if (offset >= text.size())
        return path + ":" + text_position(text, offset) +
               ": not valid JSON: the text ends before it is complete";
    auto byte = static_cast<unsigned char>(text[offset]);
    char shown[16];
    if (byte >= 0x20 && byte < 0x7f)
        std::snprintf(shown, sizeof shown, "'%c'", byte);
    else
        std::snprintf(shown, sizeof shown, "byte %02x", byte);
    return path + ":" + text_position(text, offset) + ": not valid JSON at " + shown;
}

// The JSON object in the deploy file at `path`, read before anything is sent so a typo
// costs no connection; a file that cannot be used ends the run with EXIT_USAGE.
json_ptr read_deploy_file(const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "corvanectl: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(EXIT_USAGE);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const char* end = nullptr;
    // The last argument lets other text follow the value, so the search below can find it and name
    // its place: for {"a":1} x the parser ends at 7, the search finds x at 8, and the object is
    // dropped with an error at 1:9. When blanks alone follow, offset becomes npos but is not used
    // again.
    json_ptr json(cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false), cJSON_Delete);
    size_t offset = end ? static_cast<size_t>(end - text.data()) : 0;
    // Only white space may follow the object.
    if (json && (offset = text.find_first_not_of(" \t\r\n", offset)) != std::string::npos)
        json.reset();
    if (!json) {
        std::fprintf(stderr, "corvanectl: %s\n", json_syntax_error(path, text, offset).c_str());
        std::exit(EXIT_USAGE);
    }
    if (!cJSON_IsObject(json.get())) {
        std::fprintf(stderr, "corvanectl: %s does not hold a JSON object\n", path.c_str());
        std::exit(EXIT_USAGE);
    }
    return json;
}

// prepare calls this after the argument count is checked, so args[0] exists. Printing the object
// again without white space matters: a request is one line ended by a newline, and the file may be
// spread over many.
void prepare_deploy(command& c)
{
    json_ptr json = read_deploy_file(c.args[0]);
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(json.get(), "id");
    if (cJSON_IsString(id))
        c.deployment_id = id->valuestring;
    c.params = compact(json.get());
}

// Checks a command's arguments and builds the params text of its request. parse_options runs it
// for the whole command line before anything connects, so a bad third command stops the run before
// the first has changed anything. A command without a branch here keeps params empty, and
// send_request then leaves the member out.
void prepare(command& c, bool last)
{
    const std::string name = c.info->name;
    if (name == "watch" && !last)
        usage_error("watch must be the last command", c.info);
    if (name == "deploy") {
        prepare_deploy(c);
    } else if (name == "call" && c.args.size() == 2) {
        // The text is parsed for the check alone and is sent as it was typed.
        if (!parse_json(c.args[1]))
            usage_error("PARAMS_JSON is not valid JSON", c.info);
        c.params = c.args[1];
    } else if (name == "send-to") {
        json_ptr message = parse_json(c.args[2]);
        if (!message)
            usage_error("MESSAGE_JSON is not valid JSON", c.info);
        c.params = "{\"id\":" + quoted(c.args[0]) + ",\"site-id\":" + quoted(c.args[1]) +
                   ",\"message\":" + compact(message.get()) + "}";
    } else if (name == "ping") {
        // Used when LENGTH is not given; run prints the same 56 as text in its result line, so the
        // two have to agree.
        long length = 56;
        if (c.args.size() == 4 && !parse_number(c.args[3], 0, 65535, length))
            usage_error("LENGTH must be a number from 0 to 65535", c.info);
        c.params = "{\"id\":" + quoted(c.args[0]) + ",\"site-id\":" + quoted(c.args[1]) +
                   ",\"ip\":" + quoted(c.args[2]) + ",\"length\":" + std::to_string(length) + "}";
    } else if (name == "disconnect") {
        c.params = "{\"id\":" + quoted(c.args[0]) + ",\"site-id\":" + quoted(c.args[1]) + "}";
    } else if (name == "undeploy" && !c.args.empty()) {
        c.params = "{\"id\":" + quoted(c.args[0]) + "}";
    } else if (name == "setloglevel") {
        // This method takes its parameter by position, as an array with one string such as
        // ["Debug"].
        c.params = "[" + quoted(c.args[0]) + "]";
    }
}

// Works in stages: global options up to the first word without a dash, splitting the rest at "--",
// reading the words of each command, help, rules between commands, and last the argument counts
// and params. Help comes before the counts so that "ping --help" needs no arguments. Errors end
// the run in here, so the returned value holds at least one command.
options parse_options(int argc, char** argv)
{
    options opt;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string a = argv[i];
        // Advances the loop's own i, so the value is not read as an option in the next round.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error("missing value for " + a);
            return argv[++i];
        };
        long number = 0;
        if (a == "--socket") {
            opt.socket_path = value();
            // The port is cleared so that the later of --socket and --port wins.
            opt.port = 0;
        } else if (a == "--port") {
            if (!parse_number(value(), 1, 65535, number))
                usage_error("--port needs a number from 1 to 65535");
            opt.port = static_cast<int>(number);
        } else if (a == "--timeout") {
            // The limit is one day in milliseconds; it fits an int with room for the 10000 ms that
            // ping adds.
            if (!parse_number(value(), 1, 86400000, number))
                usage_error("--timeout needs a number of milliseconds");
            opt.timeout_ms = static_cast<int>(number);
        } else if (a == "-h" || a == "--help") {
            std::printf("%s", GLOBAL_USAGE);
            std::exit(EXIT_OK);
        } else if (a == "--version") {
            std::printf("corvanectl %s\n", SERVICE_VERSION);
            std::exit(EXIT_OK);
        } else {
            usage_error("unknown option " + a);
        }
    }
    if (i >= argc)
        usage_error("no command given");

    // Starts with one group so that the words before the first "--" have a place: "deploy f --
    // status" gives {deploy, f} and {status}. Two "--" in a row or one at the end leave an empty
    // group, which is refused below.
    std::vector<std::vector<std::string>> groups(1);
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            groups.emplace_back();
        else
            groups.back().push_back(argv[i]);
    }
    const command_info* help = nullptr;
    for (const auto& group : groups) {
        if (group.empty())
            usage_error("empty command between \"--\"");
        command c;
        c.info = find_command(group[0]);
        if (!c.info)
            usage_error("unknown command '" + group[0] + "'");
        for (size_t k = 1; k < group.size(); ++k) {
            const std::string& a = group[k];
            // A plain substring search is enough, since the branches that use allowed also compare
            // the whole word. An option that exists but does not belong to this command ends in
            // the unknown option message.
            bool allowed = std::strstr(c.info->options, a.c_str()) != nullptr;
            if (a == "--help" || a == "-h")
                help = help ? help : c.info;
            else if (a == "--json" && allowed)
                c.json = true;
            else if (a == "--once" && allowed)
                c.once = true;
            else if (a == "--hold" && allowed)
                c.hold = true;
            else if (a == "--timeout" && allowed) {
                // The size is tested before ++k moves on to the value. These are seconds for
                // wait-up, unlike the milliseconds of the global --timeout.
                if (k + 1 >= group.size() || !parse_number(group[++k], 1, 86400, c.wait_s))
                    usage_error("--timeout needs a number of seconds from 1 to 86400", c.info);
            } else if (a.size() > 2 && a.compare(0, 2, "--") == 0)
                usage_error("unknown option " + a + " for " + c.info->name, c.info);
            else
                c.args.push_back(a);
        }
        opt.commands.push_back(std::move(c));
    }
    if (help) {
        print_command_help(*help);
        std::exit(EXIT_OK);
    }
    // These rules need the full list of commands, so they wait until the words are all read. They
    // are also what lets main look at commands[0] alone for check, show and --hold.
    for (const command& c : opt.commands) {
        if (std::strcmp(c.info->name, "check") == 0 && opt.commands.size() > 1)
            usage_error("check runs offline: it cannot share a run with other commands", c.info);
        if (c.hold && c.once)
            usage_error("--hold and --once exclude each other", c.info);
        if (c.hold && opt.commands.size() > 1)
            usage_error("deploy --hold connects again on its own: it cannot share a run with other commands",
                        c.info);
        if (std::strcmp(c.info->name, "show") == 0 && opt.commands.size() > 1)
            usage_error("show asks the status socket, not the control channel: it cannot share a run with "
                        "other commands",
                        c.info);
        // The path of the status socket is derived from the control socket's path, and a TCP port
        // gives no path to start from.
        if (std::strcmp(c.info->name, "show") == 0 && opt.port > 0)
            usage_error("show asks the status socket beside the control socket: name the control socket with "
                        "--socket, not --port",
                        c.info);
    }
    for (size_t k = 0; k < opt.commands.size(); ++k) {
        command& c = opt.commands[k];
        // The count has to come first because prepare indexes args.
        if (c.args.size() < c.info->min_args || c.args.size() > c.info->max_args)
            usage_error(std::string("wrong number of arguments for ") + c.info->name, c.info);
        prepare(c, k + 1 == opt.commands.size());
    }
    return opt;
}

enum class wait_end { reached, timeout, closed, interrupted };

// One answer of the service. result owns its JSON and is null for an error reply or an answer
// without a result; code is 0 unless the error carries a number. Because of json_ptr a reply can
// be moved but not copied.
struct reply {
    long id = -1; // -1: "id": null
    bool error = false;
    long code = 0;
    std::string message;
    json_ptr result{nullptr, cJSON_Delete};
};

struct notification {
    std::string method;
    std::string deployment;
    std::string site;
};

// What arrived while waiting for one answer.
struct exchange {
    wait_end end = wait_end::reached;
    // In order of arrival, answers to earlier requests included. When the awaited answer came it
    // is the last, which lets run read replies.back().
    std::vector<reply> replies;
    std::vector<notification> notifications;
    std::vector<view_event> events;
    std::vector<std::string> lines;
};

// Owns the socket, the bytes read so far and the view built from the service's notifications.
// Callers send a request, then wait for its id; the view is updated inside wait_for, so it is as
// fresh as the last wait. Pass it by reference: the destructor closes the descriptor, and a copy
// would close it a second time.
class session {
  public:
    // Keeps a reference, so the options have to outlive the session.
    explicit session(const options& opt) : opt_(opt) {}
    ~session()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    void connect_service();
    // Connects (again: an open connection is closed first); false with the reason in `why`.
    bool try_connect(std::string& why);
    // A lost connection is reported by the next wait_for rather than ending the run.
    bool keep_on_close = false;
    // Sends a request; with `with_marker` a version request follows it, and the marker's id
    // is returned instead.
    long send_request(const std::string& method, const std::string& params, bool with_marker = false);
    // Reads until the reply to request `id` (the service answers in order, so everything
    // the earlier requests caused has arrived by then). With `live`, changes are printed as
    // they come.
    exchange wait_for(long id, int timeout_ms, bool live, bool json, bool until_change = false);
    int watch(bool json);
    int wait_up(const std::string& site, long timeout_s);
    ctl_view& view() { return view_; }

  private:
    bool send_all(const std::string& text);
    wait_end next_line(std::string& line, int timeout_ms);

    const options& opt_;
    int fd_ = -1;
    // Bytes received after the last line handed out. One recv may bring several lines or part of
    // one, and the rest waits here for the next call.
    std::string pending_;
    // Counts up from 1, so a wait for id 0 matches no request of this session.
    long next_id_ = 1;
    ctl_view view_;
};

[[noreturn]] void unreachable(const std::string& why)
{
    std::fprintf(stderr, "corvanectl: %s\n", why.c_str());
    std::exit(EXIT_UNREACHABLE);
}

const char START_HINT[] =
    "start it with 'systemctl start corvanedriver' (or 'corvanedriver -d' in a terminal)";

[[noreturn]] void connection_closed()
{
    unreachable("the service closed the connection: it serves one client at a time, so another client "
                "(the client interface or another corvanectl) is probably connected; stop that one first");
}

void session::connect_service()
{
    std::string why;
    if (!try_connect(why))
        unreachable(why);
}

bool session::try_connect(std::string& why)
{
    if (fd_ >= 0)
        close(fd_);
    int rc;
    std::string where;
    if (opt_.port > 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(opt_.port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        where = "127.0.0.1:" + std::to_string(opt_.port);
    } else {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The >= keeps one byte for the terminating zero that strcpy writes below. It ends the run
        // even under deploy --hold, since trying the same path again could not succeed.
        if (opt_.socket_path.size() >= sizeof addr.sun_path)
            usage_error("socket path too long");
        std::strcpy(addr.sun_path, opt_.socket_path.c_str());
        rc = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        where = opt_.socket_path;
    }
    if (rc == 0)
        return true;
    // Saved at once, because close may change errno.
    int err = errno;
    close(fd_);
    // Marks the session as unconnected, so neither the destructor nor a further attempt closes
    // this number again, which may by then belong to another file.
    fd_ = -1;
    if (err == ENOENT)
        why = "service not running: " + where + " does not exist; " + START_HINT +
              ", or name its socket with --socket";
    else if (err == ECONNREFUSED)
        why = "service not running: nothing listens on " + where + "; " + START_HINT;
    else if (err == EACCES || err == EPERM)
        why = "permission denied on the socket " + where +
              ": run corvanectl as root, or as a member of the group the service gives its socket "
              "(CORVANE_SOCKET_GROUP)";
    else
        why = "cannot connect to " + where + ": " + std::strerror(err);
    return false;
}

// True means the text was handed to the kernel, not that the service has read it. A send may take
// part of the text, so the loop goes on from sent; false means the connection is broken.
bool session::send_all(const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        // Without MSG_NOSIGNAL a write to a closed connection would raise SIGPIPE and kill the
        // process before the failure could be reported or retried.
        ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// params is put into the text as it is, so it has to be valid JSON already. On a new session a
// call with a marker sends the ids 1 and 2 and returns 2, and wait_for(2) then collects the answer
// to 1 on its way.
long session::send_request(const std::string& method, const std::string& params, bool with_marker)
{
    long id = next_id_++;
    std::string text = "{\"jsonrpc\":\"2.0\",\"method\":" + quoted(method);
    if (!params.empty())
        text += ",\"params\":" + params;
    text += ",\"id\":" + std::to_string(id) + "}\n";
    if (with_marker) {
        // One write, so the service reads both together and answers the marker before
        // anything that happens later (a tunnel failing, say) can come between them.
        id = next_id_++;
        text += "{\"jsonrpc\":\"2.0\",\"method\":\"version\",\"id\":" + std::to_string(id) + "}\n";
    }
    // A failed write means a broken connection, which the next wait_for reports as closed.
    if (!send_all(text) && !keep_on_close)
        connection_closed();
    return id;
}

// Waits up to timeout_ms (negative: without limit) for one line.
wait_end session::next_line(std::string& line, int timeout_ms)
{
    // Counts the polls that ran out without data, 100 ms each, so the limit is rounded up: 250
    // ends after three of them.
    int waited = 0;
    for (;;) {
        // Buffered lines are handed out before the flag, the time or the socket is looked at, so
        // lines that were read before a close or a Ctrl-C are still delivered.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return wait_end::reached;
        }
        if (interrupted)
            return wait_end::interrupted;
        if (timeout_ms >= 0 && waited >= timeout_ms)
            return wait_end::timeout;
        pollfd p{fd_, POLLIN, 0};
        // The short slice bounds how late a signal is noticed: one that arrives after the test of
        // interrupted but before poll does not wake poll, and is seen in the next round.
        int rc = poll(&p, 1, 100);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0) {
            waited += 100;
            continue;
        }
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 means the peer closed in good order, a negative value an error; callers see both as
        // closed. An unfinished line in pending_ is not delivered.
        if (n <= 0)
            return wait_end::closed;
        pending_.append(buf, static_cast<size_t>(n));
    }
}

void print_event(const view_event& e, bool json)
{
    std::printf("%s\n", json ? e.json.c_str() : e.text.c_str());
    std::fflush(stdout);
}

exchange session::wait_for(long id, int timeout_ms, bool live, bool json, bool until_change)
{
    exchange ex;
    std::string line;
    for (;;) {
        // Each line gets the full timeout again, so it limits the silence between lines and not
        // the whole wait. wait_up, which needs a limit on the whole, keeps its own deadline.
        ex.end = next_line(line, timeout_ms);
        if (ex.end != wait_end::reached)
            return ex;
        // Stored before parsing, so that "call" also shows lines that are not JSON objects.
        ex.lines.push_back(line);
        json_ptr msg = parse_json(line);
        if (!cJSON_IsObject(msg.get()))
            continue;
        const cJSON* method = cJSON_GetObjectItemCaseSensitive(msg.get(), "method");
        if (cJSON_IsString(method)) {
            std::string name = method->valuestring;
            if (name == "hello") {
                // The service's hello is answered on the spot, whatever is being waited for. It is
                // not recorded as a notification, though its text stays in lines. A failed send is
                // left to the next read, which meets the broken connection.
                send_all("{\"jsonrpc\":\"2.0\",\"method\":\"hello\"}\n");
                continue;
            }
            const cJSON* params = cJSON_GetObjectItemCaseSensitive(msg.get(), "params");
            notification n{name, "", ""};
            // cJSON returns null for a member of a null object, so a notification without params
            // passes through with both names empty.
            if (const cJSON* d = cJSON_GetObjectItemCaseSensitive(params, "id"); cJSON_IsString(d))
                n.deployment = d->valuestring;
            if (const cJSON* s = cJSON_GetObjectItemCaseSensitive(params, "site-id"); cJSON_IsString(s))
                n.site = s->valuestring;
            ex.notifications.push_back(n);
            // The view turns a notification into a list of changes, possibly empty. They are
            // printed at once when live, and kept for callers such as undeploy that search them
            // afterwards.
            for (view_event& e : view_.apply(name, params)) {
                if (live)
                    print_event(e, json);
                ex.events.push_back(std::move(e));
            }
            // The end stays reached here although no awaited answer came; wait_up looks at the
            // view to see what changed.
            if (until_change && !ex.events.empty())
                return ex;
            continue;
        }
        reply r;
        const cJSON* rid = cJSON_GetObjectItemCaseSensitive(msg.get(), "id");
        // An answer with "id": null keeps -1 and so ends no wait, but it is stored, and
        // report_errors still finds it when it is an error.
        if (cJSON_IsNumber(rid))
            r.id = static_cast<long>(rid->valuedouble);
        const cJSON* error = cJSON_GetObjectItemCaseSensitive(msg.get(), "error");
        if (error) {
            r.error = true;
            const cJSON* code = cJSON_GetObjectItemCaseSensitive(error, "code");
            const cJSON* message = cJSON_GetObjectItemCaseSensitive(error, "message");
            r.code = cJSON_IsNumber(code) ? static_cast<long>(code->valuedouble) : 0;
            r.message = cJSON_IsString(message) ? message->valuestring : "";
        } else if (cJSON* result = cJSON_DetachItemFromObjectCaseSensitive(msg.get(), "result")) {
            // Detached from msg, which is freed at the end of this round, so that the reply can
            // keep it.
            r.result.reset(result);
        }
        bool done = r.id == id;
        ex.replies.push_back(std::move(r));
        if (done)
            return ex;
    }
}

int session::watch(bool json)
{
    if (view_.deployments.empty())
        std::fprintf(stderr, "corvanectl: this connection has no deployments yet; watch shows what commands "
                             "before it in the same run deployed (corvanectl deploy FILE -- watch)\n");
    // No request is outstanding, so this only ends by Ctrl-C or a closed connection; the
    // one-second rounds keep what is collected per round small.
    for (;;) {
        // Id 0 belongs to no request, so a round ends by its timeout, a signal or a close. The
        // timeout means that no line came for a second and just starts the next round.
        exchange ex = wait_for(0, 1000, true, json);
        switch (ex.end) {
        case wait_end::interrupted: return EXIT_OK;
        case wait_end::closed: connection_closed();
        default: break;
        }
    }
}

// The sites wait-up waits for: `site` in any deployment, or every site when it is empty.
std::vector<const site_view*> sites_named(const ctl_view& view, const std::string& site)
{
    // The pointers lead into the view, so they hold until the next wait_for changes it; wait_up
    // collects them anew in each round for that reason.
    std::vector<const site_view*> found;
    for (const deployment_view& d : view.deployments)
        for (const site_view& s : d.sites)
            if (site.empty() || s.id == site)
                found.push_back(&s);
    return found;
}

// "corp/hq down, last error: Connection refused (code 12)" for each site that is not up.
std::string not_up_text(const ctl_view& view, const std::string& site)
{
    std::string text;
    for (const deployment_view& d : view.deployments)
        for (const site_view& s : d.sites) {
            if ((!site.empty() && s.id != site) || s.status == "up")
                continue;
            text += (text.empty() ? "" : "; ") + d.id + "/" + s.id + " " + s.status;
            if (s.has_error)
                text += ", last error: " + s.error + " (code " + std::to_string(s.code) + ")";
        }
    return text;
}

// Judges by the state in the view and not by single events, so sites that were up before the
// command started end it at once. It returns 0, 1, 4 or 130, while a closed connection ends the
// run from inside.
int session::wait_up(const std::string& site, long timeout_s)
{
    if (sites_named(view_, site).empty()) {
        std::fprintf(stderr,
                     "corvanectl: wait-up: this connection has no %s (deploy it first in the same run: "
                     "corvanectl deploy FILE -- wait-up)\n",
                     site.empty() ? "deployments" : ("site '" + site + "'").c_str());
        return EXIT_FAILED;
    }
    // A fixed end time, so that changes arriving in between do not extend the wait. The cast comes
    // before the multiplication, which is then done in 64 bits.
    const uint64_t deadline = mono_ms() + static_cast<uint64_t>(timeout_s) * 1000;
    for (;;) {
        std::vector<const site_view*> sites = sites_named(view_, site);
        if (sites.empty()) {
            std::fprintf(stderr, "corvanectl: wait-up: the deployment was removed before it was up\n");
            return EXIT_FAILED;
        }
        // all_of is true for an empty list, so this depends on the test for empty above it.
        if (std::all_of(sites.begin(), sites.end(), [](const site_view* s) { return s->status == "up"; }))
            return EXIT_OK;
        uint64_t now = mono_ms();
        if (now >= deadline) {
            std::fprintf(stderr, "corvanectl: wait-up: not up within %ld s (--timeout): %s\n", timeout_s,
                         not_up_text(view_, site).c_str());
            return EXIT_TIMEOUT;
        }
        // No request is outstanding: this returns on the first change, the slice's end, a
        // closed connection or Ctrl-C, with the changes printed as they came.
        exchange ex =
            wait_for(0, static_cast<int>(std::min<uint64_t>(deadline - now, 500)), true, false, true);
        // connection_closed does not return; a slice that just ran out falls through to the next
        // round.
        if (ex.end == wait_end::closed)
            connection_closed();
        if (ex.end == wait_end::interrupted)
            return EXIT_INTERRUPTED;
    }
}

// The exit status for an exchange that did not reach its answer.
int incomplete(const exchange& ex, int timeout_ms)
{
    switch (ex.end) {
    case wait_end::timeout:
        std::fprintf(stderr, "corvanectl: no answer from the service within %d ms (--timeout)\n", timeout_ms);
        return EXIT_TIMEOUT;
    case wait_end::closed: connection_closed();
    case wait_end::interrupted: return EXIT_INTERRUPTED;
    case wait_end::reached: break;
    }
    return EXIT_OK;
}

// The first error reply among the answers, reported on standard error.
bool report_errors(const exchange& ex, const char* what)
{
    for (const reply& r : ex.replies)
        if (r.error) {
            std::fprintf(stderr, "corvanectl: %s: the service answered: %s (code %ld)\n", what,
                         r.message.c_str(), r.code);
            return true;
        }
    return false;
}

bool has_site(const ctl_view& view, const std::string& deployment, const std::string& site)
{
    const deployment_view* d = view.find(deployment);
    if (!d)
        return false;
    for (const site_view& s : d->sites)
        if (s.id == site)
            return true;
    return false;
}

// Whether the service answered the deploy with a status of its deployment (said when not).
bool deploy_answered(const exchange& ex, const command& c)
{
    // The outcome of a deploy is taken from the notifications the wait collected: a status for the
    // file's id must be among them. A reply without an error is not enough by itself.
    for (const notification& n : ex.notifications)
        if (n.method == "status" && n.deployment == c.deployment_id)
            return true;
    std::fprintf(stderr, "corvanectl: deploy: the service sent no status for '%s'\n",
                 c.deployment_id.c_str());
    return false;
}

// Runs one command on the open session; the exit status.
int run(session& s, const command& c, int timeout_ms, bool last)
{
    const std::string name = c.info->name;
    if (name == "watch")
        return s.watch(c.json);
    if (name == "wait-up")
        return s.wait_up(c.args.empty() ? "" : c.args[0], c.wait_s);

    if (name == "ping") {
        // The answer comes when the echo reply does, or after the tunnel gives up.
        long id = s.send_request("ping", c.params);
        exchange ex = s.wait_for(id, timeout_ms + 10000, false, false);
        if (ex.end != wait_end::reached)
            return incomplete(ex, timeout_ms + 10000);
        if (report_errors(ex, "ping"))
            return EXIT_FAILED;
        // replies.back() is the ping's answer, since the wait reached it. An answer without a
        // result gives a null time, which counts as no reply just as a negative number does.
        const cJSON* time = cJSON_GetObjectItemCaseSensitive(ex.replies.back().result.get(), "time");
        std::string via = c.args[0] + "/" + c.args[1];
        if (!cJSON_IsNumber(time) || time->valuedouble < 0) {
            std::printf("no reply from %s via %s\n", c.args[2].c_str(), via.c_str());
            return EXIT_FAILED;
        }
        // The division turns the service's number into milliseconds: 1500 prints as 1.500 ms.
        std::printf("%s bytes from %s via %s: time=%.3f ms\n", c.args.size() == 4 ? c.args[3].c_str() : "56",
                    c.args[2].c_str(), via.c_str(), time->valuedouble / 1000.0);
        return EXIT_OK;
    }

    // Decided from the local view, which holds what earlier commands of this run deployed, so
    // nothing is sent for an unknown site.
    if ((name == "disconnect" || name == "send-to") && !has_site(s.view(), c.args[0], c.args[1])) {
        std::fprintf(
            stderr,
            "corvanectl: %s: this connection has no site '%s' in deployment '%s' (deploy it first in "
            "the same run: corvanectl deploy FILE -- %s ...)\n",
            name.c_str(), c.args[1].c_str(), c.args[0].c_str(), name.c_str());
        return EXIT_FAILED;
    }

    // Every other command: the request, then a version request whose reply marks the end of
    // everything the first one caused.
    bool sends_own = name != "status" && name != "version";
    std::string method = name == "call" ? c.args[0] : name;
    // status and version send a single version request. For version its result is the answer
    // itself; for status it marks the point by which the notifications sent before it have been
    // applied to the view.
    long marker = sends_own ? s.send_request(method, c.params, true) : s.send_request("version", "");
    bool live = name == "deploy" || name == "undeploy";
    bool json = c.json;
    exchange ex = s.wait_for(marker, timeout_ms, live, json);
    if (ex.end != wait_end::reached)
        return incomplete(ex, timeout_ms);

    if (name == "call") {
        // The last line is the reply to the marker, which the user did not ask for, so it is left
        // out: of four lines three are printed.
        for (size_t k = 0; k + 1 < ex.lines.size(); ++k)
            std::printf("%s\n", ex.lines[k].c_str());
        for (const reply& r : ex.replies)
            if (r.error)
                return EXIT_FAILED;
        return EXIT_OK;
    }
    if (name == "version") {
        const cJSON* result = ex.replies.back().result.get();
        // The result is an array with the protocol number first and the version text second. cJSON
        // gives null for an element that is not there, which the type tests below turn into a
        // failure.
        const cJSON* protocol = cJSON_GetArrayItem(result, 0);
        const cJSON* version = cJSON_GetArrayItem(result, 1);
        if (!cJSON_IsNumber(protocol) || !cJSON_IsString(version)) {
            std::fprintf(stderr, "corvanectl: version: unexpected answer\n");
            return EXIT_FAILED;
        }
        std::printf("corvanedriver %s, control protocol %d\n", version->valuestring, protocol->valueint);
        return EXIT_OK;
    }
    if (name == "status") {
        std::printf("%s", json ? (s.view().json() + "\n").c_str() : s.view().table().c_str());
        return EXIT_OK;
    }
    if (report_errors(ex, name.c_str()))
        return EXIT_FAILED;
    if (name == "deploy") {
        if (!deploy_answered(ex, c))
            return EXIT_FAILED;
        // Returning from the last command would let main close the connection, and the deployment
        // would go with it. In the middle of a run the next command needs the connection, so
        // deploy returns at once.
        if (last && !c.once)
            return s.watch(json);
        return EXIT_OK;
    }
    if (name == "setloglevel") {
        // The answer is the same whether the level changed or not.
        std::printf("asked the service to log at %s: it takes a new level only while it logs at its default, "
                    "Info; a service started with -v or -v-, or given a level before, keeps its level\n",
                    c.args[0].c_str());
        return EXIT_OK;
    }
    if (name == "undeploy") {
        // What counts is a removal seen in the view; an answer without one means there was nothing
        // to remove under that ID.
        for (const view_event& e : ex.events)
            if (e.json.find("\"event\":\"deployment-removed\"") != std::string::npos)
                return EXIT_OK;
        std::fprintf(stderr, "corvanectl: undeploy: this connection has no deployment%s%s\n",
                     c.args.empty() ? "" : " ", c.args.empty() ? "" : quoted(c.args[0]).c_str());
        return EXIT_FAILED;
    }
    if (name == "send-to") {
        // This failure arrives as a notification and not as an error reply, so report_errors does
        // not see it. Waiting for the marker is what brings it into the list by now.
        for (const notification& n : ex.notifications)
            if (n.method == "send-to-error" && n.deployment == c.args[0] && n.site == c.args[1]) {
                std::fprintf(stderr,
                             "corvanectl: send-to: the service could not pass the message on: site '%s' "
                             "has no tunnel to a gateway\n",
                             c.args[1].c_str());
                return EXIT_FAILED;
            }
    }
    return EXIT_OK;
}

// deploy --hold: the deployment stays for as long as corvanectl runs, whatever happens to
// the connection. The service removes a client's deployments with its connection, so after
// a restart of the service (or while another client holds the channel, which the service
// answers by closing the connection) the only way back is to connect and deploy again.

enum class hold_end {
    stopped,   // SIGTERM or Ctrl-C: undeployed
    refused,   // the service refused the deploy
    closed,    // the connection ended before the deploy was answered
    no_answer, // no answer to the deploy in time
    lost,      // the connection ended while the deployment was held
};

// Longest pause between two attempts: a service that is back is found within this.
constexpr int HOLD_MAX_DELAY_S = 30;

// Sleeps `seconds` in short steps; false when SIGTERM or Ctrl-C came meanwhile.
bool hold_pause(int seconds)
{
    for (int waited = 0; waited < seconds * 10 && !interrupted; ++waited)
        usleep(100 * 1000);
    return !interrupted;
}

// Undeploys at the end of the run. Closing the connection would remove the deployment as
// well; asking first leaves the service's log saying why it went.
void hold_undeploy(session& s, const command& c, int timeout_ms)
{
    // The flag is still set by the signal that led here; next_line would give up at once and the
    // answer to undeploy would not be awaited. Cleared, it also lets a second Ctrl-C cut this wait
    // short.
    interrupted = 0;
    long marker = s.send_request("undeploy", "{\"id\":" + quoted(c.deployment_id) + "}", true);
    s.wait_for(marker, timeout_ms, true, c.json);
}

// One connection: deploy, then follow the deployment until the connection ends or a stop
// is asked for.
hold_end hold_connection(session& s, const command& c, int timeout_ms)
{
    long marker = s.send_request("deploy", c.params, true);
    exchange ex = s.wait_for(marker, timeout_ms, true, c.json);
    // The deploy may have been carried out although its answer was not seen, so it is taken back
    // here as well.
    if (ex.end == wait_end::interrupted) {
        hold_undeploy(s, c, timeout_ms);
        return hold_end::stopped;
    }
    if (ex.end != wait_end::reached)
        return ex.end == wait_end::timeout ? hold_end::no_answer : hold_end::closed;
    if (report_errors(ex, "deploy") || !deploy_answered(ex, c))
        return hold_end::refused;
    std::fprintf(stderr, "corvanectl: holding deployment '%s' until SIGTERM or Ctrl-C\n",
                 c.deployment_id.c_str());
    for (;;) {
        ex = s.wait_for(0, 1000, true, c.json);
        if (ex.end == wait_end::interrupted) {
            hold_undeploy(s, c, timeout_ms);
            return hold_end::stopped;
        }
        if (ex.end == wait_end::closed)
            return hold_end::lost;
    }
}

// The run of deploy --hold; its exit status.
int hold_deployment(const options& opt, const command& c)
{
    // Seconds before the next attempt. Attempts that fail in a row wait 1, 2, 4, 8, 16, 30 and
    // then 30 again, since 32 is cut to HOLD_MAX_DELAY_S.
    int delay_s = 1;
    for (;;) {
        // A new session for each attempt starts with an empty buffer, an empty view and fresh ids,
        // so nothing of the old connection is mistaken for the new one. It lasts to the end of the
        // round, and its destructor closes the socket before the next attempt connects.
        session s(opt);
        // Makes send_request return after a failed write; without it a connection lost at that
        // moment would end the run through connection_closed.
        s.keep_on_close = true;
        std::string why;
        if (s.try_connect(why)) {
            switch (hold_connection(s, c, opt.timeout_ms)) {
            case hold_end::stopped: return EXIT_OK;
            case hold_end::refused: return EXIT_FAILED;
            case hold_end::closed:
                why = "the service closed the connection before it answered the deploy (another client may "
                      "hold the channel)";
                break;
            case hold_end::no_answer:
                why = "no answer to the deploy within " + std::to_string(opt.timeout_ms) + " ms (--timeout)";
                break;
            case hold_end::lost:
                // The deployment was held: the service is restarting, so the waits start afresh.
                why = "the connection to the service was lost";
                delay_s = 1;
                break;
            }
        }
        std::fprintf(stderr, "corvanectl: %s; deploying '%s' again in %d s\n", why.c_str(),
                     c.deployment_id.c_str(), delay_s);
        // A stop asked for during the pause is a normal end as well, hence status 0.
        if (!hold_pause(delay_s))
            return EXIT_OK;
        delay_s = std::min(delay_s * 2, HOLD_MAX_DELAY_S);
    }
}

const char* plural(size_t n, const char* one, const char* many)
{
    return n == 1 ? one : many;
}

// The deploy file through the service's own parser, without a service: nothing is
// connected, applied or resolved.
int run_check(const command& c)
{
    const std::string& path = c.args[0];
    json_ptr params = read_deploy_file(path);
    // The parser logs what it skips (an IPv6 route of a site without IPv6, say) exactly as
    // the service would.
    log_open(LOG_LEVEL_INFO, "", FLAG_STDOUT);
    deploy_error error;
    deployment* dep = deploy_parse(params.get(), error);
    // Flushed before the verdict is printed, so that the parser's log lines come ahead of it.
    log_flush();
    log_close();
    if (!dep) {
        std::fprintf(stderr, "corvanectl: check: %s: the service would refuse it: %s (code %d)\n",
                     path.c_str(), error.message.c_str(), error.code);
        return EXIT_FAILED;
    }
    std::printf("%s: the service would accept deployment '%s' with %zu %s\n", path.c_str(), dep->id.c_str(),
                dep->sites.size(), plural(dep->sites.size(), "site", "sites"));
    for (const site* s : dep->sites)
        std::printf("%s/%s: %zu %s, %zu %s, %zu excluded %s\n", dep->id.c_str(), s->id.c_str(),
                    s->gateways.size(), plural(s->gateways.size(), "gateway", "gateways"), s->routes.size(),
                    plural(s->routes.size(), "route", "routes"), s->excluded_routes.size(),
                    plural(s->excluded_routes.size(), "route", "routes"));
    // The names and counts printed above are read from dep, so it is freed after them. A refused
    // file gave null and has nothing to free.
    deployment_free(dep);
    return EXIT_OK;
}

} // namespace

int main(int argc, char** argv)
{
    // A command line without a command has ended the run in here, so commands[0] exists. check and
    // show are handled before main installs its signal handlers, because the flag they set is
    // meant for the loops that use a session.
    options opt = parse_options(argc, argv);
    if (std::strcmp(opt.commands[0].info->name, "check") == 0)
        return run_check(opt.commands[0]);
    if (std::strcmp(opt.commands[0].info->name, "show") == 0)
        return run_show(status_socket_path(opt.socket_path), opt.timeout_ms, opt.commands[0].json);

    struct sigaction sa {};
    // sa_flags stays 0, without SA_RESTART, so a signal cuts a blocking call short; the loops then
    // get EINTR and look at the flag.
    sa.sa_handler = on_interrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (opt.commands[0].hold)
        return hold_deployment(opt, opt.commands[0]);

    session s(opt);
    s.connect_service();
    for (size_t k = 0; k < opt.commands.size(); ++k) {
        int status = run(s, opt.commands[k], opt.timeout_ms, k + 1 == opt.commands.size());
        // What a command printed shows before the next one waits (a pipe or file buffers).
        std::fflush(stdout);
        // The first command that fails ends the run, so "deploy f -- wait-up -- ping ..." does not
        // ping when the wait timed out. Returning destroys the session, which closes the
        // connection.
        if (status != EXIT_OK)
            return status;
    }
    return EXIT_OK;
}
