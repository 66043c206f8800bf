// Choosing a site's gateway and the order in which its addresses are tried. Pure
// functions over the site records, apart from the log lines; loop thread only.
#pragma once

#include "common/ip_address.h"
#include "deployment/deployment.h"

#include <cstdint>
#include <netdb.h>
#include <vector>

// The weighted draw's random source; tests replace it. Null restores RAND_bytes.
using gateway_random_fn = uint32_t (*)();
void gateway_set_random_source(gateway_random_fn fn);

// Picks the site's gateway at wall-clock second `now` by weight among those not picked or
// failed within 30 seconds, preferring the fewest unhealthy applications when several
// gateways report any. The pick is penalised and becomes current_gateway. Null (and no
// current gateway) when the site has no gateways.
gateway* gateway_choose(site* s, int64_t now);

// The resolver's addresses without repeats, in resolver order, with port 0; IPv6 ones only
// when `ipv6_usable`.
std::vector<sockaddr_storage> distinct_addresses(const addrinfo* result, bool ipv6_usable);

// One address: one try with 10 s. Several and DTLS allowed: each once with 10 s. Several
// and TLS only: four passes with connect limits of 1, 2, 3 and 4 seconds.
std::vector<connect_candidate> build_candidates(const std::vector<sockaddr_storage>& addresses,
                                                uint8_t protocols);

// Gives up the head candidate's address: every candidate with it becomes dead.
void candidates_mark_dead(std::vector<connect_candidate>& candidates);

// The candidate to try next: dead ones at the head are dropped, the live one stays at the
// head (a close without mark-dead tries it again). Null when none is left.
const connect_candidate* candidates_next(std::vector<connect_candidate>& candidates);

// "TLS://1.2.3.4:443", "DTLS://[2001:db8::1]:443".
std::string attempt_address_text(const sockaddr_storage& address, bool dtls);
