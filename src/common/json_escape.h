// Escaping of texts inserted into the JSON messages the service writes to its client.
#pragma once

#include <string>
#include <string_view>

// Returns `text` escaped for use between double quotes in a JSON string: quote, backslash
// and control characters are escaped; other bytes (UTF-8 included) pass unchanged.
std::string json_escape(std::string_view text);
