// Choosing a site's gateway and the order of its addresses: weights, penalties, the
// application-health filter, and the candidate passes.
#include "log/log.h"
#include "site/gateway_choice.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// Passed to gateway_choose as the current time, so penalty ages are exact and boundaries such as
// 29 against 30 seconds do not depend on the real clock.
constexpr int64_t NOW = 1'700'000'000;

// scripted_random takes no arguments, so it reads its values from these two variables. They
// outlive a single test, which is why SetUp clears them.
std::vector<uint32_t> draws;
size_t next_draw = 0;
uint32_t scripted_random()
{
    // Values are handed out in turn and start over at the end, so {1} answers 1 to every call. An
    // empty list gives 0, which also avoids a modulo by zero.
    return draws.empty() ? 0 : draws[next_draw++ % draws.size()];
}

struct gw_spec {
    const char* id;
    int weight;
    // Anything above 1000 is stored as a penalty time of 0: 5000 becomes 0, while 10 becomes NOW -
    // 10.
    int64_t penalty_age; // seconds since the penalty; large means none
    uint32_t unhealthy;
};

class GatewayChoice : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Debug level is needed because one test looks for the "connect:" line, which is logged at
        // Debug.
        log_open(LOG_LEVEL_DEBUG, log_path, 0);
        gateway_set_random_source(scripted_random);
        draws.clear();
        next_draw = 0;
        s.id = "site1";
    }
    void TearDown() override
    {
        for (gateway* gw : s.gateways)
            delete gw;
        gateway_set_random_source(nullptr);
        log_close();
    }
    // Gateways are appended in the order given. The tests rely on it, because draws walk the list
    // in order and equal penalties go to the earlier entry. The objects created here are deleted
    // in TearDown.
    void add(const std::vector<gw_spec>& specs)
    {
        for (const gw_spec& spec : specs) {
            auto* gw = new gateway;
            gw->id = spec.id;
            gw->weight = spec.weight;
            gw->penalty_time = spec.penalty_age > 1000 ? 0 : NOW - spec.penalty_age;
            gw->unhealthy_apps = spec.unhealthy;
            gw->owner = &s;
            s.gateways.push_back(gw);
        }
    }
    // Resets the penalties set by earlier picks.
    void restore(const std::vector<gw_spec>& specs)
    {
        // Matched by index, so this needs the same specs, in the same order, that were passed to
        // add.
        for (size_t i = 0; i < specs.size(); i++)
            s.gateways[i]->penalty_time = specs[i].penalty_age > 1000 ? 0 : NOW - specs[i].penalty_age;
    }
    // A pick has a side effect: the chosen gateway's penalty time becomes NOW. A second pick in
    // the same test therefore sees it as penalised unless restore is called in between.
    std::string pick()
    {
        gateway* gw = gateway_choose(&s, NOW);
        return gw ? gw->id : "(none)";
    }
    std::string log_text()
    {
        // Flushed first so that lines still buffered are in the file when it is read. The text
        // covers the whole test so far, not just the last pick.
        log_flush();
        return read_file(log_path);
    }

    temp_dir dir;
    // Uses dir, so it must stay declared after it; members are initialised in declaration order.
    std::string log_path = dir.file("test.log");
    site s;
};

TEST_F(GatewayChoice, WeightZeroIsNeverDrawn)
{
    std::vector<gw_spec> specs{{"zero", 0, 5000, 0}, {"five", 5, 5000, 0}};
    add(specs);
    // The weights sum to 5, so 5 and 0xFFFFFFFF both wrap to 0. Even a 0 must pass over the first
    // gateway, because its weight of 0 covers no value.
    for (uint32_t r : {0u, 1u, 4u, 5u, 0xFFFFFFFFu}) {
        draws = {r};
        next_draw = 0;
        restore(specs);
        EXPECT_EQ(pick(), "five") << r;
    }
}

TEST_F(GatewayChoice, DrawWalksTheWeightsInListOrder)
{
    std::vector<gw_spec> specs{{"a", 2, 5000, 0}, {"b", 3, 5000, 0}, {"penalised", 100, 10, 0}};
    add(specs);
    // The penalised gateway neither counts in the sum (5) nor is walked.
    const std::vector<std::pair<uint32_t, std::string>> cases{{0, "a"}, {1, "a"}, {2, "b"},
                                                              {4, "b"}, {5, "a"}, {7, "b"}};
    // Draws are taken modulo 5: 0 and 1 fall to a with weight 2, and 2 to 4 fall to b with weight
    // 3. So 5 wraps to 0 and gives a, and 7 wraps to 2 and gives b.
    for (const auto& [r, expected] : cases) {
        draws = {r};
        next_draw = 0;
        restore(specs);
        EXPECT_EQ(pick(), expected) << r;
    }
    EXPECT_EQ(s.current_gateway->penalty_time, NOW);
    EXPECT_EQ(log_text().find("Picking"), std::string::npos);
}

