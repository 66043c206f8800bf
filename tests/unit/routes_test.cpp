// Route tables: reference counts across sites, routes already on the device, bad route
// texts, pushed routes, application in slices, removal with the deployment, and the
// background verification.
#include "routing/dns_fw.h"
#include "routing/route_verify.h"
#include "routing/routes.h"
#include "site_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using changes = std::vector<std::string>;

class Routes : public site_fixture {
  protected:
    // Route application goes on in slices behind a worker's reading of the OS routes.
    void applied()
    {
        EXPECT_TRUE(run_until([&] { return dep->route_apply == nullptr; }, 1000));
    }

    fake_host& host = fake_host::get();
};

TEST_F(Routes, SharedRouteIsAddedOnceAndLeavesWithTheLastSite)
{
    site* a = add_site("a", {"10.0.0.0/8", "10.1.0.0/16"});
    site* b = add_site("b", {"10.0.0.0/8"});
    site_routes_up(a);
    site_routes_up(b);
    changes added = host.changes();
    // Sorted because this check is about which routes were added, not in what order.
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (changes{"+10.0.0.0/8", "+10.1.0.0/16"}));
    EXPECT_EQ(dep->route_table.at("10.0.0.0/8").ref_count, 2u);
    EXPECT_NE(log_text().find("Debug : [b] Route 10.0.0.0/8 found. Increasing ref count\n"),
              std::string::npos);
    // The longest prefix comes first in the site's list.
    ASSERT_EQ(a->route_list.size(), 2u);
    EXPECT_EQ(a->route_list[0].route_text, "10.1.0.0/16");

    site_routes_down(a);
    EXPECT_EQ(host.changes().size(), 3u);
    EXPECT_EQ(host.changes().back(), "-10.1.0.0/16");
    EXPECT_TRUE(a->route_list.empty());
    site_routes_down(b);
    EXPECT_EQ(host.changes().back(), "-10.0.0.0/8");
    EXPECT_TRUE(dep->route_table.empty());
}

TEST_F(Routes, UpAgainReappliesWithoutAnotherReference)
{
    site* a = add_site("a", {"10.1.0.0/16"});
    site_routes_up(a);
    host.remove_os_route("10.1.0.0/16"); // lost behind our back
    site_routes_up(a);
    // Two adds and no removal: the loss simulated above bypasses the record, and the second call
    // puts the route back.
    EXPECT_EQ(host.changes(), (changes{"+10.1.0.0/16", "+10.1.0.0/16"}));
    // Still 1, since a second reference from the same site would keep the route alive after that
    // site goes down.
    EXPECT_EQ(dep->route_table.at("10.1.0.0/16").ref_count, 1u);
    EXPECT_NE(log_text().find("Debug : [a] Route already added\n"), std::string::npos);
}

TEST_F(Routes, RouteAlreadyOnTheDeviceIsNotAddedAgain)
{
    host.add_os_route("10.0.0.0/8", "tun7");
    host.add_os_route("10.2.0.0/16", "eth0"); // the same route elsewhere does not count
    site* a = add_site("a", {"10.0.0.0/8", "10.2.0.0/16"});
    site_routes_up(a);
    EXPECT_EQ(host.changes(), (changes{"+10.2.0.0/16"}));
    EXPECT_NE(log_text().find("Debug : [a] Route 10.0.0.0/8 found in OS list.\n"), std::string::npos);
}

