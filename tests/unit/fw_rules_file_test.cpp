// The firewall rules file handed to set_fw: one line per host and port range.
#include "common/fw_rule.h"
#include "platform/linux/scripts.h"

#include <gtest/gtest.h>

namespace {

fw_rule rule(uint8_t action, uint8_t direction, uint8_t protocol, std::vector<fw_host> hosts,
             std::vector<fw_port_range> ports = {}, uint8_t flag = 0)
{
    fw_rule r;
    r.action = action;
    r.direction = direction;
    r.protocol = protocol;
    r.icmp = flag;
    r.hosts = std::move(hosts);
    r.ports = std::move(ports);
    return r;
}

std::string text(const std::vector<fw_rule>& rules, bool ipv6 = true)
{
    std::vector<const fw_rule*> list;
    // The loop variable must stay a reference. With a copy, every stored pointer would point at an
    // object that is gone after its pass; this way they point into the caller's vector, which
    // outlives the call.
    for (const auto& r : rules)
        list.push_back(&r);
    return fw_rules_text(list, ipv6);
}

constexpr uint8_t ALLOW = FW_ACTION_ALLOW, BLOCK = FW_ACTION_BLOCK;
constexpr uint8_t OUT = FW_DIRECTION_OUT, IN = FW_DIRECTION_IN;

TEST(FwRulesFile, LinesPerHostAndRange)
{
    struct file_case {
        const char* name;
        std::vector<fw_rule> rules;
        std::string expected;
        bool ipv6 = true;
    };
    // Fields are action, direction, flag, host, protocol, first and last value. A full-length
    // prefix is written without its slash, while a length of 0 keeps it. Without ports the
    // protocol and both values stay empty but the line is still written. A udp range such as 8000
    // to 8080 fits in one line, whereas icmp 3 to 5 becomes three lines, each with equal ends.
    const file_case cases[] = {
        {"tcp_network_single_port",
         {rule(ALLOW, OUT, FW_PROTOCOL_TCP, {{16, "10.1.0.0"}}, {{443, 443}})},
         "allow;out;false;10.1.0.0/16;tcp;443;443\n"},
        {"single_address_without_ports",
         {rule(BLOCK, OUT, FW_PROTOCOL_ANY, {{32, "192.0.2.7"}})},
         "block;out;false;192.0.2.7;;;\n"},
        {"ranges_as_stored_in_order",
         {rule(BLOCK, IN, FW_PROTOCOL_UDP, {{32, "192.0.2.7"}}, {{8000, 8080}, {53, 53}})},
         "block;in;false;192.0.2.7;udp;8000;8080\nblock;in;false;192.0.2.7;udp;53;53\n"},
        {"icmp_all_types_in_one_line",
         {rule(ALLOW, OUT, FW_PROTOCOL_ICMP, {{32, "10.0.0.1"}}, {{0, 255}}, 1)},
         "allow;out;true;10.0.0.1;icmp;0;255\n"},
        {"icmp_types_one_per_line",
         {rule(ALLOW, OUT, FW_PROTOCOL_ICMP, {{32, "10.0.0.1"}}, {{3, 5}}, 1)},
         "allow;out;true;10.0.0.1;icmp;3;3\nallow;out;true;10.0.0.1;icmp;4;4\nallow;out;true;10.0.0.1;icmp;5;"
         "5\n"},
        {"icmp_from_zero_below_255",
         {rule(ALLOW, OUT, FW_PROTOCOL_ICMP, {{32, "10.0.0.1"}}, {{0, 8}}, 1)},
         [] {
             // Called on the spot to build nine lines, for types 0 to 8. Starting at zero is not
             // enough for the single-line form, which the 0 to 255 case gets.
             std::string s;
             for (int v = 0; v <= 8; ++v)
                 s += "allow;out;true;10.0.0.1;icmp;" + std::to_string(v) + ";" + std::to_string(v) + "\n";
             return s;
         }()},
        {"icmp_reversed_range_writes_nothing",
         {rule(ALLOW, OUT, FW_PROTOCOL_ICMP, {{32, "10.0.0.1"}}, {{5, 3}}, 1)},
         ""},
        {"icmp_skips_ipv6_hosts_icmpv6_skips_ipv4_hosts",
         {rule(ALLOW, OUT, FW_PROTOCOL_ICMP, {{128, "fd00::1"}, {32, "10.0.0.1"}}, {{8, 8}}, 1),
          rule(ALLOW, OUT, FW_PROTOCOL_ICMPV6, {{32, "10.0.0.1"}, {128, "fd00::1"}}, {{128, 128}}, 1)},
         "allow;out;true;10.0.0.1;icmp;8;8\nallow;out;true;fd00::1;icmpv6;128;128\n"},
        {"ipv6_canonical_text_and_prefix",
         {rule(BLOCK, OUT, FW_PROTOCOL_ANY, {{64, "2001:0DB8:0:0::"}, {128, "2001:db8::0001"}})},
         "block;out;false;2001:db8::/64;;;\nblock;out;false;2001:db8::1;;;\n"},
        {"ipv6_hosts_left_out_without_ipv6",
         {rule(BLOCK, OUT, FW_PROTOCOL_ANY, {{128, "fd00::1"}, {32, "10.0.0.1"}})},
         "block;out;false;10.0.0.1;;;\n",
         false},
        {"unparsable_host_and_rule_without_hosts_write_nothing",
         {rule(BLOCK, OUT, FW_PROTOCOL_ANY, {{32, "10.0.0.300"}}), rule(BLOCK, OUT, FW_PROTOCOL_ANY, {})},
         ""},
        {"rules_keep_their_order",
         {rule(ALLOW, OUT, FW_PROTOCOL_UDP, {{32, "192.168.1.1"}}, {{53, 53}}, 1),
          rule(ALLOW, OUT, FW_PROTOCOL_TCP, {{32, "192.168.1.1"}}, {{53, 53}}, 1),
          rule(BLOCK, OUT, FW_PROTOCOL_ANY, {{0, "0.0.0.0"}})},
         "allow;out;true;192.168.1.1;udp;53;53\nallow;out;true;192.168.1.1;tcp;53;53\nblock;out;false;0.0.0."
         "0/0;;;\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole text is compared, so line order, a missing final newline or an extra line all
        // count. A failure does not stop the remaining cases.
        EXPECT_EQ(text(c.rules, c.ipv6), c.expected);
    }
}

} // namespace
