// Escaping of texts inserted into the JSON messages the service writes to its client, and
// the check of JSON texts that pass through it unchanged.
#pragma once

#include <string>
#include <string_view>

// Returns `text` escaped for use between double quotes in a JSON string: quote, backslash
// and control characters are escaped; valid UTF-8 passes unchanged and every byte that is
// not part of a valid UTF-8 sequence becomes U+FFFD, so the result is always valid UTF-8.
std::string json_escape(std::string_view text);

// Copies the JSON text `text` to `out` without the white space outside its strings, so it
// fits one line; every other byte stays as it was (numbers and escapes are not rewritten).
// False when `text` is not in JSON's strict form although a lenient parser may accept it:
// a byte outside strings that is neither white space nor part of a token, a control
// character or invalid UTF-8 in a string, a bad escape, or a number such as "01" or "1.".
// The structure (brackets, commas, one value) is the caller's parser's to check.
bool json_compact(std::string_view text, std::string& out);
