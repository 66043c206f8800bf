// Unsigned decimal numbers in texts from outside (command line, control address, route
// listings, deploy requests).
#pragma once

#include <cstdint>
#include <string_view>

// True when `text` is one or more decimal digits whose value fits in 32 bits.
bool parse_decimal_u32(std::string_view text, uint32_t& value);

// True when `text` is a route's prefix length: one to three decimal digits, not above `max`.
bool parse_prefix_length(std::string_view text, unsigned max, unsigned& value);
