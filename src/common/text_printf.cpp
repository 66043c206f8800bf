/*
 * Builds printf-style text in a std::string by measuring the length first and printing second.
 */
#include "common/text_printf.h"

#include <cstdio>

std::string text_vprintf(const char* format, va_list args)
{
    std::string text;
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        // One byte more than the text, for the terminator vsnprintf writes; the resize after it
        // drops that byte again.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    return text;
}

std::string text_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = text_vprintf(format, args);
    va_end(args);
    return text;
}
