/*
 * Copies the text byte by byte, with the short escapes where JSON has them and a numeric escape
 * for the remaining control bytes.
 */
#include "common/json_escape.h"

#include <cstdio>

std::string json_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as less than 0x20.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}
