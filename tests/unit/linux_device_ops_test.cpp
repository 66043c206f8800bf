// The TUN device operations and the helper-script operations of the Linux layer, with
// every command recorded by a fake runner instead of run.
#include "common/fw_rule.h"
#include "common/route_entry.h"
#include "common/service_flags.h"
#include "control/control_conn.h"
#include "platform/device_ops.h"
#include "platform/linux/scripts.h"
#include "platform_fixture.h"
#include "tun/tun_loop.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

class LinuxDeviceOps : public platform_fixture {
  protected:
    void SetUp() override
    {
        platform_fixture::SetUp();
        loop_ = std::make_unique<tun_loop>();
        // conn_ only borrows the loop, whose device_name is where the operations find the device;
        // loop_ keeps ownership for the length of the test.
        conn_.loop = loop_.get();
        set_device("tun0");
    }

    void set_device(const char* name)
    {
        // The last byte of the array is never written, which leaves room for the terminator.
        // Shorter names are padded with zeros by strncpy, so an empty name wipes the earlier one
        // completely.
        std::strncpy(loop_->device_name, name, sizeof loop_->device_name - 1);
    }

    // Command texts with the scripts folder written as "$S".
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (std::string t : command_texts()) {
            // The folder differs from run to run, so expected lists could not name it. Only a text
            // that begins with the folder is rewritten; a path among the arguments stays as it
            // was.
            const std::string prefix = dir_.file("linux/");
            if (t.compare(0, prefix.size(), prefix) == 0)
                t = "$S/" + t.substr(prefix.size());
            out.push_back(t);
        }
        return out;
    }

    // Commands whose text starts with one of `failing` exit with status 1.
    void fail_commands(std::vector<std::string> failing)
    {
        // The list is captured by value because the responder outlives this call. Matching is by
        // prefix, so "ip addr flush" also covers "ip addr flush dev tun0".
        respond() = [failing](const command_args& argv, std::string&) {
            std::string text = command_text(argv);
            for (const auto& f : failing)
                if (text.compare(0, f.size(), f) == 0)
                    return 1;
            return 0;
        };
    }

    std::unique_ptr<tun_loop> loop_;
    control_conn conn_{};
};

// The result is in network byte order, as inet_pton stores it. device_up takes 0 as no IPv4
// address.
uint32_t ipv4(const char* text)
{
    uint32_t v = 0;
    inet_pton(AF_INET, text, &v);
    return v;
}

