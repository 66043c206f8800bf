// Keep-alive of a ready tunnel on the test clock, and the application-health reports that
// move a site between its gateways.
#include "tunnel_fixture.h"

namespace {

// Tests compare the whole last write with this, so an extra or missing byte fails as much as a
// changed one.
const bytes PING = {0xFA, 0x02, 0x00, 0x00};

class KeepAlive : public tunnel_fixture {
  protected:
    void SetUp() override
    {
        tunnel_fixture::SetUp();
        open_tunnel();
        // Silence is counted from last_receive, so each test starts with a gateway heard from in
        // the current second and its tick numbers equal seconds of silence.
        conn->last_receive = now_s();
    }

    void TearDown() override
    {
        // The gateways come from plain new in add_gateway and the site list is what frees them.
        // The list and current_gateway are emptied before the base TearDown, which would otherwise
        // see dangling pointers.
        for (gateway* gw : the_site.gateways)
            delete gw;
        the_site.gateways.clear();
        the_site.current_gateway = nullptr;
        tunnel_fixture::TearDown();
    }

    // The returned pointer is borrowed: TearDown deletes whatever is still in the_site.gateways,
    // so a test that takes a gateway off the list must delete it itself.
    gateway* add_gateway(const char* id)
    {
        auto* gw = new gateway;
        gw->id = id;
        gw->owner = &the_site;
        the_site.gateways.push_back(gw);
        return gw;
    }

    // Site with gateways A (current, the tunnel's) and B.
    void two_gateways()
    {
        a = add_gateway("A");
        b = add_gateway("B");
        the_site.current_gateway = a;
        the_site.site_state = SITE_UP;
    }

    // Builds a nine-byte payload: a zero byte, then both counts as 32-bit big-endian numbers. A
    // total of 300 is sent as 0, 0, 1, 44. Nothing checks that unhealthy fits within total, which
    // lets a test send an impossible pair.
    void report(uint32_t total, uint32_t unhealthy)
    {
        bytes payload = {0,
                         uint8_t(total >> 24),
                         uint8_t(total >> 16),
                         uint8_t(total >> 8),
                         uint8_t(total),
                         uint8_t(unhealthy >> 24),
                         uint8_t(unhealthy >> 16),
                         uint8_t(unhealthy >> 8),
                         uint8_t(unhealthy)};
        receive(control_message(VPN_SUBTYPE_APPHEALTH, payload));
    }

    // One tick a second later.
    void tick()
    {
        // The clock moves before the heartbeat runs, so the nth tick after SetUp sees n seconds of
        // silence.
        clock_advance_s(1);
        vpn_heartbeat(conn);
    }

    bool closing() const { return (conn->flags & VPN_CLOSING) != 0; }

