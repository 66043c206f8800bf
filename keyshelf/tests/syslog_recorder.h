// The test binary defines openlog and syslog itself. The dynamic linker binds the library's
// calls to these definitions instead of the C library's, so the tests see exactly what would
// have reached the system log, without a syslog daemon.
#pragma once

#include <string>
#include <vector>

struct syslog_record {
    std::string ident; // as given to the last openlog before the line
    int option = -1;
    int facility = -1;
    int priority = -1;
    std::string text;
};

std::vector<syslog_record> syslog_records_take();

// The identity of the last openlog call.
std::string syslog_ident();
