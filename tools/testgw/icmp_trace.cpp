#include "icmp_trace.h"

#include <ctime>

icmp_trace::~icmp_trace()
{
    if (out)
        fclose(out);
}

bool icmp_trace_open(icmp_trace& trace, const std::string& path)
{
    trace.out = fopen(path.c_str(), "w");
    if (!trace.out)
        return false;
    // A line at a time: the bench stops the program with a signal.
    setvbuf(trace.out, nullptr, _IOLBF, 0);
    return true;
}

namespace {

uint64_t get_be16(const uint8_t* p)
{
    return uint64_t{p[0]} << 8 | p[1];
}

// ping writes its struct timeval in the host's byte order (64-bit fields here).
int64_t get_host64(const uint8_t* p)
{
    int64_t v = 0;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

int64_t icmp_trace_arrival_us(const msghdr& msg)
{
    for (const cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm;
         cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(cm)))
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
            timespec at{};
            __builtin_memcpy(&at, CMSG_DATA(cm), sizeof at);
            return int64_t{at.tv_sec} * 1000000 + at.tv_nsec / 1000;
        }
    return -1;
}

void icmp_trace_note(const icmp_trace& trace, const char* event, const uint8_t* pkt, size_t len,
                     int64_t at_us)
{
    if (at_us < 0 || len < 20 || pkt[0] >> 4 != 4 || pkt[9] != 1)
        return;
    size_t ihl = size_t{pkt[0] & 0x0fu} * 4;
    const size_t stamp = 16; // tv_sec, tv_usec
    if (ihl < 20 || len < ihl + 8 + stamp)
        return;
    const uint8_t* icmp = pkt + ihl;
    if (icmp[0] != 8 && icmp[0] != 0)
        return;
    int64_t sent_us = get_host64(icmp + 8) * 1000000 + get_host64(icmp + 16);
    // Wall-clock time, as ping's stamp is: the service's clock helpers are not used here.
    int64_t now_us = at_us;
    if (now_us == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        now_us = int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
    }
    fprintf(trace.out, "%s %u %llu %llu %lld\n", event, icmp[0],
            static_cast<unsigned long long>(get_be16(icmp + 4)),
            static_cast<unsigned long long>(get_be16(icmp + 6)), static_cast<long long>(now_us - sent_us));
}
