// IP state a gateway hands over for safe keeping: stored per site on the control
// connection, so it survives the site's reconnects (also to another gateway) and is given
// back once to the next connection of the site.
//
// Loop thread only. The service stores the bytes without interpreting them.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct ip_state_message {
    uint32_t word = 0;          // the state word: first 16 bits "A", next 16 bits "B"
    std::vector<uint8_t> bytes; // the whole IP_STATES message as received; empty = absent
};

struct ip_state_record {
    std::string site_id;
    ip_state_message first;
    ip_state_message second;
};

// Owned by one control_conn (created on first use), keyed by site id.
struct ip_state_table {
    std::unordered_map<std::string, ip_state_record> records;
};

// Wipes one stored message and marks it absent.
void ip_state_clear(ip_state_message& message);

// Forgets one site's record, wiping its bytes.
void ip_state_forget(ip_state_table* table, const std::string& site_id);

// Wipes and frees the table; null is allowed.
void ip_state_table_free(ip_state_table* table);
