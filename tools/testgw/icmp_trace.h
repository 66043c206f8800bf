// A bench-only probe of where ping's packets wait. ping puts the time it sent an echo
// request (a struct timeval) at the start of its payload, and the echo reply carries the
// payload back; every network namespace shares one clock, so the age of that stamp where
// a program reads or writes the packet tells how long the packet took to get there. Off
// unless a trace file is given: callers test `on()` before anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/socket.h>

struct icmp_trace {
    FILE* out = nullptr;

    icmp_trace() = default;
    icmp_trace(const icmp_trace&) = delete;
    icmp_trace& operator=(const icmp_trace&) = delete;
    ~icmp_trace();

    bool on() const { return out != nullptr; }
};

// Opens (truncates) the trace file; false when it cannot be written.
bool icmp_trace_open(icmp_trace& trace, const std::string& path);

// For an IPv4 ICMP echo request or reply carrying ping's stamp, one line
// "EVENT TYPE ID SEQUENCE AGE-us" (TYPE 8 request, 0 reply; AGE the microseconds from the
// stamp to `at_us`, wall-clock microseconds, or to now when it is 0); nothing for any other
// packet, nor when `at_us` is negative (unknown).
void icmp_trace_note(const icmp_trace& trace, const char* event, const uint8_t* pkt, size_t len,
                     int64_t at_us = 0);

// The kernel's receive stamp (SO_TIMESTAMPNS) of a datagram in wall-clock microseconds, -1
// when the message has none.
int64_t icmp_trace_arrival_us(const msghdr& msg);
