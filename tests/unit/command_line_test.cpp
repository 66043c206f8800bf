#include "common/service_flags.h"
#include "service/command_line.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct command_line_case {
    std::vector<const char*> args;
    bool valid;
    bool daemonize;
    int verbosity;
    uint32_t flags;
    const char* address;
};

std::optional<startup_options> parse(const std::vector<const char*>& args)
{
    // The program name fills argv[0], so the count passed on is one more than the row's arguments:
    // an empty row gives 1.
    std::vector<const char*> argv{"corvanedriver"};
    argv.insert(argv.end(), args.begin(), args.end());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Without -d the default output is syslog, with -d it is stdout, and an explicit --syslog or
// --stdout changes just its own flag. Verbosity starts at 2: -v -v -v- gives 2+1+1-1 = 3, while
// three -v- stop at 0 instead of reaching -1. In refused rows the columns after valid are fillers.
const command_line_case CASES[] = {
    {{}, true, true, 2, FLAG_SYSLOG, DEFAULT_CONTROL_SOCKET},
    {{"-d"}, true, false, 2, FLAG_STDOUT, DEFAULT_CONTROL_SOCKET},
    {{"-d", "--syslog", "1"}, true, false, 2, FLAG_SYSLOG | FLAG_STDOUT, DEFAULT_CONTROL_SOCKET},
    {{"-d", "--syslog", "1", "--stdout", "0"}, true, false, 2, FLAG_SYSLOG, DEFAULT_CONTROL_SOCKET},
    {{"--stdout", "1"}, true, true, 2, FLAG_SYSLOG | FLAG_STDOUT, DEFAULT_CONTROL_SOCKET},
    {{"-d", "--stdout", "0"}, true, false, 2, 0, DEFAULT_CONTROL_SOCKET},
    {{"-v", "-v", "-v-"}, true, true, 3, FLAG_SYSLOG, DEFAULT_CONTROL_SOCKET},
    {{"-v-", "-v-", "-v-"}, true, true, 0, FLAG_SYSLOG, DEFAULT_CONTROL_SOCKET},
    {{"-d", "-x", "-t", "-T", "-n", "--iot", "-q"},
     true,
     false,
     2,
     FLAG_STDOUT | FLAG_SSL_DEBUG | FLAG_TEST_NOTIFY | FLAG_TEST_MODE | FLAG_NO_DEVICE | FLAG_IOT |
         FLAG_QUIT_ON_CLOSE,
     DEFAULT_CONTROL_SOCKET},
    {{"-n", "-n"}, true, true, 2, FLAG_SYSLOG | FLAG_NO_DEVICE, DEFAULT_CONTROL_SOCKET},
    {{"-p", "4000", "-p", "/tmp/x.sock"}, true, true, 2, FLAG_SYSLOG, "/tmp/x.sock"},
    {{"-p", "12a"}, true, true, 2, FLAG_SYSLOG, "12a"},
    {{"--syslog", "4294967295"}, true, true, 2, FLAG_SYSLOG, DEFAULT_CONTROL_SOCKET},
    {{"--syslog"}, false, false, 0, 0, nullptr},
    {{"--syslog", "x"}, false, false, 0, 0, nullptr},
    {{"--syslog", "1x"}, false, false, 0, 0, nullptr},
    {{"--syslog", "4294967296"}, false, false, 0, 0, nullptr},
    {{"--stdout", ""}, false, false, 0, 0, nullptr},
    {{"-p"}, false, false, 0, 0, nullptr},
    {{"-l"}, false, false, 0, 0, nullptr},
    {{"-D"}, false, false, 0, 0, nullptr},
    {{"-dv"}, false, false, 0, 0, nullptr},
    {{"--IOT"}, false, false, 0, 0, nullptr},
};

TEST(CommandLine, OptionsAndDefaults)
{
    for (const auto& c : CASES) {
        std::string joined;
        for (const char* a : c.args)
            joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        auto o = parse(c.args);
        // This has to be an assertion, because the checks below dereference the result.
        ASSERT_EQ(o.has_value(), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(o->daemonize, c.daemonize);
        EXPECT_EQ(o->verbosity, c.verbosity);
        EXPECT_EQ(o->flags, c.flags);
        EXPECT_EQ(o->control_address, c.address);
    }
}

TEST(CommandLine, LogPathIsKept)
{
    auto o = parse({"-l", "/var/log/corvanedriver.log"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->log_path, "/var/log/corvanedriver.log");
}

} // namespace

// --help and --version start nothing; a bad option beside them is still a bad command line.
TEST(CommandLine, HelpAndVersionAreRecognised)
{
    auto help = parse({"-d", "--help"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->help);
    EXPECT_FALSE(help->version);
    auto version = parse({"--version", "-n"});
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->version);
    EXPECT_FALSE(version->help);
    auto plain = parse({"-d"});
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->help || plain->version);
    EXPECT_FALSE(parse({"--help", "-D"}));
    EXPECT_FALSE(parse({"-h"}));
}
