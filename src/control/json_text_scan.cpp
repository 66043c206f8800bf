/*
 * Finds the end of one JSON text by keeping the offset reached, the open brackets and the string
 * state between calls. The first byte picks the scanner: numbers and bare words end before the
 * first byte that cannot belong to them, strings and containers end with their closing quote or
 * bracket. Until a result other than incomplete comes back, each call must pass the same text from
 * its start; after that the record must be reset.
 */
#include "control/json_text_scan.h"

namespace {

// KIND_NONE has to stay 0, so that a zero-filled record is ready for its first text.
enum text_kind : uint8_t { KIND_NONE, KIND_CONTAINER, KIND_STRING, KIND_SCALAR };

// Bytes a number or one of true, false and null may be made of; the parser checks the word.
bool is_scalar_byte(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
}

json_scan_result finish(json_scan_result result, size_t& end, size_t at)
{
    end = at;
    return result;
}

// A scalar has no closing byte, so it is complete only once a foreign byte follows: "12" is
// incomplete, "12," ends at 2 and the comma is left to the caller.
json_scan_result scan_scalar(json_text_scan& scan, const char* text, size_t length, size_t& end)
{
    for (size_t i = scan.scanned; i < length; ++i) {
        if (!is_scalar_byte(text[i]))
            return finish(json_scan_result::complete, end, i);
    }
    scan.scanned = length;
    return json_scan_result::incomplete;
}

// Strings and containers: the text ends where its string closes or its first bracket is
// matched. A zero byte is never part of a request.
json_scan_result scan_structure(json_text_scan& scan, const char* text, size_t length, size_t& end)
{
    for (size_t i = scan.scanned; i < length; ++i) {
        char c = text[i];
        if (c == '\0')
            return finish(json_scan_result::malformed, end, i + 1);
        // Brackets inside a string do not count. The escape flag lives in the record, so a
        // backslash at the end of one piece still covers a quote at the start of the next.
        if (scan.in_string) {
            if (scan.escaped)
                scan.escaped = false;
            else if (c == '\\')
                scan.escaped = true;
            else if (c == '"') {
                scan.in_string = false;
                // At depth 0 the string is the whole text; deeper down it is just a key or value
                // of a container.
                if (scan.depth == 0)
                    return finish(json_scan_result::complete, end, i + 1);
            }
            continue;
        }
        switch (c) {
        case '"': scan.in_string = true; break;
        case '{':
        case '[':
            if (scan.depth == JSON_SCAN_MAX_DEPTH)
                return finish(json_scan_result::malformed, end, i + 1);
            // After "[{" the stack holds "]}", so a "]" coming next is malformed.
            scan.closers[scan.depth++] = c == '{' ? '}' : ']';
            break;
        case '}':
        case ']':
            if (scan.depth == 0 || scan.closers[scan.depth - 1] != c)
                return finish(json_scan_result::malformed, end, i + 1);
            if (--scan.depth == 0)
                return finish(json_scan_result::complete, end, i + 1);
            break;
        default: break;
        }
    }
    scan.scanned = length;
    return json_scan_result::incomplete;
}

} // namespace

void json_scan_reset(json_text_scan& scan)
{
    // The closers need no clearing: they are read only below depth, where they have been written
    // anew.
    scan.scanned = 0;
    scan.depth = 0;
    scan.kind = KIND_NONE;
    scan.in_string = false;
    scan.escaped = false;
}

json_scan_result json_scan_text(json_text_scan& scan, const char* text, size_t length, size_t& end)
{
    if (length == 0)
        return json_scan_result::incomplete;
    if (scan.kind == KIND_NONE) {
        char first = text[0];
        if (first == '{' || first == '[') {
            scan.kind = KIND_CONTAINER;
        } else if (first == '"') {
            scan.kind = KIND_STRING;
            scan.in_string = true;
            // The opening quote is counted as seen, or scan_structure would take it for the
            // closing one.
            scan.scanned = 1;
        } else if (is_scalar_byte(first)) {
            scan.kind = KIND_SCALAR;
        } else {
            return finish(json_scan_result::malformed, end, 1);
        }
    }
    if (scan.kind == KIND_SCALAR)
        return scan_scalar(scan, text, length, end);
    return scan_structure(scan, text, length, end);
}
