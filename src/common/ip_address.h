// Address texts as clients give them.
#pragma once

#include <string>
#include <string_view>

// An IPv6 address may come in the brackets of a URL: one leading "[" with the "]" that
// closes it at the end is removed. Brackets anywhere else stay, so the address check that
// follows refuses the text.
std::string strip_address_brackets(std::string_view text);