TEST_F(Routes, BadRouteTextsAreLoggedAndSkipped)
{
    site* a = add_site("a", {"10.0.0.0", "10.0.0.0/33", "fd00::/129", "10.0.0.300/8", "fd00::zz/64",
                             "0.0.0.0/0", "::/0", "10.3.0.0/16"});
    site_routes_up(a);
    EXPECT_EQ(host.changes(), (changes{"+10.3.0.0/16"}));
    std::string log = log_text();
    for (const char* line :
         {"Error : [a] site_mark_up: bad route found '10.0.0.0'\n",
          "Warn : [a] Failed to add route: 10.0.0.0\n",
          "Error : [a] site_mark_up: bad route found '10.0.0.0/33'\n",
          "Error : [a] site_mark_up: bad route found 'fd00::/129'\n",
          "Warn : [a] inet_pton failed: 10.0.0.300\n", "Warn : [a] Failed to add route: 10.0.0.300/8\n",
          "Warn : [a] inet_pton6 failed: fd00::zz\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    // The zero route is passed over without a log line, unlike the malformed texts.
    EXPECT_EQ(log.find("0.0.0.0/0"), std::string::npos);
}

TEST_F(Routes, PushedRoutesReplaceTheEarlierOnes)
{
    site* a = add_site("a", {"10.1.0.0/16"});
    site_routes_up(a);
    site_set_dynamic_routes(a, {"10.1.0.0/16", "10.2.0.0/16"});
    applied();
    EXPECT_EQ(host.changes(), (changes{"+10.1.0.0/16", "+10.2.0.0/16"}));
    // A pushed route that is also configured is taken down and put back in the same step.
    site_set_dynamic_routes(a, {});
    applied();
    EXPECT_EQ(host.changes(),
              (changes{"+10.1.0.0/16", "+10.2.0.0/16", "-10.1.0.0/16", "-10.2.0.0/16", "+10.1.0.0/16"}));
    EXPECT_EQ(a->route_list.size(), 1u);
    std::string log = log_text();
    EXPECT_NE(log.find("Debug : [a] Adding dynamic route: 10.2.0.0/16\n"), std::string::npos);
    EXPECT_NE(log.find("Debug : [a] Removing dynamic route: 10.2.0.0/16\n"), std::string::npos);
}

TEST_F(Routes, WithdrawnPushedTableLeavesNoStorageBehind)
{
    // A gateway that pushed a large table and then a small one: the tables shrink with it.
    std::vector<std::string> pushed;
    for (size_t i = 0; i < 30000; i++)
        pushed.push_back("10.200." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32");
    site* a = add_site("a", {});
    a->site_state = SITE_UP;
    site_set_dynamic_routes(a, pushed);
    applied();
    ASSERT_EQ(a->route_list.size(), pushed.size());
    {
        // The fake kernel searches its table for each removal; only the site's tables count.
        std::lock_guard<std::mutex> lock(host.mutex);
        host.routes.clear();
    }
    site_set_dynamic_routes(a, {"10.1.0.0/16"});
    EXPECT_TRUE(run_until([&] { return dep->route_apply == nullptr && dep->route_removals.empty(); }, 1000));
    EXPECT_EQ(a->route_list.size(), 1u);
    EXPECT_LT(a->route_list.capacity(), 16u);
    EXPECT_LT(a->applied_routes.bucket_count(), 64u);
    EXPECT_LT(dep->route_table.bucket_count(), 64u);
}

TEST_F(Routes, LongApplicationGivesTheLoopBack)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 20; i++)
        texts.push_back("10." + std::to_string(i) + ".0.0/16");
    site* a = add_site("a", texts);
    host.ms_per_route = 100;
    site_routes_up(a);
    // 0, 100, ... 500 ms are within the budget: six routes, then the loop is given back.
    EXPECT_EQ(host.changes().size(), 6u);
    ASSERT_NE(dep->route_apply, nullptr);
    int iterations = 0;
    EXPECT_TRUE(run_until([&] {
        iterations++;
        return dep->route_apply == nullptr;
    }));
    EXPECT_GE(iterations, 4);
    changes all = host.changes();
    EXPECT_EQ(all.size(), 20u);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
    std::string log = log_text();
    EXPECT_NE(log.find("Info : Added 6 routes in 600ms\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Info : Added 2 routes in 200ms\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("All routes applied."), log.rfind("All routes applied."));
    EXPECT_NE(log.find("All routes applied."), std::string::npos);
}

// A gateway pushing a huge number of routes: however cheap each route change is, the loop
// gets back between bounded slices, and it never reads the OS routing table itself.
TEST_F(Routes, PushedRoutesGoInBoundedSlicesWhileTheLoopRuns)
{
    constexpr int PUSHED = 50000;
    std::vector<std::string> pushed;
    for (int i = 0; i < PUSHED; i++)
        pushed.push_back("10." + std::to_string(100 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                         std::to_string(i % 256) + "/32");
    site* a = add_site("a", {"10.1.0.0/16"});
    a->site_state = SITE_UP;
    site_routes_up(a);
    ASSERT_TRUE(run_until([&] { return dep->route_apply == nullptr; }));
    host.list_calls = 0;
    std::thread::id loop_thread = std::this_thread::get_id();
    std::atomic<int> listed_on_loop{0};
    host.on_list = [&] {
        if (std::this_thread::get_id() == loop_thread)
            listed_on_loop++;
    };

    // Route changes seen at each poll of the loop.
    std::vector<size_t> at_poll;
    uv_prepare_t poll_watch;
    uv_prepare_init(&uv, &poll_watch);
    poll_watch.data = &at_poll;
    uv_prepare_start(&poll_watch, [](uv_prepare_t* h) {
        static_cast<std::vector<size_t>*>(h->data)->push_back(fake_host::get().change_count());
    });
    size_t before = host.change_count();
    size_t log_before = log_text().size();
    site_set_dynamic_routes(a, pushed);
    size_t in_the_push = host.change_count() - before;
    ASSERT_TRUE(run_until([&] { return dep->route_apply == nullptr; }, 1000));
    uv_close(reinterpret_cast<uv_handle_t*>(&poll_watch), nullptr);
    uv_run(&uv, UV_RUN_NOWAIT);
    host.on_list = nullptr;

    EXPECT_EQ(host.change_count() - before, static_cast<size_t>(PUSHED));
    EXPECT_LE(in_the_push, 20000u);
    size_t most = 0;
    for (size_t i = 1; i < at_poll.size(); i++)
        most = std::max(most, at_poll[i] - at_poll[i - 1]);
    EXPECT_LE(most, 20000u) << at_poll.size() << " polls";
    EXPECT_GE(at_poll.size(), 3u); // three slices at the least
    EXPECT_EQ(listed_on_loop, 0);
    EXPECT_GE(host.list_calls, 5);
    std::string log = log_text().substr(log_before);
    EXPECT_NE(log.find("All routes applied."), std::string::npos);
    EXPECT_EQ(log.find("All routes applied."), log.rfind("All routes applied."));
    // The fake kernel searches its table for each removal: empty it for the clean-up.
    std::lock_guard<std::mutex> lock(host.mutex);
    host.routes.clear();
}

// A site that held a huge number of routes going down: they leave the OS in bounded
// slices too, and one pushed again meanwhile stays.
TEST_F(Routes, ManyRoutesLeaveInBoundedSlices)
{
    constexpr size_t PUSHED = 50000;
    std::vector<std::string> pushed;
    for (size_t i = 0; i < PUSHED; i++)
        pushed.push_back("10.200." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32");
    site* a = add_site("a", {});
    a->site_state = SITE_UP;
    site_set_dynamic_routes(a, pushed);
    applied();
    {
        // The fake kernel searches its table for each removal; the changes are what counts.
        std::lock_guard<std::mutex> lock(host.mutex);
        host.routes.clear();
    }
    size_t before = host.change_count();
    site_routes_down(a);
    size_t in_line = host.change_count() - before;
    EXPECT_LE(in_line, 20000u);
    ASSERT_FALSE(dep->route_removals.empty());
    std::string waiting = dep->route_removals.begin()->first;
    site_set_dynamic_routes(a, {waiting});
    EXPECT_TRUE(run_until([&] { return dep->route_apply == nullptr; }, 1000));
    changes all = host.changes();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(std::count(all.begin(), all.end(), "-" + waiting), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "+" + waiting), 1);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& c) { return c[0] == '-'; }),
              static_cast<std::ptrdiff_t>(PUSHED - 1));
    EXPECT_TRUE(dep->route_removals.empty());
}

TEST_F(Routes, WithdrawnDeploymentTakesEveryRouteOut)
{
    site* a = add_site("a", {"10.0.0.0/8"});
    site* b = add_site("b", {"10.0.0.0/8", "10.9.0.0/16"});
    site_routes_up(a);
    site_routes_up(b);
    // The deployment leaves the loop's list before it is freed, so the list never holds a dangling
    // pointer.
    loop->deployments.remove(dep);
    deployment_free(dep);
    dep = nullptr;
    changes c = host.changes();
    // Two sites referred to this route, yet it must be removed once, not once per reference.
    EXPECT_EQ(std::count(c.begin(), c.end(), "-10.0.0.0/8"), 1);
    EXPECT_EQ(std::count(c.begin(), c.end(), "-10.9.0.0/16"), 1);
    EXPECT_TRUE(host.routes.empty());
}

TEST_F(Routes, DnsHostRoute)
{
    // A bare address becomes a host route of full length, /32 or /128. A name is not resolved but
    // logged and dropped.
    apply_host_route(loop, nullptr, "192.0.2.53");
    apply_host_route(loop, nullptr, "2001:db8::53");
    apply_host_route(loop, nullptr, "dns.example");
    EXPECT_EQ(host.changes(), (changes{"+192.0.2.53/32", "+2001:db8::53/128"}));
    EXPECT_NE(log_text().find("Warn : apply_host_route: bad ip 'dns.example'\n"), std::string::npos);
}

class Verify : public Routes {
  protected:
    // Advances the clock, asks for a verdict and then runs the loop until the background job has
    // ended. The returned value was taken before that job finished, so a problem it finds shows up
    // only in the next deployment_verify call.
    std::optional<std::string> verify_after(int64_t seconds)
    {
        clock_advance_s(seconds);
        std::optional<std::string> failure = deployment_verify(dep);
        EXPECT_TRUE(run_until([&] { return !dep->route_job; }));
        return failure;
    }
};

TEST_F(Verify, MissingRouteClosesWithItsText)
{
    dep->verify_routes = true;
    site* a = add_site("a", {"10.1.0.0/16", "10.2.0.0/16"});
    site_routes_up(a);
    // Cleared by hand because a result that arrives with this mark set is not judged.
    dep->routes_changed = false;
    host.list_calls = 0;
    // Checks start 10 s after a route change and at least 5 s apart.
    EXPECT_EQ(verify_after(10), std::nullopt);
    // At 10 s nothing has been listed yet. The next step reaches 16 s, and that single check makes
    // two list calls.
    EXPECT_EQ(host.list_calls, 0);
    EXPECT_EQ(verify_after(6), std::nullopt);
    EXPECT_EQ(host.list_calls, 2);
    EXPECT_EQ(deployment_verify(dep), std::nullopt);

    host.remove_os_route("10.2.0.0/16");
    // This call starts the check that misses the route but cannot report it yet; the call below
    // collects the text.
    EXPECT_EQ(verify_after(6), std::nullopt);
    EXPECT_EQ(deployment_verify(dep), "Integrity check failed - could not find route 10.2.0.0/16");
    std::string log = log_text();
    EXPECT_NE(log.find("Warn : [a] Could not find route: 10.2.0.0/16\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Warn : Failed to verify active routes\n"), std::string::npos) << log;
    // One text per detection.
    EXPECT_EQ(deployment_verify(dep), std::nullopt);
}

TEST_F(Verify, NothingIsListedWithVerificationOffOrAfterAChange)
{
    site* a = add_site("a", {"10.1.0.0/16"});
    site_routes_up(a);
    host.remove_os_route("10.1.0.0/16");
    host.list_calls = 0;
    // Four steps make 24 s, well past both waiting times, so only the switched-off verification
    // can explain that nothing is listed.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(verify_after(6), std::nullopt);
    EXPECT_EQ(host.list_calls, 0);

    // A route change while the check runs: its result is not judged.
    dep->verify_routes = true;
    clock_advance_s(16);
    EXPECT_EQ(deployment_verify(dep), std::nullopt);
    // Set between the start of the check and its end. The route is still missing from the host, so
    // without this mark the next call would have a failure to report.
    dep->routes_changed = true;
    EXPECT_TRUE(run_until([&] { return !dep->route_job; }));
    EXPECT_EQ(deployment_verify(dep), std::nullopt);
}

// A firewall check judges the rule set it was started with: when another installation
// came between (another deployment's part joined), its failure says nothing.
TEST_F(Verify, FirewallCheckOverTakenByAnInstallationIsNotJudged)
{
    static std::atomic<bool> check_may_end{false};
    device_ops with_fw = ops;
    with_fw.fw_apply = [](const char*, const std::vector<const fw_rule*>&, uint32_t flags) {
        if (!(flags & 1))
            return true;
        for (int i = 0; i < 500 && !check_may_end; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false; // the table differs from the rule set the check was given
    };
    loop->ops = &with_fw;
    fw_rule block;
    block.hosts.push_back({0, "0.0.0.0"});
    dep->fw_rules = {block};
    dep->verify_firewall = true;
    for (bool installed_meanwhile : {true, false}) {
        SCOPED_TRACE(installed_meanwhile);
        check_may_end = false;
        deployment_apply_fw(dep);
        ASSERT_TRUE(dep->fw_in_place);
        clock_advance_s(16);
        EXPECT_EQ(deployment_verify(dep), std::nullopt);
        ASSERT_NE(dep->fw_job, nullptr);
        if (installed_meanwhile)
            deployment_apply_fw(dep);
        check_may_end = true;
        EXPECT_TRUE(run_until([&] { return !dep->fw_job; }));
        EXPECT_EQ(deployment_verify(dep),
                  installed_meanwhile
                      ? std::nullopt
                      : std::optional<std::string>("Integrity check failed - FW rules have been modified"));
    }
    loop->ops = &ops;
}

TEST_F(Verify, FreeingTheDeploymentWhileACheckRunsIsSafe)
{
    dep->verify_routes = true;
    site* a = add_site("a", {"10.1.0.0/16"});
    site_routes_up(a);
    clock_advance_s(16);
    EXPECT_EQ(deployment_verify(dep), std::nullopt);
    // Makes sure that a check really is in flight; otherwise the free below would not exercise the
    // case.
    ASSERT_NE(dep->route_job, nullptr);
    loop->deployments.remove(dep);
    deployment_free(dep);
    dep = nullptr;
    // The condition never holds, so the loop runs up to the given limit, which gives the orphaned
    // check a chance to complete after its deployment is gone.
    run_until([] { return false; }, 20);
}

} // namespace
