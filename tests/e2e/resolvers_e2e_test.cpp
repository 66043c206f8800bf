// The tunnel's DNS settings on the resolver set-ups desktops run: a plain resolv.conf,
// systemd-resolved, openresolv and Debian's resolvconf. Each host kind is built inside the
// client namespace in a mount namespace of its own (overlays over /etc and /usr holding the
// unpacked Debian packages, never installed on this machine), with a DNS server of the
// host's own behind the LAN and the deployment's servers behind the tunnel. For every
// ending (undeploy, SIGTERM, kill -9 then restart, the gateway gone, the control client
// gone) the resolver's state must be the same after as before, and this machine's own
// /etc/resolv.conf is never touched.
//
//   client (service, resolver) --veth-- gateway (testgw, host's DNS 10.231.1.1)
//                                          --veth-- protected (tunnel's DNS 10.231.2.2, .3)
#include "service_in_netns.h"
#include "site_bed.h"

#include "log/log.h"
#include "support/wait_until.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <csignal>
#include <cstring>
#include <fstream>
#include <glob.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const HOST_DNS = "10.231.1.1";
const char* const TUNNEL_DNS = "10.231.2.2";
const char* const NAMED_DNS = "10.231.2.3"; // given as "dns.server.10.231.2.3.lab.example"
// What each server answers for every name it is asked, so an answer says who gave it.
const char* const HOST_ANSWER = "192.0.2.1";
const char* const TUNNEL_ANSWER = "198.51.100.2";
const char* const NAMED_ANSWER = "198.51.100.3";
// Where scripts/install-deps keeps the downloaded packages.
const char* const DEB_CACHE = "/var/cache/corvanedriver/test-debs";

enum class host_kind { plain_file, resolved, openresolv, debian_resolvconf };
enum class ending { undeploy, sigterm, kill_and_restart, gateway_gone, client_gone };

struct resolver_case {
    const char* name;
    host_kind kind;
    ending how;
    // A network manager writes its own resolv.conf over the tunnel's while it is up.
    bool manager_rewrites = false;
};

// What the network manager writes.
const char* const MANAGER_FILE =
    "# written by the network manager\nnameserver 10.231.1.1\nsearch office.example\n";

void PrintTo(const resolver_case& c, std::ostream* os)
{
    *os << c.name;
}

const char* package_of(host_kind kind)
{
    switch (kind) {
    case host_kind::resolved: return "systemd-resolved";
    case host_kind::openresolv: return "openresolv";
    case host_kind::debian_resolvconf: return "resolvconf";
    case host_kind::plain_file: break;
    }
    return "";
}

// A DNS question's name ("www.corp.example"), or empty when the packet is not one.
std::string question_name(const unsigned char* p, size_t n, size_t& end)
{
    std::string name;
    size_t at = 12;
    while (at < n && p[at] != 0) {
        size_t len = p[at];
        if (len > 63 || at + 1 + len > n)
            return "";
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(p + at + 1), len);
        at += 1 + len;
    }
    end = at + 5; // the root label, type and class
    return end <= n ? name : "";
}

// A DNS server on `address`:53 that answers every A question with `answer` (every other
// type with no records) and writes each name it is asked into `log`, one a line.
std::unique_ptr<ns_background> dns_responder(const netns& ns, const std::string& address,
                                             const std::string& answer, const std::string& log)
{
    return std::make_unique<ns_background>(
        ns,
        [=](const std::function<void()>& ready) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                _exit(1);
            in_addr reply_address{};
            inet_pton(AF_INET, answer.c_str(), &reply_address);
            ready();
            for (int i = 0; i < 10000; i++) {
                unsigned char buf[512];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fd, buf, sizeof buf - 16, 0, reinterpret_cast<sockaddr*>(&from), &len);
                size_t end = 0;
                std::string name = n > 12 ? question_name(buf, static_cast<size_t>(n), end) : "";
                if (name.empty())
                    continue;
                std::ofstream(log, std::ios::app) << name << "\n";
                bool type_a = buf[end - 4] == 0 && buf[end - 3] == 1;
                buf[2] = 0x81; // a response, recursion desired
                buf[3] = 0x80; // recursion available, no error
                buf[6] = 0;
                buf[7] = type_a ? 1 : 0;
                buf[8] = buf[9] = buf[10] = buf[11] = 0;
                size_t out = end;
                if (type_a) {
                    const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 5, 0, 4};
                    std::memcpy(buf + out, record, sizeof record);
                    out += sizeof record;
                    std::memcpy(buf + out, &reply_address, 4);
                    out += 4;
                }
                sendto(fd, buf, out, 0, reinterpret_cast<sockaddr*>(&from), len);
            }
            _exit(0);
        },
        10000, 600);
}

