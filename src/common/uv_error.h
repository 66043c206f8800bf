// Text for an event-library error code.
#pragma once

#include <string>

// The library's text for `code`, or strerror of the error number when the library only
// knows it as "Unknown system error".
std::string uv_error_text(int code);
