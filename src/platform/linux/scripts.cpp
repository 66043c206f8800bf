/*
 * Changes the host's firewall, DNS and tunnel device by running helper scripts from the linux
 * directory beside the executable. Firewall rules go through a temporary text file that set_fw
 * reads, DNS settings go to set_dns as arguments. Two flags record whether such settings may be in
 * force, and each reset runs its script only when its flag is set. After a DNS apply a snapshot of
 * resolv.conf may be kept, against which linux_dns_refresh detects a rewrite by another program.
 * exe_dir_set has to come before the first script call.
 */
#include "platform/linux/scripts.h"

#include "common/fw_rule.h"
#include "common/ip_address.h"
#include "log/log.h"
#include "platform/device_ops.h"
#include "platform/run_command.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Both flags start true, so the first reset at start-up also undoes what an earlier run may have
// left; platform_init clears them first when there is no device or in test mode.
std::atomic<bool> dns_applied{true};
std::atomic<bool> fw_applied{true};

namespace {

std::string the_exe_dir = ".";

std::string script_path(const char* name)
{
    return the_exe_dir + "/linux/" + name;
}

// Indexed by a rule's protocol number, so the order must follow the FW_PROTOCOL values;
// append_line writes an empty word for numbers from 5 up.
const char* const PROTOCOL_WORDS[] = {"", "tcp", "udp", "icmp", "icmpv6"};

void append_line(std::string& out, const fw_rule& rule, const std::string& address, const char* low,
                 const char* high)
{
    out += rule.action == FW_ACTION_ALLOW ? "allow;" : "block;";
    out += rule.direction == FW_DIRECTION_OUT ? "out;" : "in;";
    out += rule.icmp ? "true;" : "false;";
    out += address;
    out += ';';
    out += rule.protocol < 5 ? PROTOCOL_WORDS[rule.protocol] : "";
    out += ';';
    out += low;
    out += ';';
    out += high;
    out += '\n';
}

void append_range(std::string& out, const fw_rule& rule, const std::string& address, unsigned low,
                  unsigned high)
{
    append_line(out, rule, address, std::to_string(low).c_str(), std::to_string(high).c_str());
}

bool write_file(const std::string& path, const std::string& content)
{
    // O_TRUNC drops the content of a leftover file, and O_NOFOLLOW makes the open fail when the
    // name is a symbolic link.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log_write(LOG_LEVEL_WARN, "Failed to open temporary file '%s': %s", path.c_str(), strerror(errno));
        return false;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == content.size();
}

std::string join(const char* const* items, uint16_t count)
{
    std::string text;
    for (uint16_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += items[i];
    }
    return text;
}

bool has_name(const char* ifname)
{
    return ifname && *ifname;
}

} // namespace

const std::string& exe_dir()
{
    return the_exe_dir;
}

void exe_dir_set(const std::string& dir)
{
    the_exe_dir = dir;
}

