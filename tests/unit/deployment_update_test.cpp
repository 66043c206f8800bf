// A deployment sent again: the checks that refuse a merge, in their order, and what a
// merge keeps, reconnects, adds and removes.
#include "deployment/deploy.h"
#include "routing/routes.h"
#include "site_fixture.h"
#include "support/test_pki.h"

#include <functional>

namespace {

using texts = std::vector<std::string>;

// 64 hex digits. SiteAndDeploymentSettingsAreTakenOver sends the key in a request and compares it
// with what the site holds after the merge.
const std::string SPA_KEY = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// One deploy request: `sites` and `extra` members are JSON texts.
std::string request(const std::string& sites, const std::string& extra = "")
{
    // Built on the first call and then reused, so requests in this file carry the same CA and
    // client bundle. A merge is therefore not refused for its certificates unless the test swaps
    // them after parsing.
    static const std::string ca = test_pki::shared().cacert_base64();
    static const std::string p12 = test_pki::shared().clientp12_base64();
    // `extra` is pasted directly before "sites", so a non-empty one has to end with a comma.
    return R"({"id":"dep1","cacert":")" + ca + R"(","clientp12":")" + p12 + "\"," + extra + R"("sites":)" +
           sites + "}";
}

std::string one_site(const char* id, const char* routes, const char* gateways = nullptr,
                     const std::string& more = "")
{
    // By default there is one tls gateway with weight 3. `more` is pasted after the routes and so
    // has to begin with a comma, the opposite of `extra` in request().
    std::string gw =
        gateways ? gateways : R"([{"id":"gw1","address":"127.0.0.1","protocol":"tls","weight":3}])";
    return std::string(R"({"id":")") + id + R"(","ip4":"100.64.0.2","gateways":)" + gw + R"(,"routes":)" +
           routes + more + "}";
}

// `dep` is the running deployment: run() replaces it outright, while update() merges a second one
// into it. Tests keep raw pointers to sites and gateways across update(), because whether the same
// objects survive is part of what they check. Such pointers are dead after run().
class Update : public site_fixture {
  protected:
    deployment* parse(const std::string& text)
    {
        cJSON* params = cJSON_Parse(text.c_str());
        EXPECT_NE(params, nullptr) << text;
        deploy_error error;
        deployment* d = deploy_parse(params, error);
        cJSON_Delete(params);
        // A failed parse is reported but does not stop the test, so null can be returned and the
        // callers have to cope with it.
        EXPECT_NE(d, nullptr) << error.message;
        if (d)
            d->loop = loop;
        return d;
    }

    // The running deployment becomes the one of `text`.
    void run(const std::string& text)
    {
        // Taken off the loop's list before it is freed, or the list would hold a dangling pointer.
        // The new deployment is entered again at the end.
        loop->deployments.remove(dep);
        deployment_free(dep);
        dep = parse(text);
        loop->deployments.push_back(dep);
    }

    // Sends `text` again; the new deployment is freed afterwards as the caller does when
    // the merge succeeds.
    bool update(const std::string& text, const std::function<void(deployment*)>& change = nullptr)
    {
        // A parse failure also returns false, but parse() has then already failed the test, so it
        // can't pass for a refused merge.
        deployment* fresh = parse(text);
        if (!fresh)
            return false;
        // Runs between parsing and merging. It can produce differences that deploy_parse() would
        // not let through, such as a client certificate from a CA the deployment does not trust.
        if (change)
            change(fresh);
        bool merged = deployment_update(dep, fresh);
        // Freed whether or not the merge went through. Whatever the running deployment takes over
        // must therefore have been moved or copied out of `fresh`, or the checks that follow would
        // read freed memory.
        deployment_free(fresh);
        return merged;
    }

    site* site_named(const char* id)
    {
        for (site* s : dep->sites) {
            if (s->id == id)
                return s;
        }
        return nullptr;
    }

    // The site is up through its first gateway, with its routes in the OS.
    vpn_conn* bring_up(site* s)
    {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(443);
        inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        vpn_conn* conn = vpn_conn_new(loop, s->id.c_str(), "", reinterpret_cast<sockaddr*>(&peer), true,
                                      nullptr, nullptr, nullptr, nullptr, 10, 10, 10);
        loop->vpn_conns.push_front(conn);
        // Both directions are linked, the connection to its site and the site to its connection.
        // The flags and the state are set by hand, so no handshake has to take place.
        conn->parent = s;
        conn->flags = VPN_STARTED | VPN_CONNECTED | VPN_READY;
        s->vpn = conn;
        s->current_gateway = s->gateways.front();
        s->site_state = SITE_UP;
        site_routes_up(s);
        return conn;
    }

    static texts gateway_ids(const site* s)
    {
        texts ids;
        for (const gateway* gw : s->gateways)
            ids.push_back(gw->id);
        return ids;
    }

    // One shared object whose list of changes keeps growing until reset(), so an expected list
    // covers everything since then.
    fake_host& host = fake_host::get();
};

TEST_F(Update, RefusalsComeInTheirOrderAndChangeNothing)
{
    const test_pki& pki = test_pki::shared();
    const std::string two_rules =
        R"("ringfence-rules":[{"action":"allow","protocol":"tcp","direction":"out",)"
        R"("hosts":["10.1.0.0/16"],"ports":["22"]},{"action":"allow","protocol":"udp",)"
        R"("direction":"out","hosts":["10.1.0.0/16"],"ports":["53"]}],)";
    // The same two rules in the other order. They have the same action and prefix length, so
    // parsing doesn't bring them back into one order, and the merge compares the lists position by
    // position.
    const std::string swapped =
        R"("ringfence-rules":[{"action":"allow","protocol":"udp","direction":"out",)"
        R"("hosts":["10.1.0.0/16"],"ports":["53"]},{"action":"allow","protocol":"tcp",)"
        R"("direction":"out","hosts":["10.1.0.0/16"],"ports":["22"]}],)";
    // Differs from `two_rules` in one port, 23 for 22.
    const std::string other_port =
        R"("ringfence-rules":[{"action":"allow","protocol":"tcp","direction":"out",)"
        R"("hosts":["10.1.0.0/16"],"ports":["23"]},{"action":"allow",)"
        R"("protocol":"udp","direction":"out","hosts":["10.1.0.0/16"],"ports":["53"]}],)";
    const std::string site1 = "[" + one_site("site1", R"(["10.1.0.0/16"])") + "]";
    // The deployment frees its certificate, so it gets a copy and the shared PKI keeps its own.
    auto new_ca = [&pki](deployment* d) { d->ca_cert.reset(X509_dup(pki.other_ca.cert.get())); };
    auto new_cert = [&pki](deployment* d) { d->client_cert.reset(X509_dup(pki.foreign_client.cert.get())); };
    auto new_key = [&pki](deployment* d) {
        // reset() takes over one reference without adding one. Without this extra reference,
        // freeing the deployment would release the key that the shared PKI still uses.
        EVP_PKEY_up_ref(pki.other_ca.key.get());
        d->client_key.reset(pki.other_ca.key.get());
    };
    // Written out in full because one_site() fixes the address at 100.64.0.2. Apart from the
    // address, the site is the same as `site1`.
    std::string new_ip4 = "[" + std::string(R"({"id":"site1","ip4":"100.64.0.9","gateways":[{"id":"gw1",)") +
                          R"("address":"127.0.0.1","protocol":"tls","weight":3}],"routes":["10.1.0.0/16"]}])";
    std::string new_ip6 = "[" + std::string(R"({"id":"site1","ip4":"100.64.0.2","ip6":"fd00::2",)") +
                          R"("gateways":[{"id":"gw1","address":"127.0.0.1","protocol":"tls","weight":3}],)" +
                          R"("routes":["10.1.0.0/16"]}])";
    std::string only_new = "[" + one_site("site2", R"(["10.1.0.0/16"])") + "]";

    // Several rows carry more than one difference to pin the order: the CA wins over the rules and
    // the sites, the client certificate over the rules and the key, the rules over the key, and
    // the key over the addresses.
    struct {
        const char* name;
        std::string request;
        std::function<void(deployment*)> change;
        const char* refusal;
    } cases[] = {
        {"CA certificate", request(site1, two_rules), new_ca, "deployment_update: new ca cert"},
        {"CA before everything else", request(only_new, swapped), new_ca, "deployment_update: new ca cert"},
        {"client certificate", request(site1, two_rules), new_cert, "deployment_update: new client cert"},
        {"client certificate before rules", request(site1, swapped),
         [&](deployment* d) {
             new_cert(d);
             new_key(d);
         },
         "deployment_update: new client cert"},
        {"rule moved", request(site1, swapped), nullptr, "deployment_update: FW policy changed"},
        {"rule port", request(site1, other_port), nullptr, "deployment_update: FW policy changed"},
        {"rule missing", request(site1), nullptr, "deployment_update: FW policy changed"},
        {"rules before key", request(site1), new_key, "deployment_update: FW policy changed"},
        {"client key", request(site1, two_rules), new_key, "deployment_update: new client key"},
        {"key before addresses", request(new_ip4, two_rules), new_key, "deployment_update: new client key"},
        {"ip4", request(new_ip4, two_rules), nullptr, "deployment_update: new ip"},
        {"ip6", request(new_ip6, two_rules), nullptr, "deployment_update: new ip"},
        {"only new sites", request(only_new, two_rules), nullptr, "deployment_update: only new sites"},
    };
    run(request(site1, two_rules));
    site* running = dep->sites.front();
    vpn_conn* conn = bring_up(running);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows through the whole test, so the search below covers just what this row
        // adds.
        size_t mark = log_text().size();
        EXPECT_FALSE(update(c.request, c.change));
        std::string lines = log_text().substr(mark);
        EXPECT_NE(lines.find(std::string("Info : ") + c.refusal + "\n"), std::string::npos) << lines;
        // Looks for a second refusal starting one character after the first. Finding one would
        // mean that the merge went on checking after it had already decided to refuse.
        EXPECT_EQ(lines.find("deployment_update:", lines.find("deployment_update:") + 1), std::string::npos);
    }
    // Nothing of the running deployment changed.
    ASSERT_EQ(dep->sites.size(), 1u);
    EXPECT_EQ(dep->sites.front(), running);
    EXPECT_EQ(running->vpn, conn);
    EXPECT_EQ(running->ip4, "100.64.0.2");
    EXPECT_EQ(dep->fw_rules.size(), 2u);
    EXPECT_FALSE(conn->flags & VPN_CLOSING);
    // The one change is the route from bring_up(). Thirteen refused merges have added nothing and
    // removed nothing.
    EXPECT_EQ(host.changes(), texts{"+10.1.0.0/16"});

    // A running deployment without sites has nothing to merge into.
    loop->deployments.remove(dep);
    deployment_free(dep);
    dep = parse(request(site1, two_rules));
    loop->deployments.push_back(dep);
    // The sites are removed by hand because deploy_parse() refuses a request with an empty list.
    // The vector holds raw pointers, so they have to be freed before it is cleared.
    for (site* s : dep->sites)
        site_free(s);
    dep->sites.clear();
    EXPECT_FALSE(update(request(site1, two_rules)));
    EXPECT_NE(log_text().rfind("deployment_update: only new sites"), std::string::npos);
}

