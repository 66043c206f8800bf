// The service's one logging call and its log file with daily rotation.
//
// log_write may be called from any thread: the loop thread, worker-pool jobs and the SPA
// sender threads. One mutex serialises output; the level threshold is read without it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

enum : uint8_t {
    LOG_LEVEL_ERROR = 0,
    LOG_LEVEL_WARN = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_DEBUG = 3,
    LOG_LEVEL_DEBUG1 = 4,
    LOG_LEVEL_TRACE = 5,
    LOG_LEVEL_DUMP = 6,
};

// Opens logging: syslog and standard output as the service flags say, and the log file
// at `path` when one is given (empty = none). Call once before any other logging.
void log_open(int verbosity, const std::string& path, uint32_t service_flags);

void log_write(uint8_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vwrite(uint8_t level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Flushes the file and standard output when something was written since the last flush.
// The loop calls it once per iteration.
void log_flush();
void log_close();

// Run-time level change requested by the client: takes effect only while the threshold
// is still the default Info, so a verbosity chosen on the command line wins.
void log_set_level(uint8_t level);
uint8_t log_threshold();

// "Error".."Dump" when `long_name`, "ERR".."DBG3" otherwise, "UNKNOWN" above 6.
const char* log_level_name(uint8_t level, bool long_name);

// Log sink of the SPA component, whose levels are mapped onto the service's.
void component_log(int component_level, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// The rotated file name for `path` last written at local time `when`.
std::string log_rotated_name(const std::string& path, int64_t when);

// Removes rotated files of `path` older than 30 days (same directory, name
// "<base>-*<extension>*", modification time). Exposed for tests.
void log_remove_old_rotations(const std::string& path, int64_t now);