// Takes a path relative to the executable's directory, such as linux/set_fw, whereas script_path
// takes the bare script name. Only the owner's execute bit is tested.
bool script_executable(const char* relative)
{
    std::string path = the_exe_dir + "/" + relative;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// In process 812 an apply uses a name ending in rules0.812, and the third verification one ending
// in rules1.812.3.
std::string fw_rules_file(bool verify)
{
    std::string path =
        "/var/run/.tun-service-rules" + std::to_string(verify ? 1 : 0) + "." + std::to_string(getpid());
    // Verifications run on the worker pool, several at once: each gets a file of its own.
    static std::atomic<uint64_t> checks{0};
    if (verify)
        path += "." + std::to_string(++checks);
    return path;
}

// Expands the rules into lines per host and port range. It leaves out IPv6 addresses when IPv6 is
// unavailable, addresses whose family contradicts the rule's ICMP protocol, and addresses that do
// not parse, so a rule can end up with no line at all.
std::string fw_rules_text(const std::vector<const fw_rule*>& rules, bool ipv6_available)
{
    std::string out;
    for (const fw_rule* rule : rules) {
        for (const fw_host& host : rule->hosts) {
            bool v6 = host.address.find(':') != std::string::npos;
            if (v6 && (rule->protocol == FW_PROTOCOL_ICMP || !ipv6_available))
                continue;
            if (!v6 && rule->protocol == FW_PROTOCOL_ICMPV6)
                continue;
            uint8_t bytes[16];
            int family = v6 ? AF_INET6 : AF_INET;
            if (!parse_family_address(family, host.address, bytes))
                continue;
            std::string address = address_text(family, bytes);
            if (host.prefix_len != (v6 ? 128 : 32))
                address += "/" + std::to_string(host.prefix_len);

            if (rule->ports.empty()) {
                append_line(out, *rule, address, "", "");
                continue;
            }
            bool icmp = rule->protocol == FW_PROTOCOL_ICMP || rule->protocol == FW_PROTOCOL_ICMPV6;
            for (const fw_port_range& range : rule->ports) {
                if (!icmp) {
                    append_range(out, *rule, address, range.from, range.to);
                } else if (range.from == 0 && range.to > 254) {
                    // The full type range stays one line, while types 3 to 5 become three lines
                    // below: 3;3, 4;4 and 5;5.
                    append_range(out, *rule, address, 0, range.to);
                } else {
                    // One line per ICMP type: a type range is not something every firewall
                    // backend can express.
                    for (unsigned v = range.from; v <= range.to; ++v)
                        append_range(out, *rule, address, v, v);
                }
            }
        }
    }
    return out;
}

bool linux_fw_apply(const char* ifname, const std::vector<const fw_rule*>& rules, uint32_t flags)
{
    bool verify = (flags & FW_APPLY_VERIFY) != 0;
    // Nothing was applied, so there is nothing to verify.
    if (verify && !fw_applied)
        return true;
    if (!script_executable("linux/set_fw")) {
        log_write(LOG_LEVEL_WARN, "linux/set_fw is not executable");
        return false;
    }
    std::string path = fw_rules_file(verify);
    write_file(path, fw_rules_text(rules, host_has_ipv6()));

    command_args argv{script_path("set_fw")};
    if (verify)
        argv.emplace_back("-verify");
    // A null name still becomes an empty argument, which keeps the later ones in position.
    argv.emplace_back(ifname ? ifname : "");
    argv.emplace_back((flags & FW_APPLY_BLOCK_LOCAL_DNS) ? "yes" : "no");
    argv.push_back(path);
    int status = run_command_status(argv, nullptr, verify ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO);
    // set_fw has read the file; nothing of it is left behind.
    unlink(path.c_str());
    if (!verify && status == 0)
        fw_applied = true;
    log_write(LOG_LEVEL_DEBUG, "Command returned: %d", status);
    return status == 0;
}

void linux_fw_reset()
{
    // Reads and clears the flag in one step, so two callers cannot both run the script, and a
    // repeated reset does nothing until rules are applied again.
    if (!fw_applied.exchange(false))
        return;
    if (!script_executable("linux/reset_fw")) {
        log_write(LOG_LEVEL_WARN, "linux/reset_fw is not executable");
        return;
    }
    command_args argv{script_path("reset_fw")};
    int status = run_command_status(argv, nullptr, LOG_LEVEL_INFO);
    if (status != 0)
        log_write(LOG_LEVEL_INFO, "'%s', ret=%d", command_text(argv).c_str(), status);
}

namespace {

// What set_dns wrote into the host's resolv.conf, while it rewrites that file itself (on
// hosts without a resolver service): a network manager may write its own over it at any
// time, and the tunnel's names would then silently stop resolving.
struct kept_resolv_conf {
    bool watching = false;
    command_args apply;
    std::string written;
};
kept_resolv_conf kept;

const char* const RESOLV_CONF = "/etc/resolv.conf";
// set_dns keeps "<mode> <device>" there while its settings are in force.
const char* const DNS_STATE = "/var/run/corvane/dns.state";

// A file that cannot be opened reads as empty, so callers cannot tell the two apart. The size is
// tested before each read, so the text can pass 1 MiB by less than one buffer.
std::string file_text(const char* path)
{
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    // resolv.conf is small; a runaway file is not read further.
    while (text.size() < (1u << 20) && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// After an apply that succeeded (`apply` its command): watch the file when set_dns rewrote
// it; after one that failed (empty `apply`), or on a host with a resolver service, forget it.
void keep_resolv_conf(command_args apply)
{
    // A state text such as "file tun0" turns the watch on; a missing state file reads as empty and
    // leaves it off. This must be settled before the next line moves apply away.
    kept.watching = !apply.empty() && file_text(DNS_STATE).rfind("file ", 0) == 0;
    kept.apply = kept.watching ? std::move(apply) : command_args{};
    kept.written = kept.watching ? file_text(RESOLV_CONF) : std::string();
}

} // namespace

bool linux_dns_refresh()
{
    // Contents are compared, so a rewrite with the same text goes unnoticed, and the file is read
    // only while the watch is on.
    if (!kept.watching || !dns_applied || file_text(RESOLV_CONF) == kept.written)
        return false;
    log_write(LOG_LEVEL_INFO, "%s was rewritten by another program; applying the DNS settings again",
              RESOLV_CONF);
    command_args apply = kept.apply;
    // Success takes a new snapshot, so the write by set_dns itself is not mistaken for another
    // program's. Failure ends the watch, so the script is not started again on every call.
    if (run_command(apply, LOG_LEVEL_INFO))
        keep_resolv_conf(std::move(apply));
    else
        keep_resolv_conf({});
    return true;
}

bool linux_dns_apply(const char* ifname, const char* const* servers, uint16_t server_count,
                     const char* const* domains, uint16_t domain_count)
{
    if (!script_executable("linux/set_dns")) {
        log_write(LOG_LEVEL_WARN, "linux/set_dns is not executable");
        return false;
    }
    command_args argv{script_path("set_dns"), std::string("--tundev=") + (ifname ? ifname : ""),
                      "--servers=" + join(servers, server_count), "--search=" + join(domains, domain_count)};
    // Set whatever the outcome: a half-done apply must still be undone by the next reset.
    dns_applied = true;
    bool ok = run_command(argv, LOG_LEVEL_INFO);
    keep_resolv_conf(ok ? argv : command_args{});
    return ok;
}

bool linux_dns_reset(const char* ifname)
{
    // Forgotten before anything else, even when there is nothing to reset, so that
    // linux_dns_refresh cannot put the old settings back afterwards.
    kept = {};
    if (!dns_applied.exchange(false))
        return true;
    if (!script_executable("linux/set_dns")) {
        log_write(LOG_LEVEL_WARN, "linux/set_dns is not executable");
        return false;
    }
    command_args argv{script_path("set_dns")};
    if (has_name(ifname))
        argv.push_back(std::string("--tundev=") + ifname);
    argv.emplace_back("--reset");
    return run_command(argv, LOG_LEVEL_INFO);
}

std::vector<std::string> linux_dns_get(const char*)
{
    std::vector<std::string> servers;
    if (!script_executable("linux/set_dns")) {
        log_write(LOG_LEVEL_WARN, "linux/set_dns is not executable");
        return servers;
    }
    command_args argv{script_path("set_dns"), "--get"};
    std::string out;
    int status = run_command_status(argv, &out, LOG_LEVEL_INFO);
    if (status < 0 && out.empty()) {
        log_write(LOG_LEVEL_ERROR, "Failed to run '%s': %s", command_text(argv).c_str(), strerror(errno));
        return servers;
    }
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        if (line.compare(0, 5, "DNS: ") == 0)
            servers.push_back(line.substr(5));
        else
            log_write(LOG_LEVEL_WARN, "Command returned: %s", line.c_str());
    }
    return servers;
}

// A null name is passed as an empty argument, so up or down stays the second one. Unlike
// linux_fw_apply, this does not test first whether the script is executable.
bool set_tun_run(const char* ifname, bool up)
{
    return run_command({script_path("set_tun"), ifname ? ifname : "", up ? "up" : "down"}, LOG_LEVEL_INFO);
}
