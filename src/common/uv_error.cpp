#include "common/uv_error.h"

#include <cstring>
#include <uv.h>

std::string uv_error_text(int code)
{
    // The buffer form: uv_strerror allocates (and never frees) a text for unknown codes.
    char text[128];
    uv_strerror_r(code, text, sizeof text);
    if (std::strncmp(text, "Unknown system error", 20) == 0) {
        char sys[128];
        return strerror_r(code < 0 ? -code : code, sys, sizeof sys);
    }
    return text;
}
