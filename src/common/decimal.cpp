/*
 * Parses digits strictly, with no sign or space accepted, and writes the output only on success.
 */
#include "common/decimal.h"

bool parse_decimal_u32(std::string_view text, uint32_t& value)
{
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps v within 32 bits, so the next multiplication cannot
        // overflow 64.
        if (v > UINT32_MAX)
            return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

bool parse_prefix_length(std::string_view text, unsigned max, unsigned& value)
{
    uint32_t v = 0;
    if (text.size() > 3 || !parse_decimal_u32(text, v) || v > max)
        return false;
    value = v;
    return true;
}
