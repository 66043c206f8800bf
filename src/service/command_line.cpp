/*
 * Turns the argument list into a startup_options in one pass from left to right, giving up at the
 * first argument it does not accept. Arguments only record what was asked for; the log targets and
 * the control address are completed after the last one, because those defaults depend on the whole
 * line. Parsing itself prints nothing and ends nothing: the caller picks one of the two printing
 * functions, and both of those end the process.
 */
#include "service/command_line.h"

#include "common/decimal.h"
#include "common/service_flags.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct simple_flag {
    const char* name;
    uint32_t bit;
};

// Options that only set a bit. They are compared as complete texts, so "-xt" is not read as "-x
// -t" but refused. An option with a value cannot go here, since a match moves on by one argument
// only.
const simple_flag SIMPLE_FLAGS[] = {
    {"-x", FLAG_SSL_DEBUG}, {"-t", FLAG_TEST_NOTIFY}, {"-T", FLAG_TEST_MODE},
    {"-n", FLAG_NO_DEVICE}, {"--iot", FLAG_IOT},      {"-q", FLAG_QUIT_ON_CLOSE},
};

// The two given markers are needed because "--syslog 0" leaves the same flags as no option at all.
// With neither option, a detached service logs to syslog and a foreground one to standard output.
void complete_defaults(startup_options& o, bool syslog_given, bool stdout_given)
{
    if (!syslog_given) {
        // Detached, syslog comes on even beside "--stdout 1"; only an explicit "--syslog 0" keeps
        // it off.
        if (o.daemonize)
            o.flags |= FLAG_SYSLOG;
        else if (!stdout_given)
            o.flags |= FLAG_STDOUT;
    } else if (!stdout_given && !o.daemonize) {
        // In the foreground "--syslog 1" adds to standard output instead of replacing it;
        // "--stdout 0" is what silences it.
        o.flags |= FLAG_STDOUT;
    }
    if (o.control_address.empty())
        o.control_address = DEFAULT_CONTROL_SOCKET;
}

// Used directly as a printf format with the program name as its one argument, so a literal percent
// sign added here must be doubled.
constexpr const char* USAGE_FORMAT =
    "%s [-d] [-v[-]] [-p <port|path>] [-x] [-n] [-l file] [--stdout <0|1>] [-q] [-t] "
    "[-T] [--iot] [--syslog <0|1>] [--help] [--version]\n";

constexpr const char* HELP_TEXT =
    "\n"
    "The tunnel service: runs as root, normally started by the service manager without options.\n"
    "\n"
    "  -d               stay in the foreground (default: detach)\n"
    "  -v, -v-          one log level more / less (default Info)\n"
    "  -p <port|path>   control channel on TCP 127.0.0.1:port (a text starting with a digit)\n"
    "                   or on the unix socket at path (default /var/run/.corvane.tun.socket)\n"
    "  -l <file>        also log to file, rotated daily\n"
    "  --syslog <0|1>   log to syslog (default: when detached)\n"
    "  --stdout <0|1>   log to standard output (default: in the foreground)\n"
    "  -n               no device: never touch the host (no TUN, routes, DNS, firewall)\n"
    "  -q               exit when the control connection closes\n"
    "  -t               send the test notifications\n"
    "  -T               test mode: allow the \"test-mode\" method\n"
    "  -x               TLS protocol tracing\n"
    "  --iot            accept TUN packets from any source address\n"
    "  --help           print this and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Environment:\n"
    "  CORVANE_PKCS12_PASSPHRASE  pass phrase of the clients' PKCS#12 bundles\n"
    "  CORVANE_SOCKET_GROUP       leave the control socket to root and this group (mode 0660;\n"
    "                             without it every local user may connect)\n"
    "  CORVANE_STATUS_GROUP       leave the status socket (<control socket>.status, answering\n"
    "                             only \"corvanectl show\") to root and this group (mode 0660;\n"
    "                             without it root only, mode 0600)\n"
    "  JOURNAL_STREAM, NOTIFY_SOCKET  set by systemd: log lines on the journal's stream start\n"
    "                             with their priority; readiness is reported once listening\n"
    "\n"
    "An invalid command line prints the usage line and exits with status 255.\n";

} // namespace

std::optional<startup_options> parse_command_line(int argc, const char* const* argv)
{
    startup_options o;
    bool syslog_given = false;
    bool stdout_given = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Null after the last argument. The next argument is taken as the value whatever it looks
        // like: "-p -d" makes "-d" the control address.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool matched = false;
        for (const auto& f : SIMPLE_FLAGS) {
            if (std::strcmp(arg, f.name) == 0) {
                o.flags |= f.bit;
                matched = true;
            }
        }
        if (matched)
            continue;
        if (std::strcmp(arg, "-d") == 0) {
            o.daemonize = false;
        } else if (std::strcmp(arg, "-v") == 0) {
            o.verbosity++;
        } else if (std::strcmp(arg, "-v-") == 0) {
            // The floor of 0 applies at each step, so order counts: from 2, "-v- -v- -v- -v" gives
            // 1, 0, 0, 1, while "-v -v- -v- -v-" ends at 0.
            if (o.verbosity > 0)
                o.verbosity--;
        } else if (std::strcmp(arg, "--syslog") == 0 || std::strcmp(arg, "--stdout") == 0) {
            uint32_t number = 0;
            if (!value || !parse_decimal_u32(value, number))
                return std::nullopt;
            // Both names begin with "--s"; the fourth character, 'y' or 't', tells them apart.
            bool is_syslog = arg[2] == 's' && arg[3] == 'y';
            (is_syslog ? syslog_given : stdout_given) = true;
            if (number != 0)
                o.flags |= is_syslog ? FLAG_SYSLOG : FLAG_STDOUT;
            // Steps over the value, which would otherwise be read as an option in the next round.
            ++i;
        } else if (std::strcmp(arg, "--help") == 0) {
            o.help = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            o.version = true;
        } else if (std::strcmp(arg, "-p") == 0 || std::strcmp(arg, "-l") == 0) {
            if (!value)
                return std::nullopt;
            (arg[1] == 'p' ? o.control_address : o.log_path) = value;
            ++i;
        } else {
            return std::nullopt;
        }
    }
    // Must follow the loop, as "-d" may come after the log options.
    complete_defaults(o, syslog_given, stdout_given);
    return o;
}

void print_usage(const char* argv0)
{
    std::fprintf(stderr, USAGE_FORMAT, argv0);
    // Only the low eight bits of the status reach the parent, so -1 arrives as 255.
    std::exit(-1);
}

void print_information(const startup_options& options, const char* argv0)
{
    // With both options given, the help text wins.
    if (!options.help) {
        std::printf("corvanedriver %s\n", SERVICE_VERSION);
        std::exit(0);
    }
    std::printf(USAGE_FORMAT, argv0);
    std::printf("%s", HELP_TEXT);
    std::exit(0);
}