// An IPv4 failure makes the whole call fail, though IPv6 is still tried. An IPv6 failure counts
// only when no IPv4 address was asked for; otherwise it just leaves a warning. Once the addresses
// have failed the link is not brought up, but set_tun still runs.
TEST_F(LinuxDeviceOps, DeviceUpDecisionTable)
{
    uint8_t v6[16];
    inet_pton(AF_INET6, "fd00::2", v6);
    const std::string ADD4 = "ip addr add 10.1.2.3/32 dev tun0";
    const std::string ADD6 = "ip -6 addr add fd00::2/128 dev tun0";
    const std::string LINK = "ip link set dev tun0 up";
    const std::string HOOK = "$S/set_tun tun0 up";
    struct up_case {
        const char* name;
        bool with_v4;
        bool with_v6;
        std::vector<std::string> failing;
        // Compared as a complete ordered list, so a command that is skipped, repeated or moved
        // shows up as well as a wrong one.
        std::vector<std::string> commands;
        bool result;
        std::vector<const char*> warnings;
    };
    const up_case cases[] = {
        {"neither", false, false, {}, {LINK, HOOK}, true, {}},
        {"neither_link_fails", false, false, {LINK}, {LINK, HOOK}, false, {}},
        {"v4_only", true, false, {}, {ADD4, LINK, HOOK}, true, {}},
        {"v6_only", false, true, {}, {ADD6, LINK, HOOK}, true, {}},
        {"both", true, true, {}, {ADD4, ADD6, LINK, HOOK}, true, {}},
        {"v4_assigned_v6_fails",
         true,
         true,
         {ADD6},
         {ADD4, ADD6, LINK, HOOK},
         true,
         {"Failed to assign IPv6 address"}},
        {"v6_fails_alone", false, true, {ADD6}, {ADD6, HOOK}, false, {"Failed to assign IPv6 address"}},
        {"v4_fails_v6_good",
         true,
         true,
         {ADD4},
         {ADD4, ADD6, HOOK},
         false,
         {"Failed to assign IPv4 address"}},
        {"v4_fails_alone", true, false, {ADD4}, {ADD4, HOOK}, false, {"Failed to assign IPv4 address"}},
        {"hook_failure_is_ignored", false, false, {HOOK}, {LINK, HOOK}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The runner keeps adding to one list, so it is emptied before each case to leave only
        // that case's commands.
        commands().clear();
        fail_commands(c.failing);
        EXPECT_EQ(
            linux_device_ops.device_up(&conn_, c.with_v4 ? ipv4("10.1.2.3") : 0, c.with_v6 ? v6 : nullptr),
            c.result);
        EXPECT_EQ(texts(), c.commands);
        for (const char* w : c.warnings)
            EXPECT_TRUE(logged("Warn", w)) << w;
    }
    EXPECT_TRUE(logged("Info", "Running 'ip addr add 10.1.2.3/32 dev tun0'"));
}

TEST_F(LinuxDeviceOps, DeviceUpSkipsAHookThatIsNotExecutable)
{
    // Mode 0644 has no execute bit. The script is passed over, and since the hook has no say in
    // the result, device_up still succeeds with the link command alone.
    make_script("set_tun", 0644);
    EXPECT_TRUE(linux_device_ops.device_up(&conn_, 0, nullptr));
    EXPECT_EQ(texts(), std::vector<std::string>{"ip link set dev tun0 up"});
}

TEST_F(LinuxDeviceOps, DeviceDown)
{
    dns_applied = true;
    fw_applied = true;
    // A failed flush neither stops the sequence nor changes the result; only the link command
    // decides it, as the second half shows.
    fail_commands({"ip addr flush"});
    EXPECT_TRUE(linux_device_ops.device_down(&conn_));
    // The firewall and DNS are undone after the link is down and before set_tun is told, so the
    // hook runs last.
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"ip addr flush dev tun0", "ip link set dev tun0 down", "$S/reset_fw",
                                        "$S/set_dns --tundev=tun0 --reset", "$S/set_tun tun0 down"}));
    EXPECT_FALSE(dns_applied);
    EXPECT_FALSE(fw_applied);

    commands().clear();
    fail_commands({"ip link set"});
    // Both flags were cleared by the first call, so this one leaves out reset_fw and set_dns and
    // shows just the unconditional steps. It also goes on to set_tun after the link command has
    // failed.
    EXPECT_FALSE(linux_device_ops.device_down(&conn_));
    EXPECT_EQ(texts(), (std::vector<std::string>{"ip addr flush dev tun0", "ip link set dev tun0 down",
                                                 "$S/set_tun tun0 down"}));
}

// Addresses, link, DNS and hook all need a device name, while the firewall reset does not.
// dns_applied therefore stays up, so a later dns_reset still has its work to do.
TEST_F(LinuxDeviceOps, DeviceDownWithoutDevice)
{
    set_device("");
    dns_applied = true;
    fw_applied = true;
    EXPECT_TRUE(linux_device_ops.device_down(&conn_));
    EXPECT_EQ(texts(), (std::vector<std::string>{"$S/reset_fw"})) << "no set_tun without a device name";
    EXPECT_TRUE(dns_applied) << "no DNS reset without a device name";
}