// Makes the client namespace look like a host of the given kind: run by bash in a mount
// namespace of its own, which everything of the test then enters. /etc and /usr become
// overlays: the package's files over the machine's, changes kept in the test's folder.
const char* const HOST_SETUP = R"(set -e
work=$1 tree=$2 kind=$3 lan=$4 host_dns=$5
mkdir -p "$work/etc-top" "$work/etc-up" "$work/etc-work"
# The namespace's own resolv.conf, bind mounted, would make every host a plain-file one.
umount /etc/resolv.conf
cp -a "$tree/etc/." "$work/etc-top/"
mount -t overlay overlay -o "lowerdir=$work/etc-top:/etc,upperdir=$work/etc-up,workdir=$work/etc-work" /etc
mount -t overlay overlay -o "lowerdir=$tree/usr:/usr" /usr
rm -f /etc/resolv.conf
case $kind in
resolved)
    echo "systemd-resolve:x:991:991:resolver:/:/usr/sbin/nologin" >>/etc/passwd
    echo "systemd-resolve:x:991:" >>/etc/group
    mkdir -p /run/dbus /run/systemd
    ln -s ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf ;;
resolvconf)
    mkdir -p /run/resolvconf/interface
    : >/run/resolvconf/postponed-update
    ln -s ../run/resolvconf/resolv.conf /etc/resolv.conf
    resolvconf --enable-updates
    echo "nameserver $host_dns" | resolvconf -a "$lan.inet" ;;
openresolv)
    echo "# the host's own" >/etc/resolv.conf
    echo "nameserver $host_dns" | resolvconf -a "$lan" ;;
esac
echo ready >"$work/ready"
exec sleep 600
)";

// A system bus that lets the resolver own its name and root talk to it.
const char* const BUS_CONFIG =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

// This machine's own resolv.conf: what the link points at and the bytes it reads as.
std::string host_resolv_conf()
{
    struct stat st {};
    if (lstat("/etc/resolv.conf", &st) != 0)
        return "absent";
    std::string text = "inode " + std::to_string(st.st_ino) + " mode " + std::to_string(st.st_mode) + "\n";
    char target[4096];
    ssize_t n = readlink("/etc/resolv.conf", target, sizeof target - 1);
    if (n > 0)
        text += "-> " + std::string(target, static_cast<size_t>(n)) + "\n";
    return text + read_file("/etc/resolv.conf");
}

class ResolversE2E : public site_bed, public ::testing::WithParamInterface<resolver_case> {
  protected:
    void SetUp() override
    {
        host_before = host_resolv_conf();
        site_bed::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        kind = GetParam().kind;
        if (kind != host_kind::plain_file) {
            tree = unpacked_package(package_of(kind));
            if (tree.empty())
                GTEST_SKIP() << "no " << package_of(kind) << " package in " << DEB_CACHE
                             << " (scripts/install-deps downloads it)";
        }
        // The protected network holds the tunnel's servers, the gateway's LAN the host's own.
        ASSERT_EQ(
            ns_exec(prot, {"sh", "-c",
                           "ip addr add 10.231.2.3/24 dev $(ip -o -4 addr | awk '/10.231.2.2/ {print $2}')"})
                .status,
            0);
        responders.push_back(dns_responder(gw, HOST_DNS, HOST_ANSWER, dir.file("host-dns.log")));
        responders.push_back(dns_responder(prot, TUNNEL_DNS, TUNNEL_ANSWER, dir.file("tunnel-dns.log")));
        responders.push_back(dns_responder(prot, NAMED_DNS, NAMED_ANSWER, dir.file("named-dns.log")));
        for (const auto& r : responders)
            ASSERT_TRUE(r->ready());
        if (kind == host_kind::plain_file)
            write_file(client.resolv_conf_path(),
                       std::string("nameserver ") + HOST_DNS + "\nsearch lan.example\n");
        else
            ASSERT_NO_FATAL_FAILURE(build_host());
        start_gateway();
    }

    void TearDown() override
    {
        site_bed::TearDown();
        daemons.clear();
        holder.reset();
        responders.clear();
        EXPECT_EQ(host_resolv_conf(), host_before) << "this machine's /etc/resolv.conf changed";
    }