TEST_F(Update, SameRequestTwiceKeepsEverything)
{
    std::string text =
        request("[" + one_site("a", R"(["10.1.0.0/16"])") + "," + one_site("b", R"(["10.2.0.0/16"])") + "]");
    run(text);
    site* a = site_named("a");
    site* b = site_named("b");
    gateway* gw = a->gateways.front();
    // A mark that no request can carry. If it is still there after the merge, the gateway's learnt
    // state was left alone.
    gw->penalty_time = START_S - 5;
    vpn_conn* conn = bring_up(a);
    EXPECT_TRUE(update(text));
    // Compares pointers, so the sites must be the same objects and not equal copies.
    EXPECT_EQ(dep->sites, (std::vector<site*>{a, b}));
    EXPECT_EQ(a->vpn, conn);
    EXPECT_EQ(a->site_state, SITE_UP);
    EXPECT_EQ(a->current_gateway, gw);
    EXPECT_EQ(a->gateways.front(), gw);
    EXPECT_EQ(gw->penalty_time, START_S - 5);
    EXPECT_EQ(b->site_state, SITE_IDLE);
    EXPECT_FALSE(conn->flags & VPN_CLOSING);
    EXPECT_EQ(host.changes(), texts{"+10.1.0.0/16"});
    EXPECT_EQ(log_text().find("Closing"), std::string::npos);
}