TEST_F(GatewayChoice, AllPenalisedPicksTheOldestPenaltyQuietly)
{
    // "older" and "tie-later" were both penalised 20 seconds ago; the one listed first wins.
    add({{"recent", 5, 3, 0}, {"older", 5, 20, 0}, {"tie-later", 5, 20, 0}});
    EXPECT_EQ(pick(), "older");
    // The fallback pick is penalised afresh too, moving from NOW - 20 to NOW.
    EXPECT_EQ(s.current_gateway->penalty_time, NOW);
    std::string log = log_text();
    EXPECT_EQ(log.find("Picking"), std::string::npos);
    EXPECT_NE(log.find("Debug : [site1] connect: older\n"), std::string::npos) << log;
}

TEST_F(GatewayChoice, PenaltyEndsAfterThirtySeconds)
{
    std::vector<gw_spec> specs{{"a", 1, 29, 0}, {"b", 1, 5000, 0}};
    add(specs);
    EXPECT_EQ(pick(), "b"); // a's 29 seconds are not enough
    specs[0].penalty_age = 30;
    restore(specs);
    // restore has also cleared the penalty b got from the first pick, so both are eligible and a
    // draw of 0 selects a. Had a still been barred at 30 seconds, b would be the only choice.
    draws = {0};
    EXPECT_EQ(pick(), "a");
}

TEST_F(GatewayChoice, HealthFilterKeepsTheLeastUnhealthy)
{
    add({{"sick", 100, 5000, 3}, {"well-a", 1, 5000, 1}, {"well-b", 1, 5000, 1}});
    // The filter runs before the draw. With "sick" removed the weights are 1 and 1, so a draw of 1
    // lands on well-b; if its 100 still counted, the draw would land on "sick".
    draws = {1};
    EXPECT_EQ(pick(), "well-b");
    std::string log = log_text();
    EXPECT_NE(log.find("Info : [site1] Looking for a gateway with max unhealthy apps <= 1\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Info : [site1] Picking gateway 'well-b' with 1 unhealthy apps\n"), std::string::npos)
        << log;
}

TEST_F(GatewayChoice, HealthFilterWithNothingEligible)
{
    // The healthiest is penalised: the least unhealthy among those with an expired penalty.
    add({{"best", 1, 10, 1}, {"worse", 1, 5000, 4}, {"middle", 1, 5000, 2}});
    EXPECT_EQ(pick(), "middle");
    std::string log = log_text();
    EXPECT_NE(log.find("[site1] No suitable gateway found, picking the least unhealthy one\n"),
              std::string::npos);
    EXPECT_NE(log.find("[site1] Picking gateway 'middle' with 2 unhealthy apps\n"), std::string::npos) << log;

    // Only "worse" is left with an expired penalty; then everything is penalised and the
    // oldest penalty wins, still announced.
    EXPECT_EQ(pick(), "worse");
    // By now "middle" and "worse" carry penalties from NOW and "best" one from 10 seconds earlier,
    // so "best" has the oldest.
    EXPECT_EQ(pick(), "best");
    EXPECT_NE(log_text().find("[site1] Picking gateway 'best' with 1 unhealthy apps\n"), std::string::npos);
}

TEST_F(GatewayChoice, SingleGatewayIgnoresHealth)
{
    add({{"only", 1, 5000, 7}});
    EXPECT_EQ(pick(), "only");
    EXPECT_EQ(log_text().find("unhealthy"), std::string::npos);
}

TEST_F(GatewayChoice, NoGatewayClearsTheCurrentOne)
{
    // Starting from a non-null pointer shows that the pick clears it. The stray gateway is not in
    // the site's list, so TearDown does not try to delete it.
    gateway stray;
    s.current_gateway = &stray;
    EXPECT_EQ(pick(), "(none)");
    EXPECT_EQ(s.current_gateway, nullptr);
}

// ---- Candidates ----

sockaddr_storage v4(const char* text)
{
    // Zeroed, so the port is 0 unless a test sets it. The result of inet_pton is not checked, so
    // the text must be a valid address.
    sockaddr_storage a{};
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    return a;
}

sockaddr_storage v6(const char* text)
{
    sockaddr_storage a{};
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    in->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &in->sin6_addr);
    return a;
}

std::string text_of(const sockaddr_storage& a)
{
    char out[INET6_ADDRSTRLEN] = {};
    // Any family other than IPv6 is read as IPv4.
    if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, out, sizeof out);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, out, sizeof out);
    return out;
}