TEST_F(LinuxDeviceOps, DnsApplyPassesValuesAsWords)
{
    struct dns_case {
        std::vector<const char*> servers;
        std::vector<const char*> domains;
        // The words after the script path, each a separate argument of the command.
        command_args words;
    };
    const dns_case cases[] = {
        {{"10.0.0.53", "10.0.0.54"},
         {"corp.example"},
         {"--tundev=tun0", "--servers=10.0.0.53,10.0.0.54", "--search=corp.example"}},
        {{}, {}, {"--tundev=tun0", "--servers=", "--search="}},
        {{"fd00::53"},
         {"a.example", "dns.server.10.1.2.3.b.example"},
         {"--tundev=tun0", "--servers=fd00::53", "--search=a.example,dns.server.10.1.2.3.b.example"}},
        // Whatever a value holds reaches the script as those characters, in one word.
        {{"1.2.3.4 $(reboot)"},
         {"x;y 'z'"},
         {"--tundev=tun0", "--servers=1.2.3.4 $(reboot)", "--search=x;y 'z'"}},
    };
    for (const auto& c : cases) {
        commands().clear();
        // Lowered before each call so that the check at the end proves this call raised it, not
        // the one before.
        dns_applied = false;
        EXPECT_TRUE(linux_device_ops.dns_apply("tun0", c.servers.data(),
                                               static_cast<uint16_t>(c.servers.size()), c.domains.data(),
                                               static_cast<uint16_t>(c.domains.size())));
        ASSERT_EQ(commands().size(), 1u);
        command_args expected{script("set_dns")};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(commands()[0], expected);
        EXPECT_TRUE(dns_applied);
    }
}

TEST_F(LinuxDeviceOps, FailedDnsApplyStillNeedsAReset)
{
    // The script fails with status 2, yet dns_applied goes up. A reset is thus still run after an
    // apply that may have got only part of the way.
    respond() = [](const command_args&, std::string&) { return 2; };
    dns_applied = false;
    const char* server = "10.0.0.53";
    EXPECT_FALSE(linux_device_ops.dns_apply("tun0", &server, 1, nullptr, 0));
    EXPECT_TRUE(dns_applied);

    respond() = nullptr;
    commands().clear();
    // Without a device name the reset still runs, only without the --tundev option.
    EXPECT_TRUE(linux_device_ops.dns_reset(nullptr));
    EXPECT_EQ(texts(), std::vector<std::string>{"$S/set_dns --reset"});
    EXPECT_FALSE(dns_applied);

    commands().clear();
    // With dns_applied down the call counts as success and starts no command, so repeated resets
    // cost nothing.
    EXPECT_TRUE(linux_device_ops.dns_reset("tun0")) << "nothing to undo";
    EXPECT_TRUE(commands().empty());
}

TEST_F(LinuxDeviceOps, DnsGetKeepsOnlyDnsLines)
{
    // The prefix "DNS: " is cut off and the order kept. The middle line lacks it, so it is logged
    // as a warning instead of being returned as an address.
    respond() = [](const command_args&, std::string& out) {
        out = "DNS: 10.0.0.1\nerror\nDNS: fe80::1\n";
        return 0;
    };
    EXPECT_EQ(linux_device_ops.dns_get("tun0"), (std::vector<std::string>{"10.0.0.1", "fe80::1"}));
    EXPECT_EQ(texts(), std::vector<std::string>{"$S/set_dns --get"});
    EXPECT_TRUE(logged("Warn", "Command returned: error"));
}

TEST_F(LinuxDeviceOps, MissingScriptsAreWarnedAbout)
{
    for (const char* name : {"set_dns", "set_fw", "reset_fw"})
        unlink(script(name).c_str());
    const char* server = "10.0.0.53";
    // Raised so that fw_reset gets as far as looking for its script; with nothing applied it would
    // return before that and log no warning.
    fw_applied = true;
    EXPECT_FALSE(linux_device_ops.dns_apply("tun0", &server, 1, nullptr, 0));
    EXPECT_TRUE(linux_device_ops.dns_get("tun0").empty());
    EXPECT_FALSE(linux_device_ops.fw_apply("tun0", {}, 0));
    linux_device_ops.fw_reset();
    dns_applied = true;
    EXPECT_FALSE(linux_device_ops.dns_reset("tun0"));
    // The flag drops even though the reset failed, so a missing script is reported once and not
    // tried again by each later reset.
    EXPECT_FALSE(dns_applied);
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(logged("Warn", "linux/set_dns is not executable"));
    EXPECT_TRUE(logged("Warn", "linux/set_fw is not executable"));
    EXPECT_TRUE(logged("Warn", "linux/reset_fw is not executable"));
}