TEST_F(Update, AddedSiteComesLast)
{
    run(request("[" + one_site("a", R"(["10.1.0.0/16"])") + "]"));
    site* a = site_named("a");
    vpn_conn* conn = bring_up(a);
    EXPECT_TRUE(update(request("[" + one_site("new", R"(["10.9.0.0/16"])") + "," +
                               one_site("a", R"(["10.1.0.0/16"])") + "]")));
    // The request names the new site first, yet it ends up second: sites that are already running
    // keep their places and new ones are appended.
    ASSERT_EQ(dep->sites.size(), 2u);
    EXPECT_EQ(dep->sites[0], a);
    site* added = dep->sites[1];
    EXPECT_EQ(added->id, "new");
    // The site was parsed as part of the other deployment, which update() has freed by now. An
    // owner that was not changed would point to freed memory.
    EXPECT_EQ(added->owner, dep);
    EXPECT_EQ(added->gateways.front()->owner, added);
    EXPECT_EQ(added->site_state, SITE_IDLE);
    EXPECT_EQ(a->vpn, conn);
    EXPECT_EQ(host.changes(), texts{"+10.1.0.0/16"}) << "the new site's routes wait for its tunnel";
}

TEST_F(Update, GatewayMergeAndReconnects)
{
    // The %s is the running protocol of gw1, filled in per row, so that a row can start from
    // tls+dtls as well as from tls.
    const char* two = R"([{"id":"gw1","address":"127.0.0.1","protocol":"%s","weight":3},)"
                      R"({"id":"gw2","address":"127.0.0.2","protocol":"tls","weight":1}])";
    // The tunnel runs through gw1. It survives when gw1 stays usable as it is: weight 5, or dtls
    // added to tls. It is closed when gw1 is gone, has weight 0, loses tls, or has a new address
    // or port. Changes to gw2 never touch it.
    struct {
        const char* name;
        const char* running_protocol;
        const char* gateways; // the new request's list
        bool reconnect;
        texts ids;
    } cases[] = {
        {"weight 3 to 5",
         "tls",
         R"([{"id":"gw1","address":"127.0.0.1","protocol":"tls","weight":5},)"
         R"({"id":"gw2","address":"127.0.0.2","protocol":"tls","weight":1}])",
         false,
         {"gw1", "gw2"}},
        {"weight 3 to 0",
         "tls",
         R"([{"id":"gw1","address":"127.0.0.1","protocol":"tls","weight":0},)"
         R"({"id":"gw2","address":"127.0.0.2","protocol":"tls","weight":1}])",
         true,
         {"gw1", "gw2"}},
        {"tls to tls+dtls",
         "tls",
         R"([{"id":"gw1","address":"127.0.0.1","protocol":"tls+dtls","weight":3},)"
         R"({"id":"gw2","address":"127.0.0.2","protocol":"tls","weight":1}])",
         false,
         {"gw1", "gw2"}},
        {"tls+dtls to dtls",
         "tls+dtls",
         R"([{"id":"gw1","address":"127.0.0.1","protocol":"dtls","weight":3},)"
         R"({"id":"gw2","address":"127.0.0.2","protocol":"tls","weight":1}])",
         true,
         {"gw1", "gw2"}},
        {"port",
         "tls",
         R"([{"id":"gw1","address":"127.0.0.1:8443","protocol":"tls","weight":3},)"
         R"({"id":"gw2","address":"127.0.0.2","protocol":"tls","weight":1}])",
         true,
         {"gw1", "gw2"}},
        {"address",
         "tls",
         R"([{"id":"gw1","address":"127.0.0.3","protocol":"tls","weight":3},)"
         R"({"id":"gw2","address":"127.0.0.2","protocol":"tls","weight":1}])",
         true,
         {"gw1", "gw2"}},
        {"current gateway gone",
         "tls",
         R"([{"id":"gw2","address":"127.0.0.2","protocol":"tls","weight":1}])",
         true,
         {"gw2"}},
        {"other gateway gone, one added",
         "tls",
         R"([{"id":"gw3","address":"127.0.0.4","protocol":"tls","weight":1},)"
         R"({"id":"gw1","address":"127.0.0.1","protocol":"tls","weight":3}])",
         false,
         {"gw1", "gw3"}},
        {"other gateway changed",
         "tls",
         R"([{"id":"gw1","address":"127.0.0.1","protocol":"tls","weight":3},)"
         R"({"id":"gw2","address":"127.0.0.5:444","protocol":"dtls","weight":0}])",
         false,
         {"gw1", "gw2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char running_list[512];
        std::snprintf(running_list, sizeof running_list, two, c.running_protocol);
        run(request("[" + one_site("a", R"(["10.1.0.0/16"])", running_list) + "]"));
        site* a = dep->sites.front();
        gateway* gw1 = a->gateways[0];
        gateway* gw2 = a->gateways[1];
        // Two candidates on gw1 and a penalty on gw2 stand for what was learnt while running. Rows
        // without a reconnect expect the candidates to survive, and rows with one expect the
        // penalties to be cleared.
        gw1->candidates.resize(2);
        gw2->penalty_time = START_S - 10;
        vpn_conn* conn = bring_up(a);
        // Forgets the change recorded by bring_up(). The route itself has to be entered again on
        // the next line, so that the merge finds it in the OS and can remove it.
        host.reset();
        host.add_os_route("10.1.0.0/16", "tun7");
        size_t mark = log_text().size();

        EXPECT_TRUE(update(request("[" + one_site("a", R"(["10.1.0.0/16"])", c.gateways) + "]")));
        // Kept gateways come first, in their running order. The row that sends gw3 before gw1
        // still expects gw1, gw3.
        EXPECT_EQ(gateway_ids(a), c.ids);
        for (const gateway* gw : a->gateways)
            EXPECT_EQ(gw->owner, a);
        std::string lines = log_text().substr(mark);
        if (c.reconnect) {
            EXPECT_NE(lines.find("Info : [a] [] Closing (Site needs reconnect due to update)\n"),
                      std::string::npos);
            // The connection is marked as closing and detached from the site, but it still exists,
            // so its flags can be read here.
            EXPECT_TRUE(conn->flags & VPN_CLOSING);
            EXPECT_EQ(a->vpn, nullptr);
            EXPECT_EQ(a->current_gateway, nullptr);
            EXPECT_EQ(a->site_state, SITE_IDLE);
            EXPECT_FALSE(a->site_error);
            for (const gateway* gw : a->gateways)
                EXPECT_EQ(gw->penalty_time, 0);
            EXPECT_EQ(host.changes(), texts{"-10.1.0.0/16"});
        } else {
            EXPECT_EQ(lines.find("Closing"), std::string::npos);
            EXPECT_EQ(a->vpn, conn);
            EXPECT_EQ(a->current_gateway, gw1);
            EXPECT_EQ(a->site_state, SITE_UP);
            EXPECT_EQ(gw1->candidates.size(), 2u) << "a kept gateway keeps what it learnt";
            EXPECT_TRUE(host.changes().empty());
        }
        // The site must not keep a pointer to a connection that is being released, since the next
        // row's run() frees the site together with its deployment.
        a->vpn = nullptr;
        release(conn);
    }
}

TEST_F(Update, KeptGatewayTakesTheNewSettingsAMovedOneStartsAfresh)
{
    // The route list is empty, which is refused for an ordinary site. With entitlement-based
    // routing the request is accepted, as the routes arrive later.
    run(request("[" +
                one_site("a", "[]",
                         R"([{"id":"gw1","address":"127.0.0.1","protocol":"tls","weight":3},)"
                         R"({"id":"gw2","address":"127.0.0.2","protocol":"tls","weight":1}])",
                         R"(,"entitlement-based-routing":true)") +
                "]"));
    site* a = dep->sites.front();
    gateway* gw1 = a->gateways[0];
    gateway* gw2 = a->gateways[1];
    gw1->penalty_time = START_S - 7;
    gw2->penalty_time = START_S - 7;
    gw2->candidates.resize(1);
    a->current_gateway = gw1; // chosen, its lookup not started
    EXPECT_TRUE(update(request("[" +
                               one_site("a", "[]",
                                        R"([{"id":"gw1","address":"127.0.0.1:444","protocol":"tls+dtls",)"
                                        R"("weight":9},{"id":"gw2","address":"127.0.0.6","protocol":"tls",)"
                                        R"("weight":1}])",
                                        R"(,"entitlement-based-routing":true)") +
                               "]")));
    ASSERT_EQ(a->gateways.size(), 2u);
    // With the address unchanged, gw1 stays the same object and takes port 444, weight 9 and both
    // protocols. The changed address of gw2 gives a new object under the old id, without the
    // candidates found for the old address.
    EXPECT_EQ(a->gateways[0], gw1);
    EXPECT_EQ(gw1->port, 444);
    EXPECT_EQ(gw1->weight, 9);
    EXPECT_EQ(gw1->protocols, GATEWAY_TLS | GATEWAY_DTLS);
    gateway* moved = a->gateways[1];
    // A comparison of pointers alone: `gw2` may no longer be read at this point.
    EXPECT_NE(moved, gw2);
    EXPECT_EQ(moved->address, "127.0.0.6");
    EXPECT_TRUE(moved->candidates.empty());
    // The port changed under the current gateway: chosen again from scratch.
    EXPECT_EQ(a->current_gateway, nullptr);
    EXPECT_EQ(gw1->penalty_time, 0);
    EXPECT_EQ(a->site_state, SITE_IDLE);
}

TEST_F(Update, RoutesFollowTheNewConfiguration)
{
    run(request("[" + one_site("a", R"(["10.0.0.0/8","10.1.0.0/16"])") + "," +
                one_site("b", R"(["10.0.0.0/8"])") + "," + one_site("down", R"(["10.5.0.0/16"])") + "]"));
    site* a = site_named("a");
    site* b = site_named("b");
    site* down = site_named("down");
    vpn_conn* conn = bring_up(a);
    bring_up(b);
    host.reset();
    host.add_os_route("10.0.0.0/8", "tun7");
    host.add_os_route("10.1.0.0/16", "tun7");

    EXPECT_TRUE(
        update(request("[" + one_site("a", R"(["10.3.0.0/16"])") + "," + one_site("b", R"(["10.0.0.0/8"])") +
                       "," + one_site("down", R"(["10.6.0.0/16"])") + "]")));
    // The shared route stays with b; a's own route goes, its new one comes at once.
    EXPECT_EQ(host.changes(), (texts{"-10.1.0.0/16", "+10.3.0.0/16"}));
    // The count drops from 2 to 1 when a gives the route up, and the OS route stays because b
    // still needs it.
    EXPECT_EQ(dep->route_table.at("10.0.0.0/8").ref_count, 1u);
    EXPECT_EQ(a->routes, (std::set<std::string>{"10.3.0.0/16"}));
    ASSERT_EQ(a->route_list.size(), 1u);
    EXPECT_EQ(a->route_list[0].route_text, "10.3.0.0/16");
    EXPECT_EQ(down->routes, (std::set<std::string>{"10.6.0.0/16"}));
    EXPECT_EQ(a->vpn, conn);

    // The last holder of the shared route lets it go.
    EXPECT_TRUE(
        update(request("[" + one_site("a", R"(["10.3.0.0/16"])") + "," + one_site("b", R"(["10.4.0.0/16"])") +
                       "," + one_site("down", R"(["10.6.0.0/16"])") + "]")));
    // The list still starts with the two changes of the first merge. The second merge adds the
    // removal of the shared route, now that its count reaches 0, and then b's new route.
    EXPECT_EQ(host.changes(), (texts{"-10.1.0.0/16", "+10.3.0.0/16", "-10.0.0.0/8", "+10.4.0.0/16"}));
    EXPECT_EQ(dep->route_table.count("10.0.0.0/8"), 0u);
}

TEST_F(Update, DroppedSitesAreClosedAndFreed)
{
    run(request("[" + one_site("up", R"(["10.1.0.0/16"])") + "," + one_site("idle", R"(["10.2.0.0/16"])") +
                "," + one_site("kept", R"(["10.3.0.0/16"])") + "]"));
    vpn_conn* conn = bring_up(site_named("up"));
    site* kept = site_named("kept");
    EXPECT_TRUE(update(request("[" + one_site("kept", R"(["10.3.0.0/16"])") + "]")));
    EXPECT_EQ(dep->sites, std::vector<site*>{kept});
    EXPECT_TRUE(conn->flags & VPN_CLOSING);
    // The connection outlives its site while it closes, so its link back has to be cleared before
    // the site is freed.
    EXPECT_EQ(conn->parent, nullptr);
    EXPECT_NE(log_text().find("Info : [up] [] Closing (Site no longer exists)\n"), std::string::npos);
    // The "+" comes from bring_up() and the "-" from the dropped site. The idle site had no routes
    // in the OS, so dropping it leaves no trace.
    EXPECT_EQ(host.changes(), (texts{"+10.1.0.0/16", "-10.1.0.0/16"}));
}

TEST_F(Update, SiteAndDeploymentSettingsAreTakenOver)
{
    // Static so that the lambda below can reach it without a capture. It is set to 0 again on the
    // next line because the test may run more than once in one process.
    static int dns_resets = 0;
    dns_resets = 0;
    device_ops counting = make_fake_host_ops();
    // Counts the call and reports success, since the incremented counter is greater than 0.
    counting.dns_reset = [](const char*) { return ++dns_resets > 0; };
    loop->ops = &counting;

    std::string first_site =
        one_site("a", R"(["10.1.0.0/16"])", nullptr,
                 R"(,"entitlement-based-routing":true,"excluded-routes":["10.1.9.0/24"])");
    run(request("[" + first_site + "]",
                R"("dns-servers":["10.0.0.53"],"controllers":["https://c1.example/"],)"));
    site* a = dep->sites.front();
    // This deployment's DNS settings are in force.
    loop->dns_in_place = true;
    loop->dns_owner = dep->id;
    bring_up(a);
    site_set_dynamic_routes(a, {"10.7.0.0/16"});
    // Checked first, so that the count of 0 after the merge proves a removal and not a route that
    // was never entered.
    ASSERT_EQ(dep->route_table.count("10.7.0.0/16"), 1u);

    // Same DNS and controllers, other site settings.
    std::string second_site = one_site(
        "a", R"(["10.1.0.0/16"])", nullptr,
        R"(,"excluded-routes":["10.1.8.0/24"],"spa":{"mode":"tcp","name":"psk","key":")" + SPA_KEY + "\"}");
    EXPECT_TRUE(update(request("[" + second_site + "]",
                               R"("dns-servers":["10.0.0.53"],"controllers":["https://c1.example/"],)"
                               R"("verify-routes":true,)")));
    EXPECT_FALSE(a->entitlement_based_routing);
    EXPECT_TRUE(a->dynamic_routes.empty());
    EXPECT_EQ(dep->route_table.count("10.7.0.0/16"), 0u);
    EXPECT_EQ(a->applied_routes.count("10.7.0.0/16"), 0u);
    EXPECT_EQ(dep->route_table.count("10.1.0.0/16"), 1u);
    EXPECT_EQ(a->excluded_routes, (std::set<std::string>{"10.1.8.0/24"}));
    EXPECT_EQ(a->spa_mode, "tcp");
    EXPECT_EQ(a->spa_name, "psk");
    EXPECT_EQ(a->spa_key, SPA_KEY);
    EXPECT_TRUE(dep->verify_routes);
    // The DNS part of the request is the same as before, so the settings in force are not
    // disturbed.
    EXPECT_EQ(dns_resets, 0);
    EXPECT_TRUE(loop->dns_in_place);

    // Other DNS servers and controllers.
    EXPECT_TRUE(update(request("[" + second_site + "]",
                               R"("dns-servers":["10.0.0.54"],"dns-search-domains":["corp.example"],)"
                               R"("controllers":["https://c2.example/"],)")));
    EXPECT_EQ(dns_resets, 1);
    EXPECT_EQ(dep->dns_servers, texts{"10.0.0.54"});
    EXPECT_EQ(dep->dns_search_domains, texts{"corp.example"});
    EXPECT_EQ(dep->controllers, texts{"https://c2.example/"});
    // "verify-routes" was on after the second request and is missing from the third. A missing
    // setting falls back to its default and does not keep the running value.
    EXPECT_FALSE(dep->verify_routes);
    // `counting` is a local variable, so the loop must stop pointing to it before the test ends
    // and the fixture is torn down.
    loop->ops = &ops;
}

} // namespace
