#include "site/gateway_choice.h"

#include "log/log.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/rand.h>

namespace {

constexpr int64_t PENALTY_S = 29; // eligible again once more than this has passed
constexpr uint16_t SINGLE_TRY_TIMEOUT_S = 10;
constexpr uint16_t TLS_PASSES = 4;

uint32_t openssl_random()
{
    uint32_t value = 0;
    // On failure the draw becomes 0, which makes gateway_choose take the first eligible gateway
    // with a positive weight.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        value = 0;
    return value;
}

gateway_random_fn random_source = openssl_random;

bool penalty_expired(const gateway* gw, int64_t now)
{
    return now - gw->penalty_time > PENALTY_S;
}

// The gateway with the oldest penalty; the earlier one on a tie.
gateway* oldest_penalty(const std::vector<gateway*>& gateways)
{
    gateway* best = nullptr;
    for (gateway* gw : gateways) {
        if (!best || gw->penalty_time < best->penalty_time)
            best = gw;
    }
    return best;
}

void log_pick(const site* s, const gateway* gw)
{
    log_write(LOG_LEVEL_INFO, "[%s] Picking gateway '%s' with %u unhealthy apps", s->id.c_str(),
              gw->id.c_str(), gw->unhealthy_apps);
}

} // namespace

void gateway_set_random_source(gateway_random_fn fn)
{
    random_source = fn ? fn : openssl_random;
}

// Returns null only for a site without gateways. Otherwise some gateway is picked, even when all
// are in penalty or have no weight.
gateway* gateway_choose(site* s, int64_t now)
{
    const std::vector<gateway*>& gateways = s->gateways;
    if (gateways.empty()) {
        s->current_gateway = nullptr;
        return nullptr;
    }
    // With one gateway there is nothing to prefer, whatever its health.
    bool filter = false;
    uint32_t least_unhealthy = 0;
    if (gateways.size() >= 2) {
        // The minimum covers gateways in penalty too. If only those reach it, nobody is eligible
        // and the least-unhealthy fallback below decides.
        least_unhealthy = UINT32_MAX;
        for (const gateway* gw : gateways) {
            least_unhealthy = std::min(least_unhealthy, gw->unhealthy_apps);
            filter = filter || gw->unhealthy_apps != 0;
        }
    }
    if (filter)
        log_write(LOG_LEVEL_INFO, "[%s] Looking for a gateway with max unhealthy apps <= %u", s->id.c_str(),
                  least_unhealthy);
    auto eligible = [&](const gateway* gw) {
        return penalty_expired(gw, now) && (!filter || gw->unhealthy_apps <= least_unhealthy);
    };
    uint64_t sum = 0;
    for (const gateway* gw : gateways) {
        if (eligible(gw))
            sum += static_cast<uint64_t>(std::max(gw->weight, 0));
    }

    gateway* picked = nullptr;
    if (sum != 0) {
        // With weights 50, 30 and 20, a draw of 60 passes the first gateway, leaving 10, and picks
        // the second because 30 > 10. Draws 0 to 49 pick the first, 50 to 79 the second, 80 to 99
        // the third.
        uint64_t remaining = random_source() % sum;
        for (gateway* gw : gateways) {
            if (!eligible(gw))
                continue;
            uint64_t weight = static_cast<uint64_t>(std::max(gw->weight, 0));
            // A weight of zero or less can't win here. As remaining starts below sum, the loop
            // always finds a gateway.
            if (weight > remaining) {
                picked = gw;
                break;
            }
            remaining -= weight;
        }
        if (filter)
            log_pick(s, picked);
    } else if (filter) {
        log_write(LOG_LEVEL_INFO, "[%s] No suitable gateway found, picking the least unhealthy one",
                  s->id.c_str());
        // Weights don't count here, and the earlier gateway wins a tie.
        for (gateway* gw : gateways) {
            if (penalty_expired(gw, now) && (!picked || gw->unhealthy_apps < picked->unhealthy_apps))
                picked = gw;
        }
        if (!picked)
            picked = oldest_penalty(gateways);
        log_pick(s, picked);
    } else {
        // Reached when all gateways are healthy, or there is just one, and none out of penalty has
        // a positive weight.
        picked = oldest_penalty(gateways);
    }

    // The new stamp makes the next call prefer another gateway while the penalty lasts, so
    // repeated calls move through the list.
    picked->penalty_time = now;
    s->current_gateway = picked;
    log_write(LOG_LEVEL_DEBUG, "[%s] connect: %s", s->id.c_str(), picked->id.c_str());
    return picked;
}

std::vector<sockaddr_storage> distinct_addresses(const addrinfo* result, bool ipv6_usable)
{
    std::vector<sockaddr_storage> addresses;
    for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (!ai->ai_addr || (ai->ai_family != AF_INET && ai->ai_family != AF_INET6))
            continue;
        if (ai->ai_family == AF_INET6 && !ipv6_usable)
            continue;
        sockaddr_storage address;
        if (!sockaddr_without_port(ai->ai_addr, address))
            continue;
        bool seen = false;
        for (const sockaddr_storage& taken : addresses)
            seen = seen || same_address(taken, address);
        if (!seen)
            addresses.push_back(address);
    }
    return addresses;
}

std::vector<connect_candidate> build_candidates(const std::vector<sockaddr_storage>& addresses,
                                                uint8_t protocols)
{
    std::vector<connect_candidate> candidates;
    if (addresses.size() == 1 || (protocols & GATEWAY_DTLS)) {
        for (const sockaddr_storage& address : addresses)
            candidates.push_back({address, SINGLE_TRY_TIMEOUT_S});
        return candidates;
    }
    // A TLS gateway with several addresses: quick tries on each address first, then longer
    // ones, so one unreachable address does not hold up the others.
    for (uint16_t pass = 1; pass <= TLS_PASSES; pass++) {
        // Addresses A and B give A1 B1 A2 B2 A3 B3 A4 B4, the digit being the timeout. Each
        // address gets 1 + 2 + 3 + 4 = 10 in total, as much as a single try.
        for (const sockaddr_storage& address : addresses)
            candidates.push_back({address, pass});
    }
    return candidates;
}

void candidates_mark_dead(std::vector<connect_candidate>& candidates)
{
    if (candidates.empty())
        return;
    sockaddr_storage dead = candidates.front().address;
    // Later passes for the same address are marked as well, so it isn't tried again.
    for (connect_candidate& candidate : candidates) {
        if (same_address(candidate.address, dead))
            candidate.timeout = 0;
    }
}

// The result points into the vector and is valid only until that changes. The entry stays at the
// front, so another call returns it again unless its timeout was set to 0 or it was removed. Dead
// entries behind a live one stay until they reach the front.
const connect_candidate* candidates_next(std::vector<connect_candidate>& candidates)
{
    size_t dead = 0;
    while (dead < candidates.size() && candidates[dead].timeout == 0)
        dead++;
    candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(dead));
    return candidates.empty() ? nullptr : &candidates.front();
}

std::string attempt_address_text(const sockaddr_storage& address, bool dtls)
{
    return std::string(dtls ? "DTLS://" : "TLS://") + sockaddr_endpoint_text(address);
}