    // The package unpacked into the build folder, /lib and /sbin folded into /usr as on a
    // merged-/usr system; empty when its .deb was never downloaded.
    static std::string unpacked_package(const std::string& package)
    {
        std::string tree = std::string(TEST_BINARY_DIR) + "/resolver-hosts/" + package;
        if (access((tree + "/usr").c_str(), F_OK) == 0)
            return tree;
        glob_t found{};
        std::string pattern = std::string(DEB_CACHE) + "/" + package + "_*.deb";
        bool have = glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0;
        std::string deb = have ? found.gl_pathv[0] : "";
        globfree(&found);
        if (!have)
            return "";
        // Tests running side by side each unpack into a folder of their own; the first one
        // done gives the tree its name.
        std::string script =
            "set -e; tmp=\"$1.new.$$\"; rm -rf \"$tmp\"; mkdir -p \"$tmp\";"
            "dpkg-deb -x \"$2\" \"$tmp\"; cd \"$tmp\"; mkdir -p usr etc; for d in bin sbin lib; do"
            " if [ -d $d ]; then mkdir -p usr/$d; cp -a $d/. usr/$d/; rm -rf $d; fi; done;"
            "cd ..; mv -T \"$tmp\" \"$1\" 2>/dev/null || rm -rf \"$tmp\"";
        std::string out;
        run_command_status({"bash", "-c", script, "unpack", tree, deb}, &out, LOG_LEVEL_DEBUG);
        if (access((tree + "/usr").c_str(), F_OK) != 0)
            return "";
        return tree;
    }