TEST_F(LinuxDeviceOps, FirewallApplyVerifyAndReset)
{
    fw_rule rule;
    rule.action = FW_ACTION_ALLOW;
    rule.direction = FW_DIRECTION_OUT;
    rule.protocol = FW_PROTOCOL_TCP;
    rule.hosts = {{16, "10.1.0.0"}};
    rule.ports = {{443, 443}};
    std::vector<const fw_rule*> rules{&rule};
    const std::string apply_file = "/var/run/.tun-service-rules0." + std::to_string(getpid());
    const std::string verify_prefix = "/var/run/.tun-service-rules1." + std::to_string(getpid()) + ".";
    // The apply file has a fixed name within one process, while a verification adds a suffix of
    // its own, so a check never shares a file with an apply or with another check.
    EXPECT_EQ(fw_rules_file(false), apply_file);
    // Every verification has a file of its own.
    const std::string first_check = fw_rules_file(true);
    const std::string second_check = fw_rules_file(true);
    // rfind with position 0 can match only at the start, which makes it a test for the prefix.
    EXPECT_EQ(first_check.rfind(verify_prefix, 0), 0u) << first_check;
    EXPECT_EQ(second_check.rfind(verify_prefix, 0), 0u) << second_check;
    EXPECT_NE(first_check, second_check);

    // Nothing applied: nothing to verify, nothing run.
    fw_applied = false;
    EXPECT_TRUE(linux_device_ops.fw_apply("tun0", rules, FW_APPLY_VERIFY));
    EXPECT_TRUE(commands().empty());

    // A failed apply leaves nothing to undo.
    respond() = [](const command_args&, std::string&) { return 1; };
    EXPECT_FALSE(linux_device_ops.fw_apply("tun0", rules, 0));
    EXPECT_FALSE(fw_applied);
    EXPECT_TRUE(logged("Debug", "Command returned: 1"));

    // What set_fw is given, and that the file is gone once it has read it.
    std::vector<std::string> given;
    respond() = [&given](const command_args& argv, std::string&) {
        // Read while the command is running, since the rules file is removed as soon as the
        // command returns.
        given.push_back(read_file(argv.back()));
        return 0;
    };
    commands().clear();
    EXPECT_TRUE(linux_device_ops.fw_apply("tun0", rules, 0));
    EXPECT_TRUE(fw_applied);
    // The same rules go through the same script with -verify in front. Running it is logged at
    // Debug, an apply at Info.
    EXPECT_TRUE(linux_device_ops.fw_apply("tun0", rules, FW_APPLY_VERIFY));
    ASSERT_EQ(commands().size(), 2u);
    const std::string verify_file = commands()[1].back();
    EXPECT_EQ(verify_file.rfind(verify_prefix, 0), 0u) << verify_file;
    EXPECT_EQ(texts(), (std::vector<std::string>{"$S/set_fw tun0 no " + apply_file,
                                                 "$S/set_fw -verify tun0 no " + verify_file}));
    EXPECT_TRUE(logged("Info", "Running '" + command_text(commands()[0]) + "'"));
    EXPECT_TRUE(logged("Debug", "Running '" + command_text(commands()[1]) + "'"));
    // Without write access to /var/run the rules file cannot be created there, so its contents and
    // removal are checked only where it can. The command lines are checked in both cases.
    if (access("/var/run", W_OK) == 0) {
        // Two equal copies are expected, one from the apply and one from the verification.
        EXPECT_EQ(given, (std::vector<std::string>(2, "allow;out;false;10.1.0.0/16;tcp;443;443\n")));
        EXPECT_NE(access(apply_file.c_str(), F_OK), 0) << "the applied rules file is left behind";
        EXPECT_NE(access(verify_file.c_str(), F_OK), 0) << "the verified rules file is left behind";
    }
    // The responder holds a reference to the local list, so it is dropped before that list goes
    // out of scope.
    respond() = nullptr;

    commands().clear();
    respond() = [](const command_args&, std::string&) { return 3; };
    linux_device_ops.fw_reset();
    // The flag is cleared although reset_fw returned 3; the second call therefore runs nothing,
    // and a failing script is not repeated.
    EXPECT_FALSE(fw_applied);
    EXPECT_TRUE(logged("Info", "'" + script("reset_fw") + "', ret=3"));
    linux_device_ops.fw_reset();
    EXPECT_EQ(texts(), std::vector<std::string>{"$S/reset_fw"}) << "reset runs once";
}