    gateway* a = nullptr;
    gateway* b = nullptr;
};

// The first two silent intervals each produce a PING and the third closes the connection instead
// of sending another. With an interval of 3 that means PINGs at seconds 3 and 6 and the close at
// second 9.
TEST_F(KeepAlive, SilentGatewayGetsTwoPingsThenTheConnectionCloses)
{
    struct {
        uint16_t interval;
        std::vector<int> ping_ticks;
        int close_tick;
    } cases[] = {{3, {3, 6}, 9}, {10, {10, 20}, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        // All cases share one connection, so what the previous close left behind is undone first.
        // Without clearing VPN_CLOSING the loop would record a close at its first tick.
        conn->flags &= ~VPN_CLOSING;
        conn->unacked_pings = 0;
        conn->heartbeat_interval = c.interval;
        conn->last_receive = now_s();
        the_site.site_error.reset();
        written().clear();
        std::vector<int> pings;
        int closed_at = 0;
        // The limit of 40 ticks lies beyond the latest expected close, 30, so a connection that
        // never closes fails the test rather than hanging it.
        for (int t = 1; t <= 40 && !closed_at; t++) {
            size_t before = written().size();
            tick();
            if (written().size() > before) {
                EXPECT_EQ(written().back(), PING);
                pings.push_back(t);
                EXPECT_EQ(conn->unacked_pings, pings.size());
            }
            if (closing())
                closed_at = t;
        }
        EXPECT_EQ(pings, c.ping_ticks);
        EXPECT_EQ(closed_at, c.close_tick);
        EXPECT_EQ(the_site.site_error, "Dead connection detected");
    }
    EXPECT_TRUE(logged("Debug1 : Sent PING, unacked=1\n"));
    EXPECT_TRUE(logged("Debug1 : Sent PING, unacked=2\n"));
    // The second pair of brackets is empty because this test adds no gateway; with one current,
    // its id stands there.
    EXPECT_TRUE(logged("Info : [site1] [] Closing (Dead connection detected)\n"));
}

TEST_F(KeepAlive, TrafficKeepsTheConnectionWithoutPings)
{
    // Bytes arriving every second: no PING, no close, whatever the time.
    for (int t = 0; t < 100; t++) {
        // Set before the tick, so the heartbeat finds one second of silence each time, which is
        // below the interval.
        conn->last_receive = now_s();
        tick();
    }
    EXPECT_TRUE(written().empty());
    EXPECT_FALSE(closing());

    // A gateway that answers every PING keeps the tunnel indefinitely.
    for (int t = 0; t < 100; t++) {
        tick();
        if (!written().empty()) {
            written().clear();
            receive(control_message(VPN_SUBTYPE_PONG, {}));
            conn->last_receive = now_s();
            // The state after an answer is set by hand here, so this loop shows how the heartbeat
            // goes on from a cleared count, not that receive() clears it.
            conn->unacked_pings = 0;
        }
    }
    EXPECT_FALSE(closing());
}

// The round trip reported by the status socket runs from the oldest unanswered PING to
// the next PONG; a PONG nobody asked for measures nothing.
TEST_F(KeepAlive, PongTimesTheOldestPing)
{
    clock_set_mono_ms(50000);
    receive(control_message(VPN_SUBTYPE_PONG, {}));
    EXPECT_EQ(conn->counters.last_rtt_us, 0u);
    // Ten milliseconds pass after each tick, so the two PINGs have different send times. The tick
    // limit ends the loop if PINGs stop, and the assertion after it reports that.
    for (int t = 0; t < 10 && conn->unacked_pings < 2; t++) {
        tick();
        clock_set_mono_ms(mono_ms() + 10);
    }
    ASSERT_EQ(conn->unacked_pings, 2);
    clock_set_mono_ms(mono_ms() + 5);
    receive(control_message(VPN_SUBTYPE_PONG, {}));
    uint64_t first_rtt = conn->counters.last_rtt_us;
    // Measured from the second PING the result would be only 15 ms, the 10 after its tick and the
    // 5 just added, so one second separates the two readings clearly.
    EXPECT_GE(first_rtt, 1000000u) << "timed from the first PING, not the second";
    // Two PINGs went out, yet the first PONG settled both: a second one finds no start time and
    // leaves the figure alone.
    receive(control_message(VPN_SUBTYPE_PONG, {}));
    EXPECT_EQ(conn->counters.last_rtt_us, first_rtt);
}

TEST_F(KeepAlive, NoPingBeforeReadyNorWhileClosing)
{
    conn->flags &= ~VPN_READY;
    // Twenty ticks are well past the point where a silent ready tunnel would have closed, so the
    // empty output is not just a matter of too little time.
    for (int t = 0; t < 20; t++)
        tick();
    EXPECT_TRUE(written().empty());
    EXPECT_FALSE(closing());

    // VPN_READY is put back so that VPN_CLOSING alone accounts for the silence that follows.
    conn->flags |= VPN_READY;
    vpn_close(conn, "Closed by client", false, false, false);
    for (int t = 0; t < 20; t++)
        tick();
    EXPECT_TRUE(written().empty());
}

TEST_F(KeepAlive, FailedPingIsNotCounted)
{
    // With each write failing, unacked_pings stays at 0. Since the close depends on that count,
    // the tunnel stays open even after twelve silent seconds.
    vpn_set_writer([](vpn_conn*, const void*, int) { return -1; });
    for (int t = 0; t < 12; t++)
        tick();
    EXPECT_EQ(conn->unacked_pings, 0);
    EXPECT_FALSE(closing());
    EXPECT_TRUE(logged("Trace : SSL_write(ping): -1\n"));
}

// A report closes the tunnel only when A's count is above zero, differs from the stored one and
// exceeds B's, and B was never penalised or its penalty is more than 120 seconds old. The counts
// are stored either way.
TEST_F(KeepAlive, ApplicationHealthReports)
{
    struct {
        const char* name;
        uint32_t a_before;         // A's unhealthy count from an earlier report
        uint32_t b_unhealthy;      // B's report; 0 also stands for none
        int64_t b_failed_ago;      // seconds since B's penalty; 0 = never failed
        uint32_t total, unhealthy; // A's report now
        bool closes;
    } cases[] = {
        {"B healthier", 0, 1, 0, 10, 3, true},
        {"B healthier, failed 121 s ago", 0, 1, 121, 10, 3, true},
        {"B healthier, failed 120 s ago", 0, 1, 120, 10, 3, false},
        {"A reports none unhealthy", 2, 1, 0, 10, 0, false},
        {"A equal to B", 0, 1, 0, 10, 1, false},
        {"B without a report counts as healthy", 0, 0, 0, 10, 1, true},
        {"A's count unchanged", 3, 1, 0, 10, 3, false},
    };
    two_gateways();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        conn->flags &= ~VPN_CLOSING;
        the_site.vpn = conn; // a close gave the tunnel up; this case starts with it open again
        the_site.current_gateway = a;
        the_site.site_error.reset();
        a->unhealthy_apps = c.a_before;
        a->penalty_time = 0;
        b->unhealthy_apps = c.b_unhealthy;
        // penalty_time is a moment, not a duration, and 0 is reserved for never. A value of 121
        // becomes now minus 121, just past the limit.
        b->penalty_time = c.b_failed_ago ? now_s() - c.b_failed_ago : 0;
        report(c.total, c.unhealthy);
        EXPECT_EQ(a->total_apps, c.total);
        EXPECT_EQ(a->unhealthy_apps, c.unhealthy);
        EXPECT_EQ(a->apphealth_time, now_s());
        EXPECT_EQ(closing(), c.closes);
        if (c.closes) {
            EXPECT_EQ(the_site.site_error, "Unhealthy gateway detected");
            EXPECT_EQ(a->penalty_time, 0) << "an unhealthy gateway is left unpenalised";
        }
    }
    EXPECT_TRUE(logged("Info : [site1] [A] Reported apphealth - unhealthy: 3 total: 10\n"));
    EXPECT_TRUE(logged("Info : [site1] [A] Closing (Unhealthy gateway detected)\n"));
}

TEST_F(KeepAlive, ImpossibleOrUnwantedReportsAreNotKept)
{
    // More unhealthy than total: discarded.
    two_gateways();
    // With B at 0, keeping A's impossible count of 5 would make B look healthier and close the
    // tunnel, so the check on closing() also shows the report was dropped.
    b->unhealthy_apps = 0;
    report(2, 5);
    EXPECT_TRUE(logged("Warn : [site1] [A] Bad apphealth message, unhealthy (5) > total (2)\n"));
    EXPECT_EQ(a->total_apps, 0u);
    EXPECT_EQ(a->unhealthy_apps, 0u);
    EXPECT_EQ(a->apphealth_time, 0);
    EXPECT_FALSE(closing());

    // A single-gateway site ignores reports completely.
    the_site.gateways.pop_back();
    // Off the list, B is no longer reached by TearDown, so it is freed here and must not be used
    // afterwards.
    delete b;
    report(10, 3);
    EXPECT_EQ(a->total_apps, 0u);
    EXPECT_FALSE(closing());
}

TEST_F(KeepAlive, OldReportsOfOtherGatewaysAreForgotten)
{
    two_gateways();
    // A's 2 is below B's 5, so nothing favours a move until B's report is forgotten and its count
    // falls to 0.
    a->unhealthy_apps = 2;
    int64_t start = now_s();
    b->unhealthy_apps = 5;
    b->total_apps = 9;

    // 600 seconds old at the first due tick: kept.
    b->apphealth_time = start + 3 - 600;
    for (int t = 0; t < 3; t++)
        tick();
    // Confirms that the third tick was a due one; the ages set by hand in this test depend on it.
    ASSERT_EQ(written().size(), 1u);
    EXPECT_EQ(b->unhealthy_apps, 5u);

    // 601 seconds: reset at the next due tick, and the check then finds B healthier.
    b->apphealth_time = now_s() + 3 - 601;
    tick();
    tick();
    // Two ticks have passed since the date was set, so now plus 1 is the same moment as the
    // earlier now plus 3: the date is untouched.
    EXPECT_EQ(b->apphealth_time, now_s() + 1 - 601) << "not aged between due ticks";
    tick();
    EXPECT_EQ(b->total_apps, 0u);
    EXPECT_EQ(b->unhealthy_apps, 0u);
    EXPECT_EQ(b->apphealth_time, 0);
    EXPECT_TRUE(logged("Info : [site1] [B] Resetting apphealth\n"));
    EXPECT_TRUE(closing());
    EXPECT_EQ(the_site.site_error, "Unhealthy gateway detected");
}

TEST_F(KeepAlive, ReportsDatedAheadAreForgottenButNotWhileTrafficFlows)
{
    two_gateways();
    b->unhealthy_apps = 1;
    b->apphealth_time = now_s() + 50;
    for (int t = 0; t < 10; t++) {
        conn->last_receive = now_s();
        tick();
    }
    EXPECT_EQ(b->unhealthy_apps, 1u);

    // The silence grows from 1 to 4 seconds and so passes a due tick, while the report is still at
    // least 37 seconds ahead of the clock.
    for (int t = 0; t < 3; t++)
        tick();
    EXPECT_EQ(b->apphealth_time, 0);
    EXPECT_FALSE(closing()) << "A reported nothing unhealthy";
}

TEST_F(KeepAlive, DeadConnectionKeepsItsPenaltyWhenReportsAge)
{
    two_gateways();
    a->unhealthy_apps = 2;
    b->unhealthy_apps = 1;
    b->apphealth_time = now_s() - 700;
    // Two unanswered PINGs make the third tick the closing one, and the same tick also ages B's
    // report.
    conn->unacked_pings = 2;
    for (int t = 0; t < 3; t++)
        tick();
    ASSERT_TRUE(closing());
    EXPECT_EQ(the_site.site_error, "Dead connection detected");
    EXPECT_EQ(b->apphealth_time, 0);
    // Forgetting B's report makes B look healthier than A. Were that check to close the tunnel
    // too, the reason would change, and an unhealthy close gives no penalty, so both are verified.
    EXPECT_EQ(a->penalty_time, now_s());
    EXPECT_EQ(log_text().find("Unhealthy gateway detected"), std::string::npos);
}

} // namespace
