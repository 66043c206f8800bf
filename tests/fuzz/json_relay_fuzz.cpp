// Texts that reach the client inside a notification: the gateway's JSON relayed as its own
// bytes, and any bytes escaped into a JSON string. Whatever comes in, what goes out must be
// one line of valid UTF-8 JSON, and relayed JSON must mean what the gateway sent.
#include "common/json_escape.h"

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Strict UTF-8 with no control characters: what the client's line reader and decoder take.
bool one_line_of_utf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        if (c < 0x80)
            length = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            length = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            length = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            length = 4;
        if (length == 0 || i + length > text.size() || c < 0x20)
            return false;
        uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            code = code << 6 | (b & 0x3F);
        }
        static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        i += length;
    }
    return true;
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);

    std::string escaped = json_escape(text);
    require(one_line_of_utf8(escaped));
    std::string quoted = "\"" + escaped + "\"";
    cJSON* string = cJSON_Parse(quoted.c_str());
    require(string != nullptr);
    cJSON_Delete(string);

    const char* end = nullptr;
    cJSON* original = cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, &end, 1);
    bool one_value = original && end == text.c_str() + size;
    std::string compact;
    if (one_value && json_compact(text, compact)) {
        require(one_line_of_utf8(compact));
        // The same tree: printed alike (a comparison of numbers would fail on infinities).
        cJSON* relayed = cJSON_Parse(compact.c_str());
        require(relayed != nullptr);
        char* a = cJSON_PrintUnformatted(original);
        char* b = cJSON_PrintUnformatted(relayed);
        require(a && b && std::string(a) == b);
        cJSON_free(a);
        cJSON_free(b);
        cJSON_Delete(relayed);
    }
    cJSON_Delete(original);
    return 0;
}
