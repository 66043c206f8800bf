/*
 * Captures each syslog call as a formatted record instead of sending it anywhere. openlog sets the
 * current identity, option and facility; both syslog entry points hand their arguments to record,
 * which stamps the line with those values, and syslog_records_take hands the lines over and leaves
 * the list empty. One mutex guards all of this shared state.
 */
#include "syslog_recorder.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

// <syslog.h> is left out on purpose: its declarations carry attributes that the definitions
// below would contradict.

namespace {

std::mutex records_mutex;
std::vector<syslog_record> records;
std::string current_ident = "(none)";
int current_option = -1;
int current_facility = -1;

void record(int priority, const char* format, va_list args)
{
    char text[4096];
    // Formatting touches no shared state, so it runs before the lock is taken; text beyond 4095
    // bytes is cut off.
    vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(records_mutex);
    records.push_back({current_ident, current_option, current_facility, priority, text});
}

} // namespace

std::vector<syslog_record> syslog_records_take()
{
    std::lock_guard<std::mutex> lock(records_mutex);
    std::vector<syslog_record> taken;
    taken.swap(records);
    return taken;
}

extern "C" {

void openlog(const char* ident, int option, int facility)
{
    std::lock_guard<std::mutex> lock(records_mutex);
    current_ident = ident != nullptr ? ident : "(null)";
    current_option = option;
    current_facility = facility;
}

void syslog(int priority, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}

// What syslog becomes in code built with _FORTIFY_SOURCE.
void __syslog_chk(int priority, int /*flag*/, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    record(priority, format, args);
    va_end(args);
}
}

std::string syslog_ident()
{
    std::lock_guard<std::mutex> lock(records_mutex);
    return current_ident;
}
