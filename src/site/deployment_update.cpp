// Merging a deployment sent again into the running one, so that tunnels, the TUN device
// and the host settings survive a small change of configuration.
#include "deployment/deployment.h"

#include "log/log.h"
#include "routing/dns_fw.h"
#include "routing/routes.h"
#include "site/site_lifecycle.h"
#include "tun/tun_loop.h"
#include "vpn/vpn_conn.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/x509.h>

namespace {

bool certs_differ(X509* a, X509* b)
{
    if (!a || !b)
        return a != b;
    return X509_cmp(a, b) != 0;
}

std::vector<unsigned char> public_key_der(EVP_PKEY* key)
{
    if (!key)
        return {};
    int length = i2d_PUBKEY(key, nullptr);
    if (length <= 0)
        return {};
    std::vector<unsigned char> der(static_cast<size_t>(length));
    unsigned char* p = der.data();
    i2d_PUBKEY(key, &p);
    return der;
}

site* find_twin(const deployment* dep, const site* s)
{
    for (site* other : dep->sites) {
        if (other->id == s->id)
            return other;
    }
    return nullptr;
}

// The reason the running deployment cannot take `fresh` in, or null when it can.
const char* refusal(const deployment* running, const deployment* fresh)
{
    if (certs_differ(running->ca_cert.get(), fresh->ca_cert.get()))
        return "deployment_update: new ca cert";
    if (certs_differ(running->client_cert.get(), fresh->client_cert.get()))
        return "deployment_update: new client cert";
    // Order counts: the rule set is installed in list order.
    if (running->fw_rules != fresh->fw_rules)
        return "deployment_update: FW policy changed";
    if (public_key_der(running->client_key.get()) != public_key_der(fresh->client_key.get()))
        return "deployment_update: new client key";
    bool kept = false;
    for (const site* s : running->sites) {
        const site* twin = find_twin(fresh, s);
        if (!twin)
            continue;
        kept = true;
        if (s->ip4 != twin->ip4 || s->ip6 != twin->ip6)
            return "deployment_update: new ip";
    }
    if (!kept)
        return "deployment_update: only new sites";
    return nullptr;
}

void detach_and_close(site* s, const char* reason, bool mark_dead)
{
    vpn_conn* vpn = s->vpn;
    if (!vpn)
        return;
    s->vpn = nullptr;
    vpn->parent = nullptr;
    vpn_close(vpn, reason, true, mark_dead, true);
}

// Gives the running site the twin's gateways, keeping the run-time state of those that
// stay. True when the site must leave its current gateway. Gateways that go are added to
// `retired`, to be freed once nothing refers to them.
bool merge_gateways(site* s, site* twin, std::vector<gateway*>& retired)
{
    bool reconnect = false;
    std::vector<gateway*> fresh = std::move(twin->gateways);
    twin->gateways.clear();
    std::vector<gateway*> result;
    for (gateway* gw : s->gateways) {
        auto it =
            std::find_if(fresh.begin(), fresh.end(), [gw](const gateway* g) { return g->id == gw->id; });
        bool current = gw == s->current_gateway;
        if (it == fresh.end()) {
            retired.push_back(gw);
            if (current) {
                s->current_gateway = nullptr;
                reconnect = true;
            }
            continue;
        }
        gateway* update = *it;
        fresh.erase(it);
        bool moved = gw->address != update->address;
        bool lost_protocol = (gw->protocols & ~update->protocols) != 0;
        bool weight_zeroed = update->weight == 0 && gw->weight != 0;
        if (current && (gw->port != update->port || moved || lost_protocol || weight_zeroed)) {
            s->current_gateway = nullptr;
            reconnect = true;
        }
        if (moved) {
            // A new address is a new gateway: nothing learnt about the old one applies.
            result.push_back(update);
            retired.push_back(gw);
            continue;
        }
        gw->weight = update->weight;
        gw->protocols = update->protocols;
        gw->port = update->port;
        result.push_back(gw);
        retired.push_back(update);
    }
    result.insert(result.end(), fresh.begin(), fresh.end());
    for (gateway* gw : result)
        gw->owner = s;
    s->gateways = std::move(result);
    return reconnect;
}

void merge_site(site* s, site* twin)
{
    // Configured routes the twin no longer has go; the others are added.
    for (auto it = s->routes.begin(); it != s->routes.end();) {
        if (twin->routes.count(*it)) {
            ++it;
            continue;
        }
        site_route_remove(s, *it);
        it = s->routes.erase(it);
    }
    s->routes.insert(twin->routes.begin(), twin->routes.end());

    s->entitlement_based_routing = twin->entitlement_based_routing;
    if (!s->entitlement_based_routing) {
        // Pushed routes stop counting along with the table that kept them.
        for (const std::string& text : s->dynamic_routes) {
            if (!s->routes.count(text))
                site_route_remove(s, text);
        }
        s->dynamic_routes.clear();
    }

    s->excluded_routes = std::move(twin->excluded_routes);
    twin->excluded_routes.clear();
    s->spa_mode = std::move(twin->spa_mode);
    s->spa_name = std::move(twin->spa_name);
    s->spa_key = std::move(twin->spa_key);

    std::vector<gateway*> retired;
    if (merge_gateways(s, twin, retired)) {
        detach_and_close(s, "Site needs reconnect due to update", false);
        s->site_state = SITE_DOWN;
        s->site_error.reset();
        site_routes_down(s);
    }
    if (!s->current_gateway) {
        for (gateway* gw : s->gateways)
            gw->penalty_time = 0;
        s->site_state = SITE_IDLE;
    }
    for (gateway* gw : retired)
        gateway_free(gw);
}

} // namespace

bool deployment_update(deployment* existing, deployment* fresh)
{
    if (const char* reason = refusal(existing, fresh)) {
        log_write(LOG_LEVEL_INFO, "%s", reason);
        return false;
    }

    std::vector<site*> merged;
    for (site* s : existing->sites) {
        site* twin = find_twin(fresh, s);
        if (!twin) {
            detach_and_close(s, "Site no longer exists", true);
            site_free(s);
            continue;
        }
        merge_site(s, twin);
        merged.push_back(s);
    }
    existing->sites = std::move(merged);
    for (site* s : fresh->sites) {
        bool twin_of_kept = std::any_of(existing->sites.begin(), existing->sites.end(),
                                        [s](const site* kept) { return kept->id == s->id; });
        if (twin_of_kept) {
            site_free(s);
            continue;
        }
        s->owner = existing;
        existing->sites.push_back(s);
    }
    fresh->sites.clear();

    for (site* s : existing->sites) {
        if (s->site_state == SITE_UP)
            site_routes_up(s);
    }
    tun_loop* loop = existing->loop;
    if (loop)
        route_cache_clear_all(loop);

    if (existing->controllers != fresh->controllers)
        existing->controllers = std::move(fresh->controllers);

    deployment_update_dns(existing, fresh);

    existing->verify_firewall = fresh->verify_firewall;
    existing->verify_routes = fresh->verify_routes;
    return true;
}
