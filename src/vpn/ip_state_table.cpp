/*
 * Erases stored IP state from memory before releasing it, for one message, one site or the whole
 * table.
 */
#include "vpn/ip_state_table.h"

#include <openssl/crypto.h>

void ip_state_clear(ip_state_message& message)
{
    if (!message.bytes.empty())
        OPENSSL_cleanse(message.bytes.data(), message.bytes.size());
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(message.bytes);
    message.word = 0;
}

namespace {

void wipe(ip_state_record& record)
{
    ip_state_clear(record.first);
    ip_state_clear(record.second);
}

} // namespace

void ip_state_forget(ip_state_table* table, const std::string& site_id)
{
    if (!table)
        return;
    auto it = table->records.find(site_id);
    if (it == table->records.end())
        return;
    // Must come before erase, which frees the bytes without overwriting them.
    wipe(it->second);
    table->records.erase(it);
}

void ip_state_table_free(ip_state_table* table)
{
    if (!table)
        return;
    for (auto& [id, record] : table->records)
        wipe(record);
    delete table;
}