    // The host of this kind in the client namespace, with the host's own DNS server set on
    // its LAN link as a network manager would.
    void build_host()
    {
        std::string work = dir.file("host");
        std::string setup = dir.file("host-setup.sh");
        write_file(setup, HOST_SETUP);
        std::string kind_word = kind == host_kind::resolved     ? "resolved"
                                : kind == host_kind::openresolv ? "openresolv"
                                                                : "resolvconf";
        std::string log = dir.file("host-setup.log");
        // Before the holder exists, in_host runs its command in the client namespace itself.
        holder = in_host({"/bin/bash", setup, work, tree, kind_word, client_veth, HOST_DNS}, log);
        ASSERT_TRUE(holder->ready());
        ASSERT_TRUE(wait_until([&] { return access((work + "/ready").c_str(), F_OK) == 0; }))
            << read_file(log);
        if (kind != host_kind::resolved)
            return;
        write_file(dir.file("bus.conf"), BUS_CONFIG);
        daemons.push_back(
            in_host({"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + dir.file("bus.conf")},
                    dir.file("dbus.log")));
        ASSERT_TRUE(wait_until([&] {
            return on_host({"test", "-S", "/run/dbus/system_bus_socket"}).status == 0;
        }));
        daemons.push_back(in_host({"/usr/lib/systemd/systemd-resolved"}, dir.file("resolved.log")));
        ASSERT_TRUE(wait_until([&] {
            return on_host({"resolvectl", "status"}).status == 0;
        })) << read_file(dir.file("resolved.log"));
        ASSERT_EQ(on_host({"resolvectl", "dns", client_veth, HOST_DNS}).status, 0);
        ASSERT_EQ(on_host({"resolvectl", "domain", client_veth, "lan.example"}).status, 0);
        ASSERT_EQ(on_host({"resolvectl", "default-route", client_veth, "yes"}).status, 0);
        // The first answer settles which server the link uses, as on a host that ran a while.
        ASSERT_TRUE(wait_until([&] { return resolve("printer.lan.example") == HOST_ANSWER; }))
            << on_host({"resolvectl", "status"}).out;
    }

    // argv in the client namespace, as the host of this kind sees the world.
    command_args entering(const command_args& argv) const
    {
        if (!holder)
            return argv;
        command_args full{"nsenter", "-t", std::to_string(holder->pid()), "-m", "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }
    ns_result on_host(const command_args& argv, int timeout_ms = 15000) const
    {
        return ns_exec(client, entering(argv), timeout_ms);
    }
    std::unique_ptr<ns_background> in_host(const command_args& argv, const std::string& output,
                                           bool append = false) const
    {
        command_args full = entering(argv);
        return std::make_unique<ns_background>(
            client,
            [full, output, append](const std::function<void()>& ready) {
                ready();
                freopen(output.c_str(), append ? "a" : "w", stdout);
                freopen(output.c_str(), "a", stderr);
                std::vector<char*> args;
                for (const std::string& a : full)
                    args.push_back(const_cast<char*>(a.c_str()));
                args.push_back(nullptr);
                execvp(args[0], args.data());
                _exit(127);
            },
            10000, 600);
    }

    // The address the host's resolver gives for `name`, or empty.
    std::string resolve(const std::string& name) const
    {
        std::string out = on_host({"getent", "ahostsv4", name}, 10000).out;
        return out.substr(0, out.find(' '));
    }

    // Everything of the resolver that the service may change, as text.
    std::string resolver_state() const
    {
        std::string state = "resolv.conf:\n" + on_host({"cat", "/etc/resolv.conf"}).out;
        switch (kind) {
        case host_kind::resolved:
            // Without the scopes, which follow the link's addresses (IPv6 comes up late).
            state += "status:\n" +
                     on_host({"sh", "-c", "resolvectl status --no-pager | grep -v 'Current Scopes:'"}).out;
            state += "domains:\n" + on_host({"resolvectl", "domain"}).out;
            break;
        case host_kind::openresolv: state += "records:\n" + on_host({"resolvconf", "-l"}).out; break;
        case host_kind::debian_resolvconf:
            state += "records:\n" + on_host({"ls", "/run/resolvconf/interface"}).out;
            break;
        case host_kind::plain_file: break;
        }
        return state + "state files:\n" +
               on_host({"sh", "-c", "ls /run/corvane 2>/dev/null | grep dns; true"}).out;
    }

    void start_service_on_host(bool append)
    {
        if (!holder) {
            start_service();
            return;
        }
        service = in_host({CORVANEDRIVER_PATH, "-d", "-v", "-t", "-p", dir.file("control.sock")},
                          dir.file("service.txt"), append);
        ASSERT_TRUE(service->ready());
        ASSERT_TRUE(connect_control()) << service_log();
    }

    // The bed's deployment with DNS servers and search domains in both forms.
    std::string deploy_with_dns(bool with_domains = true) const
    {
        std::string text = deploy_text();
        cJSON* request = cJSON_Parse(text.c_str());
        cJSON* params = cJSON_GetObjectItem(request, "params");
        cJSON_AddItemToArray(cJSON_AddArrayToObject(params, "dns-servers"), cJSON_CreateString(TUNNEL_DNS));
        cJSON* domains = cJSON_AddArrayToObject(params, "dns-search-domains");
        if (with_domains) {
            cJSON_AddItemToArray(domains, cJSON_CreateString("corp.example"));
            cJSON_AddItemToArray(domains, cJSON_CreateString("dns.server.10.231.2.3.lab.example"));
        }
        char* printed = cJSON_PrintUnformatted(request);
        std::string out = printed;
        cJSON_free(printed);
        cJSON_Delete(request);
        return out;
    }

    void check_settings_in_force()
    {
        std::string dev = device_name();
        ASSERT_FALSE(dev.empty());
        switch (kind) {
        case host_kind::resolved: {
            EXPECT_EQ(on_host({"resolvectl", "dns", dev}).out,
                      link_prefix(dev) + TUNNEL_DNS + " " + NAMED_DNS + "\n");
            // Only the deployment's domains go to the tunnel: the rest stays with the LAN.
            EXPECT_EQ(on_host({"resolvectl", "domain", dev}).out,
                      link_prefix(dev) + "corp.example lab.example\n");
            EXPECT_EQ(resolve("printer.lan.example"), HOST_ANSWER);
            EXPECT_EQ(resolve("www.example.net"), HOST_ANSWER);
            EXPECT_EQ(resolve("www.corp.example"), TUNNEL_ANSWER);
            std::string lab = resolve("wiki.lab.example");
            EXPECT_TRUE(lab == TUNNEL_ANSWER || lab == NAMED_ANSWER) << lab;
            // Neither side saw the other's names.
            EXPECT_EQ(read_file(dir.file("host-dns.log")).find("corp.example"), std::string::npos);
            EXPECT_EQ(read_file(dir.file("host-dns.log")).find("lab.example"), std::string::npos);
            EXPECT_EQ(read_file(dir.file("tunnel-dns.log")).find("example.net"), std::string::npos);
            EXPECT_EQ(read_file(dir.file("tunnel-dns.log")).find("lan.example"), std::string::npos);
            break;
        }
        case host_kind::debian_resolvconf:
            EXPECT_EQ(on_host({"cat", "/run/resolvconf/interface/" + dev + ".corvane"}).out,
                      std::string("nameserver ") + TUNNEL_DNS + "\nnameserver " + NAMED_DNS +
                          "\nsearch corp.example lab.example\n");
            [[fallthrough]];
        case host_kind::openresolv:
        case host_kind::plain_file: {
            std::string conf = on_host({"cat", "/etc/resolv.conf"}).out;
            // The tunnel's servers come first; its domains are searched.
            EXPECT_NE(conf.find(std::string("nameserver ") + TUNNEL_DNS + "\nnameserver " + NAMED_DNS + "\n"),
                      std::string::npos)
                << conf;
            EXPECT_NE(conf.find("search corp.example lab.example"), std::string::npos) << conf;
            EXPECT_EQ(resolve("www.corp.example"), TUNNEL_ANSWER) << conf;
            EXPECT_EQ(resolve("www"), TUNNEL_ANSWER) << conf;
            break;
        }
        }
        EXPECT_TRUE(wait_log(std::string("DNS server: ") + TUNNEL_DNS));
    }

    // "Link 7 (tun0): " as resolvectl starts its lines about `dev`.
    std::string link_prefix(const std::string& dev) const
    {
        std::string line = ns_exec(client, {"ip", "-o", "link", "show", "dev", dev}).out;
        return "Link " + line.substr(0, line.find(':')) + " (" + dev + "): ";
    }

    host_kind kind = host_kind::plain_file;
    std::string tree;
    std::string host_before;
    std::vector<std::unique_ptr<ns_background>> responders;
    std::unique_ptr<ns_background> holder;
    std::vector<std::unique_ptr<ns_background>> daemons;
};

TEST_P(ResolversE2E, SettingsHoldWhileUpAndEveryEndingLeavesTheResolverAsItWas)
{
    const std::string before = resolver_state();
    ASSERT_NO_FATAL_FAILURE(start_service_on_host(false));
    ASSERT_TRUE(control.send(deploy_with_dns()));
    ASSERT_TRUE(wait_site("up")) << seen << service_log();
    ASSERT_TRUE(wait_log("DNS search domain: lab.example --> 10.231.2.3")) << service_log();
    ASSERT_NO_FATAL_FAILURE(check_settings_in_force()) << service_log();
    std::string after = before;
    if (GetParam().manager_rewrites) {
        write_file(client.resolv_conf_path(), MANAGER_FILE);
        ASSERT_TRUE(
            wait_log("/etc/resolv.conf was rewritten by another program; applying the DNS settings again"))
            << service_log();
        ASSERT_NO_FATAL_FAILURE(check_settings_in_force()) << service_log();
        // What the manager wrote last is what the host has once the tunnel is gone.
        after = std::string("resolv.conf:\n") + MANAGER_FILE + "state files:\n";
    }

    switch (GetParam().how) {
    case ending::undeploy:
        ASSERT_TRUE(control.send(R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":"dep1"}})"));
        ASSERT_TRUE(wait_until([&] { return client_tun_links().empty(); })) << service_log();
        break;
    case ending::sigterm: EXPECT_EQ(stop_service(), 0) << service_log(); break;
    case ending::kill_and_restart: {
        control.close();
        int status = service->signal_and_wait(SIGKILL, 5000);
        // A service not gone yet would still hold the instance lock against the new one.
        ASSERT_TRUE(status != -1 && WIFSIGNALED(status)) << status << service_log();
        service.reset();
        ASSERT_NO_FATAL_FAILURE(start_service_on_host(true));
        break;
    }
    case ending::gateway_gone:
        // The deployment stays and its site keeps reconnecting; with its only tunnel gone the
        // TUN device is released, and with it the DNS settings.
        gateway.reset();
        ASSERT_TRUE(wait_site("down")) << seen << service_log();
        ASSERT_TRUE(wait_until([&] { return client_tun_links().empty(); })) << service_log();
        break;
    case ending::client_gone:
        // Losing the control connection frees its deployments.
        control.close();
        ASSERT_TRUE(wait_until([&] { return client_tun_links().empty(); })) << service_log();
        break;
    }
    EXPECT_TRUE(wait_until([&] { return resolver_state() == after; })) << "expected:\n"
                                                                       << after << "after:\n"
                                                                       << resolver_state() << service_log();
    if (kind != host_kind::plain_file) {
        EXPECT_TRUE(wait_until([&] { return resolve("printer.lan.example") == HOST_ANSWER; }));
    }
    if (GetParam().how == ending::gateway_gone) {
        // The gateway back: the site comes up again and its settings are applied again.
        start_gateway();
        ASSERT_TRUE(wait_site("up")) << seen << service_log();
        ASSERT_NO_FATAL_FAILURE(check_settings_in_force()) << service_log();
    }
}

const resolver_case CASES[] = {
    {"PlainFileUndeploy", host_kind::plain_file, ending::undeploy},
    {"PlainFileSigterm", host_kind::plain_file, ending::sigterm},
    {"PlainFileKilledAndRestarted", host_kind::plain_file, ending::kill_and_restart},
    {"PlainFileGatewayGone", host_kind::plain_file, ending::gateway_gone},
    {"PlainFileClientGone", host_kind::plain_file, ending::client_gone},
    {"ManagerRewritesUndeploy", host_kind::plain_file, ending::undeploy, true},
    {"ManagerRewritesSigterm", host_kind::plain_file, ending::sigterm, true},
    {"ManagerRewritesKilledAndRestarted", host_kind::plain_file, ending::kill_and_restart, true},
    {"ManagerRewritesGatewayGone", host_kind::plain_file, ending::gateway_gone, true},
    {"ManagerRewritesClientGone", host_kind::plain_file, ending::client_gone, true},
    {"ResolvedUndeploy", host_kind::resolved, ending::undeploy},
    {"ResolvedSigterm", host_kind::resolved, ending::sigterm},
    {"ResolvedKilledAndRestarted", host_kind::resolved, ending::kill_and_restart},
    {"ResolvedGatewayGone", host_kind::resolved, ending::gateway_gone},
    {"ResolvedClientGone", host_kind::resolved, ending::client_gone},
    {"OpenresolvUndeploy", host_kind::openresolv, ending::undeploy},
    {"OpenresolvSigterm", host_kind::openresolv, ending::sigterm},
    {"OpenresolvKilledAndRestarted", host_kind::openresolv, ending::kill_and_restart},
    {"OpenresolvGatewayGone", host_kind::openresolv, ending::gateway_gone},
    {"OpenresolvClientGone", host_kind::openresolv, ending::client_gone},
    {"DebianResolvconfUndeploy", host_kind::debian_resolvconf, ending::undeploy},
    {"DebianResolvconfSigterm", host_kind::debian_resolvconf, ending::sigterm},
    {"DebianResolvconfKilledAndRestarted", host_kind::debian_resolvconf, ending::kill_and_restart},
    {"DebianResolvconfGatewayGone", host_kind::debian_resolvconf, ending::gateway_gone},
    {"DebianResolvconfClientGone", host_kind::debian_resolvconf, ending::client_gone},
};

// A deployment that names servers but no domains means its servers for every name: with
// systemd-resolved the tunnel's link then takes all names ("~."), while the LAN's own
// domain stays with the LAN's server, the more specific routing domain.
using ResolvedServersOnlyE2E = ResolversE2E;
TEST_P(ResolvedServersOnlyE2E, TheTunnelsLinkTakesEveryNameAndGivesThemBack)
{
    const std::string before = resolver_state();
    ASSERT_NO_FATAL_FAILURE(start_service_on_host(false));
    ASSERT_TRUE(control.send(deploy_with_dns(false)));
    ASSERT_TRUE(wait_site("up")) << seen << service_log();
    std::string dev = device_name();
    ASSERT_TRUE(wait_until([&] {
        return on_host({"resolvectl", "domain", dev}).out == link_prefix(dev) + "~.\n";
    })) << on_host({"resolvectl", "status"}).out
        << service_log();
    EXPECT_EQ(resolve("www.example.net"), TUNNEL_ANSWER);
    EXPECT_EQ(resolve("printer.lan.example"), HOST_ANSWER);
    ASSERT_TRUE(control.send(R"({"jsonrpc":"2.0","method":"undeploy","params":{"id":"dep1"}})"));
    EXPECT_TRUE(wait_until([&] { return resolver_state() == before; })) << before << resolver_state();
    EXPECT_EQ(resolve("www.example.net"), HOST_ANSWER);
}

const resolver_case SERVERS_ONLY[] = {{"Resolved", host_kind::resolved, ending::undeploy}};
INSTANTIATE_TEST_SUITE_P(NoDomains, ResolvedServersOnlyE2E, ::testing::ValuesIn(SERVERS_ONLY),
                         [](const ::testing::TestParamInfo<resolver_case>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(HostKinds, ResolversE2E, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<resolver_case>& info) { return info.param.name; });

} // namespace
