#include "common/json_escape.h"

#include <cstdio>

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence that `text` starts with, 0 when it starts with
// none (a stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF or a sequence cut short).
size_t utf8_sequence_length(std::string_view text)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    return length;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The end of the string token that starts with the quote at `start`, or npos when it is
// not a strict JSON string.
size_t string_end(std::string_view text, size_t start)
{
    size_t i = start + 1;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"')
            return i + 1;
        if (c < 0x20)
            return std::string_view::npos;
        if (c == '\\') {
            if (i + 1 >= text.size())
                return std::string_view::npos;
            char e = text[i + 1];
            if (e == 'u') {
                if (i + 6 > text.size())
                    return std::string_view::npos;
                for (size_t k = i + 2; k < i + 6; ++k)
                    if (!is_hex_digit(text[k]))
                        return std::string_view::npos;
                i += 6;
            } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                i += 2;
            } else {
                return std::string_view::npos;
            }
            continue;
        }
        size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0)
            return std::string_view::npos;
        i += length;
    }
    return std::string_view::npos;
}

// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool number_valid(std::string_view n)
{
    size_t i = 0;
    auto digits = [&] {
        size_t from = i;
        while (i < n.size() && is_digit(n[i]))
            ++i;
        return i > from;
    };
    if (i < n.size() && n[i] == '-')
        ++i;
    if (i < n.size() && n[i] == '0')
        ++i;
    else if (!digits())
        return false;
    if (i < n.size() && n[i] == '.') {
        ++i;
        if (!digits())
            return false;
    }
    if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
        ++i;
        if (i < n.size() && (n[i] == '+' || n[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == n.size();
}

} // namespace

std::string json_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t length = utf8_sequence_length(text.substr(i));
            if (length == 0) {
                out += REPLACEMENT_CHARACTER;
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        ++i;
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

bool json_compact(std::string_view text, std::string& out)
{
    out.clear();
    out.reserve(text.size());
    constexpr std::string_view number_chars = "0123456789+-.eE";
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == '"') {
            size_t end = string_end(text, i);
            if (end == std::string_view::npos)
                return false;
            out.append(text.substr(i, end - i));
            i = end;
        } else if (c == '-' || is_digit(c)) {
            size_t end = i;
            while (end < text.size() && number_chars.find(text[end]) != std::string_view::npos)
                ++end;
            if (!number_valid(text.substr(i, end - i)))
                return false;
            out.append(text.substr(i, end - i));
            i = end;
        } else if (std::string_view("{}[]:,truefalsn").find(c) != std::string_view::npos) {
            // Brackets, separators and the letters of true, false and null.
            out += c;
            ++i;
        } else {
            return false;
        }
    }
    return true;
}
