// The helper scripts beside the executable (linux/set_tun, set_dns, set_fw, reset_fw) and
// the firewall rules file handed to set_fw. Values reach the scripts as argument words,
// exactly as given; success is exit status 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct fw_rule;

// DNS settings may have been changed by set_dns / firewall rules may be in place. Both start
// set, so the first reset of a process undoes what an earlier run may have left behind.
// A firewall verification on a worker thread reads fw_applied while the loop thread may
// change it, hence atomic.
extern std::atomic<bool> dns_applied;
extern std::atomic<bool> fw_applied;

// Set by platform_init; tests point it at a folder of their own.
void exe_dir_set(const std::string& dir);

// `relative` ("linux/set_dns", ...) names, below exe_dir, an existing regular file (links
// followed) with the owner-execute bit set.
bool script_executable(const char* relative);

// "/var/run/.tun-service-rules0.<pid>" for an application, and
// "/var/run/.tun-service-rules1.<pid>.<n>" with a fresh n for each verification: checks on
// worker threads never share a file with each other or with an application. fw_apply
// removes the file once set_fw has read it.
std::string fw_rules_file(bool verify);

// The rules file content: one line per host and port range.
std::string fw_rules_text(const std::vector<const fw_rule*>& rules, bool ipv6_available);

// fw_apply flag bits.
enum : uint32_t {
    FW_APPLY_VERIFY = 1,
    FW_APPLY_BLOCK_LOCAL_DNS = 2,
};

bool linux_fw_apply(const char* ifname, const std::vector<const fw_rule*>& rules, uint32_t flags);
void linux_fw_reset();
bool linux_dns_apply(const char* ifname, const char* const* servers, uint16_t server_count,
                     const char* const* domains, uint16_t domain_count);
bool linux_dns_reset(const char* ifname);
std::vector<std::string> linux_dns_get(const char* ifname);

// The per-device hook; the caller checks script_executable("linux/set_tun") first.
bool set_tun_run(const char* ifname, bool up);
