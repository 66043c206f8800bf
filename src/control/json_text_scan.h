// Finds where one JSON text ends in a stream that arrives in pieces, without parsing it.
//
// The scan remembers how far it got, so a text that arrives one byte at a time is looked at
// once in all: reading costs time in proportion to the bytes received, and the text is
// parsed only once it is complete. Only the structure is checked here (strings, escapes,
// brackets and their nesting); the parser judges the rest of a complete text.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>

// Deeper texts fail in the parser anyway; refusing them early keeps the record fixed-size.
constexpr uint32_t JSON_SCAN_MAX_DEPTH = CJSON_NESTING_LIMIT;

enum class json_scan_result : uint8_t {
    incomplete, // more bytes are needed
    complete,   // the text ends at `end`
    malformed,  // no JSON text can be made of these bytes; the fault is at `end` - 1
};

struct json_text_scan {
    size_t scanned; // bytes of the text already looked at
    uint32_t depth;
    uint8_t kind; // what the text's first byte made it; 0 before the first byte
    bool in_string;
    bool escaped;
    char closers[JSON_SCAN_MAX_DEPTH]; // the bracket each open level waits for
};

// Forgets the text scanned so far: the next call starts a new text.
void json_scan_reset(json_text_scan& scan);

// Continues the scan of the text that starts at `text[0]`; `length` counts every byte of
// it received so far (the first `scan.scanned` were seen by earlier calls). On complete or
// malformed, `end` is the offset just after the text or after the faulty byte.
json_scan_result json_scan_text(json_text_scan& scan, const char* text, size_t length, size_t& end);