TEST_F(LinuxDeviceOps, ScriptExecutable)
{
    struct exec_case {
        mode_t mode;
        bool executable;
    };
    for (const exec_case& c :
         {exec_case{0755, true}, exec_case{0100, true}, exec_case{0644, false}, exec_case{0011, false}}) {
        make_script("set_tun", c.mode);
        EXPECT_EQ(script_executable("linux/set_tun"), c.executable) << std::oct << c.mode;
    }
    make_script("set_tun", 0755);
    ASSERT_EQ(symlink(script("set_tun").c_str(), script("link").c_str()), 0);
    // A link is judged by the file it points to.
    EXPECT_TRUE(script_executable("linux/link"));
    ASSERT_EQ(mkdir(script("dir").c_str(), 0755), 0);
    // A directory carries execute bits too, where they mean search permission, so the bits alone
    // are not enough to pass.
    EXPECT_FALSE(script_executable("linux/dir"));
    EXPECT_FALSE(script_executable("linux/missing"));
}

TEST_F(LinuxDeviceOps, NoDeviceAndTestModeLeaveLeftoversAlone)
{
    // Both elements are written as uint32_t so that the braced list has a single type for the loop
    // to deduce.
    for (uint32_t flags : {uint32_t{FLAG_NO_DEVICE}, uint32_t{FLAG_TEST_MODE}}) {
        dns_applied = true;
        fw_applied = true;
        platform_init(flags);
        platform_shutdown();
        EXPECT_TRUE(commands().empty()) << flags;
        // The marks of earlier changes are dropped although nothing was undone, so no later call
        // tries to reset what this mode never touched.
        EXPECT_FALSE(dns_applied);
        EXPECT_FALSE(fw_applied);
    }
    EXPECT_TRUE(logged("Info", "Dir: " + exe_dir()));
}

// Each operation that returns a status reports success and each query returns an empty list, so
// callers run their normal path with no device, command or route change behind it.
TEST_F(LinuxDeviceOps, NullOperationsTouchNothing)
{
    const device_ops& ops = null_device_ops;
    route_entry route;
    EXPECT_TRUE(ops.device_open(loop_.get()));
    EXPECT_TRUE(ops.device_is_up("tun0"));
    EXPECT_TRUE(ops.device_up(&conn_, ipv4("10.1.2.3"), nullptr));
    EXPECT_TRUE(ops.device_down(&conn_));
    ops.device_released();
    EXPECT_TRUE(ops.fw_apply("tun0", {}, 0));
    ops.fw_reset();
    EXPECT_TRUE(ops.modify_route(&conn_, "tun0", route, true));
    EXPECT_TRUE(ops.modify_route_via(&conn_, "10.0.0.0", 8, nullptr, "tun0", true));
    EXPECT_TRUE(ops.dns_apply("tun0", nullptr, 0, nullptr, 0));
    EXPECT_TRUE(ops.dns_reset("tun0"));
    EXPECT_TRUE(ops.dns_get("tun0").empty());
    EXPECT_TRUE(ops.list_local_addresses(nullptr).empty());
    EXPECT_TRUE(ops.list_routes(AF_INET).empty());
    EXPECT_TRUE(commands().empty());
    // device_open returned true without opening anything, so under these operations success does
    // not mean that there is a descriptor to use.
    EXPECT_EQ(loop_->fd, -1);
}

} // namespace