// "A1 B1 ..." with A, B, ... standing for the given addresses.
std::string describe(const std::vector<connect_candidate>& list, const std::vector<sockaddr_storage>& names)
{
    std::string out;
    for (const connect_candidate& c : list) {
        for (size_t i = 0; i < names.size(); i++) {
            // The number after the letter is the candidate's timeout, so B with timeout 2 reads
            // "B2". A candidate matching none of the names is left out of the text, so names must
            // hold every address the test expects.
            if (same_address(c.address, names[i]))
                out += std::string(out.empty() ? "" : " ") + static_cast<char>('A' + i) +
                       std::to_string(c.timeout);
        }
    }
    return out;
}

TEST(Candidates, PassesFollowTheProtocols)
{
    sockaddr_storage a = v4("192.0.2.1"), b = v6("2001:db8::1");
    struct row {
        std::vector<sockaddr_storage> addresses;
        uint8_t protocols;
        const char* expected;
    };
    // Only TLS alone with more than one address gives repeated passes, four of them with timeouts
    // rising from 1 to 4. A single address, or DTLS among the protocols, gives one pass with
    // timeout 10.
    const row rows[] = {
        {{a}, GATEWAY_TLS, "A10"},
        {{a}, GATEWAY_DTLS, "A10"},
        {{a, b}, GATEWAY_TLS, "A1 B1 A2 B2 A3 B3 A4 B4"},
        {{a, b}, GATEWAY_DTLS, "A10 B10"},
        {{a, b}, GATEWAY_TLS | GATEWAY_DTLS, "A10 B10"},
        {{}, GATEWAY_TLS, ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(describe(build_candidates(r.addresses, r.protocols), {a, b}), r.expected) << r.expected;
}

TEST(Candidates, MarkDeadGivesUpTheHeadAddressEverywhere)
{
    sockaddr_storage a = v4("192.0.2.1"), b = v4("192.0.2.2");
    std::vector<connect_candidate> list = build_candidates({a, b}, GATEWAY_TLS);
    // Marking dead sets the timeout to 0 on each entry with the head's address but leaves those
    // entries in the list, as the A0 items show.
    candidates_mark_dead(list);
    EXPECT_EQ(describe(list, {a, b}), "A0 B1 A0 B2 A0 B3 A0 B4");
    // Skips the dead A entry at the head and returns B1 without using it up, so calling again
    // gives the same candidate.
    const connect_candidate* next = candidates_next(list);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(describe({*next}, {a, b}), "B1");
    // A close without mark-dead: the same candidate again.
    EXPECT_EQ(describe({*candidates_next(list)}, {a, b}), "B1");
    // B is at the head now, so this kills the last live address. The next call finds nothing to
    // try, returns null and leaves the list empty.
    candidates_mark_dead(list);
    EXPECT_EQ(candidates_next(list), nullptr);
    EXPECT_TRUE(list.empty());
}

TEST(Candidates, ResolverAddressesCollapse)
{
    // One name, each address once per socket type, an IPv6 address, and a repeat.
    sockaddr_storage a = v4("192.0.2.1"), b = v6("2001:db8::1"), c = v4("192.0.2.3");
    std::vector<sockaddr_storage> storage{a, a, b, c, a};
    // Sized up front because ai_next points at elements of this vector; growing it later could
    // move them and leave the links dangling.
    std::vector<addrinfo> nodes(storage.size());
    for (size_t i = 0; i < storage.size(); i++) {
        nodes[i].ai_family = storage[i].ss_family;
        nodes[i].ai_addr = reinterpret_cast<sockaddr*>(&storage[i]);
        nodes[i].ai_next = i + 1 < storage.size() ? &nodes[i + 1] : nullptr;
    }
    reinterpret_cast<sockaddr_in*>(&storage[1])->sin_port = htons(443); // ports do not matter
    std::vector<std::string> texts;
    for (const sockaddr_storage& s : distinct_addresses(nodes.data(), true))
        texts.push_back(text_of(s));
    EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.3"}));
    texts.clear();
    // With the second argument false the IPv6 address is dropped, and the others keep their
    // first-seen order.
    for (const sockaddr_storage& s : distinct_addresses(nodes.data(), false))
        texts.push_back(text_of(s));
    EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.1", "192.0.2.3"}));
}

TEST(Candidates, AttemptAddressText)
{
    sockaddr_storage a = v6("2001:db8::1");
    reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(443);
    // The second argument selects the DTLS or TLS prefix. An IPv6 address is put in brackets so
    // that the colon before the port can be told from its own.
    EXPECT_EQ(attempt_address_text(a, true), "DTLS://[2001:db8::1]:443");
    sockaddr_storage b = v4("192.0.2.7");
    reinterpret_cast<sockaddr_in*>(&b)->sin_port = htons(8443);
    EXPECT_EQ(attempt_address_text(b, false), "TLS://192.0.2.7:8443");
}

} // namespace
