#include "common/uv_error.h"

#include <cstring>
#include <uv.h>

std::string uv_error_text(int code)
{
    const char* text = uv_strerror(code);
    if (std::strncmp(text, "Unknown system error", 20) == 0)
        return std::strerror(code < 0 ? -code : code);
    return text;
}
