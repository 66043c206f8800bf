// printf into a std::string of whatever length the text needs.
#pragma once

#include <cstdarg>
#include <string>

std::string text_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
